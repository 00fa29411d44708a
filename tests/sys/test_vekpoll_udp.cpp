// The peers' socket before a fleet of a thousand daemons on 127.1.x.y port
// 1962: a datagram is handed over with the daemon whose address it came
// from, and a burst of replies is taken whole. Runs in a network namespace
// of its own (tests/netns-run).
#include "vekpoll_udp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t fleet = 1000;

in_addr_t daemon_address(size_t i) {
    return htonl((127u << 24) | (1u << 16) | static_cast<unsigned>(i / 200) << 8 |
                 static_cast<unsigned>(1 + i % 200));
}

std::string text_of(in_addr_t a) {
    char text[INET_ADDRSTRLEN];
    in_addr in{a};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

// A daemon's socket at address:port, which learns the peer's address from
// the peer's first datagram and then sends to it.
class fake_daemon {
  public:
    fake_daemon(in_addr_t address, uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = address;
        EXPECT_EQ(bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0)
            << strerror(errno);
    }
    // Waits for the peer's datagram.
    bool heard() {
        char buf[64];
        socklen_t len = sizeof peer_;
        return recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer_), &len) >
               0;
    }
    void say(const std::string &text) { say(text, peer_); }
    void say(const std::string &text, const sockaddr_in &to) {
        sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to),
               sizeof to);
    }
    sockaddr_in peer() const { return peer_; }

  private:
    vekfd fd_;
    sockaddr_in peer_{};
};

class udp_test : public ::testing::Test {
  protected:
    void SetUp() override {
        for (size_t i = 0; i < fleet; ++i) {
            vekpoll_daemon d;
            d.server = "d" + std::to_string(i);
            d.host = text_of(daemon_address(i));
            d.devices = {{"OUT1", "1"}, {"OUT2", "2"}, {"OUT3", "3"}, {"OUT4", "4"}};
            conf.daemons.push_back(d);
        }
        udp.emplace(conf, "test");
        vekerr err;
        ASSERT_TRUE(udp->open(&err)) << err.text;
        // The peer's socket has its port once it has sent.
        udp->send(997, "x", 1);
        ASSERT_TRUE(d997.heard());
    }

    // What one receive hands over: each datagram's text and sender.
    std::vector<std::pair<std::string, size_t>> receive() {
        std::vector<std::pair<std::string, size_t>> got;
        udp->receive([&](const char *data, size_t len, size_t sender) {
            got.emplace_back(std::string(data, len), sender);
        });
        return got;
    }

    vekpoll_conf conf;
    std::optional<vekpoll_udp> udp;
    fake_daemon d997{daemon_address(997), 1962};
};

struct sender_case {
    const char *name;
    in_addr_t address;
    uint16_t port;
    size_t sender; // as handed over; fleet: dropped
};

TEST_F(udp_test, ADatagramComesWithTheDaemonOfItsAddress) {
    const sender_case cases[] = {
        {"the first daemon", daemon_address(0), 1962, 0},
        {"daemon 998", daemon_address(998), 1962, 998},
        {"the last daemon", daemon_address(999), 1962, 999},
        {"no daemon's address", htonl(0x7f020001), 1962, vekpoll::any_daemon},
        {"a daemon's address, another port", daemon_address(5), 1963, fleet},
    };
    {
        SCOPED_TRACE("daemon 997");
        d997.say("from 997");
        const auto got = receive();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], std::make_pair(std::string("from 997"), size_t{997}));
    }
    for (const sender_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_daemon d(c.address, c.port);
        d.say(c.name, d997.peer());
        const auto got = receive();
        if (c.sender == fleet) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], std::make_pair(std::string(c.name), c.sender));
    }
}

// Replies to groups of polls and to orders may come faster than a pass
// takes them: the socket holds more than the kernel's default (256 small
// datagrams), within a net.core.rmem_max at its default too (about 500).
TEST_F(udp_test, ABurstOfRepliesIsTakenWhole) {
    const size_t burst = 480;
    for (size_t i = 0; i < burst; ++i) d997.say("reply " + std::to_string(i));
    const auto got = receive();
    EXPECT_EQ(got.size(), burst);
}

} // namespace
