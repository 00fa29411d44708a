// Settings: the table and the README say the same, every setting's default,
// and what a bad value does.
#include "vekconf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every setting unset for the test, and unset again after it.
class Settings : public testing::Test {
  protected:
    // A VEKCTRL_ variable exported in the caller's shell would otherwise change what a test loads;
    // UnsetMeansTheDefaults, for one, relies on starting with none set.
    void SetUp() override { clear(); }
    // A failed ASSERT_ returns from the test body before its own unsetenv. TearDown still runs
    // then, so the setting left behind cannot reach the next test.
    void TearDown() override { clear(); }
    // Every setting, and any other name of the prefix the caller's
    // environment has (the load would refuse it).
    static void clear() {
        // Unsetting a name that is not set does no harm, so the table can be walked without first
        // asking which settings exist.
        for (size_t i = 0; i < vekconf_setting_count; ++i) unsetenv(vekconf_settings[i].name);
        // The names are copied out first and unset afterwards: unsetenv changes the very array
        // that environ points to, and removing entries during the walk could skip some of them.
        std::vector<std::string> ours;
        // The comparison covers the 8 characters of the prefix in any case, so "vekctrl_loop=all"
        // is found too. strcspn gives the length up to the equals sign, which leaves
        // "vekctrl_loop" as the name to unset.
        for (char **e = environ; *e; ++e)
            if (strncasecmp(*e, "VEKCTRL_", 8) == 0) ours.emplace_back(*e, strcspn(*e, "="));
        for (const std::string &name : ours) unsetenv(name.c_str());
    }
};

// Takes the address in network byte order, as inet_ntop expects; a value held in host order must
// go through htonl first, as shown_field does. INET_ADDRSTRLEN has room for the longest dotted
// address and its terminating NUL.
std::string address(in_addr a) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A command's words, each followed by one blank.
std::string words(const vekspawn_cmd &cmd) {
    std::string out;
    // Each word is found by its offset in cmd.text and ends at a NUL there. The blank after the
    // last word stays, so expected strings end in one too: "systemctl reboot" comes out as
    // "systemctl reboot ".
    for (int i = 0; i < cmd.words; ++i) out += std::string(cmd.text + cmd.word[i]) + " ";
    return out;
}

// The README sets names and values in backticks while the table holds them plain. The parameter is
// a copy, so the caller's cell is not changed.
std::string without_backticks(std::string s) {
    std::erase(s, '`');
    return s;
}

// The rows of the README's settings table: variable, meaning, default.
std::vector<std::vector<std::string>> readme_settings() {
    // If the README cannot be opened, the loop below ends at once and no rows come back, which
    // then shows up as a difference from the table.
    std::ifstream in(VEK_SOURCE_DIR "/README.md");
    std::vector<std::vector<std::string>> rows;
    bool in_section = false;
    for (std::string line; std::getline(in, line);) {
        // Any second-level heading decides anew whether the section is the wanted one, so the next
        // such heading ends it. A "### " heading does not match, its third character being no
        // blank, and leaves the state as it is.
        if (line.rfind("## ", 0) == 0) in_section = line == "## Settings";
        // A row counts when its first cell opens with a backtick. That passes over the table's
        // header and its line of dashes, and any prose in the section.
        if (!in_section || line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        // Dropping the leading bar keeps an empty cell from coming first. "| `A` | b | c |" is cut
        // into three cells, as nothing follows the last bar. A bar inside a cell's text would
        // split that cell in two and make the row differ.
        std::istringstream cut(line.substr(1));
        for (std::string cell; std::getline(cut, cell, '|');) {
            const auto first = cell.find_first_not_of(' ');
            const auto last = cell.find_last_not_of(' ');
            // Trims the padding blanks on both sides: for " `A` " first is 1 and last is 3, so
            // three characters are taken, and the backticks then go, leaving "A".
            cells.push_back(without_backticks(cell.substr(first, last - first + 1)));
        }
        rows.push_back(cells);
    }
    return rows;
}

// The comparison is of whole vectors, so the order of the rows, their number and the exact wording
// of all three columns must agree. Adding, moving or rewording a setting in the table means the
// same edit in the README.
TEST(SettingsTable, ReadmeListsExactlyTheTable) {
    std::vector<std::vector<std::string>> table;
    for (size_t i = 0; i < vekconf_setting_count; ++i) {
        const vekconf_setting &s = vekconf_settings[i];
        // The third column is shown_default, the default as readers see it, and not the fallback
        // field that the test of the default file compares with.
        table.push_back({s.name, s.meaning, s.shown_default});
    }
    EXPECT_EQ(readme_settings(), table);
}

TEST_F(Settings, UnsetMeansTheDefaults) {
    vekconf conf;
    vekerr err{};
    ASSERT_TRUE(vekconf_load(&conf, &err)) << err.text;
    EXPECT_EQ(conf.gpio, "");
    EXPECT_EQ(conf.gpiochip, "");
    EXPECT_EQ(conf.sim_file, "vekctrl-gpio.sim");
    // An optional without a value, and not an empty path, stands for no key file; setting the
    // variable to an empty string is refused in a later test.
    EXPECT_FALSE(conf.key_file);
    EXPECT_EQ(address(conf.initial_peer), "192.168.0.255");
    EXPECT_FALSE(conf.stop_outputs_low);
    EXPECT_EQ(words(conf.reboot_command), "sudo shutdown -r now ");
    // Both masks hold one bit per device, so zero means that no device is active low.
    EXPECT_EQ(conf.active_low, 0u);
    EXPECT_EQ(conf.indicator_active_low, 0u);
    EXPECT_FALSE(conf.start_restore);
    EXPECT_EQ(conf.state_file, "vekctrl.state");
    EXPECT_EQ(conf.loop, VEKCONF_LOOP_BUSY);
    EXPECT_EQ(conf.sweep_ms, 250u);
    EXPECT_FALSE(conf.console_brief);
}

// The words must match in case, so "Event" is refused. The sweep is tried at both ends of its
// range, 1 and 60000, and just outside, 0 and 60001. The value of twenty nines is more than 64
// bits can hold and must be refused, not wrapped or cut to a number in range; "20ms" shows that
// trailing text is refused as well.
TEST_F(Settings, LoopAndSweepAreReadOrRefused) {
    // Rows with an error fill loop and sweep_ms with zeros that are not compared. Rows without one
    // give both fields, so a row that sets the sweep also checks that the loop kept its default.
    const struct {
        const char *name;
        const char *value;
        std::string error; // "" when taken
        vekconf_loop loop;
        unsigned sweep_ms;
    } cases[] = {
        {"VEKCTRL_LOOP", "event", "", VEKCONF_LOOP_EVENT, 250},
        {"VEKCTRL_LOOP", "busy", "", VEKCONF_LOOP_BUSY, 250},
        {"VEKCTRL_LOOP", "Event", "VEKCTRL_LOOP='Event': not busy or event", {}, 0},
        {"VEKCTRL_LOOP", "", "", VEKCONF_LOOP_BUSY, 250}, // empty: unset
        {"VEKCTRL_SWEEP_MS", "1", "", VEKCONF_LOOP_BUSY, 1},
        {"VEKCTRL_SWEEP_MS", "60000", "", VEKCONF_LOOP_BUSY, 60000},
        {"VEKCTRL_SWEEP_MS",
         "0",
         "VEKCTRL_SWEEP_MS='0': not a number of milliseconds from 1 to 60000",
         {},
         0},
        {"VEKCTRL_SWEEP_MS",
         "60001",
         "VEKCTRL_SWEEP_MS='60001': not a number of milliseconds from 1 to 60000",
         {},
         0},
        {"VEKCTRL_SWEEP_MS",
         "99999999999999999999",
         "VEKCTRL_SWEEP_MS='99999999999999999999': not a number of milliseconds from 1 to 60000",
         {},
         0},
        {"VEKCTRL_SWEEP_MS",
         "20ms",
         "VEKCTRL_SWEEP_MS='20ms': not a number of milliseconds from 1 to 60000",
         {},
         0},
        {"VEKCTRL_SWEEP_MS", "", "", VEKCONF_LOOP_BUSY, 250},
        {"VEKCTRL_SWEEP_MS",
         "-5",
         "VEKCTRL_SWEEP_MS='-5': not a number of milliseconds from 1 to 60000",
         {},
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        setenv(c.name, c.value, 1);
        vekconf conf;
        vekerr err{};
        // The expected error doubles as the expected verdict: an empty one means the load must
        // succeed. The same holds for the other case tables that have an error column.
        EXPECT_EQ(vekconf_load(&conf, &err), c.error.empty());
        if (c.error.empty()) {
            EXPECT_EQ(conf.loop, c.loop);
            EXPECT_EQ(conf.sweep_ms, c.sweep_ms);
        } else {
            EXPECT_EQ(err.text, c.error);
        }
        // The next row may name another setting, and a refused value still in the environment
        // would fail its load too. The checks in this loop are EXPECT_, so this line is reached
        // even after a failure.
        unsetenv(c.name);
    }
}

// Blanks are spaces and tabs, and a run of them counts as one gap. Quotes, semicolons, bars and
// dollar signs get no shell meaning and stay in the text as they are. The limits are tried at
// their edges: the letters a to p make 16 words and are taken, a seventeenth is refused, as are
// 256 characters without a blank and a text that has no word at all.
TEST(Command, SplitAtBlanksOnly) {
    const struct {
        std::string text;
        const char *words; // nullptr: refused
    } cases[] = {
        {"systemctl reboot", "systemctl reboot "},
        {" \t sudo\t\tshutdown  -r now \t", "sudo shutdown -r now "},
        {"sh -c 'reboot; rm -rf x'", "sh -c 'reboot; rm -rf x' "},
        {"a|b $HOME \"c d\"", "a|b $HOME \"c d\" "},
        {"", nullptr},
        {" \t ", nullptr},
        {"a b c d e f g h i j k l m n o p", "a b c d e f g h i j k l m n o p "},
        {"a b c d e f g h i j k l m n o p q", nullptr},
        {std::string(256, 'x'), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vekspawn_cmd cmd;
        // The words are looked at further down just for a split that succeeded; after a refusal
        // the test expects nothing of cmd.
        EXPECT_EQ(vekspawn_split(c.text.c_str(), &cmd), c.words != nullptr);
        if (c.words) {
            const vekspawn_cmd copy = cmd; // copies keep their words
            EXPECT_EQ(words(copy), c.words);
        }
    }
}

// Besides the verdict, this fixes how an error line shows the value. A control byte is written as
// an escape, so the newline in "peer\n.lan" becomes the four characters \x0a and the message stays
// on one line. A long value is cut: of 100 nines 80 are shown, followed by three dots.
TEST_F(Settings, ValuesAreReadOrRefusedWithTheirSettingNamed) {
    const struct {
        const char *name;
        std::string value;
        std::string error; // "" when taken
    } cases[] = {
        {"VEKCTRL_GPIO", "sim", ""},
        {"VEKCTRL_GPIOCHIP", "pinctrl-bcm2711", ""},
        {"VEKCTRL_SIM_FILE", "/run/bank.sim", ""},
        {"VEKCTRL_KEY_FILE", "/etc/vekctrl/key", ""},
        {"VEKCTRL_KEY_FILE", "", "VEKCTRL_KEY_FILE is set but empty"},
        {"VEKCTRL_INITIAL_PEER", "127.0.0.1", ""},
        {"VEKCTRL_INITIAL_PEER", "192.168.0",
         "VEKCTRL_INITIAL_PEER='192.168.0': not an IPv4 address (a.b.c.d)"},
        {"VEKCTRL_INITIAL_PEER", "192.168.0.256",
         "VEKCTRL_INITIAL_PEER='192.168.0.256': not an IPv4 address (a.b.c.d)"},
        {"VEKCTRL_INITIAL_PEER", "peer\n.lan",
         "VEKCTRL_INITIAL_PEER='peer\\x0a.lan': not an IPv4 address (a.b.c.d)"},
        {"VEKCTRL_STOP_OUTPUTS", "low", ""},
        {"VEKCTRL_STOP_OUTPUTS", "keep", ""},
        {"VEKCTRL_STOP_OUTPUTS", "Low", "VEKCTRL_STOP_OUTPUTS='Low': neither keep nor low"},
        {"VEKCTRL_REBOOT_COMMAND", "systemctl reboot", ""},
        {"VEKCTRL_CONSOLE", "brief", ""},
        {"VEKCTRL_CONSOLE", "full", ""},
        {"VEKCTRL_CONSOLE", "Brief", "VEKCTRL_CONSOLE='Brief': neither full nor brief"},
        {"VEKCTRL_REBOOT_COMMAND", " ",
         "VEKCTRL_REBOOT_COMMAND=' ': not a command of 1 to 16 words in at most 255 bytes"},
        {"VEKCTRL_INITIAL_PEER", std::string(100, '9'),
         "VEKCTRL_INITIAL_PEER='" + std::string(80, '9') + "...': not an IPv4 address (a.b.c.d)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        setenv(c.name, c.value.c_str(), 1);
        vekconf conf;
        // A marker that is not the default. After a refused load it must still be there, which
        // shows that the fields are not half written when a setting turns out bad.
        conf.sim_file = "untouched";
        vekerr err{};
        EXPECT_EQ(vekconf_load(&conf, &err), c.error.empty());
        if (c.error.empty()) {
            // Brings the field under test into the form of its setting's value, so that one
            // comparison serves all rows. Comparing with a std::string compares the text and not
            // the pointers. The last branch takes whatever is left to be VEKCTRL_INITIAL_PEER, so
            // a row for a further setting needs a branch of its own here.
            const std::string got =
                c.name == std::string("VEKCTRL_GPIO")       ? conf.gpio
                : c.name == std::string("VEKCTRL_GPIOCHIP") ? conf.gpiochip
                : c.name == std::string("VEKCTRL_SIM_FILE") ? conf.sim_file
                : c.name == std::string("VEKCTRL_KEY_FILE") ? conf.key_file.value_or("(none)")
                : c.name == std::string("VEKCTRL_STOP_OUTPUTS")
                    ? (conf.stop_outputs_low ? "low" : "keep")
                : c.name == std::string("VEKCTRL_CONSOLE") ? (conf.console_brief ? "brief" : "full")
                : c.name == std::string("VEKCTRL_REBOOT_COMMAND") ? words(conf.reboot_command)
                                                                  : address(conf.initial_peer);
            // words() puts a blank after the last word, so the command's expected text gets one as
            // well.
            EXPECT_EQ(got,
                      c.name == std::string("VEKCTRL_REBOOT_COMMAND") ? c.value + " " : c.value);
        } else {
            EXPECT_EQ(err.text, c.error);
            EXPECT_EQ(conf.sim_file, "untouched") << "a refused load leaves the record alone";
        }
        unsetenv(c.name);
    }
}

// The settings for a shared network, each as the record holds it.
std::string shown_field(const vekconf &c, const std::string &name) {
    if (name == "VEKCTRL_LISTEN") return c.listen ? address(*c.listen) : "(every)";
    if (name == "VEKCTRL_FAIL_LIMIT") return std::to_string(c.fail_limit);
    if (name == "VEKCTRL_REPLAY_GUARD") return c.replay_guard ? "on" : "off";
    // Names not handled above end up here, so this part is for VEKCTRL_ALLOW. An optional without
    // a value means no list was given, shown as "(everyone)".
    if (!c.allow) return "(everyone)";
    std::string nets;
    for (size_t i = 0; i < c.allow->count; ++i) {
        // The networks are kept in host byte order, while address() wants network order.
        in_addr a{htonl(c.allow->nets[i].addr)};
        nets += (i ? "," : "") + address(a) + "/" +
                std::to_string(__builtin_popcount(c.allow->nets[i].mask));
    }
    return nets;
}

TEST_F(Settings, NetworkSettings) {
    {
        vekconf conf;
        vekerr err{};
        ASSERT_TRUE(vekconf_load(&conf, &err)) << err.text;
        const std::pair<const char *, const char *> defaults[] = {
            {"VEKCTRL_LISTEN", "(every)"},
            {"VEKCTRL_ALLOW", "(everyone)"},
            {"VEKCTRL_FAIL_LIMIT", "0"},
            {"VEKCTRL_REPLAY_GUARD", "off"},
        };
        for (const auto &[name, want] : defaults) EXPECT_EQ(shown_field(conf, name), want) << name;
    }
    // The column want has two uses, told apart by ok: the text shown_field gives for the setting,
    // or the whole error line.
    const struct {
        const char *name;
        const char *value;
        std::string want; // the field, or the error
        bool ok;
    } cases[] = {
        {"VEKCTRL_LISTEN", "127.0.0.1", "127.0.0.1", true},
        {"VEKCTRL_LISTEN", "0.0.0.0", "0.0.0.0", true},
        {"VEKCTRL_LISTEN", "", "(every)", true}, // empty: unset
        {"VEKCTRL_LISTEN", "127.1", "VEKCTRL_LISTEN='127.1': not an IPv4 address (a.b.c.d)", false},
        {"VEKCTRL_ALLOW", "192.168.1.0/24", "192.168.1.0/24", true},
        {"VEKCTRL_ALLOW", "10.0.0.0/8, 127.0.0.1", "10.0.0.0/8,127.0.0.1/32", true},
        {"VEKCTRL_ALLOW", "", "(everyone)", true},
        {"VEKCTRL_ALLOW", "10.0.0.1/8",
         "VEKCTRL_ALLOW='10.0.0.1/8': '10.0.0.1/8' has bits set past its prefix (the network is "
         "10.0.0.0/8)",
         false},
        {"VEKCTRL_FAIL_LIMIT", "10", "10", true},
        {"VEKCTRL_FAIL_LIMIT", "1", "1", true},
        {"VEKCTRL_FAIL_LIMIT", "1000000", "1000000", true},
        {"VEKCTRL_FAIL_LIMIT", "0", "VEKCTRL_FAIL_LIMIT='0': not a number from 1 to 1000000",
         false},
        {"VEKCTRL_FAIL_LIMIT", "1000001",
         "VEKCTRL_FAIL_LIMIT='1000001': not a number from 1 to 1000000", false},
        {"VEKCTRL_FAIL_LIMIT", "99999999999999999999",
         "VEKCTRL_FAIL_LIMIT='99999999999999999999': not a number from 1 to 1000000", false},
        {"VEKCTRL_FAIL_LIMIT", "10/s", "VEKCTRL_FAIL_LIMIT='10/s': not a number from 1 to 1000000",
         false},
        {"VEKCTRL_FAIL_LIMIT", "", "0", true},
        {"VEKCTRL_REPLAY_GUARD", "on", "on", true},
        {"VEKCTRL_REPLAY_GUARD", "off", "off", true},
        {"VEKCTRL_REPLAY_GUARD", "1", "VEKCTRL_REPLAY_GUARD='1': neither on nor off", false},
        {"VEKCTRL_REPLAY_GUARD", "On", "VEKCTRL_REPLAY_GUARD='On': neither on nor off", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        setenv(c.name, c.value, 1);
        vekconf conf;
        vekerr err{};
        // A wrong verdict ends the test here, since want could then not be compared with the right
        // thing. The setting is still set at that point, and TearDown removes it.
        ASSERT_EQ(vekconf_load(&conf, &err), c.ok) << err.text;
        EXPECT_EQ(c.ok ? shown_field(conf, c.name) : std::string(err.text), c.want);
        unsetenv(c.name);
    }
}

// The address is bad on purpose. Asked for VEKCTRL_SIM_FILE alone, the load must neither refuse it
// nor take over the valid VEKCTRL_GPIO, which keeps its empty default.
TEST_F(Settings, OnlyReadsTheOneSettingAsked) {
    setenv("VEKCTRL_INITIAL_PEER", "nowhere", 1);
    setenv("VEKCTRL_GPIO", "sim", 1);
    setenv("VEKCTRL_SIM_FILE", "bank.sim", 1);
    vekconf conf;
    vekerr err{};
    ASSERT_TRUE(vekconf_load(&conf, &err, "VEKCTRL_SIM_FILE")) << err.text;
    EXPECT_EQ(conf.sim_file, "bank.sim");
    EXPECT_EQ(conf.gpio, "") << "the others keep their defaults";
    EXPECT_EQ(address(conf.initial_peer), "192.168.0.255");
    // The same environment must fail a whole load. This shows that the bad address was really in
    // place and that naming one setting is what let the load above pass.
    EXPECT_FALSE(vekconf_load(&conf, &err));
}

} // namespace

// Bit 0 stands for OUT1 and bit 3 for OUT4, so "OUT4,OUT2" gives 0b1010 whatever the order of the
// names. Blanks around a name are dropped and a name given twice sets the same bit. The word "all"
// counts just when it stands alone: in "all,OUT1" it is looked up as a device name and refused. An
// empty name between two commas is refused in the same way.
TEST_F(Settings, DeviceListsAndTheStart) {
    // The shared end of the messages starts with the quote that closes the device name, so a row
    // appends it straight after the name: 'out1 plus this text.
    const std::string unknown = "' (devices: OUT1, OUT2, OUT3, OUT4, or all)";
    const struct {
        const char *name;
        const char *value;
        uint32_t bits; // active_low or indicator_active_low
        std::string error;
    } cases[] = {
        {"VEKCTRL_ACTIVE_LOW", "", 0, ""},
        {"VEKCTRL_ACTIVE_LOW", "OUT1", 0b0001, ""},
        {"VEKCTRL_ACTIVE_LOW", "OUT4,OUT2", 0b1010, ""},
        {"VEKCTRL_ACTIVE_LOW", " OUT2 ,\tOUT3 ", 0b0110, ""},
        {"VEKCTRL_ACTIVE_LOW", "OUT1,OUT1", 0b0001, ""},
        {"VEKCTRL_ACTIVE_LOW", "all", 0b1111, ""},
        {"VEKCTRL_INDICATOR_ACTIVE_LOW", "OUT3", 0b0100, ""},
        {"VEKCTRL_INDICATOR_ACTIVE_LOW", " all", 0b1111, ""},
        {"VEKCTRL_ACTIVE_LOW", "out1", 0,
         "VEKCTRL_ACTIVE_LOW='out1': unknown device 'out1" + unknown},
        {"VEKCTRL_ACTIVE_LOW", "OUT1 OUT2", 0,
         "VEKCTRL_ACTIVE_LOW='OUT1 OUT2': unknown device 'OUT1 OUT2" + unknown},
        {"VEKCTRL_ACTIVE_LOW", "OUT1,,OUT2", 0,
         "VEKCTRL_ACTIVE_LOW='OUT1,,OUT2': unknown device '" + unknown},
        {"VEKCTRL_INDICATOR_ACTIVE_LOW", "all,OUT1", 0,
         "VEKCTRL_INDICATOR_ACTIVE_LOW='all,OUT1': unknown device 'all" + unknown},
        {"VEKCTRL_INDICATOR_ACTIVE_LOW", "OUT\x01", 0,
         "VEKCTRL_INDICATOR_ACTIVE_LOW='OUT\\x01': unknown device 'OUT\\x01" + unknown},
        {"VEKCTRL_START", "restore", 0, ""},
        {"VEKCTRL_START", "off", 0, ""},
        {"VEKCTRL_START", "Restore", 0,
         "VEKCTRL_START='Restore': not off, on or restore, then NAME:WORD,..."},
        {"VEKCTRL_START", "", 0, ""}, // empty: unset, so off
        {"VEKCTRL_STATE_FILE", "/var/lib/vekctrl/outputs", 0, ""},
        {"VEKCTRL_STATE_FILE", "", 0, "VEKCTRL_STATE_FILE is set but empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        setenv(c.name, c.value, 1);
        vekconf conf;
        vekerr err{};
        ASSERT_EQ(vekconf_load(&conf, &err), c.error.empty()) << err.text;
        // Unset before the branch below, because the refused rows leave the pass through continue.
        unsetenv(c.name);
        if (!c.error.empty()) {
            EXPECT_EQ(err.text, c.error);
            continue;
        }
        const std::string name = c.name;
        // An accepted row checks all four fields, not just the one it sets: VEKCTRL_ACTIVE_LOW=all
        // must give 0b1111 here and leave the indicator mask at 0.
        EXPECT_EQ(conf.active_low, name == "VEKCTRL_ACTIVE_LOW" ? c.bits : 0u);
        EXPECT_EQ(conf.indicator_active_low, name == "VEKCTRL_INDICATOR_ACTIVE_LOW" ? c.bits : 0u);
        EXPECT_EQ(conf.start_restore, c.value == std::string("restore"));
        EXPECT_EQ(conf.state_file, name == "VEKCTRL_STATE_FILE" ? c.value : "vekctrl.state");
    }
}

// A misspelt setting would be ignored and its default taken (every relay of
// an active-low board on): a name of the prefix, in any case, that is no
// setting is refused, naming the closest one. Only the daemon's whole load
// looks; a peer's reading of its one setting does not.
TEST_F(Settings, ANameOfThePrefixThatIsNoSettingIsRefusedWithTheClosest) {
    // The pairs cover a missing letter, one too many, a missing underscore and the wrong case.
    // "VEKCTRL" without its underscore and a name with an X in front are outside the prefix and do
    // not disturb the load. A long name is cut to 80 characters in the message: the 8 of the
    // prefix and 72 of the 200 X, then three dots.
    const struct {
        std::string name;
        const char *closest; // nullptr: not of the prefix, taken
        std::string shown;   // the name as the line shows it, when not name
    } cases[] = {
        {"VEKCTRL_ACTVE_LOW", "VEKCTRL_ACTIVE_LOW", ""},
        {"VEKCTRL_ACTIVE_LOWS", "VEKCTRL_ACTIVE_LOW", ""},
        {"VEKCTRL_INDICATOR_ACTIVELOW", "VEKCTRL_INDICATOR_ACTIVE_LOW", ""},
        {"VEKCTRL_KEYFILE", "VEKCTRL_KEY_FILE", ""},
        {"VEKCTRL_INTERLOCK_S", "VEKCTRL_INTERLOCK_MS", ""},
        {"vekctrl_loop", "VEKCTRL_LOOP", ""},
        {"Vekctrl_Watchdog", "VEKCTRL_WATCHDOG", ""},
        {"VEKCTRL_", "VEKCTRL_GPIO", ""},
        {"VEKCTRL_PIGPIO_LOG", "VEKCTRL_GPIO", ""},
        {"VEKCTRL_GPIO\x01", "VEKCTRL_GPIO", "VEKCTRL_GPIO\\x01"},
        {"VEKCTRL_" + std::string(200, 'X'), "VEKCTRL_SERVER",
         "VEKCTRL_" + std::string(72, 'X') + "..."},
        {"VEKCTRL", nullptr, ""},
        {"XVEKCTRL_ACTIVE_LOW", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The value does not matter, as it is the name that gets refused.
        setenv(c.name.c_str(), "all", 1);
        vekconf conf;
        vekerr err{};
        EXPECT_EQ(vekconf_load(&conf, &err), c.closest == nullptr);
        if (c.closest) {
            EXPECT_EQ(err.text, (c.shown.empty() ? c.name : c.shown) +
                                    " is not a setting; the closest is " + c.closest +
                                    " (vekctrl --help lists them)");
        }
        // The unknown name is still set here, so this shows that a load for one setting leaves the
        // other names alone.
        EXPECT_TRUE(vekconf_load(&conf, &err, "VEKCTRL_KEY_FILE")) << err.text;
        unsetenv(c.name.c_str());
    }
    // Every setting is one, set or set empty.
    for (size_t i = 0; i < vekconf_setting_count; ++i) {
        const char *n = vekconf_settings[i].name;
        if (strcmp(n, "VEKCTRL_KEY_FILE") == 0 || strcmp(n, "VEKCTRL_STATE_FILE") == 0 ||
            strcmp(n, "VEKCTRL_DEVICES") == 0)
            continue; // refused empty, for their own reason
        // These stay set together, so the single load after the loop sees all of them empty at
        // once; TearDown takes them away.
        setenv(n, "", 1);
    }
    vekconf conf;
    vekerr err{};
    EXPECT_TRUE(vekconf_load(&conf, &err)) << err.text;
}

// Groups are numbered from 1 in the order of the entries, and 0 means no group:
// "OUT1+OUT2,OUT3+OUT4" gives 1, 1, 2, 2. A device may not be named twice in an entry, nor appear
// in two entries. For the watchdog, "off" and an empty value both give 0 seconds, yet the number 0
// itself is refused. A server name may have 255 characters; with 256 the message leaves the value
// out.
TEST_F(Settings, ServerInterlockAndWatchdogValues) {
    // The last three members have initializers equal to the daemon's defaults, so a row names them
    // just where its setting changes them, and the others are still checked.
    const struct {
        const char *name;
        std::string value;
        std::string error; // "" when taken
        std::string server = "main";
        uint32_t watchdog_s = 0;
        std::vector<int32_t> groups = {0, 0, 0, 0};
    } cases[] = {
        {"VEKCTRL_SERVER", "panel", "", "panel"},
        {"VEKCTRL_SERVER", "", ""},
        {"VEKCTRL_SERVER", std::string(255, 'n'), "", std::string(255, 'n')},
        {"VEKCTRL_SERVER", std::string(256, 'n'), "VEKCTRL_SERVER: longer than 255 characters"},
        {"VEKCTRL_SERVER", "main-2",
         "VEKCTRL_SERVER='main-2': holds a hyphen: orders could never reach it"},
        {"VEKCTRL_SERVER", "main 2",
         "VEKCTRL_SERVER='main 2': holds white space: orders could never reach it"},
        {"VEKCTRL_SERVER", "main\t",
         "VEKCTRL_SERVER='main\\x09': holds white space: orders could never reach it"},
        {"VEKCTRL_INTERLOCK", "OUT1+OUT2,OUT3+OUT4", "", "main", 0, {1, 1, 2, 2}},
        {"VEKCTRL_INTERLOCK", "OUT1+OUT2+OUT3", "", "main", 0, {1, 1, 1, 0}},
        {"VEKCTRL_INTERLOCK", "OUT1+OUT1",
         "VEKCTRL_INTERLOCK: entry 'OUT1+OUT1': names OUT1 twice"},
        {"VEKCTRL_INTERLOCK", "OUT3+OUT1+OUT3",
         "VEKCTRL_INTERLOCK: entry 'OUT3+OUT1+OUT3': names OUT3 twice"},
        {"VEKCTRL_INTERLOCK", "OUT1+OUT2,OUT2+OUT3",
         "VEKCTRL_INTERLOCK: entry 'OUT2+OUT3': a device is in at most one group"},
        {"VEKCTRL_WATCHDOG", "off", ""},
        {"VEKCTRL_WATCHDOG", "", ""},
        {"VEKCTRL_WATCHDOG", "1", "", "main", 1},
        {"VEKCTRL_WATCHDOG", "86400", "", "main", 86400},
        {"VEKCTRL_WATCHDOG", "0", "VEKCTRL_WATCHDOG='0': neither off nor a number from 1 to 86400"},
        {"VEKCTRL_WATCHDOG", "Off",
         "VEKCTRL_WATCHDOG='Off': neither off nor a number from 1 to 86400"},
        {"VEKCTRL_WATCHDOG", "86401",
         "VEKCTRL_WATCHDOG='86401': neither off nor a number from 1 to 86400"},
    };
    for (const auto &c : cases) {
        // Cut to 20 characters, so that the names of 255 and 256 letters do not flood the trace.
        SCOPED_TRACE(std::string(c.name) + "=" + c.value.substr(0, 20));
        setenv(c.name, c.value.c_str(), 1);
        vekconf conf;
        vekerr err{};
        EXPECT_EQ(vekconf_load(&conf, &err), c.error.empty()) << err.text;
        unsetenv(c.name);
        if (!c.error.empty()) {
            EXPECT_EQ(err.text, c.error);
            continue;
        }
        EXPECT_EQ(conf.server, c.server);
        EXPECT_EQ(conf.watchdog_s, c.watchdog_s);
        // Reads the groups of four devices, as many as the default table has. A row that also
        // changed VEKCTRL_DEVICES would need another length here.
        EXPECT_EQ(std::vector<int32_t>(conf.interlock, conf.interlock + 4), c.groups);
    }
}

namespace {

// What the table, the buttons and the start make of the devices: per device
// "NAME:KIND[,button=GPIO/MODE],START" with KIND switch or sensor.
std::string boards(const vekconf &conf) {
    // Indexed by conf.start[i], so the order of the words must follow the values of that field: 0
    // for off, 1 for on and 2 for restore.
    const char *starts[] = {"off", "on", "restore"};
    std::string out;
    for (int i = 0; i < conf.devices.count; ++i) {
        // The same index i serves conf.button and conf.start further down: these arrays run
        // parallel to the device table.
        const vektable_device &d = conf.devices.devices[i];
        out += std::string(out.empty() ? "" : " ") + d.name + ":" +
               (d.io_type[VEK_PIN_SWITCHED] == IO_NONE ? "sensor" : "switch");
        // The mode is looked up just for a device whose button pin is an input; for the others
        // nothing is added, which is how a row shows that no button was set.
        if (d.io_type[VEK_PIN_BUTTON] == IO_INPUT)
            out += ",button=" + std::to_string(d.io_gpio[VEK_PIN_BUTTON]) + "/" +
                   vekconf_button_words[conf.button[i]];
        out += std::string(",") + starts[conf.start[i]];
    }
    // One flag for the whole record, so it is added once at the end. The expected texts have it as
    // soon as the plain default or a single device says restore, as in "off,OUT2:restore,OUT3:on".
    return out + (conf.start_restore ? " (state file)" : "");
}

} // namespace

// A sensor is a device with an input and no output; a button is an input of
// its own tied to a device with an output; the start is a default and
// exceptions, refused where it would break a rule of the switching.
TEST_F(Settings, ButtonsSensorsAndTheStartPerDevice) {
    // A row may set several settings, as many of these rules span two. A plain "on" passes over a
    // sensor, which stays off, but naming the sensor in VEKCTRL_START is refused. A pulsed device
    // may be restored but not started on, and two devices of one interlock group may not both
    // start on, though one on and one restored is taken. GPIO 20 is refused for a button because
    // the default device table already uses it.
    const struct {
        std::vector<std::pair<const char *, const char *>> env;
        std::string want; // boards(), or the error
    } cases[] = {
        {{{"VEKCTRL_DEVICES", "LAMP:4,DOOR:-:21"}}, "LAMP:switch,off DOOR:sensor,off"},
        {{{"VEKCTRL_DEVICES", "DOOR:-:21:12"}}, "DOOR:sensor,off"},
        {{{"VEKCTRL_DEVICES", "DOOR:-"}},
         "VEKCTRL_DEVICES: entry 'DOOR:-': a device without an output needs a feedback input"},
        {{{"VEKCTRL_DEVICES", "DOOR:-:-:12"}},
         "VEKCTRL_DEVICES: entry 'DOOR:-:-:12': a device without an output needs a feedback "
         "input"},
        {{{"VEKCTRL_DEVICES", "DOOR:x:21"}},
         "VEKCTRL_DEVICES: entry 'DOOR:x:21': the output is a GPIO number from 0 to 1023, or - "
         "for a sensor"},
        {{{"VEKCTRL_BUTTONS", "OUT1:17:flip,OUT3:18:toggle"}},
         "OUT1:switch,button=17/flip,off OUT2:switch,off OUT3:switch,button=18/toggle,off "
         "OUT4:switch,off"},
        {{{"VEKCTRL_DEVICES", "A:4,B:5,C:6,D:7,E:8"},
          {"VEKCTRL_BUTTONS", "A:17:toggle,B:18:flip,C:19:follow,D:24:on,E:25:off"}},
         "A:switch,button=17/toggle,off B:switch,button=18/flip,off "
         "C:switch,button=19/follow,off D:switch,button=24/on,off E:switch,button=25/off,off"},
        {{{"VEKCTRL_BUTTONS", ""}},
         "OUT1:switch,off OUT2:switch,off OUT3:switch,off OUT4:switch,off"},
        {{{"VEKCTRL_BUTTONS", "OUT1:20:flip"}},
         "VEKCTRL_BUTTONS: entry 'OUT1:20:flip': a GPIO used a second time"},
        {{{"VEKCTRL_BUTTONS", "OUT1:17:flip,OUT2:17:flip"}},
         "VEKCTRL_BUTTONS: entry 'OUT2:17:flip': a GPIO used a second time"},
        {{{"VEKCTRL_BUTTONS", "OUT1:17:flip,OUT1:18:on"}},
         "VEKCTRL_BUTTONS: entry 'OUT1:18:on': a second button for that device"},
        {{{"VEKCTRL_BUTTONS", "OUT1:17:Flip"}},
         "VEKCTRL_BUTTONS: entry 'OUT1:17:Flip': MODE is toggle, flip, follow, on or off"},
        {{{"VEKCTRL_BUTTONS", "OUT1:17"}},
         "VEKCTRL_BUTTONS: entry 'OUT1:17': not NAME:GPIO:MODE for a device of the table"},
        {{{"VEKCTRL_BUTTONS", "OUT9:17:on"}},
         "VEKCTRL_BUTTONS: entry 'OUT9:17:on': not NAME:GPIO:MODE for a device of the table"},
        {{{"VEKCTRL_BUTTONS", "OUT1:1024:on"}},
         "VEKCTRL_BUTTONS: entry 'OUT1:1024:on': the button is a GPIO number from 0 to 1023"},
        {{{"VEKCTRL_BUTTONS", "OUT1:-1:on"}},
         "VEKCTRL_BUTTONS: entry 'OUT1:-1:on': the button is a GPIO number from 0 to 1023"},
        {{{"VEKCTRL_BUTTONS", "OUT1:99999999999:on"}},
         "VEKCTRL_BUTTONS: entry 'OUT1:99999999999:on': the button is a GPIO number from 0 to "
         "1023"},
        {{{"VEKCTRL_BUTTONS", "OUT1::on"}},
         "VEKCTRL_BUTTONS: entry 'OUT1::on': the button is a GPIO number from 0 to 1023"},
        {{{"VEKCTRL_BUTTONS", "OUT1:17:on,"}},
         "VEKCTRL_BUTTONS: entry '': not NAME:GPIO:MODE for a device of the table"},
        {{{"VEKCTRL_BUTTONS", "OUT1:17:on:x"}},
         "VEKCTRL_BUTTONS: entry 'OUT1:17:on:x': not NAME:GPIO:MODE for a device of the table"},
        {{{"VEKCTRL_DEVICES", "DOOR:-:21"}, {"VEKCTRL_BUTTONS", "DOOR:17:on"}},
         "VEKCTRL_BUTTONS: entry 'DOOR:17:on': a sensor has no output to switch"},
        {{{"VEKCTRL_START", "restore"}},
         "OUT1:switch,restore OUT2:switch,restore OUT3:switch,restore OUT4:switch,restore (state "
         "file)"},
        {{{"VEKCTRL_START", "off,OUT2:restore,OUT3:on"}},
         "OUT1:switch,off OUT2:switch,restore OUT3:switch,on OUT4:switch,off (state file)"},
        {{{"VEKCTRL_START", "OUT4:on"}},
         "OUT1:switch,off OUT2:switch,off OUT3:switch,off OUT4:switch,on"},
        {{{"VEKCTRL_START", "on"}}, "OUT1:switch,on OUT2:switch,on OUT3:switch,on OUT4:switch,on"},
        {{{"VEKCTRL_DEVICES", "LAMP:4,DOOR:-:21"}, {"VEKCTRL_START", "on"}},
         "LAMP:switch,on DOOR:sensor,off"},
        {{{"VEKCTRL_DEVICES", "LAMP:4,DOOR:-:21"}, {"VEKCTRL_START", "off,DOOR:on"}},
         "VEKCTRL_START: entry 'DOOR:on': a sensor has no output to start"},
        {{{"VEKCTRL_START", "off,OUT1:on,OUT1:off"}},
         "VEKCTRL_START: entry 'OUT1:off': a second entry for that device"},
        {{{"VEKCTRL_START", "off,OUT1:maybe"}},
         "VEKCTRL_START: entry 'OUT1:maybe': WORD is off, on or restore"},
        {{{"VEKCTRL_START", "OUT1:on,off"}},
         "VEKCTRL_START: entry 'off': not NAME:WORD for a device of the table (only the first "
         "entry is a plain default)"},
        {{{"VEKCTRL_START", ","}}, "VEKCTRL_START=',': not off, on or restore, then NAME:WORD,..."},
        {{{"VEKCTRL_START", "off,"}},
         "VEKCTRL_START: entry '': not NAME:WORD for a device of the table (only the first entry "
         "is a plain default)"},
        {{{"VEKCTRL_START", "off,OUT1:"}},
         "VEKCTRL_START: entry 'OUT1:': WORD is off, on or restore"},
        {{{"VEKCTRL_START", "off,OUT9:on"}},
         "VEKCTRL_START: entry 'OUT9:on': not NAME:WORD for a device of the table (only the first "
         "entry is a plain default)"},
        {{{"VEKCTRL_PULSE", "OUT1:500"}, {"VEKCTRL_START", "off,OUT1:on"}},
         "VEKCTRL_START: OUT1 is pulsed (VEKCTRL_PULSE) and never starts on"},
        {{{"VEKCTRL_PULSE", "OUT1:500"}, {"VEKCTRL_START", "restore"}},
         "OUT1:switch,restore OUT2:switch,restore OUT3:switch,restore OUT4:switch,restore (state "
         "file)"},
        {{{"VEKCTRL_INTERLOCK", "OUT1+OUT2"}, {"VEKCTRL_START", "on"}},
         "VEKCTRL_START: OUT1 and OUT2 of one interlock group would both start on"},
        {{{"VEKCTRL_INTERLOCK", "OUT1+OUT2"}, {"VEKCTRL_START", "restore,OUT2:on"}},
         "OUT1:switch,restore OUT2:switch,on OUT3:switch,restore OUT4:switch,restore (state file)"},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &[name, value] : c.env) {
            // Collects the row's settings in one line, so a failure shows the combination that
            // caused it.
            shown += std::string(name) + "=" + value + " ";
            setenv(name, value, 1);
        }
        SCOPED_TRACE(shown);
        vekconf conf;
        vekerr err{};
        const bool ok = vekconf_load(&conf, &err);
        // Verdict and content are compared in one step: a load that fails unexpectedly puts its
        // error text beside the wanted devices, and one that wrongly succeeds shows the devices
        // beside the wanted error.
        EXPECT_EQ(ok ? boards(conf) : std::string(err.text), c.want);
        // All of the row's names must go, as a leftover VEKCTRL_DEVICES would change the device
        // names that the next row relies on.
        for (const auto &[name, value] : c.env) unsetenv(name);
    }
}
