// The request loop end to end: the real daemon on the simulated GPIO and a
// peer on loopback.
#include "harness.h"
#include "vektable.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace sys;

namespace {

class Loop : public testing::Test {
  protected:
    // OUT1's feedback active unless a test says otherwise.
    void start(std::vector<std::string> args = {}, std::vector<std::string> env = {},
               bool feedback = true) {
        if (feedback) sim_set(dir, 20, 0);
        d.emplace(dir, std::move(args), std::move(env));
        ASSERT_TRUE(d->wait_ready());
        if (feedback) {
            ASSERT_TRUE(sim_wait(dir, 8, 1));
        }
    }

    // Stops the daemon and returns its console, after the start-up table.
    std::vector<std::string> stop_and_read() {
        if (d->running()) {
            p.send(request("main", "global", "SHUTDOWN"));
            EXPECT_EQ(d->wait_exit(), 0);
        }
        auto out = lines(d->out());
        const std::string last_device =
            std::string(vektable_default.devices[vektable_default.count - 1].name) + " ";
        const auto last = std::find_if(out.begin(), out.end(), [&](const std::string &l) {
            return l.rfind(last_device, 0) == 0;
        });
        out.erase(out.begin(), last == out.end() ? last : last + 1);
        return out;
    }

    // The log once it has n lines (or what it has at the deadline).
    std::vector<std::string> log(size_t n = 0) const {
        return wait_lines(dir.file("vekctrl.txt"), n);
    }

    // Sends datagram and expects no answer.
    void expect_rejected(const std::string &datagram) {
        p.send(datagram);
        EXPECT_EQ(p.recv(300ms), std::nullopt) << datagram;
    }

    temp_dir dir;
    std::optional<server> d;
    peer p;
};

// Waits for the start of a wall-clock second, so that a request's time and
// the daemon's reading of the clock fall in the same second.
void at_second_start() {
    const time_t now = time(nullptr);
    while (time(nullptr) == now) std::this_thread::sleep_for(1ms);
}

std::string body_of(const std::string &datagram) {
    return datagram.substr(0, datagram.size() - 4);
}

// The datagram with its last hash digit changed to another digit.
std::string wrong_hash(std::string datagram) {
    char &c = datagram.back();
    c = c == '0' ? '1' : '0';
    return datagram;
}

// The datagram with its hash in upper case, or nothing when it has no letter.
std::string upper_hash(std::string datagram) {
    for (size_t i = datagram.size() - 4; i < datagram.size(); ++i)
        datagram[i] = static_cast<char>(toupper(static_cast<unsigned char>(datagram[i])));
    return datagram;
}

} // namespace

TEST_F(Loop, AcceptedRequestIsLoggedAnsweredAndShown) {
    start();
    const std::string req = request("main", "OUT1", "PING");
    p.send(req);
    const auto reply = p.recv();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply_body(*reply));
    EXPECT_EQ(log(2), (std::vector<std::string>{body_of(req), *reply}));

    const auto out = stop_and_read();
    ASSERT_GE(out.size(), 15u);
    EXPECT_EQ(out[0], req);
    EXPECT_EQ(out[1], "name = (main)");
    EXPECT_EQ(out[12], "code = (command)");
    EXPECT_EQ(out[13], " OK");
    EXPECT_EQ(out[14], *reply);
}

TEST_F(Loop, WorkedExampleSwitchesTheOutputAfterTheReply) {
    start({}, {}, false);
    EXPECT_EQ(sim_get(dir, 8), 0);
    sim_set(dir, 20, 0);
    EXPECT_TRUE(sim_wait(dir, 8, 1)); // the indicator follows the debounced feedback
    EXPECT_EQ(sim_get(dir, 4), 0);
    EXPECT_EQ(order(p, "main", "OUT1", "ON"), "done ON");
    EXPECT_TRUE(sim_wait(dir, 4, 1));
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "done ON");
    sim_float(dir, 20);
    EXPECT_TRUE(sim_wait(dir, 8, 0));
    EXPECT_EQ(order(p, "main", "OUT1", "OFF"), "ERR2 UNDEFINED");
    EXPECT_TRUE(sim_wait(dir, 4, 0)); // OFF took effect all the same
}

// The indicator follows a steady change of its feedback no sooner than the
// debounce interval after it; a glitch shorter than that never reaches it.
TEST_F(Loop, IndicatorFollowsOnlyAFeedbackThatHoldsForTheInterval) {
    using steady = std::chrono::steady_clock;
    start({}, {}, false);
    for (const int level : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "indicator to " << level);
        const auto changed = steady::now();
        if (level)
            sim_set(dir, 20, 0);
        else
            sim_float(dir, 20);
        ASSERT_TRUE(sim_wait(dir, 8, level));
        EXPECT_GE(steady::now() - changed, 50ms);
    }

    // A glitch counts only when it really was shorter than the interval:
    // a test thread held up for longer makes a change the daemon must follow.
    int glitches = 0;
    for (int tries = 0; tries < 20 && glitches < 3; ++tries) {
        const auto changed = steady::now();
        sim_set(dir, 20, 0);
        std::this_thread::sleep_for(5ms);
        sim_float(dir, 20);
        if (steady::now() - changed > 30ms) {
            ASSERT_TRUE(sim_wait(dir, 8, 0));
            continue;
        }
        ++glitches;
        EXPECT_FALSE(sim_wait(dir, 8, 1, 150ms)) << "a glitch of 5 ms switched the indicator";
    }
    EXPECT_EQ(glitches, 3) << "the test thread was never quick enough to make a glitch";
}

TEST_F(Loop, EveryRequestOfABurstIsAnswered) {
    start();
    constexpr int IN_FLIGHT = 32;
    std::vector<std::string> sent;
    for (int i = 0; i < IN_FLIGHT; ++i) {
        sent.push_back(request("main", "OUT1", "PING"));
        p.send(sent.back());
    }
    std::vector<std::string> answered;
    while (const auto r = p.recv(1s)) {
        const auto body = reply_body(*r);
        ASSERT_TRUE(body) << *r;
        answered.push_back(*body);
        if (answered.size() == IN_FLIGHT) break;
    }
    ASSERT_EQ(answered.size(), size_t{IN_FLIGHT});
    // In order, each with its request's time and tick.
    for (int i = 0; i < IN_FLIGHT; ++i) {
        const std::string req = body_of(sent[static_cast<size_t>(i)]);
        const std::string time_tick = req.substr(req.rfind(' ') + 1);
        EXPECT_EQ(answered[static_cast<size_t>(i)].rfind("vekctrl done ", 0), 0u);
        EXPECT_NE(answered[static_cast<size_t>(i)].find(time_tick), std::string::npos)
            << answered[static_cast<size_t>(i)] << " answers " << req;
    }
}

TEST_F(Loop, SilenceWritesNothing) {
    start();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(d->running());
    const auto out = stop_and_read();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].rfind("vekctrl command test-main-global-SHUTDOWN", 0), 0u);
    EXPECT_EQ(d->err(), BUILTIN_KEY_WARNING);
}

TEST_F(Loop, RejectionsAreReportedAndNeverAnswered) {
    struct reject_case {
        std::string datagram;
        std::string report;
    };
    const std::string good = request("main", "OUT1", "PING");
    const std::string body = body_of(good);
    std::string tampered = good;
    tampered[tampered.find("PING")] = 'D'; // DING
    std::vector<reject_case> cases = {
        {body, "*** FAILED HASH"},
        {wrong_hash(good), "*** FAILED HASH"},
        {tampered, "*** FAILED HASH"},
        {with_hash("VEKCTRL command t-main-OUT1-PING " + body.substr(body.rfind(' ') + 1)),
         " *** FAILED PROTOCOL (VEKCTRL) vice (vekctrl)"},
        {with_hash("vekctl Command t-main-OUT1-PING 00000000-1-"),
         " *** FAILED PROTOCOL (vekctl) vice (vekctrl)"},
        {with_hash("vekctrl COMMAND t-main-OUT1-PING 00000000-1-"),
         " *** FAILED CODE (COMMAND) vice (command)"},
        {request("other", "OUT1", "PING"), " *** FAILED not this server (other) vice (main)"},
        {request("Main", "OUT1", "PING"), " *** FAILED not this server (Main) vice (main)"},
    };
    if (upper_hash(good) != good) cases.push_back({upper_hash(good), "*** FAILED HASH"});
    start();
    for (const auto &c : cases) expect_rejected(c.datagram);
    EXPECT_TRUE(lines(read_file(dir.file("vekctrl.txt"))).empty());

    const auto out = stop_and_read();
    size_t at = 0;
    for (const auto &c : cases) {
        // The echo, then (past the hash test) the 12-line dump, then the report.
        ASSERT_LT(at, out.size());
        EXPECT_EQ(out[at], c.datagram);
        at += c.report == "*** FAILED HASH" ? 1 : 13;
        ASSERT_LT(at, out.size());
        EXPECT_EQ(out[at], c.report);
        ++at;
    }
}

// VEKCTRL_CONSOLE=brief: one line a datagram, whatever became of it: the
// sender, the order and the result, or why it was refused; text from the
// network escaped as in the full account.
TEST_F(Loop, BriefConsoleIsOneLineADatagram) {
    const std::string good = request("main", "OUT1", "ON");
    std::string tampered = good;
    tampered[tampered.find("ON ")] = 'X';
    const std::string from = "127.0.0.1:" + std::to_string(p.port());
    const struct {
        std::string datagram;
        std::string line; // a prefix of the line, for the time mismatch
    } cases[] = {
        {good, from + " test-main-OUT1-ON: done ON"},
        {good, from + " test-main-OUT1-ON *** REPEAT of an accepted request"},
        {request("main", "OUT2", "PING"), from + " test-main-OUT2-PING: ERR2 UNDEFINED"},
        {request("main", "OUT9", "ON"), from + " test-main-OUT9-ON: ERR1 UNDEFINED"},
        {tampered, from + " *** FAILED HASH"},
        {request("other", "OUT1", "PING"),
         from + " test-other-OUT1-PING *** FAILED not this server (other) vice (main)"},
        {request("main", "OUT1", "PING", 300),
         from + " test-main-OUT1-PING *** FAILED TIME MISMATCH"},
        {with_hash("VEKCTRL command t-main-OUT1-PING 00000000-1-"),
         from + " t-main-OUT1-PING *** FAILED PROTOCOL (VEKCTRL) vice (vekctrl)"},
        {request("main", "OUT1", "PING", 0, "a\x1b[2J\x7f"),
         from + " a\\x1b[2J\\x7f-main-OUT1-PING: done ON"},
    };
    start({}, {"VEKCTRL_CONSOLE=brief", "VEKCTRL_REPLAY_GUARD=on"});
    for (const auto &c : cases) {
        p.send(c.datagram);
        (void)p.recv(300ms);
    }
    const auto out = stop_and_read();
    ASSERT_EQ(out.size(), std::size(cases) + 1) << "one line a datagram, then the stop";
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(out[i].substr(0, cases[i].line.size()), cases[i].line) << out[i];
    EXPECT_EQ(out.back(), from + " test-main-global-SHUTDOWN: done NA");
}

TEST_F(Loop, TimeWindowIsOneHundredSecondsEitherWay) {
    start();
    for (int offset : {100, -100}) {
        at_second_start();
        EXPECT_EQ(p.recv(0ms), std::nullopt);
        p.send(request("main", "OUT1", "PING", offset));
        EXPECT_TRUE(p.recv()) << offset;
    }
    for (int offset : {101, -101}) {
        at_second_start();
        expect_rejected(request("main", "OUT1", "PING", offset));
    }
    const auto out = stop_and_read();
    int mismatches = 0;
    for (const auto &line : out) {
        if (line.find("FAILED TIME") == std::string::npos) continue;
        EXPECT_EQ(line, " *** FAILED TIME MISMATCH (101.000000 vice 100.0 max)");
        ++mismatches;
    }
    EXPECT_EQ(mismatches, 2);
}

TEST_F(Loop, ShutdownToGlobalStopsWithStatusZero) {
    start();
    EXPECT_EQ(order(p, "main", "global", "SHUTDOWN"), "done NA");
    EXPECT_EQ(d->wait_exit(), 0);
    const auto l = log(2);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[1].rfind("vekctrl done test-main-global-SHUTDOWN NA ", 0), 0u);
}

TEST_F(Loop, ShutdownToADeviceAnswersAnErrorAndStillStops) {
    start();
    EXPECT_EQ(order(p, "main", "OUT1", "SHUTDOWN"), "ERR3 UNDEFINED");
    EXPECT_EQ(d->wait_exit(), 0);
}

TEST_F(Loop, RebootRunsShutdownAfterTheReplyAndStops) {
    // A stand-in sudo: records its arguments and the log as it found it, and fails.
    const std::string bin_dir = dir.file("bin");
    ASSERT_EQ(mkdir(bin_dir.c_str(), 0755), 0);
    write_file(bin_dir + "/sudo",
               "#!/bin/sh\necho \"$@\" > sudo.args\ncp vekctrl.txt sudo.log\nexit 1\n", 0755);
    start({}, {"PATH=" + bin_dir + ":" + getenv("PATH")});
    EXPECT_EQ(order(p, "main", "global", "REBOOT"), "done NA");
    EXPECT_EQ(d->wait_exit(), 0);
    EXPECT_EQ(read_file(dir.file("sudo.args")), "shutdown -r now\n");
    const auto logged = lines(read_file(dir.file("sudo.log")));
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].rfind("vekctrl done test-main-global-REBOOT NA ", 0), 0u);
}

TEST_F(Loop, DeleteLogLeavesItsReplyAsTheOnlyLine) {
    start();
    ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    ASSERT_EQ(log(2).size(), 2u);
    ASSERT_EQ(order(p, "main", "global", "DELETE_LOG"), "done NA");
    // The new log holds the DELETE_LOG reply alone, written after sending it.
    const auto l = log(1);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("vekctrl done test-main-global-DELETE_LOG NA ", 0), 0u);
}

TEST_F(Loop, LogGoesToStandardOutputWhenTheFileCannotBeOpened) {
    ASSERT_EQ(mkdir(dir.file("vekctrl.txt").c_str(), 0755), 0);
    start();
    const std::string req = request("main", "OUT1", "PING");
    p.send(req);
    const auto reply = p.recv();
    ASSERT_TRUE(reply);
    const auto out = stop_and_read();
    // echo, dump, log line, " OK", reply, log line
    ASSERT_GE(out.size(), 17u);
    EXPECT_EQ(out[13], body_of(req));
    EXPECT_EQ(out[14], " OK");
    EXPECT_EQ(out[15], *reply);
    EXPECT_EQ(out[16], *reply);
}

TEST_F(Loop, RepliesReachEachSendersOwnPort) {
    start();
    peer other;
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    EXPECT_EQ(order(other, "main", "OUT1", "ON"), "done ON");
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "done ON");
    EXPECT_EQ(p.recv(50ms), std::nullopt);
    EXPECT_EQ(other.recv(50ms), std::nullopt);
}

TEST_F(Loop, BurstOfGarbageLeavesTheDaemonAnswering) {
    start();
    std::mt19937 rng(1962);
    auto random_text = [&](size_t n, bool printable) {
        std::string s(n, '\0');
        for (char &c : s) c = static_cast<char>(printable ? ' ' + rng() % 95 : rng() % 256);
        return s;
    };
    const std::string good = request("main", "OUT1", "PING");
    for (int i = 0; i < 3000; ++i) {
        std::string g;
        switch (i % 6) {
        case 0:
            g = random_text(rng() % 64, false);
            break;
        case 1:
            g = random_text(2047 + rng() % 3000, false);
            break;
        case 2:
            g = std::string(rng() % 40, '\0') + good;
            break;
        case 3:
            g = with_hash(random_text(1 + rng() % 600, true) + "x");
            break;
        case 4:
            g = with_hash("vekctrl command " + random_text(1 + rng() % 300, true) + "x");
            break;
        default:
            g = good.substr(0, rng() % good.size()) + random_text(rng() % 20, false);
            break;
        }
        p.send(g);
        if (i % 200 == 0) std::this_thread::sleep_for(2ms); // let the queue drain
    }
    // Anything that came back must be a valid reply to a valid request.
    while (const auto r = p.recv(500ms)) EXPECT_TRUE(reply_body(*r)) << *r;
    EXPECT_TRUE(d->running());
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
}
