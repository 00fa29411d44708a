// The network settings on the road of one datagram, on steered clocks: what
// each setting drops, prints and answers, and which clock it reads.
#include "console_capture.h"
#include "fake_clock.h"
#include "started_record.h"
#include "temp_files.h"
#include "vekconf.h"
#include "vekctrl.h"
#include "vekgate.h"
#include "vekhash.h"
#include "vekkey.h"
#include "veklog.h"
#include "vekreplay.h"
#include "veksettings.h"
#include "vekwire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr time_t WALL = 0x6553f100;
constexpr int64_t SECOND = 1'000'000'000;

sockaddr_in from(const char *address, uint16_t port = 5000) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

std::string request(const char *command, time_t time = WALL, uint32_t tick = 0x1a) {
    char buf[VEKWIRE_BUF_SIZE];
    vekwire_format_request(vekkey_builtin, buf, sizeof buf, "peer", "main", "OUT1", command,
                           static_cast<uint32_t>(time), tick);
    return buf;
}

std::string wrong_hash(std::string datagram) {
    datagram.back() = datagram.back() == '0' ? '1' : '0';
    return datagram;
}

class Gate : public testing::Test {
  protected:
    void SetUp() override {
        fake_clock::reset();
        fake_clock::wall = WALL;
        log = memfd_create("log", 0);
        ASSERT_GE(log, 0);
        vektest_started_record(&cs, "main", log);
    }
    void TearDown() override {
        vekgate_init(vekconf{}, false);
        veklog_close(&cs.log_file);
    }

    struct handled {
        vek_outcome outcome;
        std::string out;   // standard output
        std::string reply; // buf afterwards, when answered
    };
    handled handle(const std::string &datagram, const sockaddr_in &sender) {
        char buf[VEKWIRE_BUF_SIZE];
        snprintf(buf, sizeof buf, "%s", datagram.c_str());
        const vek_outcome o = vek_handle_datagram(&cs, buf, &sender);
        return {o, console.take(), o == VEK_DROP ? "" : buf};
    }
    long log_lines() const {
        long n = 0;
        char buf[4096];
        off_t at = 0;
        for (ssize_t got; (got = pread(log, buf, sizeof buf, at)) > 0; at += got)
            n += std::count(buf, buf + got, '\n');
        return n;
    }

    console_capture console;
    vektest::temp_dir dir;
    const std::string replay_file = dir.file("vekctrl.replay");
    ctrl_state cs;
    int log = -1;
    const sockaddr_in peer = from("127.0.0.1");
};

// At the defaults a sender changes nothing, and no monotonic clock is read.
TEST_F(Gate, DefaultsAreTheRoadAsItWas) {
    vekgate_init(vekconf{}, false);
    for (const std::string &d : {request("PING"), wrong_hash(request("PING")), request("ON")}) {
        vektest_started_record(&cs, "main", log);
        char buf[VEKWIRE_BUF_SIZE];
        snprintf(buf, sizeof buf, "%s", d.c_str());
        const vek_outcome plain = vek_handle_datagram(&cs, buf);
        const std::string plain_out = console.take();
        vektest_started_record(&cs, "main", log);
        const handled h = handle(d, from("203.0.113.9"));
        EXPECT_EQ(h.outcome, plain) << d;
        EXPECT_EQ(h.out, plain_out) << d;
    }
    EXPECT_EQ(handle(request("ON"), peer).outcome, VEK_ANSWER) << "a repeat is carried out";
    EXPECT_EQ(fake_clock::monotonic_ns_reads, 0u);
}

TEST_F(Gate, ScreeningReadsTheClockOncePerDatagram) {
    vekconf conf;
    vekerr err;
    conf.allow.emplace();
    ASSERT_TRUE(vekfilter_parse("127.0.0.0/8", &*conf.allow, &err));
    conf.fail_limit = 5;
    vekgate_init(conf, conf.replay_guard);
    handle(request("PING"), peer);
    handle(wrong_hash(request("PING")), peer);
    handle(request("PING"), from("10.0.0.1"));
    EXPECT_EQ(fake_clock::monotonic_ns_reads, 3u);
}

TEST_F(Gate, AllowListDropsUnseenWithOneLineASecond) {
    vekconf conf;
    vekerr err;
    conf.allow.emplace();
    ASSERT_TRUE(vekfilter_parse("127.0.0.1,192.168.1.0/24", &*conf.allow, &err));
    vekgate_init(conf, conf.replay_guard);
    const sockaddr_in outside = from("192.168.2.7", 40001);
    handled h = handle(request("ON"), outside);
    EXPECT_EQ(h.outcome, VEK_DROP);
    EXPECT_EQ(h.out, " *** DROPPED 192.168.2.7:40001 not in VEKCTRL_ALLOW\n");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(handle(request("ON"), outside).out, "");
    EXPECT_EQ(handle(request("PING"), from("192.168.1.200")).outcome, VEK_ANSWER);
    EXPECT_EQ(log_lines(), 1) << "only the allowed request";

    fake_clock::monotonic_ns += SECOND;
    h = handle(request("PING"), peer);
    EXPECT_EQ(h.out.rfind(" *** DROPPED 3 more not in VEKCTRL_ALLOW\n" + request("PING") + "\n", 0),
              0u)
        << h.out;
    fake_clock::monotonic_ns += 3 * SECOND;
    handle(request("ON"), outside);
    EXPECT_EQ(handle(request("ON"), outside).out, "");
    fake_clock::monotonic_ns += SECOND;
    EXPECT_EQ(handle(request("ON"), outside).out,
              " *** DROPPED 192.168.2.7:40001 not in VEKCTRL_ALLOW (1 more not shown)\n");
}

TEST_F(Gate, FailLimitSparesKnownSenders) {
    vekconf conf;
    conf.fail_limit = 2;
    vekgate_init(conf, conf.replay_guard);
    const sockaddr_in known = from("127.0.0.1");
    const sockaddr_in stranger = from("127.0.0.9", 7000);
    EXPECT_EQ(handle(request("PING"), known).outcome, VEK_ANSWER);

    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(handle(wrong_hash(request("PING")), stranger).out,
                  wrong_hash(request("PING")) + "\n*** FAILED HASH\n");
    const handled spent = handle(wrong_hash(request("PING")), stranger);
    EXPECT_EQ(spent.out, " *** DROPPED 127.0.0.9:7000 unexamined: VEKCTRL_FAIL_LIMIT of 2 failed "
                         "hashes a second reached\n");
    EXPECT_EQ(handle(request("PING", WALL, 2), stranger).outcome, VEK_DROP)
        << "a valid request from the shared budget is dropped unseen too";
    // The known sender has its own budget.
    EXPECT_EQ(handle(request("PING", WALL, 3), known).outcome, VEK_ANSWER);
    EXPECT_NE(handle(wrong_hash(request("PING")), known).out.find("*** FAILED HASH"),
              std::string::npos);

    // Half a second later the shared budget holds one more failure; the
    // drops held back meanwhile are counted once the second is over.
    const std::string bad = wrong_hash(request("PING"));
    fake_clock::monotonic_ns += SECOND / 2;
    EXPECT_EQ(handle(bad, stranger).out, bad + "\n*** FAILED HASH\n");
    EXPECT_EQ(handle(bad, stranger).out, "");
    fake_clock::monotonic_ns += SECOND / 2;
    EXPECT_EQ(handle(bad, stranger).out,
              " *** DROPPED 2 more unexamined under VEKCTRL_FAIL_LIMIT\n" + bad +
                  "\n*** FAILED HASH\n");
}

TEST_F(Gate, ReplayGuardAnswersARepeatWithTheFirstReply) {
    vekconf conf;
    conf.replay_guard = true;
    conf.replay_file = replay_file;
    vekgate_init(conf, conf.replay_guard);
    const handled first = handle(request("ON"), peer);
    ASSERT_EQ(first.outcome, VEK_ANSWER);
    EXPECT_EQ(cs.devices[0].io_state[0], 1);
    cs.devices[0].io_state[0] = 0; // as if an OFF had come since

    const handled again = handle(request("ON"), from("127.0.0.2", 6000));
    EXPECT_EQ(again.outcome, VEK_ANSWER_AGAIN);
    EXPECT_EQ(again.reply, first.reply);
    EXPECT_EQ(cs.devices[0].io_state[0], 0) << "not carried out again";
    EXPECT_EQ(again.out.find(" OK\n"), std::string::npos);
    EXPECT_NE(again.out.find("\n *** REPEAT of an accepted request: not carried out again; its "
                             "reply sent again\n"),
              std::string::npos)
        << again.out;
    EXPECT_EQ(log_lines(), 1) << "the loop logs replies; the repeat's request is not logged";

    EXPECT_EQ(handle(request("ON", WALL, 0x1b), peer).outcome, VEK_ANSWER) << "another tick";
    EXPECT_EQ(handle(wrong_hash(request("ON")), peer).outcome, VEK_DROP);
}

// A body dated ahead is kept as long as it passes the time test: up to 200 s
// after it was accepted, not only 100 s.
TEST_F(Gate, ReplayGuardKeepsABodyWhileItsTimePasses) {
    vekconf conf;
    conf.replay_guard = true;
    conf.replay_file = replay_file;
    vekgate_init(conf, conf.replay_guard);
    const std::string ahead = request("ON", WALL + 100);
    ASSERT_EQ(handle(ahead, peer).outcome, VEK_ANSWER);
    fake_clock::wall = WALL + 199;
    EXPECT_EQ(handle(ahead, peer).outcome, VEK_ANSWER_AGAIN);
    fake_clock::wall = WALL + 200;
    EXPECT_EQ(handle(ahead, peer).outcome, VEK_ANSWER_AGAIN);
    fake_clock::wall = WALL + 201;
    EXPECT_NE(handle(ahead, peer).out.find("FAILED TIME MISMATCH"), std::string::npos);
}

// White space around a datagram leaves its hash alone, so under the guard
// each such variant is the body accepted first: answered with its reply, not
// carried out or logged again, and never a record of its own (a guard that
// took them could be filled from one captured datagram).
TEST_F(Gate, ReplayGuardSeesOneBodyWhateverWhiteSpaceSurroundsIt) {
    vekconf conf;
    conf.replay_guard = true;
    conf.replay_file = replay_file;
    vekgate_init(conf, conf.replay_guard);
    const std::string on = request("ON");
    const handled first = handle(on, peer);
    ASSERT_EQ(first.outcome, VEK_ANSWER);
    ASSERT_EQ(vekreplay_count(), 1u);
    cs.devices[0].io_state[0] = 0; // as if an OFF had come since

    const std::string body = on.substr(0, on.size() - 4), hash = on.substr(on.size() - 4);
    std::vector<std::string> variants = {
        " " + on,          "\t" + on,
        "  " + on,         "\n" + on,
        on + " ",          on + "\r\n",
        " " + on + " ",    "\v\f\r" + on + "\t",
        body + " " + hash, "\t" + body + "\t" + hash + "\n",
    };
    // Every run of up to three white-space characters in front.
    const std::string space = " \t\n\v\f\r";
    for (const char a : space) {
        for (const char b : space) {
            variants.push_back(std::string{a, b} + on);
            for (const char c : space) variants.push_back(std::string{a, b, c} + on);
        }
    }
    for (const std::string &v : variants) {
        const handled h = handle(v, from("127.0.0.2", 6000));
        ASSERT_EQ(h.outcome, VEK_ANSWER_AGAIN) << testing::PrintToString(v);
        ASSERT_EQ(h.reply, first.reply);
    }
    EXPECT_EQ(cs.devices[0].io_state[0], 0) << "not carried out again";
    EXPECT_EQ(log_lines(), 1);
    EXPECT_EQ(vekreplay_count(), 1u);
}

// One captured request replayed from 64 forged sources (what a flood can
// do): none of them becomes known through a repeat, and the known peer keeps
// its own budget through the flood that follows. Without the guard the
// replays are carried out, but take no slot that is still live.
TEST_F(Gate, ReplaysFromForgedSourcesLeaveTheKnownPeerItsBudget) {
    for (const bool guard : {true, false}) {
        SCOPED_TRACE(guard ? "guard on" : "guard off");
        vekconf conf;
        conf.fail_limit = 2;
        conf.replay_guard = guard;
        conf.replay_file = replay_file;
        vekgate_init(conf, conf.replay_guard);
        vektest_started_record(&cs, "main", log);
        const std::string captured = request("PING");
        ASSERT_EQ(handle(captured, peer).outcome, VEK_ANSWER);
        for (int i = 0; i < 64; ++i) {
            const std::string forged = "10.9.0." + std::to_string(i + 1);
            ASSERT_EQ(handle(captured, from(forged.c_str())).outcome,
                      guard ? VEK_ANSWER_AGAIN : VEK_ANSWER)
                << forged;
        }
        // A flood of failures takes the shared budget.
        for (int i = 0; i < 5; ++i) handle(wrong_hash(request("PING")), from("10.9.1.1"));
        EXPECT_EQ(handle(request("PING", WALL, 0x2b), peer).outcome, VEK_ANSWER)
            << "the known peer lost its budget";
        if (guard) {
            EXPECT_EQ(handle(request("PING", WALL, 0x2c), from("10.9.0.64")).outcome, VEK_DROP)
                << "a repeat made its forged sender known";
        }
        console.take();
    }
}

// The guard's memory runs on the monotonic clock: a step of the wall clock
// ahead, one datagram at the new time, and a step back leave the first ON a
// repeat. A step back alone keeps it too, while the wall clock says it is
// within its time.
TEST_F(Gate, ReplayGuardHoldsThroughWallClockSteps) {
    vekconf conf;
    conf.replay_guard = true;
    conf.replay_file = replay_file;
    struct step {
        const char *what;
        time_t wall;       // the wall clock for the datagram in between
        time_t wall_after; // and for the replay
        int64_t seconds;   // monotonic seconds from the ON to the replay
    } steps[] = {
        {"ahead 1000 s and back", WALL + 1000, WALL + 2, 2},
        {"back 1000 s", WALL - 1000 + 50, WALL - 100, 950},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        std::remove(replay_file.c_str()); // a guard of its own
        fake_clock::reset();
        fake_clock::wall = WALL;
        vekgate_init(conf, conf.replay_guard);
        vektest_started_record(&cs, "main", log);
        const std::string on = request("ON");
        ASSERT_EQ(handle(on, peer).outcome, VEK_ANSWER);
        cs.devices[0].io_state[0] = 0;
        fake_clock::wall = st.wall;
        fake_clock::monotonic_ns += SECOND;
        ASSERT_EQ(handle(request("PING", st.wall), peer).outcome, VEK_ANSWER);
        fake_clock::wall = st.wall_after;
        fake_clock::monotonic_ns += (st.seconds - 1) * SECOND;
        EXPECT_EQ(handle(on, peer).outcome, VEK_ANSWER_AGAIN);
        EXPECT_EQ(cs.devices[0].io_state[0], 0) << "carried out again";
        console.take();
    }
}

// A restart keeps the guard's records in its file: a body accepted before
// it, whatever its date, is answered with the first reply and not carried
// out again; a new one is carried out at once, dated in the start second or
// not. A body carried out whose reply was never given is not answered.
TEST_F(Gate, ReplayGuardKeepsItsRecordsThroughARestart) {
    vekconf conf;
    conf.replay_guard = true;
    conf.replay_file = replay_file;
    const struct {
        const char *what;
        time_t body; // the request's time; the restart comes at WALL
    } cases[] = {
        {"dated before the start second", WALL - 30},
        {"dated in the start second", WALL},
        {"dated after it", WALL + 1},
        {"dated 30 s ahead", WALL + 30},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(replay_file.c_str());
        fake_clock::reset();
        fake_clock::wall = WALL - 2;
        vekgate_init(conf, conf.replay_guard);
        vektest_started_record(&cs, "main", log);
        const std::string captured = request("ON", c.body);
        const handled first = handle(captured, peer);
        ASSERT_EQ(first.outcome, VEK_ANSWER);
        std::string_view unanswered;
        ASSERT_EQ(vekgate_accepted("vekctrl command peer-main-OUT2-ON 1-1-", c.body, WALL - 2,
                                   &unanswered),
                  VEKGATE_CARRY_OUT);

        fake_clock::wall = WALL;
        fake_clock::monotonic_ns += 2 * SECOND;
        vekgate_init(conf, conf.replay_guard); // the restart
        vektest_started_record(&cs, "main", log);
        EXPECT_EQ(handle(request("OFF", c.body), peer).outcome, VEK_ANSWER) << "a new order";
        const handled again = handle(captured, peer);
        EXPECT_EQ(again.outcome, VEK_ANSWER_AGAIN);
        EXPECT_EQ(again.reply, first.reply);
        EXPECT_EQ(cs.devices[0].io_state[0], 0) << "carried out again";
        EXPECT_EQ(
            vekgate_accepted("vekctrl command peer-main-OUT2-ON 1-1-", c.body, WALL, &unanswered),
            VEKGATE_REFUSED);
        EXPECT_NE(console.take().find(" *** REPEAT of an accepted request: not carried out "
                                      "again; no reply kept\n"),
                  std::string::npos);
    }
}

// Start-up's decision: with a MAC key a replay is the one forgery left, so
// the guard is on unless the setting says off.
TEST(ReplayGuardSetting, OnWithAMacKeyUnlessSetOff) {
    const struct {
        bool set, value, mac, on;
    } cases[] = {
        {false, false, false, false}, {false, false, true, true}, {true, false, true, false},
        {true, false, false, false},  {true, true, false, true},  {true, true, true, true},
    };
    for (const auto &c : cases) {
        vekconf conf;
        conf.replay_guard_set = c.set;
        conf.replay_guard = c.value;
        EXPECT_EQ(veksettings_replay_guard(conf, c.mac), c.on)
            << "set " << c.set << " value " << c.value << " mac " << c.mac;
    }
}

} // namespace
