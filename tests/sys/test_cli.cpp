// The command lines of vekctrl, vekctl, veksim and the peers vekmqtt and
// vekweb (where this build has them): --help and --version
// answer without starting anything, and the daemon refuses an unknown
// option or a server name it could never be reached under. Every program's
// man page and --help name the same long options.
#include "harness.h"
#include "vekversion.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace sys;

namespace {

struct answer_case {
    const char *program;
    const char *option;
    std::string out_starts; // the first characters of standard output
};

class CliAnswers : public testing::TestWithParam<answer_case> {};

} // namespace

TEST_P(CliAnswers, PrintsAndExitsZeroWithoutStarting) {
    const answer_case &c = GetParam();
    if (!exists(bin(c.program))) GTEST_SKIP() << c.program << " is not in this build";
    temp_dir dir;
    const auto r = run({bin(c.program), c.option}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    // Neither the log nor the simulated bank: nothing was started.
    EXPECT_FALSE(exists(dir.file("vekctrl.txt")));
    EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim")));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, CliAnswers,
    testing::Values(answer_case{"vekctrl", "--version", "vekctrl " VEKCTRL_VERSION "\n"},
                    answer_case{"vekctl", "--version", "vekctl " VEKCTRL_VERSION "\n"},
                    answer_case{"veksim", "--version", "veksim " VEKCTRL_VERSION "\n"},
                    answer_case{"vekmqtt", "--version", "vekmqtt " VEKCTRL_VERSION "\n"},
                    answer_case{"vekweb", "--version", "vekweb " VEKCTRL_VERSION "\n"},
                    answer_case{"vekctrl", "--help", "usage: vekctrl [SERVER]\n"},
                    answer_case{"vekctrl", "-h", "usage: vekctrl [SERVER]\n"},
                    answer_case{"vekctl", "--help", "NAME\n"},
                    answer_case{"veksim", "--help", "usage: veksim"}),
    [](const testing::TestParamInfo<answer_case> &p) {
        std::string name = std::string(p.param.program) + p.param.option;
        for (char &c : name)
            if (c == '-') c = '_';
        return name;
    });

TEST(Cli, DaemonRefusesBadArgumentsWithOneLine) {
    struct bad_case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string hyphen = "' holds a hyphen: orders could never reach it, since their "
                               "address is split at hyphens\n";
    const std::vector<bad_case> cases = {
        {{"-x"}, "vekctrl: unknown option '-x' (see vekctrl --help)\n"},
        {{"main", "--verbose"}, "vekctrl: unknown option '--verbose' (see vekctrl --help)\n"},
        {{"-"}, "vekctrl: unknown option '-' (see vekctrl --help)\n"},
        {{"north-wing"}, "vekctrl: server name 'north-wing" + hyphen},
        {{"--", "-x"}, "vekctrl: server name '-x" + hyphen},
        {{"north wing"},
         "vekctrl: server name 'north wing' holds white space: orders could never "
         "reach it, since a request's tokens are split at white space\n"},
        {{"-hx"}, "vekctrl: unknown option '-hx' (see vekctrl --help)\n"},
        {{"--vers"}, "vekctrl: unknown option '--vers' (see vekctrl --help)\n"},
        {{"--help=yes"}, "vekctrl: unknown option '--help=yes' (see vekctrl --help)\n"},
        {{"--bogus", "--help"}, "vekctrl: unknown option '--bogus' (see vekctrl --help)\n"},
    };
    for (const bad_case &c : cases) {
        temp_dir dir;
        std::vector<std::string> argv = {bin("vekctrl")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run(argv, dir.path(), {"VEKCTRL_GPIO=sim"}, 10s);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim"))) << c.err;
    }
}

namespace {

// The long options a text names: --name in the help, \-name in mdoc.
std::set<std::string> long_options(const std::string &text, const std::regex &form) {
    std::set<std::string> found;
    for (std::sregex_iterator m(text.begin(), text.end(), form), end; m != end; ++m)
        found.insert((*m)[1]);
    return found;
}

} // namespace

// An option added to the program or taken out of it shows in its man page
// too; the peers vekmqtt and vekweb are checked where this build has them.
TEST(Cli, ManPagesNameTheOptionsTheHelpNames) {
    const struct {
        const char *program;
        const char *page;
    } cases[] = {
        {"vekctrl", "man/vekctrl.8"}, {"vekctl", "man/vekctl.1"}, {"veksim", "man/veksim.1"},
        {"vekmqtt", "man/vekmqtt.8"}, {"vekweb", "man/vekweb.8"},
    };
    const std::regex help_form("--([a-z][a-z-]*)"), page_form("\\\\-([a-z][a-z-]*)");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        if (!exists(bin(c.program))) continue; // not in this build
        temp_dir dir;
        const auto r = run({bin(c.program), "--help"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const auto help = long_options(r.out, help_form);
        EXPECT_FALSE(help.empty()) << r.out;
        EXPECT_EQ(long_options(read_file(std::string(VEK_SOURCE_DIR "/") + c.page), page_form),
                  help);
    }
}
