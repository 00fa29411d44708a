#include "console_capture.h"
#include "started_record.h"
#include "temp_files.h"
#include "vekctrl.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr char WARNING[] = "  ***WARNING: Printing Logfile to stdout\n";

using vektest::read_file;

size_t open_fds() {
    size_t n = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Each test runs in a fresh working directory of its own, where DELETE_LOG
// puts vekctrl.txt; the record's log starts as a file there.
class Dispatch : public testing::Test {
  protected:
    void SetUp() override {
        old_cwd = fs::current_path();
        fs::current_path(dir.path());
        vektest_started_record(&cs, "main", open("earlier.log", O_WRONLY | O_CREAT, 0600));
        ASSERT_TRUE(cs.log_file.fd);
    }

    void TearDown() override {
        veklog_close(&cs.log_file);
        fs::current_path(old_cwd);
    }

    // Sets device and command and runs the dispatch step; returns its output.
    std::string dispatch(const char *device, const char *command) {
        snprintf(cs.device, sizeof cs.device, "%s", device);
        snprintf(cs.command, sizeof cs.command, "%s", command);
        vek_dispatch(&cs);
        return console.take();
    }

    vektest::temp_dir dir;
    fs::path old_cwd;
    ctrl_state cs;
    console_capture console;
};

// Every row of the outcome table. enabled, feedback (pin 2's state) and pin0
// (pin 0's state) are given to all four entries; only the addressed entry's
// pin 0 may change.
TEST_F(Dispatch, OutcomeTable) {
    struct {
        const char *device;
        int enabled;
        const char *command;
        int feedback, pin0;
        const char *reply_code, *state;
        int pin0_after;
    } cases[] = {
        {"global", 1, "SHUTDOWN", 1, 0, "done", "NA", 0},
        {"global", 0, "SHUTDOWN", 0, 1, "done", "NA", 1},
        {"global", 1, "REBOOT", 1, 0, "done", "NA", 0},
        {"global", 1, "DELETE_LOG", 0, 0, "done", "NA", 0},
        {"global", 1, "ON", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "PING", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "shutdown", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "", 1, 0, "ERR3", "NA", 0},
        {"OUT1", 1, "ON", 1, 0, "done", "ON", 1},
        {"OUT2", 1, "ON", 0, 0, "ERR2", "UNDEFINED", 1},
        {"OUT1", 1, "ON", 2, 0, "ERR2", "UNDEFINED", 1},
        {"OUT3", 1, "OFF", 1, 1, "done", "OFF", 0},
        {"OUT4", 1, "OFF", 0, 1, "ERR2", "UNDEFINED", 0},
        {"OUT1", 1, "PING", 1, 1, "done", "ON", 1},
        {"OUT2", 1, "PING", 1, 0, "done", "OFF", 0},
        {"OUT3", 1, "PING", 1, 2, "done", "UNK", 2},
        {"OUT4", 1, "PING", 1, 3, "done", "UNDEFINED", 3},
        {"OUT4", 1, "PING", 1, -1, "done", "UNDEFINED", -1},
        {"OUT2", 1, "PING", 0, 1, "ERR2", "UNDEFINED", 1},
        {"OUT3", 1, "on", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "SHUTDOWN", 1, 1, "ERR3", "UNDEFINED", 1},
        {"OUT3", 1, "", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT4", 1, "ping", 0, 1, "ERR2", "UNDEFINED", 1},
        {"OUT4", 1, "REBOOT", 0, 0, "ERR2", "UNDEFINED", 0},
        {"OUT1", 0, "ON", 1, 0, "ERR1", "UNDEFINED", 0},
        {"OUT2", 2, "OFF", 1, 1, "ERR1", "UNDEFINED", 1},
        {"OUT3", -1, "PING", 0, 1, "ERR1", "UNDEFINED", 1},
        {"OUT4", 0, "DELETE_LOG", 1, 0, "ERR1", "UNDEFINED", 0},
        {"OUT5", 1, "ON", 1, 0, "ERR1", "UNDEFINED", 0},
        {"out1", 1, "ON", 1, 0, "ERR1", "UNDEFINED", 0},
        {"OUT1 ", 1, "OFF", 1, 1, "ERR1", "UNDEFINED", 1},
        {"GLOBAL", 1, "SHUTDOWN", 1, 0, "ERR1", "UNDEFINED", 0},
        {"", 1, "PING", 0, 0, "ERR1", "UNDEFINED", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << " " << c.command << " enabled " << c.enabled
                                        << " feedback " << c.feedback << " pin0 " << c.pin0);
        for (io_device &d : vekctrl_devices(&cs)) {
            d.enabled = c.enabled;
            d.io_state[2] = c.feedback;
            d.io_state[0] = c.pin0;
        }
        io_device expected[vektable_default.count];
        memcpy(expected, cs.devices, sizeof expected);
        for (io_device &d : expected)
            if (strcmp(d.name, c.device) == 0) d.io_state[0] = c.pin0_after;
        snprintf(cs.reply_code, sizeof cs.reply_code, "stale");
        snprintf(cs.state, sizeof cs.state, "stale");
        const int log = cs.log_file.fd.get();

        dispatch(c.device, c.command);
        EXPECT_STREQ(cs.reply_code, c.reply_code);
        EXPECT_STREQ(cs.state, c.state);
        EXPECT_EQ(memcmp(cs.devices, expected, sizeof expected), 0);
        if (strcmp(c.command, "DELETE_LOG") != 0) {
            EXPECT_EQ(cs.log_file.fd.get(), log);
        }
    }
}

// "global" is tested before the table, even when an entry bears that name.
TEST_F(Dispatch, GlobalIsTestedBeforeTheTable) {
    snprintf(cs.devices[2].name, sizeof cs.devices[2].name, "global");
    dispatch("global", "ON");
    EXPECT_STREQ(cs.reply_code, "ERR3");
    EXPECT_STREQ(cs.state, "NA");
    EXPECT_EQ(cs.devices[2].io_state[0], 0);
}

TEST_F(Dispatch, StateOfPin0OutlivesAnErr2) {
    cs.devices[1].io_state[2] = 0;
    dispatch("OUT2", "ON");
    EXPECT_STREQ(cs.reply_code, "ERR2");
    dispatch("OUT2", "PING");
    EXPECT_STREQ(cs.reply_code, "ERR2");
    EXPECT_STREQ(cs.state, "UNDEFINED");
    cs.devices[1].io_state[2] = 1;
    dispatch("OUT2", "PING");
    EXPECT_STREQ(cs.reply_code, "done");
    EXPECT_STREQ(cs.state, "ON");
}

TEST_F(Dispatch, IndexOutsideTheTableIsAnsweredErr1) {
    io_device before[vektable_default.count];
    memcpy(before, cs.devices, sizeof before);
    snprintf(cs.command, sizeof cs.command, "ON");
    for (int index : {-1, int{vektable_default.count}, 1000}) {
        SCOPED_TRACE(index);
        vek_process_device_cmd(&cs, index);
        EXPECT_STREQ(cs.reply_code, "ERR1");
        EXPECT_STREQ(cs.state, "UNDEFINED");
    }
    EXPECT_EQ(memcmp(cs.devices, before, sizeof before), 0);
}

// The old log is closed, vekctrl.txt emptied and the reply lands in it alone.
TEST_F(Dispatch, DeleteLogEmptiesTheFileAndMakesItTheLog) {
    veklog_close(&cs.log_file);
    veklog_open(&cs.log_file, "vekctrl.txt", false);
    ASSERT_TRUE(cs.log_file.fd);
    veklog_line(&cs.log_file, "earlier line");
    veklog_line(&cs.log_file, "vekctrl command p-main-global-DELETE_LOG 1-1-");
    const size_t fds = open_fds();

    EXPECT_EQ(dispatch("global", "DELETE_LOG"), "");
    EXPECT_STREQ(cs.reply_code, "done");
    EXPECT_STREQ(cs.state, "NA");
    EXPECT_TRUE(cs.log_file.fd);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(read_file("vekctrl.txt"), "");
    veklog_line(&cs.log_file, "reply");
    EXPECT_EQ(read_file("vekctrl.txt"), "reply\n");
}

// vekctrl.txt being a directory makes the open fail, even for root.
TEST_F(Dispatch, DeleteLogFallsBackToStandardOutput) {
    fs::create_directory("vekctrl.txt");
    const size_t fds = open_fds();

    EXPECT_EQ(dispatch("global", "DELETE_LOG"), WARNING);
    EXPECT_STREQ(cs.reply_code, "done");
    EXPECT_STREQ(cs.state, "NA");
    EXPECT_FALSE(cs.log_file.fd);
    EXPECT_EQ(open_fds(), fds - 1);
    veklog_line(&cs.log_file, "on the console");
    EXPECT_EQ(console.take(), "on the console\n");

    // Standard output as the log is never closed.
    EXPECT_EQ(dispatch("global", "DELETE_LOG"), WARNING);
    EXPECT_FALSE(cs.log_file.fd);
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_EQ(open_fds(), fds - 1);

    // A later DELETE_LOG tries the file again.
    fs::remove("vekctrl.txt");
    std::ofstream("vekctrl.txt") << "left over\n";
    EXPECT_EQ(dispatch("global", "DELETE_LOG"), "");
    EXPECT_STREQ(cs.reply_code, "done");
    ASSERT_TRUE(cs.log_file.fd);
    EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
    EXPECT_EQ(read_file("vekctrl.txt"), "");
    veklog_line(&cs.log_file, "reply");
    EXPECT_EQ(read_file("vekctrl.txt"), "reply\n");
}

TEST(DispatchDeathTest, NullRecordIsFatal) {
    EXPECT_EXIT(vek_dispatch(nullptr), testing::ExitedWithCode(1),
                " \\*\\*\\* ERROR: NULL pointer in vek_dispatch\\(\\)\n");
    EXPECT_EXIT(vek_process_device_cmd(nullptr, 0), testing::ExitedWithCode(1),
                " \\*\\*\\* ERROR: NULL pointer in vek_process_device_cmd\\(\\)\n");
}

} // namespace
