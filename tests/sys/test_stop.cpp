// How the daemon stops: on a signal as on SHUTDOWN, with the outputs as
// VEKCTRL_STOP_OUTPUTS says; REBOOT's command; SIGHUP reopening the log.
#include "harness.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace sys;

namespace {

class Stop : public testing::Test {
  protected:
    // OUT1's feedback active, so that its indicator (GPIO 8) goes high.
    void start(std::vector<std::string> env = {}) {
        sim_set(dir, 20, 0);
        d.emplace(dir, std::vector<std::string>{}, std::move(env));
        ASSERT_TRUE(d->wait_ready());
        ASSERT_TRUE(sim_wait(dir, 8, 1));
    }

    // A stand-in program in dir/bin that writes its arguments, one a line,
    // to dir/name.args, what its open descriptors lead to to dir/name.fds,
    // and fails; dir/bin goes first on PATH.
    std::string stand_in(const std::string &name) {
        const std::string bin_dir = dir.file("bin");
        mkdir(bin_dir.c_str(), 0755);
        write_file(bin_dir + "/" + name,
                   "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + name +
                       ".args\nfor f in /proc/$$/fd/*; do readlink $f; done > " + name +
                       ".fds\nexit 1\n",
                   0755);
        return "PATH=" + bin_dir + ":" + getenv("PATH");
    }

    temp_dir dir;
    std::optional<server> d;
    peer p;
};

// Every log line whole and in pairs: a request body, then a reply that verifies.
void expect_whole_pairs(const std::vector<std::string> &log) {
    EXPECT_EQ(log.size() % 2, 0u);
    for (size_t i = 0; i < log.size(); ++i) {
        if (i % 2 == 0)
            EXPECT_EQ(log[i].rfind("vekctrl command test-main-", 0), 0u) << i << ": " << log[i];
        else
            EXPECT_TRUE(reply_body(log[i])) << i << ": " << log[i];
    }
}

TEST_F(Stop, SignalsAndShutdownRunTheStopSequence) {
    struct {
        int signo; // 0: SHUTDOWN
        const char *outputs;
        int level_after; // OUT1's output and indicator once stopped
        const char *last_line;
    } cases[] = {
        {SIGTERM, nullptr, 1, " *** stopping on SIGTERM"},
        {SIGINT, "VEKCTRL_STOP_OUTPUTS=low", 0, " *** stopping on SIGINT"},
        {SIGTERM, "VEKCTRL_STOP_OUTPUTS=keep", 1, " *** stopping on SIGTERM"},
        {0, "VEKCTRL_STOP_OUTPUTS=low", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "signal " << c.signo << " " << (c.outputs ? c.outputs : ""));
        d.reset();
        unlink(dir.file("vekctrl.txt").c_str());
        start(c.outputs ? std::vector<std::string>{c.outputs} : std::vector<std::string>{});
        ASSERT_EQ(order(p, "main", "OUT1", "ON"), "done ON");
        ASSERT_TRUE(sim_wait(dir, 4, 1));

        if (c.signo) {
            // A burst in flight: the signal ends the daemon between two datagrams.
            std::atomic<bool> sending{true};
            std::thread burst([&] {
                peer b;
                while (sending) b.send(request("main", "OUT1", "PING"));
            });
            std::this_thread::sleep_for(100ms);
            kill(d->pid(), c.signo);
            EXPECT_EQ(d->wait_exit(), 0);
            sending = false;
            burst.join();
        } else {
            EXPECT_EQ(order(p, "main", "global", "SHUTDOWN"), "done NA");
            EXPECT_EQ(d->wait_exit(), 0);
        }
        EXPECT_EQ(sim_get(dir, 4), c.level_after);
        EXPECT_EQ(sim_get(dir, 8), c.level_after);
        const auto out = lines(d->out());
        ASSERT_FALSE(out.empty());
        if (c.last_line) {
            EXPECT_EQ(out.back(), c.last_line);
        }
        const auto log = lines(read_file(dir.file("vekctrl.txt")));
        EXPECT_GE(log.size(), 2u);
        expect_whole_pairs(log);
        EXPECT_EQ(without_key_warning(d->err()), "");
    }
}

TEST_F(Stop, BadStopOutputsSettingEndsStartUp) {
    const auto r =
        run({bin("vekctrl")}, dir.path(), {"VEKCTRL_GPIO=sim", "VEKCTRL_STOP_OUTPUTS=off"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("VEKCTRL_STOP_OUTPUTS"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir.file("vekctrl.txt")));
}

// The command is split at blanks and run without a shell: its words reach
// the program as they are; whatever it does, the daemon stops with status 0.
TEST_F(Stop, RebootRunsItsCommandWithoutAShell) {
    const std::string path = stand_in("restart-box");
    struct {
        std::string command, args;
    } cases[] = {
        {"restart-box now", "now\n"},
        {"  restart-box\t-r  'x y' $HOME;  ", "-r\n'x\ny'\n$HOME;\n"},
        {"no-such-program-anywhere -r now", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        d.reset();
        unlink(dir.file("restart-box.args").c_str());
        start({path, "VEKCTRL_REBOOT_COMMAND=" + c.command});
        EXPECT_EQ(order(p, "main", "global", "REBOOT"), "done NA");
        EXPECT_EQ(d->wait_exit(), 0);
        // A failing command is reported with its name (the stand-in fails too).
        const std::string program = c.args.empty() ? "no-such-program-anywhere" : "restart-box";
        EXPECT_EQ(
            without_key_warning(d->err()).rfind(" *** ERROR reboot command " + program + ": ", 0),
            0u)
            << d->err();
        if (c.args.empty()) {
            EXPECT_FALSE(exists(dir.file("restart-box.args")));
        } else {
            EXPECT_EQ(read_file(dir.file("restart-box.args")), c.args);
            // Neither the daemon's socket nor its log is handed on.
            const std::string fds = read_file(dir.file("restart-box.fds"));
            EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
            EXPECT_EQ(fds.find("vekctrl.txt"), std::string::npos) << fds;
        }
    }
}

// logrotate moves the log, then sends SIGHUP: the daemon writes on into the
// moved file until then, and into a new vekctrl.txt after.
TEST_F(Stop, HangupReopensTheLog) {
    umask(022);
    start();
    ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    ASSERT_EQ(wait_lines(dir.file("vekctrl.txt"), 2).size(), 2u);
    ASSERT_EQ(rename(dir.file("vekctrl.txt").c_str(), dir.file("vekctrl.txt.1").c_str()), 0);
    ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    ASSERT_EQ(wait_lines(dir.file("vekctrl.txt.1"), 4).size(), 4u);

    kill(d->pid(), SIGHUP);
    for (int i = 0; i < 1000 && !exists(dir.file("vekctrl.txt")); ++i)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(exists(dir.file("vekctrl.txt")));
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    EXPECT_EQ(wait_lines(dir.file("vekctrl.txt"), 2).size(), 2u);
    EXPECT_EQ(lines(read_file(dir.file("vekctrl.txt.1"))).size(), 4u);
    EXPECT_TRUE(d->running());
    struct stat st;
    ASSERT_EQ(stat(dir.file("vekctrl.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

} // namespace
