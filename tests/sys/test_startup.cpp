// Start-up of the real daemon: its table, its name, the port, the log and
// the pins' first levels.
#include "harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace sys;

namespace {

// The four devices of the daemon's default table as it prints them, one line each. The last four
// numbers are output, unused, feedback and indicator, so OUT1 drives GPIO 4, reads GPIO 20 and
// shows its state on GPIO 8.
const std::vector<std::string> table = {
    "OUT1 1 : io_type[] = 1 2 0 1  io_gpio[] - 4 0 20 8",
    "OUT2 1 : io_type[] = 1 2 0 1  io_gpio[] - 5 0 21 9",
    "OUT3 1 : io_type[] = 1 2 0 1  io_gpio[] - 6 0 22 10",
    "OUT4 1 : io_type[] = 1 2 0 1  io_gpio[] - 7 0 23 11",
};

// Stops the daemon through its protocol so that its buffered output is written.
int shut_down(server &d, const std::string &name = "main") {
    // The name must be the one the daemon answers to, since a request to another name is ignored
    // and would not stop it. The reply is not read; an empty result of wait_exit becomes -1, which
    // fails a caller's comparison with 0.
    peer p;
    p.send(request(name, "global", "SHUTDOWN"));
    return d.wait_exit().value_or(-1);
}

} // namespace

TEST(Startup, PrintsTheDeviceTableAndNothingElse) {
    temp_dir dir;
    server d(dir);
    ASSERT_TRUE(d.wait_ready());
    ASSERT_EQ(shut_down(d), 0);
    const auto out = lines(d.out());
    // Asserted, not expected: the range of four lines below would run past the end of a shorter
    // output.
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 4), table);
    // The next line is the echo of the SHUTDOWN request.
    ASSERT_GT(out.size(), 4u);
    // rfind with position 0 looks at the start only, so a result of 0 means that the line begins
    // with this text.
    EXPECT_EQ(out[4].rfind("vekctrl command test-main-global-SHUTDOWN ", 0), 0u);
    EXPECT_EQ(d.err(), BUILTIN_KEY_WARNING);
}

TEST(Startup, OutputsStartLowAndInputsAsRead) {
    temp_dir dir;
    // Set before the daemon exists, so that its very first reading finds the input active: low is
    // active, and an input nobody drives reads high.
    sim_set(dir, 21, 0); // OUT2's feedback held low before start-up
    server d(dir);
    ASSERT_TRUE(d.wait_ready());
    for (unsigned gpio = 4; gpio <= 7; ++gpio) EXPECT_EQ(sim_get(dir, gpio), 0) << gpio;
    // An active feedback starts active at once, so its indicator follows in
    // the first pass; the others read their pull-up, inactive.
    EXPECT_TRUE(sim_wait(dir, 9, 1));
    // The indicators of OUT1, OUT3 and OUT4. They are read after the wait for GPIO 9, when the
    // daemon has already begun to drive indicators, so a 0 here is not just a pin it has yet to
    // reach.
    for (unsigned gpio : {8u, 10u, 11u}) EXPECT_EQ(sim_get(dir, gpio), 0) << gpio;
    peer p;
    // With its feedback active OUT2 reports its output, still low. OUT1's feedback is inactive, so
    // the same PING gets ERR2 instead of a state.
    EXPECT_EQ(order(p, "main", "OUT2", "PING"), "done OFF");
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "ERR2 UNDEFINED");
}

// Command-line arguments for the daemon and the name it must then answer to.
struct name_case {
    std::vector<std::string> args;
    std::string answers_to;
};

// Has no members of its own; it only ties the parameter type to the TEST_P below.
class StartupName : public testing::TestWithParam<name_case> {};

TEST_P(StartupName, AnswersOnlyToItsName) {
    temp_dir dir;
    // OUT1's feedback active, so that PING answers done OFF and not ERR2.
    sim_set(dir, 20, 0);
    server d(dir, GetParam().args);
    ASSERT_TRUE(d.wait_ready());
    peer p;
    // Has to differ from the right name. For a daemon named otherwise it is main, which also shows
    // that a given name replaces the default instead of adding to it.
    const std::string other = GetParam().answers_to == "main" ? "other" : "main";
    p.send(request(other, "OUT1", "PING"));
    // A request to another name gets no reply at all, not an error. The order that follows proves
    // that the daemon was alive and the silence was its choice.
    EXPECT_EQ(p.recv(300ms), std::nullopt);
    EXPECT_EQ(order(p, GetParam().answers_to, "OUT1", "PING"), "done OFF");
}

// Without an argument the name is main, of two arguments the first counts, and after -- the next
// argument is the name.
INSTANTIATE_TEST_SUITE_P(Args, StartupName,
                         testing::Values(name_case{{}, "main"}, name_case{{"panel"}, "panel"},
                                         name_case{{""}, ""},
                                         name_case{{"second", "third"}, "second"},
                                         name_case{{"--", "panel"}, "panel"}));

TEST(Startup, RefusesANameLongerThan255Characters) {
    temp_dir dir;
    server d(dir, {std::string(256, 'n')});
    // wait_exit gives an optional, so a daemon that is still running compares unequal to 1 and
    // fails here as well.
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_NE(d.err().find(" *** ERROR server name longer than 255 characters"), std::string::npos);

    // The longest name that is accepted, one character below the refused one. The first daemon has
    // exited by now, so it cannot hold the port against this one.
    temp_dir dir255;
    server fits(dir255, {std::string(255, 'n')});
    EXPECT_TRUE(fits.wait_ready());
}

TEST(Startup, PortInUseEndsBeforeGpioAndLog) {
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroed, so the address stays INADDR_ANY: the holder takes the UDP port on every local
    // address and the daemon's bind must fail.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1962);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);

    temp_dir dir;
    server d(dir);
    EXPECT_EQ(d.wait_exit(), 1);
    // Compared whole: not even the warning about the built-in key comes before the failed bind.
    EXPECT_EQ(d.err(), " *** ERROR bind: Address already in use\n");
    EXPECT_EQ(d.out(), "");
    EXPECT_FALSE(exists(dir.file("vekctrl.txt")));
    EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim"))); // the GPIO library never started
    close(holder);
}

TEST(Startup, SecondDaemonOnTheSameNetworkFails) {
    temp_dir dir1, dir2;
    server first(dir1);
    ASSERT_TRUE(first.wait_ready());
    // A directory of its own, so that the port is the only thing the two daemons can collide on.
    server second(dir2);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.err(), " *** ERROR bind: Address already in use\n");
    EXPECT_TRUE(first.running());
}

TEST(Startup, AppendsToAnExistingLog) {
    temp_dir dir;
    write_file(dir.file("vekctrl.txt"), "earlier line\n");
    sim_set(dir, 20, 0);
    server d(dir);
    ASSERT_TRUE(d.wait_ready());
    peer p;
    ASSERT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    // Three lines: the earlier one, then the PING's request and its reply. A daemon that truncated
    // the file would leave two.
    const auto log = wait_lines(dir.file("vekctrl.txt"), 3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "earlier line");
}

TEST(Startup, LogOnStandardOutputWhenTheFileCannotBeOpened) {
    temp_dir dir;
    // A directory in the log's place cannot be opened for writing even by root, which a file
    // without write permission could be.
    ASSERT_EQ(mkdir(dir.file("vekctrl.txt").c_str(), 0755), 0);
    server d(dir);
    ASSERT_TRUE(d.wait_ready());
    ASSERT_EQ(shut_down(d), 0);
    const auto out = lines(d.out());
    // The warning and the four table lines. No exact count, because the log's own lines go to
    // standard output here too.
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], "  ***WARNING: Printing Logfile to stdout");
    EXPECT_EQ(out[1], table[0]);
}

// A backend that does not start says why, then which one failed: the one
// named, else every one tried for want of a name.
TEST(Startup, AGpioBackendThatDoesNotStartIsNamedWithItsCause) {
    const std::string no_chip =
        "vekctrl: gpiod: cannot open /nonexistent/gpiochip0: No such file or directory\n";
    // The settings of one run and its whole standard error. An unknown name ends in the general
    // GPIO message, a known backend that fails in one with its name.
    const struct {
        std::vector<std::string> env;
        std::string err;
    } cases[] = {
        {{"VEKCTRL_GPIO=tinkerboard"},
         "vekctrl: unknown GPIO backend 'tinkerboard' in VEKCTRL_GPIO (gpiod, pigpio or sim)\n"
         " *** ERROR: GPIO initialization failed\n"},
        {{"VEKCTRL_GPIO=gpoid"},
         "vekctrl: unknown GPIO backend 'gpoid' in VEKCTRL_GPIO (gpiod, pigpio or sim)\n"
         " *** ERROR: GPIO initialization failed\n"},
        {{"VEKCTRL_GPIO=gpiod", "VEKCTRL_GPIOCHIP=/nonexistent/gpiochip0"},
         no_chip + " *** ERROR: gpiod initialization failed\n"},
        {{"VEKCTRL_GPIO=gpiod", "VEKCTRL_GPIOCHIP=no-such-label"},
         "vekctrl: gpiod: no GPIO chip labelled no-such-label\n"
         " *** ERROR: gpiod initialization failed\n"},
        // Chosen for want of a name (tests/sys/test_pigpio.cpp: in a build
        // with pigpio too).
        {{"VEKCTRL_GPIOCHIP=/nonexistent/gpiochip0"},
         no_chip + "vekctrl: VEKCTRL_GPIO is not set, so only gpiod, this build's first backend, "
                   "was tried (VEKCTRL_GPIO names another: sim)\n"
                   " *** ERROR: gpiod initialization failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env.back());
        temp_dir dir;
        // Run to its end instead of as a server: none of these cases gets far enough to be waited
        // for as ready.
        const run_result r = run({bin("vekctrl")}, dir.path(), c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(dir.file("vekctrl.txt")));
        EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim")));
    }
}

// A GPIO the chosen backend lacks stops start-up with one line before any
// pin is touched: the simulated bank is neither made nor changed.
TEST(Startup, AGpioTheBackendLacksStopsItBeforeAnyPin) {
    const std::string bank_has = ", which the simulated bank does not have (it has GPIO 0 to 53)\n";
    // An entry is NAME:OUTPUT:FEEDBACK:INDICATOR, with - for a pin left out. GPIO 54 is the first
    // past the bank and 1023 the highest the setting itself takes. In the last case only the final
    // pin of the second device is wrong, so the whole table has to be checked before the first pin
    // is driven.
    const struct {
        std::string devices;
        std::string says;
    } cases[] = {
        {"X:100", "X's output is GPIO 100"},
        {"X:54", "X's output is GPIO 54"},
        {"X:1023", "X's output is GPIO 1023"},
        {"X:17:60", "X's feedback is GPIO 60"},
        {"X:17:-:54", "X's indicator is GPIO 54"},
        {"PUMP:17,GATE:26:19:64", "GATE's indicator is GPIO 64"},
    };
    for (const auto &c : cases) {
        for (const bool bank_before : {false, true}) {
            SCOPED_TRACE(c.devices + (bank_before ? ", bank made before" : ""));
            temp_dir dir;
            // Setting a pin makes the bank file, so the daemon finds one that it must leave as it
            // is.
            if (bank_before) sim_set(dir, 17, 0);
            const std::string bank = bank_before ? read_file(dir.file("vekctrl-gpio.sim")) : "";
            // Both loops run in the same directory, so the second also finds whatever the first
            // might have left behind.
            for (const char *loop : {"busy", "event"}) {
                const run_result r = run({bin("vekctrl")}, dir.path(),
                                         {"VEKCTRL_GPIO=sim", "VEKCTRL_DEVICES=" + c.devices,
                                          std::string("VEKCTRL_LOOP=") + loop});
                EXPECT_EQ(r.status, 1) << loop;
                EXPECT_EQ(r.err, "vekctrl: VEKCTRL_DEVICES: " + c.says + bank_has) << loop;
                EXPECT_EQ(r.out, "") << loop;
                EXPECT_FALSE(exists(dir.file("vekctrl.txt"))) << loop;
                EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim.wake"))) << loop;
                // A bank made before must be the same byte for byte; without one, none may appear.
                if (bank_before)
                    EXPECT_EQ(read_file(dir.file("vekctrl-gpio.sim")), bank) << loop;
                else
                    EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim"))) << loop;
            }
        }
    }
}

TEST(Startup, TheSimulatedBanksLastGpioIsDriven) {
    temp_dir dir;
    server d(dir, {}, {"VEKCTRL_DEVICES=X:53:52:51"});
    ASSERT_TRUE(d.wait_ready());
    peer p;
    // ERR2 tells of the feedback only. The output is switched all the same, as the wait for GPIO
    // 53 shows.
    EXPECT_EQ(order(p, "main", "X", "ON"), "ERR2 UNDEFINED"); // feedback 52 inactive
    EXPECT_TRUE(sim_wait(dir, 53, 1));
}

// A name of the settings' prefix that is no setting (a misspelt one) stops
// start-up with one line naming it and the closest setting, before any pin.
TEST(Startup, ANameThatIsNoSettingStopsItBeforeAnyPin) {
    // A letter left out, the name in lower case, an underscore left out and one too many at the
    // end: each is matched to the setting it is nearest to.
    const struct {
        std::string env;
        std::string err;
    } cases[] = {
        {"VEKCTRL_ACTVE_LOW=all",
         "vekctrl: VEKCTRL_ACTVE_LOW is not a setting; the closest is VEKCTRL_ACTIVE_LOW "
         "(vekctrl --help lists them)\n"},
        {"vekctrl_active_low=all",
         "vekctrl: vekctrl_active_low is not a setting; the closest is VEKCTRL_ACTIVE_LOW "
         "(vekctrl --help lists them)\n"},
        {"VEKCTRL_INTERLOCKMS=500",
         "vekctrl: VEKCTRL_INTERLOCKMS is not a setting; the closest is VEKCTRL_INTERLOCK_MS "
         "(vekctrl --help lists them)\n"},
        {"VEKCTRL_ACTIVE_LOW_=all",
         "vekctrl: VEKCTRL_ACTIVE_LOW_ is not a setting; the closest is VEKCTRL_ACTIVE_LOW "
         "(vekctrl --help lists them)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env);
        temp_dir dir;
        // The backend is a valid setting, so the misspelt name is the only reason left to stop.
        const run_result r = run({bin("vekctrl")}, dir.path(), {"VEKCTRL_GPIO=sim", c.env});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(exists(dir.file("vekctrl.txt")));
        EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim")));
    }
}

// The package's unit names the server in VEKCTRL_SERVER: a setting, which an
// argument overrides.
TEST(Startup, VekctrlServerNamesTheServerWhenNoArgumentDoes) {
    for (const bool argument : {false, true}) {
        SCOPED_TRACE(argument ? "with an argument" : "without");
        temp_dir dir;
        sim_set(dir, 20, 0);
        server d(dir, argument ? std::vector<std::string>{"garage"} : std::vector<std::string>{},
                 {"VEKCTRL_SERVER=panel"});
        ASSERT_TRUE(d.wait_ready());
        peer p;
        const std::string name = argument ? "garage" : "panel";
        EXPECT_EQ(order(p, name, "OUT1", "PING"), "done OFF");
        // The name that lost must stay unanswered: the setting's when an argument is given, the
        // default main when only the setting is.
        p.send(request(argument ? "panel" : "main", "OUT1", "PING"));
        EXPECT_EQ(p.recv(300ms), std::nullopt);
    }
}

TEST(Startup, BadSettingStopsItBeforeAnythingStarts) {
    temp_dir dir;
    // An address in form, but its last number is above 255.
    server d(dir, {}, {"VEKCTRL_INITIAL_PEER=192.168.0.300"});
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.err(), "vekctrl: VEKCTRL_INITIAL_PEER='192.168.0.300': not an IPv4 address "
                       "(a.b.c.d)\n");
    EXPECT_EQ(d.out(), "");
    EXPECT_FALSE(exists(dir.file("vekctrl.txt")));
    EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim")));
}

TEST(Startup, RefusesASimulationFileOfTheWrongSize) {
    temp_dir dir;
    // 15 characters and the newline, the 16 bytes that the message below reports.
    write_file(dir.file("vekctrl-gpio.sim"), "not a GPIO bank\n");
    server d(dir);
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_NE(d.err().find("wrong size (16 bytes"), std::string::npos) << d.err();
    EXPECT_NE(d.err().find(" *** ERROR: sim initialization failed"), std::string::npos);
}

namespace {

// The shipped key file's text: the same key as the built-in one.
std::string shipped_key() {
    return read_file(std::string(VEK_SOURCE_DIR) + "/etc/vekctrl.key");
}

} // namespace

TEST(StartupKey, AGoodKeyFileIsUsedAndNeverShown) {
    temp_dir dir;
    // Mode 0640: reading by the group is accepted, while the next test has 0644 refused for the
    // others' read bit.
    write_file(dir.file("key"), shipped_key(), 0640);
    sim_set(dir, 20, 0);
    server d(dir, {}, {"VEKCTRL_KEY_FILE=" + dir.file("key")});
    ASSERT_TRUE(d.wait_ready());
    peer p;
    // The file holds the same key as the built-in one, so the peer's requests verify without the
    // peer being told of a key.
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "done OFF");
    ASSERT_EQ(shut_down(d), 0);
    // Neither the multiplier nor a table value shows anywhere.
    for (const std::string &text : {d.out(), d.err(), read_file(dir.file("vekctrl.txt"))}) {
        EXPECT_EQ(text.find("8313d68b"), std::string::npos);
        EXPECT_EQ(text.find("b9e4"), std::string::npos);
    }
}

TEST(StartupKey, ABadKeyFileEndsStartUpBeforeTheGpioLibrary) {
    struct key_case {
        std::string name;
        std::string content; // empty: no file at all
        unsigned mode;
        std::string message;
    };
    // Each case spoils one thing. Mode 0602 gives others write access only and is refused like
    // 0644. The last case keeps the multiplier's eight hex digits and puts a 1 before them, which
    // adds 2^32 and makes it just too large.
    const key_case cases[] = {
        {"missing", "", 0600, "cannot open: No such file or directory"},
        {"world-readable", shipped_key(), 0644, "readable or writable by others"},
        {"world-writable", shipped_key(), 0602, "readable or writable by others"},
        {"short", "0x8313d68b 1 2 3\n", 0600, "4 numbers, expected 257"},
        {"not a number", "banana " + shipped_key(), 0600, ":1: the 1st number is not an integer"},
        {"multiplier too large", "0x1" + shipped_key().substr(shipped_key().find("8313d68b")), 0600,
         ":1: the multiplier is 2^32 or more"},
    };
    for (const auto &c : cases) {
        temp_dir dir;
        if (!c.content.empty()) write_file(dir.file("key"), c.content, c.mode);
        server d(dir, {}, {"VEKCTRL_KEY_FILE=" + dir.file("key")});
        EXPECT_EQ(d.wait_exit(), 1) << c.name;
        const auto err = lines(d.err());
        // One line only, so the warning about the built-in key is absent: a key file that fails is
        // not replaced by the built-in key.
        ASSERT_EQ(err.size(), 1u) << c.name << ": " << d.err();
        EXPECT_EQ(err[0].rfind(" *** ERROR key file: " + dir.file("key"), 0), 0u) << err[0];
        EXPECT_NE(err[0].find(c.message), std::string::npos) << err[0];
        // The message gives the place and the kind of the mistake, but must not quote the file,
        // since what stands there may be part of a key.
        for (const char *value : {"banana", "8313d68b"})
            EXPECT_EQ(err[0].find(value), std::string::npos) << err[0];
        EXPECT_EQ(d.out(), "") << c.name;
        // Neither file exists, so the key is read before the GPIO library starts and before the
        // log is opened.
        EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim"))) << c.name;
        EXPECT_FALSE(exists(dir.file("vekctrl.txt"))) << c.name;
    }
}
