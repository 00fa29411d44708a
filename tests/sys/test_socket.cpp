// The UDP endpoint in this process, with peers on loopback. Runs in a
// network namespace of its own, since it binds port 1962.
#include "harness.h"
#include "vek_socket.h"
#include "vekconf.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

using namespace sys;

namespace {

class Socket : public testing::Test {
  protected:
    // Never the daemon's initial peer: a loopback address where sending fails.
    static void SetUpTestSuite() {
        vekconf conf;
        inet_pton(AF_INET, INITIAL_PEER, &conf.initial_peer);
        vek_init_socket(conf);
    }
    static constexpr char INITIAL_PEER[] = "127.255.255.255";

    void SetUp() override {
        char buf[2048];
        while (vek_socket_getbuf(buf) != 0) {
        } // nothing left from an earlier case
    }

    // The peer as "address:port".
    static std::string sender() {
        sockaddr_in a{};
        if (!vek_socket_sender(&a)) return "none";
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
    }

    // Polls until a datagram is taken (or fails); the result of getbuf.
    int take(char *buf) {
        for (int i = 0; i < 2000; ++i) {
            const int n = vek_socket_getbuf(buf);
            if (n != 0) return n;
            std::this_thread::sleep_for(1ms);
        }
        return 0;
    }
};

} // namespace

// First, while the peer is still the initial one: this build's initial peer
// is the loopback network's broadcast address, and sending there needs a
// permission the socket never asks for.
TEST_F(Socket, SendFailureIsReportedAndNotFatal) {
    EXPECT_EQ(sender(), std::string(INITIAL_PEER) + ":1962");
    testing::internal::CaptureStderr();
    EXPECT_EQ(vek_socket_sendbuf("to nobody"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), " *** ERROR sendto: Permission denied\n");
}

TEST_F(Socket, ReceiveLimits) {
    struct size_case {
        size_t sent;
        int result;
    } cases[] = {{1, 1}, {2046, 2046}, {2047, 2047}, {2048, 2047}, {5000, 2047}};
    peer p;
    for (const auto &c : cases) {
        std::string datagram(c.sent, 'x');
        datagram[0] = 'a';
        p.send(datagram);
        char buf[2048];
        memset(buf, '#', sizeof buf);
        ASSERT_EQ(take(buf), c.result) << c.sent;
        EXPECT_EQ(buf[c.result], '\0') << c.sent;
        EXPECT_EQ(std::string(buf), datagram.substr(0, static_cast<size_t>(c.result)));
    }
    // The cut rest of a long datagram never comes back.
    char buf[2048];
    EXPECT_EQ(vek_socket_getbuf(buf), 0);
}

TEST_F(Socket, NothingWaitingIsQuiet) {
    char buf[2048] = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(vek_socket_getbuf(buf), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(buf, "untouched");
}

TEST_F(Socket, EmptyDatagramIsReportedAndItsSenderBecomesThePeer) {
    peer p;
    p.send("");
    char buf[2048] = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(take(buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              " *** ERROR: Remote Host closed connection\n");
    EXPECT_STREQ(buf, "untouched");
    ASSERT_EQ(vek_socket_sendbuf("to the empty sender"), 19);
    EXPECT_EQ(p.recv(), "to the empty sender");
}

TEST_F(Socket, ANulInsideCountsInTheLength) {
    peer p;
    p.send(std::string("abc\0def", 7));
    char buf[2048];
    EXPECT_EQ(take(buf), 7);
    EXPECT_STREQ(buf, "abc");
}

TEST_F(Socket, RepliesGoToEachSendersOwnPort) {
    peer first, second;
    first.send("one");
    second.send("two");
    std::this_thread::sleep_for(20ms);
    char buf[2048];
    ASSERT_EQ(take(buf), 3);
    EXPECT_STREQ(buf, "one");
    vek_socket_sendbuf("reply one");
    ASSERT_EQ(take(buf), 3);
    EXPECT_STREQ(buf, "two");
    vek_socket_sendbuf("reply two");
    EXPECT_EQ(first.recv(), "reply one");
    EXPECT_EQ(second.recv(), "reply two");
    EXPECT_EQ(first.recv(50ms), std::nullopt);
}

TEST_F(Socket, SenderIsTheLastDatagramsAddressAndPort) {
    peer first("127.0.0.1"), second("127.0.0.2");
    char buf[2048];
    for (peer *p : {&first, &second, &first}) {
        p->send("x");
        ASSERT_EQ(take(buf), 1);
        EXPECT_EQ(sender(), std::string(p == &first ? "127.0.0.1" : "127.0.0.2") + ":" +
                                std::to_string(p->port()));
    }
    // A datagram that fails to come changes nothing.
    EXPECT_EQ(vek_socket_getbuf(buf), 0);
    EXPECT_EQ(sender(), "127.0.0.1:" + std::to_string(first.port()));
}

TEST_F(Socket, SendingTheEmptyTextSendsAnEmptyDatagram) {
    peer p;
    p.send("x");
    char buf[2048];
    ASSERT_EQ(take(buf), 1);
    EXPECT_EQ(vek_socket_sendbuf(""), 0);
    EXPECT_EQ(p.recv(), "");
}

TEST_F(Socket, NullPointersAreFatal) {
    EXPECT_EXIT(vek_socket_getbuf(nullptr), testing::ExitedWithCode(1),
                "^ \\*\\*\\*ERROR: NULL pointer in vek_socket_getbuf\n$");
    EXPECT_EXIT(vek_socket_sendbuf(nullptr), testing::ExitedWithCode(1),
                "^ \\*\\*\\*ERROR: NULL pointer in vek_socket_sendbuf\n$");
}

// A batch: what waits, in order, each with its sender (an empty datagram
// too, reported and of length 0, a long one cut as getbuf cuts it); the
// replies set go each to its own sender, in one call, the others not at all.
TEST_F(Socket, ABatchTakesWhatWaitsAndAnswersEachSender) {
    static vek_socket_batch b;
    EXPECT_EQ(vek_socket_recv_batch(&b), 0);
    peer first("127.0.0.1"), second("127.0.0.2");
    first.send("one");
    second.send("two");
    first.send("");
    second.send(std::string(3000, 'x'));
    std::this_thread::sleep_for(20ms);
    testing::internal::CaptureStderr();
    ASSERT_EQ(vek_socket_recv_batch(&b), 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              " *** ERROR: Remote Host closed connection\n");
    EXPECT_STREQ(b.buf[0], "one");
    EXPECT_STREQ(b.buf[1], "two");
    EXPECT_EQ(b.len[2], 0);
    EXPECT_EQ(b.len[3], VEKWIRE_RECV_MAX);
    EXPECT_EQ(strlen(b.buf[3]), size_t{VEKWIRE_RECV_MAX});
    EXPECT_EQ(sender(), "127.0.0.2:" + std::to_string(second.port()));
    strcpy(b.buf[0], "reply one");
    strcpy(b.buf[1], "reply two");
    b.reply[0] = b.reply[1] = true;
    vek_socket_send_batch(&b, 4);
    EXPECT_EQ(first.recv(), "reply one");
    EXPECT_EQ(second.recv(), "reply two");
    EXPECT_EQ(first.recv(50ms), std::nullopt);
    EXPECT_EQ(second.recv(50ms), std::nullopt);
}

// The batch's headers serve the replies and then the next receive: after a
// lone reply (to the first sender, not the peer) and after two, the next
// batch takes long datagrams whole, each into its own buffer with its sender,
// and a receive that finds nothing between changes none of that.
TEST_F(Socket, ABatchAfterRepliesTakesWhatWaitsWhole) {
    static vek_socket_batch b;
    peer first("127.0.0.1"), second("127.0.0.2");
    const std::string longer(VEKWIRE_RECV_MAX, 'y');
    for (const int replies : {1, 2}) {
        SCOPED_TRACE(replies);
        first.send("one");
        second.send("two");
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(vek_socket_recv_batch(&b), 2);
        strcpy(b.buf[0], "r");
        strcpy(b.buf[1], "reply two");
        b.reply[0] = true;
        b.reply[1] = replies == 2;
        vek_socket_send_batch(&b, 2);
        EXPECT_EQ(first.recv(), "r");
        if (replies == 2) {
            EXPECT_EQ(second.recv(), "reply two");
        }
        EXPECT_EQ(second.recv(50ms), std::nullopt);
        EXPECT_EQ(vek_socket_recv_batch(&b), 0);
        second.send(longer);
        first.send(longer);
        std::this_thread::sleep_for(20ms);
        ASSERT_EQ(vek_socket_recv_batch(&b), 2);
        EXPECT_EQ(b.buf[0], longer);
        EXPECT_EQ(b.buf[1], longer);
        EXPECT_EQ(sender(), "127.0.0.1:" + std::to_string(first.port()));
        b.reply[0] = true;
        b.reply[1] = false;
        strcpy(b.buf[0], "back");
        vek_socket_send_batch(&b, 2);
        EXPECT_EQ(second.recv(), "back");
    }
}

// More than a batch waits: the first VEK_SOCKET_BATCH come, the rest next.
TEST_F(Socket, ABatchIsBounded) {
    static vek_socket_batch b;
    peer p;
    for (int i = 0; i < VEK_SOCKET_BATCH + 3; ++i) p.send(std::to_string(i));
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(vek_socket_recv_batch(&b), VEK_SOCKET_BATCH);
    EXPECT_STREQ(b.buf[VEK_SOCKET_BATCH - 1], std::to_string(VEK_SOCKET_BATCH - 1).c_str());
    ASSERT_EQ(vek_socket_recv_batch(&b), 3);
    EXPECT_STREQ(b.buf[0], std::to_string(VEK_SOCKET_BATCH).c_str());
}
