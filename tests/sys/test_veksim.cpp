// veksim, the outside world of the simulated GPIO, as a user runs it.
#include "harness.h"

#include <gtest/gtest.h>

using namespace sys;

namespace {

// Takes the command and its operands; the program path is put in front here. Running in dir makes
// the default vekctrl-gpio.sim land there, where the tests look for it.
run_result veksim(const temp_dir &dir, std::vector<std::string> args) {
    args.insert(args.begin(), bin("veksim"));
    return run(args, dir.path());
}

} // namespace

TEST(Veksim, SetFloatGet) {
    temp_dir dir;
    EXPECT_EQ(veksim(dir, {"get", "20"}).out, "0\n"); // creates the file
    EXPECT_TRUE(exists(dir.file("vekctrl-gpio.sim")));
    EXPECT_EQ(veksim(dir, {"set", "20", "1"}).status, 0);
    EXPECT_EQ(veksim(dir, {"get", "20"}).out, "1\n");
    EXPECT_EQ(veksim(dir, {"set", "20", "0"}).status, 0);
    EXPECT_EQ(veksim(dir, {"get", "20"}).out, "0\n");
    EXPECT_EQ(veksim(dir, {"float", "20"}).status, 0);
    EXPECT_EQ(veksim(dir, {"get", "20"}).out, "0\n");
}

TEST(Veksim, ShowsThePinsTheDaemonConfigured) {
    temp_dir dir;
    // Set before the daemon starts, so the row for GPIO 22 below also shows that the daemon keeps
    // an outside level it finds.
    ASSERT_EQ(veksim(dir, {"set", "22", "0"}).status, 0);
    server d(dir);
    ASSERT_TRUE(d.wait_ready());
    const auto show = lines(veksim(dir, {"show"}).out);
    // One heading and twelve pins, so show[n] is the n-th pin listed, not GPIO n.
    ASSERT_EQ(show.size(), 13u);
    EXPECT_EQ(show[0], "GPIO  mode    pull  outside  level");
    EXPECT_EQ(show[1], "   4  output  off   -        0");
    // Nothing outside drives GPIO 20, so its pull-up gives 1; on GPIO 22 the outside low wins over
    // the same pull-up and gives 0.
    EXPECT_EQ(show[9], "  20  input   up    -        1");
    EXPECT_EQ(show[11], "  22  input   up    low      0");
    d.kill();
}

TEST(Veksim, UsesTheFileNamedInTheEnvironment) {
    temp_dir dir;
    // Calls run directly because the helper above has no way to pass environment variables.
    const auto r = run({bin("veksim"), "set", "5", "1"}, dir.path(),
                       {"VEKCTRL_SIM_FILE=" + dir.file("other.sim")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(exists(dir.file("other.sim")));
    EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim")));
}

TEST(Veksim, BadUsageExitsWithStatus2) {
    struct usage_case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "veksim: no command given"},
        {{"toggle", "4"}, "veksim: unknown command 'toggle'"},
        {{"get", "54"}, "veksim: GPIO must be a number from 0 to 53, not '54'"},
        {{"get", "-1"}, "veksim: GPIO must be a number from 0 to 53, not '-1'"},
        {{"get", "4x"}, "veksim: GPIO must be a number from 0 to 53, not '4x'"},
        {{"set", "4", "2"}, "veksim: level must be 0 or 1, not '2'"},
        {{"set", "4"}, "veksim: wrong number of arguments for 'set'"},
        {{"show", "4"}, "veksim: wrong number of arguments for 'show'"},
    };
    temp_dir dir;
    for (const auto &c : cases) {
        const auto r = veksim(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        // Compares the first line of stderr, so more text may follow it; at(0) throws when stderr
        // is empty, which fails the test.
        EXPECT_EQ(lines(r.err).at(0), c.message);
        EXPECT_EQ(r.out, "");
    }
    // Although get creates the file when used correctly, a usage error must be found before that
    // happens.
    EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim")));
}

TEST(Veksim, RefusesAFileThatIsNotABank) {
    temp_dir dir;
    write_file(dir.file("vekctrl-gpio.sim"), std::string(1000, 'z'));
    const auto r = veksim(dir, {"get", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("wrong size (1000 bytes"), std::string::npos) << r.err;
}
