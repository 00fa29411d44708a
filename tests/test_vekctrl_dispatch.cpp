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
constexpr char DEFAULT_TABLE[] = "1/1;OUT1:switch,feedback;OUT2:switch,feedback;"
                                 "OUT3:switch,feedback;OUT4:switch,feedback";

using vektest::read_file;

// The iterator holds a descriptor on the directory while it reads it, and that one is counted too.
// Only the difference between two calls means something.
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

    // Closes whichever log the test ended with, then leaves the temporary directory before dir is
    // destroyed.
    void TearDown() override {
        veklog_close(&cs.log_file);
        fs::current_path(old_cwd);
    }

    // Sets device and command and runs the dispatch step; returns its output.
    std::string dispatch(const char *device, const char *command) {
        // snprintf cuts a name that is too long and still terminates it, so the record holds a
        // valid string whatever the caller passes.
        snprintf(cs.device, sizeof cs.device, "%s", device);
        snprintf(cs.command, sizeof cs.command, "%s", command);
        vek_dispatch(&cs);
        return console.take();
    }

    // Built before SetUp and destroyed after TearDown, so the directory object lives as long as
    // the test works in it.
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
        // The words beyond the basic ones, read as exactly.
        {"OUT1", 1, "TOGGLE", 1, 0, "done", "ON", 1},
        {"OUT1", 1, "TOGGLE", 1, 1, "done", "OFF", 0},
        {"OUT1", 1, "TOGGLE", 1, 2, "done", "OFF", 0},
        {"OUT2", 1, "TOGGLE", 0, 0, "ERR2", "UNDEFINED", 1},
        {"OUT2", 1, "TOGGLE", 0, 1, "ERR2", "UNDEFINED", 0},
        {"OUT3", 1, "ON:600", 1, 0, "done", "ON", 1},
        {"OUT3", 1, "ON:1", 1, 1, "done", "ON", 1},
        {"OUT3", 1, "ON:86400", 1, 0, "done", "ON", 1},
        {"OUT4", 1, "ON:60", 0, 0, "ERR2", "UNDEFINED", 1},
        {"OUT1", 1, "STATE", 1, 1, "done", "ON", 1},
        {"OUT1", 1, "STATE", 1, 0, "done", "OFF", 0},
        {"OUT1", 1, "STATE", 1, 2, "done", "UNK", 2},
        {"OUT2", 1, "STATE", 0, 1, "ERR2", "UNDEFINED", 1},
        {"OUT3", 1, "ON:0", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "ON:86401", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "ON:4294967297", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "ON:060", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "ON:", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "ON:6x", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "ON:-5", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "ON:+5", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "OFF:5", 1, 1, "ERR3", "UNDEFINED", 1},
        {"OUT3", 1, "on:5", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "toggle", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "TOGGLE ", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "STATE:1", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT3", 1, "DEVICES", 1, 0, "ERR3", "UNDEFINED", 0},
        {"OUT4", 1, "toggle", 0, 0, "ERR2", "UNDEFINED", 0},
        {"OUT1", 0, "TOGGLE", 1, 0, "ERR1", "UNDEFINED", 0},
        {"OUT1", 0, "ON:5", 1, 0, "ERR1", "UNDEFINED", 0},
        {"OUT1", 0, "STATE", 1, 0, "ERR1", "UNDEFINED", 0},
        {"OUT5", 1, "TOGGLE", 1, 0, "ERR1", "UNDEFINED", 0},
        {"global", 1, "TOGGLE", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "ON:5", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "STATE", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "DEVICES", 0, 1, "done", DEFAULT_TABLE, 1},
        {"global", 1, "DEVICES:1", 1, 0, "done", DEFAULT_TABLE, 0},
        {"global", 0, "DEVICES", 1, 0, "done", "1/1", 0},
        {"global", 1, "DEVICES:2", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "DEVICES:32", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "DEVICES:33", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "DEVICES:0", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "DEVICES:01", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "DEVICES:", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "devices", 1, 0, "ERR3", "NA", 0},
        {"global", 1, "DEVICES ", 1, 0, "ERR3", "NA", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << " " << c.command << " enabled " << c.enabled
                                        << " feedback " << c.feedback << " pin0 " << c.pin0);
        vekswitch_clear(&cs); // no time left running by the row before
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
    // Had the entry been found first, ON would have set this pin to 1.
    EXPECT_EQ(cs.devices[2].io_state[0], 0);
}

// Entry 1 is OUT2. Its ON sets pin 0 to 1 although the reply is ERR2, and the first PING hides
// that behind the same error. Once feedback is 1, PING reads the pin and answers ON.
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

// A sensor (an input, no output) reports its input and takes no order; a
// device of neither keeps the basic words' rule and takes no new word.
TEST_F(Dispatch, KindsFromThePins) {
    io_device &sensor = cs.devices[2], &none = cs.devices[3];
    sensor.io_type[VEK_PIN_SWITCHED] = IO_NONE;
    none.io_type[VEK_PIN_SWITCHED] = none.io_type[VEK_PIN_FEEDBACK] = IO_NONE;
    dispatch("global", "DEVICES");
    EXPECT_STREQ(cs.state, "1/1;OUT1:switch,feedback;OUT2:switch,feedback;OUT3:sensor;OUT4:none");
    const struct {
        const char *device, *command;
        int feedback;
        const char *outcome;
    } cases[] = {
        {"OUT3", "PING", 1, "done ON"},
        {"OUT3", "PING", 0, "done OFF"},
        {"OUT3", "STATE", 0, "done OFF"},
        {"OUT3", "STATE", 1, "done ON"},
        {"OUT3", "ON", 1, "ERR3 UNDEFINED"},
        {"OUT3", "OFF", 0, "ERR3 UNDEFINED"},
        {"OUT3", "TOGGLE", 1, "ERR3 UNDEFINED"},
        {"OUT3", "ON:5", 1, "ERR3 UNDEFINED"},
        {"OUT4", "ON", 1, "done ON"},
        {"OUT4", "PING", 1, "done ON"},
        {"OUT4", "OFF", 1, "done OFF"},
        {"OUT4", "TOGGLE", 1, "ERR3 UNDEFINED"},
        {"OUT4", "ON:5", 1, "ERR3 UNDEFINED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << " " << c.command << " " << c.feedback);
        for (io_device &d : vekctrl_devices(&cs)) d.io_state[VEK_PIN_FEEDBACK] = c.feedback;
        dispatch(c.device, c.command);
        EXPECT_EQ(std::string(cs.reply_code) + " " + cs.state, c.outcome);
        EXPECT_EQ(sensor.io_state[VEK_PIN_SWITCHED], 0);
    }
}

// A full table of the longest names, with pulses and groups, comes in
// pages of whole entries within a token; read back, they are the table.
TEST_F(Dispatch, DevicesPagesATableOf32) {
    static vektable table{};
    static vekconf conf;
    table.count = VEK_DEVICES_MAX;
    for (int i = 0; i < table.count; ++i) {
        vektable_device &d = table.devices[i];
        snprintf(d.name, sizeof d.name, "DEVICE_%025d", i);
        d.io_type[VEK_PIN_SWITCHED] = IO_OUTPUT;
        d.io_type[VEK_PIN_UNUSED] = d.io_type[VEK_PIN_INDICATOR] = IO_NONE;
        d.io_type[VEK_PIN_FEEDBACK] = i % 2 ? IO_INPUT : IO_NONE;
        d.io_gpio[VEK_PIN_SWITCHED] = i;
        conf.pulse_ms[i] = i % 3 ? 0 : 3600000;
        conf.interlock[i] = i % 4 ? 0 : 1 + i / 8;
    }
    vek_fill_devices(&cs, table);
    vekswitch_setup(&cs, conf, 0);
    vekwire_device got[VEK_DEVICES_MAX];
    int count = 0;
    uint32_t pages = 0;
    for (uint32_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        char command[16];
        snprintf(command, sizeof command, k == 1 ? "DEVICES" : "DEVICES:%u", k);
        dispatch("global", command);
        if (k > 1 && k == pages + 1) {
            EXPECT_STREQ(cs.reply_code, "ERR3");
            EXPECT_STREQ(cs.state, "NA");
            break;
        }
        ASSERT_STREQ(cs.reply_code, "done");
        EXPECT_LE(strlen(cs.state), size_t{VEKWIRE_TOKEN_MAX});
        uint32_t page = 0;
        ASSERT_TRUE(vekwire_parse_table_page(cs.state, &page, &pages, got, VEK_DEVICES_MAX, &count))
            << cs.state;
        EXPECT_EQ(page, k);
        ASSERT_LE(k, pages);
    }
    EXPECT_GT(pages, 1u);
    ASSERT_EQ(count, VEK_DEVICES_MAX);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(got[i].name, table.devices[i].name);
        EXPECT_EQ(got[i].kind, vekwire_kind::output);
        EXPECT_EQ(got[i].feedback, i % 2 == 1);
        EXPECT_EQ(got[i].pulse_ms, conf.pulse_ms[i]);
        EXPECT_EQ(got[i].group, conf.interlock[i]);
        EXPECT_STREQ(got[i].button, "");
    }
}

// Valid indexes run from 0 to count - 1, so count itself is the first one past the end. ON is used
// because it would write a pin if the index were accepted.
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

// Each call runs in a child process, which must exit with status 1 and print the message on
// standard error. The text is a regular expression, so stars and parentheses are escaped.
TEST(DispatchDeathTest, NullRecordIsFatal) {
    EXPECT_EXIT(vek_dispatch(nullptr), testing::ExitedWithCode(1),
                " \\*\\*\\* ERROR: NULL pointer in vek_dispatch\\(\\)\n");
    EXPECT_EXIT(vek_process_device_cmd(nullptr, 0), testing::ExitedWithCode(1),
                " \\*\\*\\* ERROR: NULL pointer in vek_process_device_cmd\\(\\)\n");
}

} // namespace
