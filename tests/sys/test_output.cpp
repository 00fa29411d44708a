// What the daemon writes, when its readers and its disk let it down: a
// console nobody reads, a reader that exits, a full disk; and what bytes from
// the network may reach the console and the log.
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace sys;

namespace {

class Output : public testing::Test {
  protected:
    void TearDown() override {
        d.reset();
        for (int fd : console)
            if (fd >= 0) close(fd);
        // Innermost first, so that the directory can be removed.
        for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) umount2(m->c_str(), MNT_DETACH);
    }

    // Starts the daemon with OUT1's feedback active; its standard output a
    // pipe when asked for.
    void start(bool piped = false) {
        if (piped) {
            ASSERT_EQ(pipe2(console, O_CLOEXEC), 0);
        }
        sim_set(dir, 20, 0);
        d.emplace(dir, std::vector<std::string>{}, std::vector<std::string>{}, "vekctrl",
                  console[1]);
        ASSERT_TRUE(d->wait_ready());
        ASSERT_TRUE(sim_wait(dir, 8, 1));
    }

    // What the console pipe holds now.
    std::string drain() {
        std::string text;
        pollfd pfd{console[0], POLLIN, 0};
        char buf[65536];
        while (poll(&pfd, 1, 100) == 1) {
            const ssize_t n = read(console[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }

    temp_dir dir;
    std::optional<server> d;
    peer p;
    int console[2] = {-1, -1};
    std::vector<std::string> mounts; // undone at the end
};

// Far more console output than the pipe and the daemon's buffer hold, and
// nobody reading: replies and the refresh pass go on; the lost lines are
// counted once the reader reads again.
TEST_F(Output, AConsoleNobodyReadsStallsNothing) {
    start(true);
    for (int i = 0; i < 600; ++i) ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF") << i;
    sim_float(dir, 20);
    EXPECT_TRUE(sim_wait(dir, 8, 0)); // the indicator still follows its feedback
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "ERR2 UNDEFINED");

    // The reader reads again: one more datagram's account follows the report
    // (which may come with the last datagram before).
    std::string shown = drain();
    EXPECT_EQ(order(p, "main", "OUT1", "OFF"), "ERR2 UNDEFINED");
    shown += drain();
    const auto l = lines(shown);
    const std::string report = " *** console: ";
    const auto at = std::find_if(l.begin(), l.end(),
                                 [&](const std::string &x) { return x.rfind(report, 0) == 0; });
    ASSERT_NE(at, l.end()) << shown.substr(shown.size() > 3000 ? shown.size() - 3000 : 0);
    const unsigned long dropped = std::stoul(at->substr(report.size()));
    EXPECT_EQ(*at,
              report + std::to_string(dropped) + " lines dropped, standard output was not read");
    // Start-up's table, then 15 lines for each of the 602 orders: every one
    // is shown whole or counted.
    EXPECT_EQ(l.size() - 1 + dropped, 4 + 602 * 15u);
    EXPECT_EQ(l[l.size() - 15].rfind("vekctrl command test-main-OUT1-OFF ", 0), 0u);
    EXPECT_EQ(wait_lines(dir.file("vekctrl.txt"), 2 * 602).size(), 2 * 602u);
}

TEST_F(Output, AConsoleReaderThatExitsLeavesTheDaemonRunning) {
    start(true);
    close(console[0]);
    console[0] = -1;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF") << i;
    EXPECT_TRUE(d->running());
    EXPECT_EQ(order(p, "main", "global", "SHUTDOWN"), "done NA");
    EXPECT_EQ(d->wait_exit(), 0);
}

// A request whose body carries a line end and terminal controls is carried
// out, shown and logged escaped, as one log line.
TEST_F(Output, ControlBytesFromTheNetworkAreShownEscaped) {
    umask(022);
    start();
    const std::string body = request("main", "OUT1", "ON", 0, "pa\x1b[2Jnel", false);
    const std::string datagram = with_hash(body + "\nFORGED LINE\x7f");
    p.send(datagram);
    const auto reply = p.recv();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply_body(*reply));
    const auto log = wait_lines(dir.file("vekctrl.txt"), 2);
    ASSERT_EQ(log.size(), 2u);
    const std::string shown_body = "vekctrl command pa\\x1b[2Jnel-main-OUT1-ON " +
                                   body.substr(body.rfind(' ') + 1) + "\\x0aFORGED LINE\\x7f";
    EXPECT_EQ(log[0], shown_body);
    EXPECT_EQ(log[1].rfind("vekctrl done pa\\x1b[2Jnel-main-OUT1-ON ON ", 0), 0u) << log[1];

    struct stat st;
    ASSERT_EQ(stat(dir.file("vekctrl.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    p.send(request("main", "global", "SHUTDOWN"));
    ASSERT_EQ(d->wait_exit(), 0);
    const std::string out = d->out();
    // The echo: the datagram as received, its hash last.
    const std::string echo = shown_body + datagram.substr(datagram.size() - 4);
    EXPECT_NE(out.find("\n" + echo + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("from_name = (pa\\x1b[2Jnel)\n"), std::string::npos) << out;
    for (const char c : out) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);
}

// vekctrl.txt a link to another file, at start-up, on DELETE_LOG and on
// SIGHUP: the link is refused each time with one line, the file it leads to
// is neither written nor emptied, and the console serves as the log until a
// file of its own is there.
TEST_F(Output, TheLogNeverFollowsALink) {
    write_file(dir.file("victim"), "kept\n");
    ASSERT_EQ(symlink("victim", dir.file("vekctrl.txt").c_str()), 0);
    start();
    ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    ASSERT_EQ(order(p, "main", "global", "DELETE_LOG"), "done NA");
    ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    const std::string refused = " *** ERROR the log vekctrl.txt is a symbolic link: refused\n";
    const auto err_lines = [&](size_t n) {
        for (int i = 0; i < 1000 && lines(without_key_warning(d->err())).size() < n; ++i)
            std::this_thread::sleep_for(2ms);
        return without_key_warning(d->err());
    };
    kill(d->pid(), SIGHUP);
    EXPECT_EQ(err_lines(3), refused + refused + refused);
    EXPECT_EQ(read_file(dir.file("victim")), "kept\n");

    // A log file of its own is taken at the next SIGHUP.
    ASSERT_EQ(unlink(dir.file("vekctrl.txt").c_str()), 0);
    kill(d->pid(), SIGHUP);
    for (int i = 0; i < 1000 && !exists(dir.file("vekctrl.txt")); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    EXPECT_EQ(wait_lines(dir.file("vekctrl.txt"), 2).size(), 2u);
    EXPECT_EQ(read_file(dir.file("victim")), "kept\n");
    p.send(request("main", "global", "SHUTDOWN"));
    ASSERT_EQ(d->wait_exit(), 0);
    const std::string out = d->out();
    size_t warnings = 0;
    for (const auto &l : lines(out)) warnings += l == "  ***WARNING: Printing Logfile to stdout";
    EXPECT_EQ(warnings, 3u) << out;
    EXPECT_EQ(without_key_warning(d->err()), refused + refused + refused);
}

// The log on a tmpfs of its own that fills up: orders are still answered,
// the failure is reported once, and after space comes back once more with
// the count, and the log holds only whole lines.
TEST_F(Output, AFullDiskCostsLogLinesAndIsReportedOnce) {
    const std::string disk = dir.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    if (const std::string why = small_tmpfs(disk); !why.empty())
        GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << why;
    mounts.push_back(disk);
    // The log is never a link: the file on the tmpfs is mounted in its place.
    write_file(disk + "/vekctrl.txt", "");
    write_file(dir.file("vekctrl.txt"), "");
    ASSERT_EQ(mount((disk + "/vekctrl.txt").c_str(), dir.file("vekctrl.txt").c_str(), nullptr,
                    MS_BIND, nullptr),
              0)
        << strerror(errno);
    mounts.push_back(dir.file("vekctrl.txt"));
    start();
    ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");

    // Fill the disk, then order more than the log's last page holds.
    fill_disk(disk + "/fill");
    for (int i = 0; i < 100; ++i) ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF") << i;
    EXPECT_LT(lines(read_file(dir.file("vekctrl.txt"))).size(), 2 * 101u);

    ASSERT_EQ(unlink((disk + "/fill").c_str()), 0);
    EXPECT_EQ(order(p, "main", "OUT1", "ON"), "done ON");
    // The ON reply, logged after it was sent, ends the log.
    std::vector<std::string> log;
    for (int i = 0; i < 1000; ++i, std::this_thread::sleep_for(2ms)) {
        log = lines(read_file(dir.file("vekctrl.txt")));
        if (!log.empty() && log.back().rfind("vekctrl done test-main-OUT1-ON ", 0) == 0) break;
    }
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.back().rfind("vekctrl done test-main-OUT1-ON ", 0), 0u) << log.back();
    EXPECT_EQ(log[log.size() - 2].rfind("vekctrl command test-main-OUT1-ON ", 0), 0u);
    // A request line may have lost its reply; no line is torn or glued.
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].rfind("vekctrl command test-main-OUT1-", 0) == 0) continue;
        EXPECT_TRUE(reply_body(log[i])) << i << ": " << log[i];
    }

    const auto err = lines(without_key_warning(d->err()));
    ASSERT_EQ(err.size(), 2u) << d->err();
    EXPECT_EQ(err[0].rfind(" *** ERROR writing the log vekctrl.txt: ", 0), 0u) << err[0];
    EXPECT_EQ(err[1], " *** the log vekctrl.txt is written again; " +
                          std::to_string(2 * 102 - log.size()) + " lines were lost");
}

} // namespace
