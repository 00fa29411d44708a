// The pigpio backend through the daemon's own start-up, refresh passes and
// stop, on the stand-in for pigpio's library that records every call
// (tests/pigpio_standin).
#include "harness.h"
#include "vektable.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

using namespace sys;

namespace {

const char *const standin = "vekctrl_pigpio_standin";
const char *const init_failed = " *** ERROR: pigpio initialization failed\n";

// The GPIO numbers of one device: switched output, feedback input, indicator.
struct device_gpios {
    unsigned out, in, indicator;
};
const device_gpios devices[] = {{4, 20, 8}, {5, 21, 9}, {6, 22, 10}, {7, 23, 11}};

// The fixture's readings: OUT1's feedback active, OUT2's read fails, the
// others read 1 (inactive); so only OUT1's indicator goes high.
const char *const readings = "PIGPIO_STANDIN_READ=20=0,21=-3";

std::string call(const char *name, unsigned gpio) {
    return std::string(name) + " " + std::to_string(gpio);
}
std::string call(const char *name, unsigned gpio, unsigned value) {
    return call(name, gpio) + " " + std::to_string(value);
}

// GPIOs set active low: their level is the other one.
using gpio_set = std::vector<unsigned>;
unsigned pin(unsigned gpio, unsigned level, const gpio_set &inverted) {
    return std::find(inverted.begin(), inverted.end(), gpio) == inverted.end() ? level : 1 - level;
}

// Start-up: mode, pull and the first write or read of each pin, device by
// device. An active-low output is written high before its mode is set, so
// that it drives high from its first moment.
std::vector<std::string> start_up_calls(const gpio_set &inverted = {}) {
    std::vector<std::string> calls = {"gpioInitialise"};
    const auto output = [&](unsigned gpio) {
        if (pin(gpio, 0, inverted) == 1) calls.push_back(call("gpioWrite", gpio, 1));
        calls.push_back(call("gpioSetMode", gpio, 1));
        calls.push_back(call("gpioSetPullUpDown", gpio, 0));
        calls.push_back(call("gpioWrite", gpio, pin(gpio, 0, inverted)));
    };
    for (const device_gpios &d : devices) {
        output(d.out);
        calls.push_back(call("gpioSetMode", d.in, 0));
        calls.push_back(call("gpioSetPullUpDown", d.in, 2));
        calls.push_back(call("gpioRead", d.in));
        output(d.indicator);
    }
    return calls;
}

// One refresh pass with OUT1's output at level out1 and the fixture's readings.
std::vector<std::string> refresh_pass(unsigned out1, const gpio_set &inverted = {}) {
    std::vector<std::string> calls;
    for (const device_gpios &d : devices) {
        calls.push_back(call("gpioWrite", d.out, pin(d.out, d.out == 4 ? out1 : 0, inverted)));
        calls.push_back(call("gpioRead", d.in));
        calls.push_back(call("gpioWrite", d.indicator, pin(d.indicator, d.in == 20, inverted)));
    }
    return calls;
}

// Checks that calls are refresh passes back to back, calls[0] being call
// number phase of a pass, and returns OUT1's output level in each pass.
std::vector<unsigned> pass_levels(const std::vector<std::string> &calls, size_t phase,
                                  const gpio_set &inverted = {}) {
    const auto low = refresh_pass(0, inverted), high = refresh_pass(1, inverted);
    std::vector<unsigned> levels;
    for (size_t i = 0; i < calls.size(); ++i) {
        const size_t at = (phase + i) % low.size();
        if (at == 0 && calls[i] == high[0]) {
            levels.push_back(1);
            continue;
        }
        if (at == 0) levels.push_back(0);
        if (calls[i] != low[at]) {
            ADD_FAILURE() << "call " << i << " of a run of refresh passes is '" << calls[i]
                          << "', not '" << low[at] << "'";
            break;
        }
    }
    return levels;
}

// A run's recorded calls: those before the stand-in's "# N calls not
// recorded" line, and those after it (none when it kept every call).
struct recording {
    std::vector<std::string> first, last;
};

recording read_calls(const std::string &path) {
    recording r;
    bool gap = false;
    for (std::string &line : lines(read_file(path))) {
        if (line.rfind("# ", 0) == 0)
            gap = true;
        else
            (gap ? r.last : r.first).push_back(std::move(line));
    }
    return r;
}

class Pigpio : public testing::Test {
  protected:
    void start(std::vector<std::string> env = {}) {
        env.insert(env.begin(),
                   {"VEKCTRL_GPIO=pigpio", "PIGPIO_STANDIN_LOG=" + calls_file(), readings});
        d.emplace(dir, std::vector<std::string>{}, std::move(env), standin);
    }

    // Stops the daemon through its protocol and returns OUT1's output level
    // in every recorded pass, after checking every recorded call.
    std::vector<unsigned> stop_and_check_calls() {
        EXPECT_EQ(order(p, "main", "global", "SHUTDOWN"), "done NA");
        EXPECT_EQ(d->wait_exit(), 0);
        recording r = read_calls(calls_file());
        auto &tail = r.last.empty() ? r.first : r.last;

        // The stop sequence releases the library after a whole pass, and
        // nothing is called after it.
        EXPECT_FALSE(tail.empty());
        if (tail.empty()) return {};
        EXPECT_EQ(tail.back(), "gpioTerminate");
        tail.pop_back();
        EXPECT_FALSE(tail.empty());
        if (tail.empty()) return {};
        EXPECT_EQ(tail.back(), call("gpioWrite", 11, pin(11, 0, inverted)));

        const auto expected = start_up_calls(inverted);
        EXPECT_GE(r.first.size(), expected.size());
        if (r.first.size() < expected.size()) return {};
        EXPECT_EQ(std::vector<std::string>(r.first.begin(), r.first.begin() + expected.size()),
                  expected);
        r.first.erase(r.first.begin(), r.first.begin() + expected.size());

        const size_t pass = refresh_pass(0).size();
        auto levels = pass_levels(r.first, 0, inverted);
        if (!r.last.empty()) {
            // The kept calls end with a whole pass, so count phases from there.
            const auto more = pass_levels(r.last, (pass - r.last.size() % pass) % pass, inverted);
            levels.insert(levels.end(), more.begin(), more.end());
        } else {
            EXPECT_EQ(r.first.size() % pass, 0u);
        }
        return levels;
    }

    std::string calls_file() const { return dir.file("pigpio-calls.txt"); }

    temp_dir dir;
    std::optional<server> d;
    peer p;
    gpio_set inverted; // the GPIOs the test sets active low
};

} // namespace

TEST_F(Pigpio, StartUpAndRefreshPassesMakeExactlyTheirCalls) {
    start();
    ASSERT_TRUE(d->wait_bound());
    const auto levels = stop_and_check_calls();
    EXPECT_FALSE(levels.empty());
    EXPECT_TRUE(std::all_of(levels.begin(), levels.end(), [](unsigned l) { return l == 0; }));

    // Start-up prints its table and nothing else, on either stream.
    const auto out = lines(d->out());
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], "OUT1 1 : io_type[] = 1 2 0 1  io_gpio[] - 4 0 20 8");
    EXPECT_EQ(out[3], "OUT4 1 : io_type[] = 1 2 0 1  io_gpio[] - 7 0 23 11");
    EXPECT_EQ(out[4].rfind("vekctrl command test-main-global-SHUTDOWN ", 0), 0u);
    EXPECT_EQ(d->err(), BUILTIN_KEY_WARNING);
}

TEST_F(Pigpio, OnIsWrittenInThePassesAfterTheReply) {
    start();
    ASSERT_TRUE(d->wait_bound());
    ASSERT_EQ(order(p, "main", "OUT1", "ON"), "done ON");
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "done ON");
    const auto levels = stop_and_check_calls();
    ASSERT_FALSE(levels.empty());
    // Low from start-up until the command, high from then on.
    EXPECT_EQ(levels.front(), 0u);
    EXPECT_EQ(levels.back(), 1u);
    EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
}

// pigpio takes the signals when it starts; the daemon takes them back, so
// SIGTERM still runs the stop sequence: outputs low when so set, then the
// library released.
TEST_F(Pigpio, SigtermStopsThroughTheStopSequence) {
    start({"VEKCTRL_STOP_OUTPUTS=low"});
    ASSERT_TRUE(d->wait_bound());
    ASSERT_EQ(order(p, "main", "OUT1", "ON"), "done ON");
    kill(d->pid(), SIGTERM);
    EXPECT_EQ(d->wait_exit(), 0);
    recording r = read_calls(calls_file());
    const auto &tail = r.last.empty() ? r.first : r.last;
    std::vector<std::string> expected;
    for (const vektable_device &dev : vektable_default)
        for (int j = 0; j < VEK_PINS; ++j)
            if (dev.io_type[j] == IO_OUTPUT)
                expected.push_back(call("gpioWrite", static_cast<unsigned>(dev.io_gpio[j]), 0));
    expected.push_back("gpioTerminate");
    ASSERT_GE(tail.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(tail.end() - expected.size(), tail.end()), expected);
    EXPECT_EQ(lines(d->out()).back(), " *** stopping on SIGTERM");
}

TEST_F(Pigpio, ActiveLowOutputsAreWrittenHighBeforeTheirModeAndInvertedEveryPass) {
    inverted = {4, 11}; // OUT1's switched output, OUT4's indicator
    start({"VEKCTRL_ACTIVE_LOW=OUT1", "VEKCTRL_INDICATOR_ACTIVE_LOW=OUT4"});
    ASSERT_TRUE(d->wait_bound());
    ASSERT_EQ(order(p, "main", "OUT1", "ON"), "done ON");
    const auto levels = stop_and_check_calls();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), 0u);
    EXPECT_EQ(levels.back(), 1u);
    EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
}

// "Low" at a stop is off: an active-low output is driven high, so the stop
// never switches a relay on.
TEST_F(Pigpio, StopOutputsLowDrivesActiveLowOutputsHigh) {
    start({"VEKCTRL_STOP_OUTPUTS=low", "VEKCTRL_ACTIVE_LOW=all"});
    ASSERT_TRUE(d->wait_bound());
    ASSERT_EQ(order(p, "main", "OUT1", "ON"), "done ON");
    kill(d->pid(), SIGTERM);
    EXPECT_EQ(d->wait_exit(), 0);
    recording r = read_calls(calls_file());
    const auto &tail = r.last.empty() ? r.first : r.last;
    std::vector<std::string> expected;
    for (const vektable_device &dev : vektable_default)
        for (int j = 0; j < VEK_PINS; ++j)
            if (dev.io_type[j] == IO_OUTPUT)
                expected.push_back(
                    call("gpioWrite", static_cast<unsigned>(dev.io_gpio[j]), j == 0 ? 1 : 0));
    expected.push_back("gpioTerminate");
    ASSERT_GE(tail.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(tail.end() - expected.size(), tail.end()), expected);
}

TEST_F(Pigpio, FailedInitialisationNamesItsCauseAndStopsStartUp) {
    start({"PIGPIO_STANDIN_INIT=-1"});
    EXPECT_EQ(d->wait_exit(), 1);
    EXPECT_EQ(d->err(), std::string("vekctrl: pigpio: gpioInitialise failed (-1); pigpio needs "
                                    "root and no running pigpiod\n") +
                            init_failed);
    EXPECT_EQ(d->out(), "");
    EXPECT_FALSE(exists(dir.file("vekctrl.txt")));
    EXPECT_EQ(lines(read_file(calls_file())), std::vector<std::string>{"gpioInitialise"});
}

// pigpio's calls take GPIO 0 to 53: a table beyond them stops start-up with
// one line before pigpio is called at all.
TEST_F(Pigpio, AGpioBeyondPigpiosStopsStartUpBeforeAnyCall) {
    for (const char *devices : {"VEKCTRL_DEVICES=PUMP:17,GATE:54", "VEKCTRL_DEVICES=PUMP:17:60"}) {
        SCOPED_TRACE(devices);
        start({devices});
        EXPECT_EQ(d->wait_exit(), 1);
        const std::string gate = std::string(devices).find("GATE") != std::string::npos
                                     ? "GATE's output is GPIO 54"
                                     : "PUMP's feedback is GPIO 60";
        EXPECT_EQ(d->err(), "vekctrl: VEKCTRL_DEVICES: " + gate +
                                ", which pigpio does not have (it has GPIO 0 to 53)\n");
        EXPECT_EQ(d->out(), "");
        // The stand-in writes its record at exit, so an empty file means no call.
        EXPECT_TRUE(exists(calls_file()));
        EXPECT_EQ(read_file(calls_file()), "");
        d.reset();
    }
}

// On a Pi's pins, a table that takes those of I2C, SPI0, the UART or the
// HAT's EEPROM starts with one warning line; the default table and the
// simulated bank never warn.
TEST_F(Pigpio, PinsOfOtherInterfacesStartWithAWarning) {
    const std::string warning =
        "vekctrl: warning: on a Raspberry Pi, keep the pins of other interfaces free "
        "(docs/gpio.md): GPIO 14 (PUMP's output, the UART), GPIO 2 (LAMP's feedback, I2C), "
        "GPIO 0 (LAMP's indicator, the HAT's ID EEPROM)\n";
    const struct {
        std::vector<std::string> env;
        std::string err;
    } cases[] = {
        {{"VEKCTRL_DEVICES=PUMP:14,LAMP:17:2:0"}, warning + BUILTIN_KEY_WARNING},
        {{"VEKCTRL_DEVICES=PUMP:17,LAMP:27:22"}, BUILTIN_KEY_WARNING},
        {{}, BUILTIN_KEY_WARNING},
        {{"VEKCTRL_DEVICES=PUMP:14,LAMP:17:2:0", "VEKCTRL_GPIO=sim"}, BUILTIN_KEY_WARNING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env.empty() ? "default table" : c.env.back());
        start(c.env);
        ASSERT_TRUE(d->wait_bound());
        EXPECT_EQ(order(p, "main", "global", "SHUTDOWN"), "done NA");
        EXPECT_EQ(d->wait_exit(), 0);
        EXPECT_EQ(d->err(), c.err);
        d.reset();
    }
}

// The stand-in's daemon has every backend: pigpio only when asked for.
struct selection_case {
    const char *what;
    std::vector<std::string> env;
    bool runs;
};

void PrintTo(const selection_case &c, std::ostream *os) {
    *os << c.what;
}

class PigpioSelection : public testing::TestWithParam<selection_case> {};

TEST_P(PigpioSelection, OtherBackendsNeverCallPigpio) {
    temp_dir dir;
    std::vector<std::string> env = GetParam().env;
    env.push_back("PIGPIO_STANDIN_LOG=" + dir.file("pigpio-calls.txt"));
    server d(dir, {}, env, standin);
    if (GetParam().runs) {
        ASSERT_TRUE(d.wait_ready());
        peer p;
        EXPECT_EQ(order(p, "main", "global", "SHUTDOWN"), "done NA");
        EXPECT_EQ(d.wait_exit(), 0);
        EXPECT_EQ(d.err(), BUILTIN_KEY_WARNING);
    } else {
        EXPECT_EQ(d.wait_exit(), 1);
        // The backend that failed is named, not pigpio, which was not tried.
        EXPECT_EQ(d.err(), "vekctrl: gpiod: cannot open /nonexistent/gpiochip0: No such file or "
                           "directory\nvekctrl: VEKCTRL_GPIO is not set, so only gpiod, this "
                           "build's first backend, was tried (VEKCTRL_GPIO names another: pigpio, "
                           "sim)\n *** ERROR: gpiod initialization failed\n");
    }
    // The stand-in writes its record at exit, so an empty file means no call.
    EXPECT_TRUE(exists(dir.file("pigpio-calls.txt")));
    EXPECT_EQ(read_file(dir.file("pigpio-calls.txt")), "");
}

const selection_case selection_cases[] = {
#ifdef VEKCTRL_HAVE_GPIOD
    {"Default", {"VEKCTRL_GPIO", "VEKCTRL_GPIOCHIP=/nonexistent/gpiochip0"}, false},
#endif
    {"Sim", {}, true},
};

std::string case_name(const testing::TestParamInfo<selection_case> &c) {
    return c.param.what;
}

INSTANTIATE_TEST_SUITE_P(Backends, PigpioSelection, testing::ValuesIn(selection_cases), case_name);

TEST(PigpioMissing, NormalBuildWithoutPigpioFailsStartUp) {
#ifdef VEKCTRL_HAVE_PIGPIO
    GTEST_SKIP() << "this build has pigpio's library";
#else
    temp_dir dir;
    server d(dir, {}, {"VEKCTRL_GPIO=pigpio"});
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.err(),
              std::string("vekctrl: GPIO backend 'pigpio' is not in this build\n") + init_failed);
    EXPECT_EQ(d.out(), "");
    EXPECT_FALSE(exists(dir.file("vekctrl.txt")));
#endif
}
