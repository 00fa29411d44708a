// The daemons' side of the peers before a fleet: a thousand daemons polled
// in groups, each on its own interval, and a reply, an order or a silence
// of one among them handled as for a single daemon.
#include "vekpoll.h"
#include "vekwire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = vekpoll::clock;

constexpr size_t fleet = 1000;
constexpr size_t burst = 128; // the most requests one run may send

struct sent {
    size_t daemon;
    vekwire_request request;
};

class fake_io : public vekpoll_io {
  public:
    void send(size_t daemon, const char *datagram, size_t len) override {
        sent s{daemon, {}};
        EXPECT_TRUE(vekwire_parse_request(vekkey_builtin, datagram, len, &s.request));
        out.push_back(s);
    }
    uint32_t wall_time() override { return 0x5f3a1b2c; }
    bool random(uint32_t *t, vekerr *) override {
        *t = ++tick;
        return true;
    }
    void log(const std::string &) override {}
    void error(const std::string &) override {}

    std::vector<sent> out;
    uint32_t tick = 0;
};

class no_events : public vekpoll_events {
    void changed(size_t, size_t, vekpoll_what) override {}
};

class fleet_test : public ::testing::Test {
  protected:
    void SetUp() override {
        conf.poll_interval = 1s;
        conf.timeout = 500ms;
        conf.missed_replies = 3;
        conf.from = "vekweb";
        for (size_t i = 0; i < fleet; ++i) {
            vekpoll_daemon d;
            d.server = "d" + std::to_string(i);
            d.key = vekkey_builtin;
            d.devices = {{"OUT1", "1"}, {"OUT2", "2"}, {"OUT3", "3"}, {"OUT4", "4"}};
            conf.daemons.push_back(d);
        }
        poll_.emplace(conf, io, events);
    }

    vekpoll &poll() { return *poll_; }

    std::vector<sent> take() {
        std::vector<sent> s;
        s.swap(io.out);
        return s;
    }

    // The daemon's reply, "done STATE", from sender's address.
    void answer(const sent &s, const char *state, size_t sender) {
        char buf[VEKWIRE_BUF_SIZE];
        ASSERT_TRUE(vekwire_format_reply(vekkey_builtin, buf, sizeof buf, VEKWIRE_PROTOCOL, "done",
                                         s.request.s_addr, state, s.request.s_time));
        poll().datagram(buf, strlen(buf), now, sender);
    }

    // Runs at every wake-up until end, answering each request at once
    // (OFF) except those to silent; when each daemon's PINGs went.
    std::map<size_t, std::vector<clock_type::time_point>> drive(clock_type::time_point end,
                                                                size_t silent = fleet) {
        std::map<size_t, std::vector<clock_type::time_point>> polled;
        while (poll().next_wakeup() <= end) {
            now = std::max(now, poll().next_wakeup());
            poll().run(now);
            const std::vector<sent> s = take();
            EXPECT_LE(s.size(), burst);
            for (const sent &r : s) {
                auto &times = polled[r.daemon];
                if (times.empty() || times.back() != now) times.push_back(now);
                if (r.daemon != silent) answer(r, "OFF", r.daemon);
            }
        }
        return polled;
    }

    vekpoll_conf conf;
    fake_io io;
    no_events events;
    std::optional<vekpoll> poll_;
    clock_type::time_point now{};
};

// Replies to a thousand daemons' PINGs at once overflow a socket's receive
// buffer and hold an order back for as long as they take: the first polls
// go in groups within the first interval, and each group keeps its time.
TEST_F(fleet_test, PollsGoInGroupsEachDaemonOnceAnInterval) {
    const auto first = drive(clock_type::time_point{} + 999ms);
    ASSERT_EQ(first.size(), fleet) << "every daemon polled within the interval";
    for (const auto &[daemon, times] : first) {
        ASSERT_EQ(times.size(), 1u) << daemon;
        EXPECT_TRUE(poll().state(daemon, 3).has_value()) << daemon;
    }
    const auto second = drive(clock_type::time_point{} + 1999ms);
    for (const auto &[daemon, times] : second) {
        ASSERT_EQ(times.size(), 1u) << daemon;
        EXPECT_EQ(times[0] - first.at(daemon)[0], 1s) << daemon;
    }
    EXPECT_EQ(second.size(), fleet);
}

// A silent daemon among a thousand: its requests run out on time, it goes
// offline after its missed replies, and every other keeps its interval.
TEST_F(fleet_test, ASilentDaemonDelaysNoOther) {
    const size_t silent = 500;
    drive(clock_type::time_point{} + 999ms, silent);
    const auto later = drive(clock_type::time_point{} + 3999ms, silent);
    for (const auto &[daemon, times] : later) {
        ASSERT_EQ(times.size(), 3u) << daemon;
        EXPECT_EQ(times[1] - times[0], 1s) << daemon;
        EXPECT_EQ(times[2] - times[1], 1s) << daemon;
        EXPECT_EQ(poll().online(daemon), daemon != silent) << daemon;
    }
    EXPECT_EQ(later.size(), fleet);
}

struct reply_case {
    const char *name;
    size_t sender; // the daemon whose address the reply comes from
};

// An order to daemon 997 and its check: the replies reach it whether they
// come from its address, from one no daemon has, or from another daemon's.
TEST_F(fleet_test, AnOrdersRepliesReachTheirDaemonAmongAThousand) {
    const reply_case cases[] = {
        {"its own address", 997}, {"an unknown address", vekpoll::any_daemon}, {"daemon 3's", 3}};
    drive(clock_type::time_point{} + 999ms);
    bool on = false;
    for (const reply_case &c : cases) {
        SCOPED_TRACE(c.name);
        on = !on;
        poll().order(997, 2, on, now);
        std::vector<sent> s = take();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].daemon, 997u);
        EXPECT_STREQ(s[0].request.command, on ? "ON" : "OFF");
        answer(s[0], on ? "ON" : "OFF", c.sender);
        s = take();
        ASSERT_EQ(s.size(), 1u) << "the check after the order";
        EXPECT_STREQ(s[0].request.command, "PING");
        answer(s[0], on ? "ON" : "OFF", c.sender);
        EXPECT_EQ(poll().state(997, 2), on);
        EXPECT_EQ(poll().state(996, 2), false);
        EXPECT_EQ(poll().state(998, 2), false);
        EXPECT_TRUE(take().empty());
    }
}

} // namespace
