#include "vekconsole.h"
#include "vektext.h"
#include "vekthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The console on a descriptor the test reads; the writer stopped at the end.
class Console : public testing::Test {
  protected:
    // A datagram socket pair keeps every write the writer makes apart.
    void start_on_messages() {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        ASSERT_TRUE(vekconsole_start(fds[1]));
    }
    // A pipe of one page that the test reads only when it wants.
    void start_on_small_pipe() {
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
        ASSERT_TRUE(vekconsole_start(fds[1]));
    }
    void TearDown() override {
        vekconsole_stop(1000);
        for (int &fd : fds)
            if (fd >= 0) close(fd);
    }

    // Everything readable within timeout_ms, message by message.
    std::vector<std::string> read_writes(int timeout_ms = 200) {
        std::vector<std::string> writes;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, timeout_ms) == 1) {
            char buf[VEKCONSOLE_RING_SIZE];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            writes.emplace_back(buf, static_cast<size_t>(n));
        }
        return writes;
    }
    std::string read_all(int timeout_ms = 200) {
        std::string all;
        for (const auto &w : read_writes(timeout_ms)) all += w;
        return all;
    }

    int fds[2] = {-1, -1};
};

// Commits that find the writer busy may share its next write; none is split.
TEST_F(Console, EachCommitIsOneWriteWithTheBytesUnchanged) {
    start_on_messages();
    vekconsole_line("vekctrl command a-main-OUT1-ON 5f3a1b2c-1a-4e2b");
    vekconsole_text("time = (");
    vekconsole_hex8(0x5f3a1b2c);
    vekconsole_text(") ");
    vekconsole_int(-42);
    vekconsole_net_line(" a\x1b");
    ASSERT_TRUE(vekconsole_flush(1000)); // commits, and the write is done before the next
    vekconsole_printf(" *** FAILED TIME MISMATCH (%f vice 100.0 max)\n", 101.0);
    vekconsole_commit();
    vekconsole_commit(); // nothing staged: no write
    ASSERT_TRUE(vekconsole_flush(1000));
    EXPECT_EQ(read_writes(), (std::vector<std::string>{
                                 "vekctrl command a-main-OUT1-ON 5f3a1b2c-1a-4e2b\n"
                                 "time = (5f3a1b2c) -42 a\\x1b\n",
                                 " *** FAILED TIME MISMATCH (101.000000 vice 100.0 max)\n"}));
}

TEST_F(Console, OutputLargerThanTheStagingAreaGoesOutWhole) {
    start_on_small_pipe();
    std::string big;
    for (int i = 0; big.size() < VEKCONSOLE_STAGE_SIZE + 1000; ++i)
        big += "line " + std::to_string(i) + "\n";
    vekconsole_write(big.data(), big.size());
    vekconsole_commit();
    std::string got;
    for (int i = 0; i < 50 && got.size() < big.size(); ++i) got += read_all(20);
    EXPECT_EQ(got, big);
}

// Network text across the staging area's end, control bytes at every
// offset from it: escaped as vektext_escaped does, no byte lost or split.
TEST_F(Console, NetworkTextLargerThanTheStagingAreaIsEscapedWhole) {
    start_on_small_pipe();
    std::string text;
    for (int i = 0; text.size() < VEKCONSOLE_STAGE_SIZE + 1000; ++i)
        text += i % 7 == 0 ? std::string("\x1b\x7f") : std::string(1 + i % 5, 'a' + i % 26);
    vekconsole_net(text.c_str());
    vekconsole_commit();
    const std::string want = vektext_escaped(text);
    std::string got;
    for (int i = 0; i < 50 && got.size() < want.size(); ++i) got += read_all(20);
    EXPECT_EQ(got, want);
}

// A reader that stops reading: the loop is never held up; what does not fit
// is dropped in whole commits, and the count shows once there is room.
TEST_F(Console, AStalledReaderCostsLinesNeverAWait) {
    start_on_small_pipe();
    const std::string line = "stime = (5f3a1b2c) time = (5f3a1b2c) Mon Aug 17 05:52:44 2020";
    const auto started = std::chrono::steady_clock::now();
    const uint64_t before = vekconsole_dropped_lines();
    for (int i = 0; i < 2000; ++i) {
        vekconsole_line(line.c_str());
        vekconsole_line(line.c_str());
        vekconsole_commit();
    }
    // Far more than the pipe and the ring hold: this returned only because
    // nothing waited for the reader.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    const uint64_t dropped = vekconsole_dropped_lines() - before;
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(dropped % 2, 0u) << "a commit is kept or dropped whole";

    const std::string kept = read_all();
    ASSERT_TRUE(vekconsole_flush(1000)); // everything kept is written once the reader reads
    vekconsole_line("after");
    vekconsole_commit();
    ASSERT_TRUE(vekconsole_flush(1000));
    const std::string rest = kept + read_all();
    // Every line that did come out is whole; the drops are told by the time
    // "after" comes, in one report or (a writer that found room between
    // them) in several, their counts adding up.
    const std::string head = " *** console: ",
                      tail = " lines dropped, standard output was not read";
    size_t at = 0, lines = 0;
    uint64_t told = 0;
    std::string last;
    for (size_t nl; (nl = rest.find('\n', at)) != std::string::npos; at = nl + 1) {
        last = rest.substr(at, nl - at);
        if (last == "after") continue;
        if (last.starts_with(head) && last.ends_with(tail)) {
            told += std::stoull(last.substr(head.size(), last.size() - head.size() - tail.size()));
            continue;
        }
        ASSERT_EQ(last, line);
        ++lines;
    }
    EXPECT_EQ(at, rest.size());
    EXPECT_EQ(last, "after");
    EXPECT_EQ(told, dropped);
    EXPECT_EQ(lines + dropped, 4000u);
}

TEST_F(Console, StopGivesUpOnAReaderThatNeverReads) {
    start_on_small_pipe();
    const std::string text(8000, 'x');
    vekconsole_line(text.c_str());
    const auto started = std::chrono::steady_clock::now();
    vekconsole_stop(100);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    read_all(); // lets the writer left behind finish before the next test
}

TEST_F(Console, AReaderThatExitsIsForgotten) {
    signal(SIGPIPE, SIG_IGN); // as the daemon has it
    start_on_small_pipe();
    close(fds[0]);
    fds[0] = -1;
    for (int i = 0; i < 100; ++i) {
        vekconsole_line("nobody reads this");
        vekconsole_commit();
    }
    EXPECT_TRUE(vekconsole_flush(1000));
}

// ctime's text, built without ctime: the same bytes in zones with summer
// time, with a half-hour offset, on one-digit days, at both ends of the
// 32-bit range the wire carries, and the same time again (the text kept).
TEST(ConsoleTime, SameTextAsCtime) {
    const char *zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "NST3:30NDT,M3.2.0,M11.1.0"};
    const time_t times[] = {0,          1,          0x5f3a1b2c, 0x5f3a1b2c, 1700000000, 1711846799,
                            1711846800, 0x7fffffff, 0x80000000, 0xffffffff, 951782400,  0};
    const char *old_tz = getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    for (const char *zone : zones) {
        setenv("TZ", zone, 1);
        tzset();
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_TRUE(vekconsole_start(fds[1]));
        std::string expected;
        for (time_t t : times) {
            expected += ctime(&t);
            vekconsole_ctime(t);
        }
        vekconsole_stop(1000);
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        close(fds[0]);
        close(fds[1]);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), expected) << zone;
    }
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The life both writer threads share: every signal blocked in the thread
// (the loop's thread takes them all), a bounded wait, then joined, or left
// behind when its work does not end in time.
std::atomic<bool> release_writer{false};
std::atomic<int> writer_saw{0}; // 1: every signal blocked, 2: not
std::atomic<bool> writer_done{false};
void *blocked_signals(void *) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    const bool all = sigismember(&mask, SIGTERM) && sigismember(&mask, SIGHUP) &&
                     sigismember(&mask, SIGINT) && sigismember(&mask, SIGUSR1);
    writer_saw.store(all ? 1 : 2);
    while (!release_writer.load()) usleep(1000);
    writer_done.store(true);
    return nullptr;
}

TEST(WriterThread, BlocksEverySignalAndIsLeftBehindWhenItDoesNotEndInTime) {
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "ends" : "stuck");
        release_writer.store(ends);
        writer_saw.store(0);
        writer_done.store(false);
        vekthread t;
        ASSERT_TRUE(vekthread_start(&t, blocked_signals, nullptr));
        sigset_t mine;
        pthread_sigmask(SIG_BLOCK, nullptr, &mine);
        EXPECT_FALSE(sigismember(&mine, SIGTERM)) << "the caller's mask is as it was";
        const auto started = std::chrono::steady_clock::now();
        const bool done = vekthread_wait(ends ? 5000 : 50, [] { return writer_done.load(); });
        EXPECT_EQ(done, ends);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
        vekthread_end(&t, done); // joined, or detached: never waited for
        EXPECT_FALSE(t.running);
        ASSERT_TRUE(vekthread_wait(5000, [] { return writer_saw.load() != 0; }));
        EXPECT_EQ(writer_saw.load(), 1);
        release_writer.store(true); // the thread left behind ends by itself
        EXPECT_TRUE(vekthread_wait(5000, [] { return writer_done.load(); }));
    }
}

} // namespace
