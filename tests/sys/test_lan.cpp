// The daemon on a shared network: listen address, allow-list, limit of failed
// hash tests, replay guard, the built-in key's warning and the key file's
// kind. Each case runs in a network namespace of its own, where every
// 127.x.y.z address is local.
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace sys;

namespace {

size_t count_equal(const std::vector<std::string> &lines, const std::string &line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

size_t count_of(const std::vector<std::string> &lines, const std::string &part) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
        return l.find(part) != std::string::npos;
    }));
}

// The sum of the N in lines holding "DROPPED N more".
uint64_t held_back(const std::vector<std::string> &lines) {
    uint64_t sum = 0;
    for (const std::string &l : lines) {
        const auto at = l.find("DROPPED ");
        if (at == std::string::npos) continue;
        const auto more = l.find(" more");
        if (more == std::string::npos) continue;
        // " *** DROPPED N more ..." or "... (N more not shown)"
        const auto open = l.rfind('(', more);
        const size_t from = open != std::string::npos ? open + 1 : at + 8;
        sum += std::stoull(l.substr(from, more - from));
    }
    return sum;
}

// The daemon's socket as the kernel holds it, from this network namespace's
// /proc/net/udp: the bytes of the datagrams waiting in its receive buffer, and
// the datagrams dropped because that buffer was full.
struct kernel_queue {
    uint64_t waiting;
    uint64_t dropped;
};
std::optional<kernel_queue> daemon_queue() {
    char port[8];
    snprintf(port, sizeof port, ":%04X", static_cast<unsigned>(VEKWIRE_PORT));
    std::istringstream in(read_file("/proc/net/udp"));
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        std::istringstream fields(line);
        std::string local, queues, skip;
        fields >> skip >> local >> skip >> skip >> queues;
        if (!local.ends_with(port) || queues.find(':') == std::string::npos) continue;
        for (int i = 0; i < 7; ++i) fields >> skip;
        uint64_t dropped = 0;
        if (!(fields >> dropped)) continue;
        return kernel_queue{std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16), dropped};
    }
    return std::nullopt;
}

class Lan : public testing::Test {
  protected:
    // The daemon with env, OUT1's feedback active.
    void start(std::vector<std::string> env) {
        sim_set(dir, 20, 0);
        d.emplace(dir, std::vector<std::string>{}, std::move(env));
        ASSERT_TRUE(d->wait_ready());
        ASSERT_TRUE(sim_wait(dir, 8, 1));
    }

    // Stops the daemon through its protocol, from 127.0.0.1, and returns its console.
    std::vector<std::string> stop_and_read() {
        if (d->running()) {
            peer p;
            EXPECT_EQ(order(p, "main", "global", "SHUTDOWN"), "done NA");
            EXPECT_EQ(d->wait_exit(), 0);
        }
        return lines(d->out());
    }

    std::vector<std::string> log() const { return lines(read_file(dir.file("vekctrl.txt"))); }

    temp_dir dir;
    std::optional<server> d;
};

TEST_F(Lan, AllowListDropsOthersBeforeAnything) {
    start({"VEKCTRL_ALLOW=127.0.0.1/32"});
    peer inside("127.0.0.1");
    peer outside("127.0.0.2");
    const std::string refused = request("main", "OUT1", "ON");
    outside.send(refused);
    EXPECT_EQ(outside.recv(300ms), std::nullopt);
    EXPECT_EQ(order(inside, "main", "OUT1", "PING"), "done OFF") << "the ON was not carried out";
    // A burst from outside: reported at most once a second, the rest counted.
    constexpr int burst = 200;
    for (int i = 0; i < burst; ++i) {
        if (i % 50 == 49) std::this_thread::sleep_for(1ms); // no drop for a full buffer
        outside.send(request("main", "OUT1", "ON"));
    }
    EXPECT_EQ(order(inside, "main", "OUT1", "PING"), "done OFF");
    std::this_thread::sleep_for(1100ms);
    outside.send(refused); // the next datagram after the second brings out the count
    EXPECT_EQ(order(inside, "main", "OUT1", "PING"), "done OFF");

    const auto l = wait_lines(dir.file("vekctrl.txt"), 6);
    EXPECT_EQ(l.size(), 6u) << "three pairs, all from inside";
    EXPECT_EQ(count_of(l, "OUT1-ON"), 0u);
    const auto out = stop_and_read();
    EXPECT_EQ(count_of(out, "OUT1-ON"), 0u) << "never echoed";
    const std::string line =
        " *** DROPPED 127.0.0.2:" + std::to_string(outside.port()) + " not in VEKCTRL_ALLOW";
    const size_t shown = count_of(out, line);
    EXPECT_GE(shown, 2u);
    EXPECT_LE(shown, 3u);
    EXPECT_EQ(shown + held_back(out), burst + 2u);
    const auto first = std::find_if(out.begin(), out.end(), [](const std::string &s) {
        return s.find("DROPPED") != std::string::npos;
    });
    ASSERT_NE(first, out.end());
    EXPECT_EQ(*first, line) << "the first drop is shown at once";
}

TEST_F(Lan, ListenAddressTakesOnlyDatagramsToIt) {
    start({"VEKCTRL_LISTEN=127.0.0.1"});
    peer other("127.0.0.2");
    other.send(request("main", "OUT1", "PING"), VEKWIRE_PORT, "127.0.0.2");
    EXPECT_EQ(other.recv(300ms), std::nullopt);
    peer local("127.0.0.1");
    EXPECT_EQ(order(local, "main", "OUT1", "PING"), "done OFF");
    // Listening is about the daemon's address, not the sender's.
    EXPECT_EQ(order(other, "main", "OUT1", "PING"), "done OFF");
    EXPECT_EQ(count_of(stop_and_read(), "vekctrl command test-main-OUT1-PING"), 2u);
}

TEST_F(Lan, FailLimitKeepsAKnownPeerAnsweredThroughABruteForceBurst) {
    start({"VEKCTRL_FAIL_LIMIT=10"});
    peer known("127.0.0.1");
    peer attacker("127.0.0.2");
    peer stranger("127.0.0.3");
    EXPECT_EQ(order(known, "main", "OUT1", "PING"), "done OFF");

    ASSERT_TRUE(daemon_queue()) << "the daemon's socket in /proc/net/udp";
    const uint64_t dropped_before = daemon_queue()->dropped;

    // Every hash for one body, as a forger without the key would send them.
    const auto began = std::chrono::steady_clock::now();
    const std::string body = request("main", "global", "SHUTDOWN", 0, "x", false);
    int sent = 0;
    // The bytes waiting for the daemon are at most limit before the next
    // datagrams go, unless 10 s pass.
    auto drain_to = [](uint64_t limit) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (auto q = daemon_queue(); q && q->waiting > limit; q = daemon_queue()) {
            if (std::chrono::steady_clock::now() > until) return; // the PING will tell
            std::this_thread::sleep_for(100us);
        }
    };
    // As fast as the daemon takes them, but never so fast that the kernel
    // drops one for a full receive buffer: it holds about 250 of these, and
    // the room the daemon's reads free comes back in steps of a quarter.
    auto burst = [&](int n, bool paced) {
        for (int h = 0; h < n; ++h, ++sent) {
            char hash[5];
            snprintf(hash, sizeof hash, "%04x", sent * 7 % 65536);
            if (paced && h % 16 == 0) drain_to(64 * 1024);
            attacker.send(body + hash);
        }
    };
    // The daemon gets no CPU, as on a loaded machine, or runs again.
    auto hold = [&](bool still) {
        ASSERT_EQ(kill(d->pid(), still ? SIGSTOP : SIGCONT), 0);
        int status = 0;
        if (still) {
            ASSERT_EQ(waitpid(d->pid(), &status, WUNTRACED), d->pid());
        }
    };
    // Rounds in which the stranger was answered: the daemon, itself held up
    // by the scheduler for a tenth of a second in the dense run, earns back
    // a failure or two of the shared budget, so one round may answer it on
    // a loaded machine (under an emulator); a daemon whose limit spares
    // strangers answers every round.
    int stranger_answered = 0;
    const int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        burst(1900, true);
        // The flood's end with the stranger's and the known peer's requests
        // in it, queued while the daemon is held still: it takes them in
        // this order in one dense run, so the shared budget is empty for
        // both (a pause of this test's own between two of them, on a loaded
        // machine, would let it fill again), and none is lost to a full
        // buffer (the daemon held up by the scheduler, with the flood sent
        // on, lost the known peer's PING so).
        drain_to(0);
        hold(true);
        burst(20, false);
        stranger.send(request("main", "OUT1", "PING", 0, "stranger"));
        burst(80, false);
        const std::string ping = request("main", "OUT1", "PING");
        known.send(ping);
        hold(false);
        EXPECT_EQ(order_outcome(ping, known.recv(10s)), "done OFF")
            << "round " << round << "; the kernel dropped "
            << daemon_queue().value_or(kernel_queue{0, 0}).dropped - dropped_before
            << " datagrams to the daemon for a full buffer";
        if (stranger.recv(0ms).has_value()) ++stranger_answered;
    }
    EXPECT_TRUE(d->running());
    const auto out = stop_and_read();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const size_t examined = count_of(out, "*** FAILED HASH");
    EXPECT_LE(examined, 10 + 10 * (static_cast<size_t>(seconds) + 1)) << seconds << " s";
    EXPECT_GE(examined, 10u);
    const size_t reports =
        count_of(out, "unexamined: VEKCTRL_FAIL_LIMIT of 10 failed hashes a second reached");
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, static_cast<size_t>(seconds) + 2);
    // Everything the attacker sent was examined, or dropped and counted; the
    // stranger's datagrams too, while the flood had the shared budget.
    EXPECT_LE(examined + reports + held_back(out), sent + 4u);
    EXPECT_LT(stranger_answered, rounds) << "the flood should have taken the shared budget";
}

// A captured order replayed in a flood: under the guard answered each time
// with the first reply, carried out and logged once; without it, every time.
TEST_F(Lan, ReplayGuardAnswersRepeatsAgainAndCarriesThemOutOnce) {
    struct guard_case {
        const char *setting;
        size_t repeats;
        size_t log_lines;        // before the SHUTDOWN
        size_t repeats_reported; // on the console, unless it dropped some
    };
    for (const guard_case c : {guard_case{"VEKCTRL_REPLAY_GUARD=on", 300, 2, 300},
                               guard_case{"VEKCTRL_REPLAY_GUARD=off", 3, 8, 0}}) {
        SCOPED_TRACE(c.setting);
        start({c.setting});
        peer p;
        const std::string on = request("main", "OUT1", "ON");
        p.send(on);
        const auto first = p.recv();
        ASSERT_TRUE(first);
        for (size_t i = 0; i < c.repeats; ++i) {
            p.send(on);
            ASSERT_EQ(p.recv(), first) << "repeat " << i << ": the same bytes";
        }
        EXPECT_EQ(wait_lines(dir.file("vekctrl.txt"), c.log_lines).size(), c.log_lines);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(log().size(), c.log_lines);
        const auto out = stop_and_read();
        // The console may drop whole accounts of a flood that its reader does
        // not keep up with (and says so); the replies and the log are exact.
        const size_t shown = count_of(out, " *** REPEAT of an accepted request: not carried out "
                                           "again; its reply sent again");
        EXPECT_LE(shown, c.repeats_reported);
        EXPECT_GE(shown, std::min<size_t>(c.repeats_reported, 1));
        if (shown < c.repeats_reported) {
            EXPECT_GT(count_of(out, " *** console: "), 0u);
        }
        EXPECT_LE(count_equal(out, " OK"), c.log_lines / 2 + 1) << "with the SHUTDOWN";
        d.reset();
        std::remove(dir.file("vekctrl.txt").c_str());
    }
}

// A replayed DELETE_LOG does not empty the log again.
TEST_F(Lan, RepeatedDeleteLogKeepsTheLog) {
    start({"VEKCTRL_REPLAY_GUARD=on"});
    peer p;
    const std::string del = request("main", "global", "DELETE_LOG");
    p.send(del);
    const auto first = p.recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(order(p, "main", "OUT1", "ON"), "done ON");
    ASSERT_EQ(wait_lines(dir.file("vekctrl.txt"), 3).size(), 3u);
    p.send(del);
    EXPECT_EQ(p.recv(), first);
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "done ON");
    const auto l = wait_lines(dir.file("vekctrl.txt"), 5);
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0], *first);
    EXPECT_EQ(l[1].find("-OUT1-ON "), l[1].rfind("-OUT1-ON "));
}

// vekctl's retries carry the same bytes, so an order whose reply was lost is
// answered from the guard, not done again.
TEST_F(Lan, VekctlRetriesUnderTheGuard) {
    start({"VEKCTRL_REPLAY_GUARD=on"});
    peer front; // where vekctl sends: the test relays to the daemon
    peer back;
    // A thread, not std::async: <future> does not link on the ARMv6 target.
    run_result r;
    std::thread client([&] {
        r = run({bin("vekctl"), "--timeout", "1", "--retries", "2", "--port",
                 std::to_string(front.port()), "main", "OUT1", "ON"},
                dir.path(), {}, 20s);
    });
    struct joiner {
        std::thread &t;
        ~joiner() {
            if (t.joinable()) t.join();
        }
    } join_client{client};
    uint16_t vekctl_port = 0;
    const auto try1 = front.recv(10s, &vekctl_port);
    ASSERT_TRUE(try1);
    back.send(*try1);
    const auto lost = back.recv();
    ASSERT_TRUE(lost) << "the daemon answered; the test drops that reply";
    const auto try2 = front.recv(5s);
    ASSERT_TRUE(try2);
    EXPECT_EQ(*try2, *try1);
    back.send(*try2);
    const auto again = back.recv();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *lost);
    front.send(*again, vekctl_port);
    client.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "done ON\n");
    EXPECT_EQ(log().size(), 2u);
    EXPECT_EQ(count_of(stop_and_read(), " *** REPEAT"), 1u);
}

// One captured order in every white-space dress its hash allows, more of
// them than the guard has records: each answered with the first reply, none
// carried out or logged again, and the guard not filled by them, so that the
// next order is carried out.
TEST_F(Lan, ReplayGuardSeesOneBodyWhateverWhiteSpaceSurroundsIt) {
    start({"VEKCTRL_REPLAY_GUARD=on"});
    peer p;
    const std::string on = request("main", "OUT1", "ON");
    p.send(on);
    const auto first = p.recv();
    ASSERT_TRUE(first);
    // Every run of one to six of five white-space characters in front
    // (19,530 bodies if each were its own), every other one with white space
    // behind too.
    const std::string space = " \t\n\v\r";
    std::vector<std::string> fronts = {""};
    size_t sent = 0;
    for (int len = 1; len <= 6; ++len) {
        std::vector<std::string> longer;
        for (const std::string &f : fronts)
            for (const char c : space) longer.push_back(f + c);
        fronts = std::move(longer);
        for (const std::string &f : fronts) {
            const std::string datagram = f + on + (sent % 2 ? " \f" : "");
            p.send(datagram);
            ASSERT_EQ(p.recv(), first) << testing::PrintToString(datagram);
            ++sent;
        }
    }
    EXPECT_GT(sent, 16384u);
    EXPECT_EQ(order(p, "main", "OUT1", "OFF"), "done OFF") << "the guard was filled";
    wait_lines(dir.file("vekctrl.txt"), 4);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log().size(), 4u) << "the ON and the OFF, each with its reply";
    EXPECT_EQ(count_of(log(), "-OUT1-ON "), 2u);
    stop_and_read();
}

TEST_F(Lan, BuiltInKeyIsNamedOnStandardErrorAndTheDaemonStarts) {
    const auto made = run({bin("vekctl"), "keygen"}, dir.path());
    ASSERT_EQ(made.status, 0);
    write_file(dir.file("site.key"), made.out, 0600);
    // The built-in key's values in a file are just as public.
    write_file(dir.file("public.key"), read_file(VEK_SOURCE_DIR "/etc/vekctrl.key"), 0600);
    struct key_case {
        std::string file; // "" for none
        std::string err;
    };
    for (const key_case &c : {key_case{"", BUILTIN_KEY_WARNING}, key_case{"site.key", ""},
                              key_case{"public.key", BUILTIN_KEY_WARNING}}) {
        SCOPED_TRACE(c.file);
        temp_dir run_dir;
        std::vector<std::string> env, key;
        if (!c.file.empty()) {
            env.push_back("VEKCTRL_KEY_FILE=" + dir.file(c.file));
            key = {"--key", dir.file(c.file)};
        }
        server k(run_dir, {}, env);
        ASSERT_TRUE(k.wait_ready());
        // Answered, so start-up is over and has said what it says.
        std::vector<std::string> ping = {bin("vekctl")};
        ping.insert(ping.end(), key.begin(), key.end());
        ping.insert(ping.end(), {"main", "OUT1", "PING"});
        EXPECT_EQ(run(ping, run_dir.path()).out, "ERR2 UNDEFINED\n");
        EXPECT_EQ(k.err(), c.err);
    }
}

// A key file that is not a regular file is refused at once; a FIFO no longer
// hangs start-up.
TEST_F(Lan, KeyFileMustBeARegularFile) {
    const std::string fifo = dir.file("key.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("key.dir").c_str(), 0700), 0);
    for (const std::string &path : {fifo, dir.file("key.dir"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        const auto r =
            run({bin("vekctrl")}, dir.path(), {"VEKCTRL_GPIO=sim", "VEKCTRL_KEY_FILE=" + path}, 3s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, " *** ERROR key file: " + path + ": not a regular file\n");
    }
}

// Empty, as the settings file has them when left blank: unset, so the
// daemon starts and answers as without them.
TEST(LanEmpty, EmptyNetworkSettingsAreUnset) {
    temp_dir dir;
    sim_set(dir, 20, 0);
    server d(dir, {},
             {"VEKCTRL_LISTEN=", "VEKCTRL_ALLOW=", "VEKCTRL_FAIL_LIMIT=", "VEKCTRL_REPLAY_GUARD="});
    ASSERT_TRUE(d.wait_ready());
    peer p;
    EXPECT_TRUE(order(p, "main", "OUT1", "PING"));
}

TEST_F(Lan, BadSettingValuesStopStartUp) {
    const std::string cases[] = {
        "VEKCTRL_LISTEN=127.0.0.256",    "VEKCTRL_LISTEN=localhost",   "VEKCTRL_ALLOW=10.0.0.0/33",
        "VEKCTRL_ALLOW=192.168.1.20/24", "VEKCTRL_ALLOW=10.0.0.0/8,",  "VEKCTRL_FAIL_LIMIT=0",
        "VEKCTRL_FAIL_LIMIT=ten",        "VEKCTRL_FAIL_LIMIT=1000001", "VEKCTRL_FAIL_LIMIT=-5",
        "VEKCTRL_REPLAY_GUARD=yes",      "VEKCTRL_REPLAY_GUARD=ON",
    };
    for (const std::string &setting : cases) {
        SCOPED_TRACE(setting);
        const auto r = run({bin("vekctrl")}, dir.path(), {setting}, 3s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const auto err = lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_NE(err[0].find(setting.substr(0, setting.find('='))), std::string::npos);
    }
    // Well formed, but not an address of this machine.
    const auto r = run({bin("vekctrl")}, dir.path(), {"VEKCTRL_LISTEN=192.0.2.1"}, 3s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, " *** ERROR bind: Cannot assign requested address\n");
}

} // namespace
