#include "console_capture.h"
#include "temp_files.h"
#include "vekfd.h"
#include "veklog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using vektest::read_file;

class Log : public testing::Test {
  protected:
    void TearDown() override { veklog_close(&log); }

    vektest::temp_dir tmp;
    fs::path dir = tmp.path();
    std::string path = tmp.file("vekctrl.txt");
    veklog log{};
    console_capture console;
};

TEST_F(Log, CreatedWithMode0640AndAppended) {
    const mode_t old = umask(022);
    std::ofstream(dir / "kept.txt") << "";
    veklog_open(&log, path.c_str(), false);
    umask(old);
    ASSERT_TRUE(log.fd);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    veklog_line(&log, "vekctrl command a-main-OUT1-ON 5f3a1b2c-1a-");
    veklog_reopen(&log, false); // as SIGHUP does
    veklog_line(&log, "vekctrl done a-main-OUT1-ON ON 5f3a1b2c-1a-4e2b");
    EXPECT_EQ(read_file(path), "vekctrl command a-main-OUT1-ON 5f3a1b2c-1a-\n"
                               "vekctrl done a-main-OUT1-ON ON 5f3a1b2c-1a-4e2b\n");
    veklog_reopen(&log, true); // as DELETE_LOG does
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(console.take(), "");
}

// A body with a line end stays one line, in the file as on the console.
TEST_F(Log, ControlBytesAreEscapedOnOneLine) {
    const char body[] = "vekctrl command a-main-OUT1-ON 5f3a1b2c-1a-\nFORGED LINE\x1b[2J";
    const char shown[] = "vekctrl command a-main-OUT1-ON 5f3a1b2c-1a-\\x0aFORGED LINE\\x1b[2J\n";
    veklog_open(&log, path.c_str(), false);
    veklog_line(&log, body);
    EXPECT_EQ(read_file(path), shown);

    fs::remove(path);
    fs::create_directory(path); // cannot be opened: the console is the log
    veklog_reopen(&log, false);
    EXPECT_FALSE(log.fd);
    veklog_line(&log, body);
    EXPECT_EQ(console.take(), std::string("  ***WARNING: Printing Logfile to stdout\n") + shown);
}

// What an attacker with the working directory may leave at the log's name:
// each is refused at once with one line, never opened through, never
// emptied by DELETE_LOG, and the console serves as the log.
TEST_F(Log, ALinkOrAFifoIsNeitherFollowedNorWaitedFor) {
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "kept\n";
    vekfd reader;
    const struct {
        const char *name;
        std::function<void()> make;
        const char *why;
    } cases[] = {
        {"link to a file", [&] { fs::create_symlink(victim, path); }, "a symbolic link"},
        {"dangling link", [&] { fs::create_symlink(dir / "nothing", path); }, "a symbolic link"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
        {"FIFO with a reader",
         [&] {
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
             reader.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         },
         "not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        reader.reset();
        c.make();
        for (const bool truncate : {false, true}) { // start-up and SIGHUP; DELETE_LOG
            testing::internal::CaptureStderr();
            veklog_open(&log, path.c_str(), truncate);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      " *** ERROR the log " + path + " is " + c.why + ": refused\n");
            EXPECT_FALSE(log.fd);
            veklog_line(&log, "vekctrl command a-main-OUT1-ON 5f3a1b2c-1a-");
            EXPECT_EQ(console.take(), "  ***WARNING: Printing Logfile to stdout\n"
                                      "vekctrl command a-main-OUT1-ON 5f3a1b2c-1a-\n");
        }
        EXPECT_EQ(read_file(victim), "kept\n");
        EXPECT_FALSE(fs::exists(dir / "nothing"));
    }
}

// RLIMIT_FSIZE makes the kernel end a write at the limit, as a full disk
// does: the torn line is cut off again, the failure is reported once, and
// once more with the count when lines fit again.
TEST_F(Log, AFullFileCostsWholeLinesAndIsReportedTwice) {
    const std::string line(40, 'x'); // 41 bytes with its line end
    veklog_open(&log, path.c_str(), false);
    ASSERT_TRUE(log.fd);
    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 200; // the captured standard error is held to it too
    testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 7; ++i) veklog_line(&log, line.c_str());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    veklog_line(&log, "after");
    veklog_line(&log, "again");
    const std::string err = testing::internal::GetCapturedStderr();
    signal(SIGXFSZ, SIG_DFL);

    std::string four;
    for (int i = 0; i < 4; ++i) four += line + "\n";
    EXPECT_EQ(read_file(path), four + "after\nagain\n");
    EXPECT_EQ(err, " *** ERROR writing the log " + path +
                       ": 36 of 41 bytes written; lines are lost until it works again\n"
                       " *** the log " +
                       path + " is written again; 3 lines were lost\n");
}

// A batch's lines go out in one write: at the limit the lines written whole
// stay, the torn one is cut off again and the rest are counted lost.
TEST_F(Log, AFullFileCostsABatchOnlyItsLinesNotWrittenWhole) {
    const std::string line(40, 'x');
    veklog_open(&log, path.c_str(), false);
    ASSERT_TRUE(log.fd);
    log.batching = true;
    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 200;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 7; ++i) veklog_line(&log, line.c_str());
    EXPECT_EQ(read_file(path), "") << "staged, not written";
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    veklog_flush(&log);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    veklog_line(&log, "after");
    veklog_line(&log, "again");
    veklog_close(&log); // writes what is staged
    const std::string err = testing::internal::GetCapturedStderr();
    signal(SIGXFSZ, SIG_DFL);

    std::string four;
    for (int i = 0; i < 4; ++i) four += line + "\n";
    EXPECT_EQ(read_file(path), four + "after\nagain\n");
    EXPECT_EQ(err, " *** ERROR writing the log " + path +
                       ": 200 of 287 bytes written; lines are lost until it works again\n"
                       " *** the log " +
                       path + " is written again; 3 lines were lost\n");
}

} // namespace
