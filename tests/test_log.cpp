#include "console_capture.h"
#include "veklog.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Log : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/veklog.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = (dir / "vekctrl.txt").string();
    }
    void TearDown() override {
        veklog_close(&log);
        fs::remove_all(dir);
    }

    fs::path dir;
    std::string path;
    veklog log{};
    console_capture console;
};

TEST_F(Log, CreatedWithMode0640AndAppended) {
    const mode_t old = umask(022);
    std::ofstream(dir / "kept.txt") << "";
    veklog_open(&log, path.c_str(), false);
    umask(old);
    ASSERT_GE(log.fd, 0);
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
    EXPECT_EQ(log.fd, -1);
    veklog_line(&log, body);
    EXPECT_EQ(console.take(), std::string("  ***WARNING: Printing Logfile to stdout\n") + shown);
}

// RLIMIT_FSIZE makes the kernel end a write at the limit, as a full disk
// does: the torn line is cut off again, the failure is reported once, and
// once more with the count when lines fit again.
TEST_F(Log, AFullFileCostsWholeLinesAndIsReportedTwice) {
    const std::string line(40, 'x'); // 41 bytes with its line end
    veklog_open(&log, path.c_str(), false);
    ASSERT_GE(log.fd, 0);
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

} // namespace
