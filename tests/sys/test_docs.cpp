// The command blocks of the README and of docs/ that can run on this machine,
// run as written against this build. Each such block follows a line
// "<!-- test_docs: NAME -->" in its file, NAME a case below; blocks that
// need a Pi, root, a package or another host carry no marker.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace sys;

namespace {

const char *const MARKER = "<!-- test_docs: ";

std::string source(const std::string &file) {
    return std::string(VEK_SOURCE_DIR) + "/" + file;
}

// The block after the marker of name in file: a fenced block, or one indented
// by four spaces, without its fences and indent; "" when there is none.
std::string marked_block(const std::string &file, const std::string &name) {
    std::istringstream in(read_file(source(file)));
    std::string line, block;
    bool marked = false, fenced = false, indented = false;
    while (std::getline(in, line)) {
        if (!marked) {
            marked = line == MARKER + name + " -->";
        } else if (fenced) {
            if (line.rfind("```", 0) == 0) return block;
            block += line + "\n";
        } else if (indented) {
            if (line.rfind("    ", 0) != 0) return block;
            block += line.substr(4) + "\n";
        } else if (line.rfind("```", 0) == 0) {
            fenced = true;
        } else if (line.rfind("    ", 0) == 0) {
            indented = true;
            block += line.substr(4) + "\n";
        } else if (!line.empty()) {
            return "";
        }
    }
    return indented ? block : "";
}

// A block of settings, one NAME=VALUE a line, as environment entries.
std::vector<std::string> settings(const std::string &block) {
    std::vector<std::string> env;
    for (const std::string &l : lines(block))
        if (!l.empty()) env.push_back(l);
    return env;
}

// The level veksim show gives GPIO, or -1.
int shown_level(const std::string &show, unsigned gpio) {
    for (const std::string &l : lines(show)) {
        std::istringstream words(l);
        std::string first, word, last;
        words >> first;
        while (words >> word) last = word;
        if (first == std::to_string(gpio)) return last == "1" ? 1 : last == "0" ? 0 : -1;
    }
    return -1;
}

// vekctl of this build, with the built-in key, on the daemon of this case.
run_result vekctl(const temp_dir &dir, const std::string &device, const std::string &command) {
    return run({bin("vekctl"), "main", device, command}, dir.path());
}

} // namespace

// Every marker names a case here, and every case's block is there.
TEST(Docs, EveryMarkedBlockHasItsCase) {
    const std::map<std::string, std::string> cases = {
        {"quick-start", "README.md"},   {"garage", "docs/gpio.md"},
        {"motor", "docs/gpio.md"},      {"wall-switch", "docs/gpio.md"},
        {"state-file", "docs/gpio.md"}, {"orders-example", "docs/protocol.md"},
    };
    std::set<std::string> found;
    std::vector<std::string> files = {"README.md"};
    for (const auto &e : std::filesystem::directory_iterator(source("docs")))
        if (e.path().extension() == ".md") files.push_back("docs/" + e.path().filename().string());
    for (const std::string &file : files) {
        for (const std::string &l : lines(read_file(source(file)))) {
            if (l.rfind(MARKER, 0) != 0) continue;
            const std::string name = l.substr(strlen(MARKER), l.size() - strlen(MARKER) - 4);
            EXPECT_EQ(cases.count(name), 1u) << file << ": a marked block without a case: " << l;
            EXPECT_EQ(cases.count(name) ? cases.at(name) : file, file) << l;
            EXPECT_TRUE(found.insert(name).second) << "marked twice: " << name;
        }
    }
    for (const auto &[name, file] : cases) {
        EXPECT_TRUE(found.count(name)) << file << ": no block marked " << name;
        EXPECT_NE(marked_block(file, name), "") << file << ": the block marked " << name;
    }
}

// The README's Quick start, pasted at once into a shell in build/run/ while
// the daemon runs there as scripts/run starts it (VEKCTRL_GPIO=sim, no
// argument): every command succeeds and says what its comment says.
TEST(Docs, QuickStartPastedAtOnce) {
    const std::string block = marked_block("README.md", "quick-start");
    ASSERT_NE(block, "");
    // build/ with release/ (this build's programs) beside run/ (the daemon's
    // directory), so that the block's ../release/ paths are the user's.
    temp_dir build;
    const std::string release = build.file("release");
    std::filesystem::create_directory(release);
    for (const char *name : {"vekctrl", "vekctl", "veksim"})
        write_file(release + "/" + name, "#!/bin/sh\nexec " + shell_bin(name) + " \"$@\"\n", 0755);
    // run/ is a temporary directory made inside build/.
    const char *tmpdir = getenv("TMPDIR");
    const std::optional<std::string> saved =
        tmpdir ? std::optional<std::string>(tmpdir) : std::nullopt;
    setenv("TMPDIR", build.path().c_str(), 1);
    std::optional<temp_dir> run_dir;
    run_dir.emplace();
    saved ? setenv("TMPDIR", saved->c_str(), 1) : unsetenv("TMPDIR");

    server d(*run_dir);
    ASSERT_TRUE(d.wait_ready());
    const run_result r = run_host({"sh", "-e", "-c", block}, run_dir->path(), {}, 20s);
    ASSERT_EQ(r.status, 0) << "the block stopped at a failing command:\n"
                           << block << r.out << r.err;
    EXPECT_NE(r.out.find("done ON\n"), std::string::npos) << r.out;
    EXPECT_EQ(shown_level(r.out, 4), 1) << r.out;
    EXPECT_EQ(shown_level(r.out, 8), 1) << r.out;
    EXPECT_NE(r.out.find("done NA\n"), std::string::npos) << r.out;
    EXPECT_EQ(d.wait_exit(), 0) << d.err();
}

// The garage door opener: the pulse releases the button half a second after
// an ON.
TEST(Docs, GarageSettingsPulseTheRelay) {
    const std::string block = marked_block("docs/gpio.md", "garage");
    ASSERT_NE(block, "");
    temp_dir dir;
    sim_set(dir, 27, 0); // the door shut: the reed switch closes to GND
    server d(dir, {}, settings(block));
    ASSERT_TRUE(d.wait_ready()) << d.err();
    ASSERT_TRUE(sim_wait(dir, 27, 0));
    EXPECT_EQ(vekctl(dir, "GARAGE", "ON").out, "done ON\n");
    EXPECT_TRUE(sim_wait(dir, 17, 1, 400ms)) << "the relay did not go on";
    EXPECT_TRUE(sim_wait(dir, 17, 0, 3s)) << "the pulse did not end";
    EXPECT_EQ(vekctl(dir, "GARAGE", "PING").out, "done OFF\n");
}

// The motor with one relay a direction: never both on, the other way only
// after the dead time.
TEST(Docs, MotorSettingsInterlockTheDirections) {
    const std::string block = marked_block("docs/gpio.md", "motor");
    ASSERT_NE(block, "");
    temp_dir dir;
    server d(dir, {}, settings(block));
    ASSERT_TRUE(d.wait_ready()) << d.err();
    EXPECT_EQ(vekctl(dir, "UP", "ON").out, "done ON\n");
    EXPECT_TRUE(sim_wait(dir, 17, 1));
    EXPECT_EQ(vekctl(dir, "DOWN", "ON").out, "done ON\n");
    EXPECT_TRUE(sim_wait(dir, 17, 0));
    EXPECT_EQ(sim_get(dir, 27), 0) << "DOWN went on within the dead time";
    EXPECT_TRUE(sim_wait(dir, 27, 1, 3s)) << "DOWN never went on";
    EXPECT_EQ(vekctl(dir, "UP", "PING").out, "done OFF\n");
}

// The wall switch, the push button and the door contact: the switch and
// the network both switch the light, the button toggles the fan, the door
// reads as a sensor.
TEST(Docs, WallSwitchButtonAndDoorContact) {
    const std::string block = marked_block("docs/gpio.md", "wall-switch");
    ASSERT_NE(block, "");
    temp_dir dir;
    server d(dir, {}, settings(block));
    ASSERT_TRUE(d.wait_ready()) << d.err();
    ASSERT_TRUE(sim_wait(dir, 17, 1)); // active low: off
    sim_set(dir, 22, 0);               // the wall switch one way
    EXPECT_TRUE(sim_wait(dir, 17, 0)) << "the switch did not switch the light on";
    EXPECT_EQ(vekctl(dir, "LAMP", "OFF").out, "done OFF\n");
    EXPECT_TRUE(sim_wait(dir, 17, 1));
    sim_float(dir, 22); // the other way: on again
    EXPECT_TRUE(sim_wait(dir, 17, 0)) << "the switch did not switch the light on again";
    sim_set(dir, 23, 0); // the push button
    EXPECT_TRUE(sim_wait(dir, 27, 0));
    EXPECT_EQ(vekctl(dir, "DOOR", "PING").out, "done OFF\n");
    sim_set(dir, 24, 0); // the door shut
    EXPECT_TRUE(sim_wait(dir, 24, 0));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(vekctl(dir, "DOOR", "PING").out, "done ON\n");
}

// The state file shown is one the daemon reads: OUT1 starts on.
TEST(Docs, StateFileRestoresOut1On) {
    const std::string block = marked_block("docs/gpio.md", "state-file");
    ASSERT_NE(block, "");
    temp_dir dir;
    write_file(dir.file("vekctrl.state"), block);
    server d(dir, {}, {"VEKCTRL_START=restore"});
    ASSERT_TRUE(d.wait_ready()) << d.err();
    EXPECT_EQ(sim_get(dir, 4), 1);
    EXPECT_EQ(sim_get(dir, 5), 0);
    EXPECT_EQ(d.err().find("state file"), std::string::npos) << d.err();
}

// The worked example of the orders beyond the basic ones, on both loops:
// each request of the block sent with the example's settings (the wall
// switch on LAMP a button in flip mode), each reply's result and state as
// the block shows them. A time left is the block's word with a number of
// seconds up to the ON's.
TEST(Docs, ProtocolWorkedExampleOfTheNewOrders) {
    const std::string doc = read_file(source("docs/protocol.md"));
    const std::string table = "PUMP:4,GATE:5:20,UP:6,DOWN:7,LAMP:12,DOOR:-:21";
    for (const std::string &said : {"`" + table + "`", std::string("`VEKCTRL_PULSE=GATE:500`"),
                                    std::string("`VEKCTRL_INTERLOCK=UP+DOWN`"),
                                    std::string("a wall switch on LAMP in mode `flip`")})
        ASSERT_NE(doc.find(said), std::string::npos) << said;
    const std::vector<std::string> block =
        lines(marked_block("docs/protocol.md", "orders-example"));
    ASSERT_GE(block.size(), 10u);
    ASSERT_EQ(block.size() % 2, 0u);
    for (const char *loop : {"busy", "event"}) {
        SCOPED_TRACE(loop);
        temp_dir dir;
        server d(dir, std::vector<std::string>{},
                 std::vector<std::string>{"VEKCTRL_DEVICES=" + table, "VEKCTRL_PULSE=GATE:500",
                                          "VEKCTRL_INTERLOCK=UP+DOWN",
                                          "VEKCTRL_BUTTONS=LAMP:17:flip",
                                          std::string("VEKCTRL_LOOP=") + loop});
        ASSERT_TRUE(d.wait_ready()) << d.err();
        sim_set(dir, 20, 0); // GATE's feedback active
        std::this_thread::sleep_for(100ms);
        peer p;
        for (size_t i = 0; i < block.size(); i += 2) {
            SCOPED_TRACE(block[i]);
            std::istringstream req(block[i]), rep(block[i + 1]);
            std::string protocol, code, addr, result, reply_addr, state;
            req >> protocol >> code >> addr;
            rep >> protocol >> result >> reply_addr >> state;
            ASSERT_EQ(reply_addr, addr);
            std::vector<std::string> part;
            std::istringstream cut(addr);
            for (std::string s; std::getline(cut, s, '-');) part.push_back(s);
            ASSERT_EQ(part.size(), 4u);
            const auto got = order(p, part[1], part[2], part[3]);
            ASSERT_TRUE(got);
            const size_t colon = state.find(':');
            if (part[2] != "global" && colon != std::string::npos) {
                const std::string word = got->substr(0, got->find(':'));
                EXPECT_EQ(word, result + " " + state.substr(0, colon));
                const int left = std::atoi(got->substr(got->find(':') + 1).c_str());
                EXPECT_GE(left, 1) << *got;
                EXPECT_LE(left, 600) << *got;
            } else {
                EXPECT_EQ(got, result + " " + state);
            }
        }
    }
}
