// The event loop's batches end to end: a burst taken in one call, each
// datagram down the same road in order, the batch's log lines written before
// its replies leave, every reply to its own sender. The daemon is held
// stopped (SIGSTOP) while a burst is sent, so that the burst waits whole on
// its socket and is taken as batches.
#include "harness.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace sys;

namespace {

class Batch : public testing::Test {
  protected:
    // On the event loop, OUT1's feedback active.
    void start(std::vector<std::string> env = {}) {
        sim_set(dir, 20, 0);
        env.emplace_back("VEKCTRL_LOOP=event");
        d.emplace(dir, std::vector<std::string>{}, std::move(env));
        ASSERT_TRUE(d->wait_ready());
        ASSERT_TRUE(sim_wait(dir, 8, 1));
    }

    // Each (peer, datagram) sent while the daemon is held stopped, in turn.
    void send_burst(const std::vector<std::pair<peer *, std::string>> &burst) {
        ASSERT_EQ(kill(d->pid(), SIGSTOP), 0);
        for (const auto &[from, datagram] : burst) from->send(datagram);
        ASSERT_EQ(kill(d->pid(), SIGCONT), 0);
    }

    std::vector<std::string> log_now() const { return lines(read_file(dir.file("vekctrl.txt"))); }

    temp_dir dir;
    std::optional<server> d;
    peer p;
};

std::string body_of(const std::string &datagram) {
    return datagram.substr(0, datagram.size() - 4);
}

// The request's "TIME-TICK-", which its reply echoes.
std::string time_tick(const std::string &req) {
    const std::string body = body_of(req);
    return body.substr(body.rfind(' ') + 1);
}

// More orders than a batch holds, from four peers in turn: each peer has its
// own replies, in its order; the log holds every request with its reply
// right after it, once, in the order sent, and a reply is in the log by the
// time it arrives.
TEST_F(Batch, ABurstIsAnsweredInOrderEachToItsSenderAndLoggedBeforeItsReplies) {
    start();
    peer peers[4] = {peer("127.0.0.1"), peer("127.0.0.2"), peer("127.0.0.3"), peer("127.0.0.4")};
    constexpr int EACH = 20; // 80 in all: more than two batches
    std::vector<std::pair<peer *, std::string>> burst;
    std::vector<std::string> sent[4];
    for (int i = 0; i < EACH; ++i)
        for (int k = 0; k < 4; ++k) {
            const std::string req = request("main", "OUT1", "PING", 0, "p" + std::to_string(k));
            sent[k].push_back(req);
            burst.emplace_back(&peers[k], req);
        }
    send_burst(burst);

    std::vector<std::string> replies;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(testing::Message() << "peer " << k);
        for (const std::string &req : sent[k]) {
            const auto reply = peers[k].recv(2s);
            ASSERT_TRUE(reply);
            EXPECT_EQ(order_outcome(req, reply), "done OFF");
            const auto logged = log_now();
            EXPECT_NE(std::find(logged.begin(), logged.end(), *reply), logged.end())
                << "a reply arrived before its log line: " << *reply;
            replies.push_back(*reply);
        }
        EXPECT_EQ(peers[k].recv(50ms), std::nullopt);
    }

    const auto logged = log_now();
    ASSERT_EQ(logged.size(), 2 * burst.size());
    for (size_t i = 0; i < burst.size(); ++i) {
        EXPECT_EQ(logged[2 * i], body_of(burst[i].second));
        const auto body = reply_body(logged[2 * i + 1]);
        ASSERT_TRUE(body);
        EXPECT_NE(body->find(time_tick(burst[i].second)), std::string::npos) << *body;
    }
}

// The write calls a process has made (its /proc io counters), -1 unknown.
long write_calls(int pid) {
    const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    const size_t at = io.find("syscw: ");
    return at == std::string::npos ? -1 : std::stol(io.substr(at + 7));
}

// A batch's log lines go out in one write, not two a datagram: a burst of a
// batch makes fewer writes than datagrams, the console's writer thread's
// included.
TEST_F(Batch, ABatchIsLoggedWithOneWrite) {
    start();
    std::vector<std::pair<peer *, std::string>> burst;
    for (int i = 0; i < 32; ++i) burst.emplace_back(&p, request("main", "OUT1", "PING"));
    const long before = write_calls(d->pid());
    ASSERT_GE(before, 0);
    send_burst(burst);
    for (const auto &b : burst) ASSERT_TRUE(p.recv()) << b.second;
    ASSERT_EQ(wait_lines(dir.file("vekctrl.txt"), 64).size(), 64u);
    EXPECT_LT(write_calls(d->pid()) - before, 32) << "two log writes a datagram make 64";
}

// A SHUTDOWN in the middle of a batch: those before it are answered and
// carried out, it is answered and logged, and the daemon stops; those behind
// it are neither carried out, nor answered, nor logged.
TEST_F(Batch, AShutdownInABatchStopsAfterItsReplyAndCarriesOutNothingBehindIt) {
    start();
    std::vector<std::string> before, after;
    for (int i = 0; i < 5; ++i) before.push_back(request("main", "OUT1", "PING"));
    const std::string shutdown = request("main", "global", "SHUTDOWN");
    for (int i = 0; i < 5; ++i) after.push_back(request("main", "OUT1", "ON"));
    std::vector<std::pair<peer *, std::string>> burst;
    for (const auto &r : before) burst.emplace_back(&p, r);
    burst.emplace_back(&p, shutdown);
    for (const auto &r : after) burst.emplace_back(&p, r);
    send_burst(burst);

    for (const auto &r : before) EXPECT_EQ(order_outcome(r, p.recv()), "done OFF");
    EXPECT_EQ(order_outcome(shutdown, p.recv()), "done NA");
    EXPECT_EQ(p.recv(300ms), std::nullopt);
    EXPECT_EQ(d->wait_exit(), 0);
    EXPECT_EQ(sim_get(dir, 4), 0) << "an ON behind the SHUTDOWN was carried out";

    const auto logged = log_now();
    ASSERT_EQ(logged.size(), 12u);
    EXPECT_EQ(logged[10], body_of(shutdown));
    EXPECT_EQ(logged[11].rfind("vekctrl done test-main-global-SHUTDOWN NA ", 0), 0u);
    const std::string out = d->out();
    for (const auto &r : after) EXPECT_EQ(out.find(r), std::string::npos) << "shown: " << r;
}

// DELETE_LOG in the middle of a batch empties the log of every line before
// it, its request's included, and the lines after it are in the new log.
TEST_F(Batch, ADeleteLogInABatchLeavesOnlyWhatFollowsItsRequest) {
    start();
    const std::string first = request("main", "OUT1", "PING");
    const std::string del = request("main", "global", "DELETE_LOG");
    const std::string last = request("main", "OUT1", "PING");
    send_burst({{&p, first}, {&p, del}, {&p, last}});
    for (const auto &r : {first, del, last}) ASSERT_TRUE(p.recv()) << r;
    const auto logged = wait_lines(dir.file("vekctrl.txt"), 3);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].rfind("vekctrl done test-main-global-DELETE_LOG NA ", 0), 0u);
    EXPECT_EQ(logged[1], body_of(last));
    EXPECT_TRUE(reply_body(logged[2]));
}

// Under the replay guard the same bytes twice in one batch: the second is
// answered with the first reply, byte for byte, and is not carried out
// again (the OFF between them stands), nor logged again.
TEST_F(Batch, ARepeatInOneBatchIsAnsweredWithTheFirstReplyAndCarriedOutOnce) {
    start({"VEKCTRL_REPLAY_GUARD=on"});
    const std::string on = request("main", "OUT1", "ON");
    const std::string off = request("main", "OUT1", "OFF");
    send_burst({{&p, on}, {&p, off}, {&p, on}});
    const auto first = p.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(order_outcome(on, first), "done ON");
    EXPECT_EQ(order_outcome(off, p.recv()), "done OFF");
    EXPECT_EQ(p.recv(), first);
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    const auto logged = log_now();
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_EQ(logged[0], body_of(on));
    EXPECT_EQ(logged[1], *first);
    EXPECT_EQ(logged[2], body_of(off));
    p.send(request("main", "global", "SHUTDOWN"));
    EXPECT_EQ(d->wait_exit(), 0);
    EXPECT_EQ(occurrences(d->out(), " *** REPEAT of an accepted request"), 1u);
}

// A flood of datagrams with a wrong hash from one source, as fast as it can
// send, while a known peer (it sent a valid order before) sends its orders
// one at a time: every order is answered within 3 s, with and without a
// budget of failed hash tests.
TEST_F(Batch, AKnownPeerIsAnsweredUnderAFloodOfForgedDatagrams) {
    for (const char *limit : {"VEKCTRL_FAIL_LIMIT=10", "VEKCTRL_FAIL_LIMIT"}) {
        SCOPED_TRACE(limit);
        d.reset();
        start({limit});
        ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
        std::string forged = request("main", "OUT1", "ON");
        forged.back() = forged.back() == '0' ? '1' : '0';

        std::atomic<bool> flooding{true};
        std::atomic<int> flood_sent{0};
        std::thread flood([&] {
            peer forger("127.0.0.9");
            for (int i = 0; i < 1000000 && flooding.load(); ++i) {
                forger.send(forged);
                flood_sent.fetch_add(1);
            }
        });
        constexpr int ORDERS = 30, FORGED_EACH = 1000;
        int answered = 0;
        for (int i = 0; i < ORDERS; ++i) {
            // Each order amid a thousand forged datagrams more.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (flood_sent.load() < (i + 1) * FORGED_EACH &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(100us);
            // Sent again every 100 ms without a reply, as a peer would: the
            // kernel drops what finds the socket's queue full.
            const std::string req = request("main", "OUT1", "PING");
            const auto give_up = std::chrono::steady_clock::now() + 3s;
            auto again = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() < give_up) {
                if (std::chrono::steady_clock::now() >= again) {
                    p.send(req);
                    again += 100ms;
                }
                const auto reply = p.recv(20ms);
                if (reply && order_outcome(req, reply) == "done OFF") {
                    ++answered;
                    break;
                }
            }
        }
        flooding.store(false);
        flood.join();
        EXPECT_EQ(answered, ORDERS) << flood_sent.load() << " forged datagrams sent";
        EXPECT_GE(flood_sent.load(), ORDERS * FORGED_EACH);
        EXPECT_EQ(sim_get(dir, 4), 0) << "a forged ON was carried out";
        EXPECT_TRUE(d->running());
    }
}

} // namespace
