// The device table as a setting, on the real daemon and the simulated GPIO:
// what start-up refuses, devices without feedback, tables of 1 and 32
// devices, pulses, interlock groups with their dead time, the watchdog; the
// orders beyond the basic ones (TOGGLE, ON for a time, STATE, DEVICES).
#include "harness.h"
#include "simbank.h"
#include "vekerr.h"
#include "vekwire.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <thread>

using namespace sys;
using steady = std::chrono::steady_clock;

namespace {

long long ms_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// When a pin changed as a sampler sees it: between before, the last sample
// that still read the old level, and at, the first that read the new one.
// A bound is failed only where the samples prove it: "not sooner than" is
// checked on at, "not later than" on before, so a sampler that wakes late
// (a crowded machine) proves nothing and fails nothing.
struct edge {
    steady::time_point before, at;
};

// The edge to level of GPIO, polled every 0.2 ms; nullopt at the deadline.
std::optional<edge> when_level(const temp_dir &dir, unsigned gpio, int level,
                               milliseconds timeout = 5s) {
    simbank bank;
    vekerr err;
    if (!bank.open(dir.file("vekctrl-gpio.sim").c_str(), &err)) return std::nullopt;
    const auto deadline = steady::now() + timeout;
    edge e{steady::now(), {}};
    for (;;) {
        // The read lies between the two readings of the clock.
        const auto start = steady::now();
        const bool reached = bank.read(gpio) == level;
        const auto end = steady::now();
        if (reached) {
            e.at = end;
            return e;
        }
        e.before = start;
        if (end >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

struct Refused {
    std::vector<std::string> env;
    const char *says; // the one line names the setting and the entry
};

TEST(Table, BadValuesStopStartUpWithOneLineBeforeAnyPinOrSocket) {
    const std::string name33(33, 'A');
    std::string devices33;
    for (int i = 0; i < 33; ++i)
        devices33 +=
            (i ? "," : "") + std::string("D") + std::to_string(i) + ":" + std::to_string(i);
    const Refused cases[] = {
        {{"VEKCTRL_DEVICES="}, "VEKCTRL_DEVICES is set but empty"},
        {{"VEKCTRL_DEVICES=PUMP"}, "VEKCTRL_DEVICES: entry 'PUMP': not NAME:OUTPUT"},
        {{"VEKCTRL_DEVICES=PUMP:17,LAMP:x"},
         "VEKCTRL_DEVICES: entry 'LAMP:x': the output is a GPIO"},
        {{"VEKCTRL_DEVICES=PUMP:-"}, "entry 'PUMP:-': a device without an output needs a feedback"},
        {{"VEKCTRL_DEVICES=PUMP:1024"}, "entry 'PUMP:1024': the output is a GPIO"},
        {{"VEKCTRL_DEVICES=PUMP:17:x"}, "entry 'PUMP:17:x': a pin is a GPIO number"},
        {{"VEKCTRL_DEVICES=PUMP:17:18:19:20"}, "entry 'PUMP:17:18:19:20': not NAME:OUTPUT"},
        {{"VEKCTRL_DEVICES=global:17"}, "entry 'global:17': global names the daemon"},
        {{"VEKCTRL_DEVICES=PU-MP:17"}, "entry 'PU-MP:17': a name is 1 to 32"},
        {{"VEKCTRL_DEVICES=:17"}, "entry ':17': a name is 1 to 32"},
        {{"VEKCTRL_DEVICES=" + name33 + ":17"}, "a name is 1 to 32"},
        {{"VEKCTRL_DEVICES=PUMP:17,PUMP:18"}, "entry 'PUMP:18': a second device of that name"},
        {{"VEKCTRL_DEVICES=PUMP:17,LAMP:18:17"}, "entry 'LAMP:18:17': a GPIO used a second time"},
        {{"VEKCTRL_DEVICES=PUMP:17:17"}, "entry 'PUMP:17:17': a GPIO used a second time"},
        {{"VEKCTRL_DEVICES=PUMP:17,,LAMP:18"}, "entry '': not NAME:OUTPUT"},
        {{"VEKCTRL_DEVICES=" + devices33}, "entry 'D32:32': more than 32 devices"},
        {{"VEKCTRL_DEVICES=PUMP:17", "VEKCTRL_ACTIVE_LOW=OUT1"}, "unknown device 'OUT1'"},
        {{"VEKCTRL_PULSE=OUT1:49"}, "VEKCTRL_PULSE: entry 'OUT1:49': MS is a number"},
        {{"VEKCTRL_PULSE=OUT1:3600001"}, "entry 'OUT1:3600001': MS is a number"},
        {{"VEKCTRL_PULSE=OUT1:1x"}, "entry 'OUT1:1x': MS is a number"},
        {{"VEKCTRL_PULSE=OUT9:100"}, "entry 'OUT9:100': not NAME:MS for a device"},
        {{"VEKCTRL_PULSE=OUT1"}, "entry 'OUT1': not NAME:MS"},
        {{"VEKCTRL_PULSE=OUT1:100,OUT1:200"}, "entry 'OUT1:200': a second pulse"},
        {{"VEKCTRL_INTERLOCK=OUT1"}, "VEKCTRL_INTERLOCK: entry 'OUT1': a group is NAME+NAME"},
        {{"VEKCTRL_INTERLOCK=OUT1+OUT9"}, "entry 'OUT1+OUT9': names no device"},
        {{"VEKCTRL_INTERLOCK=OUT1+OUT1"}, "entry 'OUT1+OUT1': names OUT1 twice"},
        {{"VEKCTRL_INTERLOCK=OUT1+OUT2,OUT2+OUT3"}, "entry 'OUT2+OUT3': a device is in at most"},
        {{"VEKCTRL_INTERLOCK_MS=10001"},
         "VEKCTRL_INTERLOCK_MS='10001': not a number from 0 to 10000"},
        {{"VEKCTRL_WATCHDOG=0"}, "VEKCTRL_WATCHDOG='0': neither off nor a number from 1 to 86400"},
        {{"VEKCTRL_WATCHDOG=86401"}, "VEKCTRL_WATCHDOG='86401'"},
        {{"VEKCTRL_WATCHDOG= 5"}, "VEKCTRL_WATCHDOG=' 5'"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.env.back());
        temp_dir dir;
        std::vector<std::string> env = c.env;
        env.push_back("VEKCTRL_GPIO=sim");
        const run_result r = run({bin("vekctrl")}, dir.path(), env);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_FALSE(exists(dir.file("vekctrl-gpio.sim"))) << "a pin was touched";
        EXPECT_EQ(r.out, "");
    }
}

TEST(Table, StartUpShowsEachDeviceInTheTableForm) {
    temp_dir dir;
    server d(dir, {}, {"VEKCTRL_DEVICES=PUMP:17,LAMP:18:-:19,DOOR:5:6,OUT1:4:20:8"});
    ASSERT_TRUE(d.wait_ready());
    peer p;
    p.send(request("main", "global", "SHUTDOWN"));
    ASSERT_EQ(d.wait_exit(), 0);
    const auto out = lines(d.out());
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[0], "PUMP 1 : io_type[] = 1 2 2 2  io_gpio[] - 17 0 0 0");
    EXPECT_EQ(out[1], "LAMP 1 : io_type[] = 1 2 2 1  io_gpio[] - 18 0 0 19");
    EXPECT_EQ(out[2], "DOOR 1 : io_type[] = 1 2 0 2  io_gpio[] - 5 0 6 0");
    EXPECT_EQ(out[3], "OUT1 1 : io_type[] = 1 2 0 1  io_gpio[] - 4 0 20 8");
}

TEST(Table, DevicesWithoutFeedbackAnswerDoneAndTheIndicatorFollowsTheOutput) {
    temp_dir dir;
    server d(dir, {}, {"VEKCTRL_DEVICES=PUMP:17,LAMP:18:-:19,DOOR:5:6"});
    ASSERT_TRUE(d.wait_ready());
    peer p;
    EXPECT_EQ(order(p, "main", "PUMP", "PING"), "done OFF");
    EXPECT_EQ(order(p, "main", "PUMP", "ON"), "done ON");
    EXPECT_TRUE(sim_wait(dir, 17, 1));
    EXPECT_EQ(order(p, "main", "PUMP", "PING"), "done ON");
    EXPECT_EQ(order(p, "main", "LAMP", "ON"), "done ON");
    EXPECT_TRUE(sim_wait(dir, 18, 1));
    EXPECT_TRUE(sim_wait(dir, 19, 1)) << "the indicator follows the switched output";
    EXPECT_EQ(order(p, "main", "LAMP", "OFF"), "done OFF");
    EXPECT_TRUE(sim_wait(dir, 18, 0));
    EXPECT_TRUE(sim_wait(dir, 19, 0));
    EXPECT_EQ(order(p, "main", "PUMP", "OFF"), "done OFF");
    EXPECT_EQ(order(p, "main", "PUMP", "PING"), "done OFF");
    EXPECT_EQ(order(p, "main", "PUMP", "BLINK"), "ERR3 UNDEFINED");
    // A device that has a feedback input still needs it active.
    sim_float(dir, 6);
    EXPECT_EQ(order(p, "main", "DOOR", "ON"), "ERR2 UNDEFINED");
    sim_set(dir, 6, 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(order(p, "main", "DOOR", "PING"), "done ON");
    EXPECT_EQ(order(p, "main", "OUT1", "PING"), "ERR1 UNDEFINED") << "no default device";
}

// Tables of 1 and of 32 devices: each device switches its own output only.
TEST(Table, OneAndThirtyTwoDevices) {
    for (const int n : {1, 32}) {
        SCOPED_TRACE(n);
        std::string table;
        for (int i = 0; i < n; ++i)
            table +=
                (i ? "," : "") + std::string("D") + std::to_string(i) + ":" + std::to_string(i + 2);
        temp_dir dir;
        server d(dir, {}, {"VEKCTRL_DEVICES=" + table});
        ASSERT_TRUE(d.wait_ready());
        ASSERT_EQ(d.table().count, n);
        peer p;
        for (int i = 0; i < n; i += 3) {
            const std::string dev = "D" + std::to_string(i);
            ASSERT_EQ(order(p, "main", dev, "ON"), "done ON") << dev;
        }
        std::this_thread::sleep_for(50ms);
        for (int i = 0; i < n; ++i) {
            const std::string dev = "D" + std::to_string(i);
            EXPECT_EQ(sim_get(dir, static_cast<unsigned>(i + 2)), i % 3 == 0) << dev;
            EXPECT_EQ(order(p, "main", dev, "PING"), i % 3 == 0 ? "done ON" : "done OFF") << dev;
        }
        EXPECT_EQ(order(p, "main", "D" + std::to_string(n), "PING"), "ERR1 UNDEFINED");
        // vekctl asks the devices it is told.
        const std::string last = "D" + std::to_string(n - 1);
        const run_result r = run({bin("vekctl"), "status", "main", "D0", last}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines(r.out).size(), 3u) << r.out;
        EXPECT_NE(r.out.find("D0      done    ON"), std::string::npos) << r.out;
    }
}

TEST(Table, APulseEndsTheOutputAfterItsTime) {
    temp_dir dir;
    server d(dir, {}, {"VEKCTRL_DEVICES=DOOR:17,LAMP:18", "VEKCTRL_PULSE=DOOR:300"});
    ASSERT_TRUE(d.wait_ready());
    peer p;

    // One pulse: high at once, low never before 300 ms after the ON and
    // within 300 + 20 ms of it. A crowded machine can hold the daemon back
    // for longer now and then; a pulse that is late every time fails all
    // three tries.
    long long late_ms = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto sent = steady::now();
        ASSERT_EQ(order(p, "main", "DOOR", "ON"), "done ON");
        const auto replied = steady::now();
        ASSERT_TRUE(when_level(dir, 17, 1, 100ms));
        EXPECT_EQ(order(p, "main", "DOOR", "PING"), "done ON");
        const auto fell = when_level(dir, 17, 0);
        ASSERT_TRUE(fell);
        EXPECT_GE(ms_between(sent, fell->at), 300);
        late_ms = ms_between(replied, fell->before);
        EXPECT_EQ(order(p, "main", "DOOR", "PING"), "done OFF");
        if (late_ms <= 320) break;
    }
    EXPECT_LE(late_ms, 320) << "the pulse ended late in every try";

    // An ON during the pulse starts it again.
    ASSERT_EQ(order(p, "main", "DOOR", "ON"), "done ON");
    std::this_thread::sleep_for(200ms);
    const auto again = steady::now();
    ASSERT_EQ(order(p, "main", "DOOR", "ON"), "done ON");
    const auto replied2 = steady::now();
    const auto fell2 = when_level(dir, 17, 0);
    ASSERT_TRUE(fell2);
    EXPECT_GE(ms_between(again, fell2->at), 300);
    EXPECT_LE(ms_between(replied2, fell2->before), 350) << "more slack: one try only";

    // An OFF ends it; a later ON is a whole new pulse. A device without a
    // pulse stays on.
    ASSERT_EQ(order(p, "main", "DOOR", "ON"), "done ON");
    ASSERT_EQ(order(p, "main", "LAMP", "ON"), "done ON");
    ASSERT_EQ(order(p, "main", "DOOR", "OFF"), "done OFF");
    EXPECT_TRUE(when_level(dir, 17, 0, 100ms));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(sim_get(dir, 18), 1);
    EXPECT_EQ(order(p, "main", "LAMP", "PING"), "done ON");

    p.send(request("main", "global", "SHUTDOWN"));
    ASSERT_EQ(d.wait_exit(), 0);
    size_t ended = 0;
    for (const std::string &l : lines(d.out()))
        ended += l == "DOOR: pulse of 300 ms ended, output OFF";
    EXPECT_GE(ended, 2u) << "the console says each pulse's end";
    EXPECT_LE(ended, 4u) << "not the one OFF ended";
}

// Samples both outputs of a group on a thread of its own, more often than
// every millisecond.
class both_high_watch {
  public:
    both_high_watch(const temp_dir &dir, unsigned a, unsigned b) {
        vekerr err;
        if (!bank_.open(dir.file("vekctrl-gpio.sim").c_str(), &err)) ADD_FAILURE() << err.text;
        thread_ = std::thread([this, a, b] {
            while (!stop_) {
                ++samples_;
                // a high before and after b's read: both were high at once,
                // not a falling a and a rising b between two reads.
                if (bank_.read(a) == 1 && bank_.read(b) == 1 && bank_.read(a) == 1) ++both_;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~both_high_watch() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int samples() const { return samples_; }
    int both() const { return both_; }

  private:
    simbank bank_;
    std::atomic<bool> stop_{false};
    std::atomic<int> samples_{0}, both_{0};
    std::thread thread_;
};

TEST(Table, InterlockedOutputsAreNeverBothOn) {
    for (const int dead_ms : {0, 100}) {
        SCOPED_TRACE(dead_ms);
        temp_dir dir;
        server d(dir, {},
                 {"VEKCTRL_DEVICES=UP:17,DOWN:18,LAMP:19", "VEKCTRL_INTERLOCK=UP+DOWN",
                  "VEKCTRL_INTERLOCK_MS=" + std::to_string(dead_ms)});
        ASSERT_TRUE(d.wait_ready());
        peer p;
        {
            both_high_watch watch(dir, 17, 18);
            for (int i = 0; i < 40; ++i) {
                const char *dev = i % 2 ? "DOWN" : "UP";
                ASSERT_EQ(order(p, "main", dev, "ON"), "done ON") << i;
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 + 1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(dead_ms + 50));
            watch.finish();
            EXPECT_GT(watch.samples(), 50);
            EXPECT_EQ(watch.both(), 0);
        }
        // The last ON was DOWN's: it is on, UP off.
        EXPECT_EQ(sim_get(dir, 18), 1);
        EXPECT_EQ(sim_get(dir, 17), 0);
        EXPECT_EQ(order(p, "main", "UP", "PING"), "done OFF");

        // The dead time, measured: UP goes on only that long after DOWN fell;
        // meanwhile UP reports ON and the daemon answers at once.
        // One thread sees DOWN fall and then UP rise, each the moment it comes.
        std::optional<edge> fell, rose;
        std::thread falling([&] {
            fell = when_level(dir, 18, 0, 1s);
            rose = when_level(dir, 17, 1, 1s);
        });
        std::this_thread::sleep_for(20ms);
        const auto sent = steady::now();
        EXPECT_EQ(order(p, "main", "UP", "ON"), "done ON");
        if (dead_ms > 0) {
            const auto asked = steady::now();
            EXPECT_EQ(order(p, "main", "UP", "PING"), "done ON");
            EXPECT_EQ(order(p, "main", "DOWN", "PING"), "done OFF");
            EXPECT_LT(ms_between(asked, steady::now()), dead_ms / 2) << "answered during it";
            EXPECT_EQ(sim_get(dir, 17), 0);
        }
        falling.join();
        ASSERT_TRUE(fell);
        ASSERT_TRUE(rose);
        // Never before the dead time has passed since the order. Between the
        // edges the sampler sees, the same less its own wake-ups (a few ms on
        // a loaded machine, tens when it is crowded).
        EXPECT_GE(ms_between(sent, rose->at), dead_ms);
        EXPECT_GE(ms_between(fell->before, rose->at), dead_ms);
        EXPECT_LE(ms_between(fell->at, rose->before), dead_ms + 20);
        RecordProperty("dead_time_ms_" + std::to_string(dead_ms),
                       std::to_string(ms_between(fell->at, rose->at)));
        // A device outside the group is not touched; an OFF during a wait ends it.
        ASSERT_EQ(order(p, "main", "LAMP", "ON"), "done ON");
        ASSERT_EQ(order(p, "main", "DOWN", "ON"), "done ON");
        ASSERT_EQ(order(p, "main", "DOWN", "OFF"), "done OFF");
        std::this_thread::sleep_for(std::chrono::milliseconds(dead_ms + 50));
        EXPECT_EQ(sim_get(dir, 17), 0);
        EXPECT_EQ(sim_get(dir, 18), 0);
        EXPECT_EQ(sim_get(dir, 19), 1);
    }
}

// Samples the outputs of a group on a thread of its own every 0.2 ms (so at
// least every millisecond unless the machine is crowded) and keeps each
// change it sees, between before, the last sample of the old level, and at,
// the first of the new.
class group_sampler {
  public:
    struct change {
        unsigned gpio;
        int level;
        steady::time_point before, at;
    };
    group_sampler(const temp_dir &dir, std::vector<unsigned> gpios) : gpios_(std::move(gpios)) {
        vekerr err;
        if (!bank_.open(dir.file("vekctrl-gpio.sim").c_str(), &err)) ADD_FAILURE() << err.text;
        for (unsigned g : gpios_) level_[g] = bank_.read(g);
        thread_ = std::thread([this] {
            auto last = steady::now();
            while (!stop_) {
                // The reads lie between the two readings of the clock.
                const auto start = steady::now();
                int now[SIMBANK_GPIOS];
                for (unsigned g : gpios_) now[g] = bank_.read(g);
                const auto end = steady::now();
                longest_ = std::max(longest_, start - last);
                // Falls first: what one sample sees, it cannot order.
                for (const int level : {0, 1})
                    for (unsigned g : gpios_)
                        if (now[g] == level && level_[g] != level) {
                            changes_.push_back({g, level, last, end});
                            level_[g] = level;
                        }
                last = start;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~group_sampler() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Waits until the sampler has seen gpio at level.
    bool wait(unsigned gpio, int level, milliseconds timeout = 3s) {
        const auto deadline = steady::now() + timeout;
        while (level_[gpio] != level) {
            if (steady::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }
    // Once finished: what it saw, and the longest time between two samples.
    const std::vector<change> &changes() const { return changes_; }
    steady::duration longest() const { return longest_; }

  private:
    simbank bank_;
    std::vector<unsigned> gpios_;
    std::atomic<int> level_[SIMBANK_GPIOS] = {};
    std::vector<change> changes_;
    steady::duration longest_{}; // the thread's own until finish() joins it
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Each time an output of the group went on from `from` on: how long every
// output of the group had been off before it, from the last change to off
// of any. at_most runs from that fall's last sample still on to the rise's
// first sample on, so never shorter than the truth (-1 when another was on
// at that moment); at_least between the other two samples.
struct all_off {
    long long at_most, at_least;
};
std::vector<all_off> all_off_before_each_rise(const std::vector<group_sampler::change> &seen,
                                              steady::time_point from) {
    std::vector<all_off> gaps;
    std::map<unsigned, int> level;
    std::optional<group_sampler::change> last_fall;
    for (const group_sampler::change &c : seen) {
        if (c.level == 0) {
            last_fall = c;
        } else if (c.before >= from) {
            bool other_on = false;
            for (const auto &[gpio, l] : level) other_on = other_on || (gpio != c.gpio && l);
            if (other_on)
                gaps.push_back({-1, -1});
            else if (last_fall)
                gaps.push_back(
                    {ms_between(last_fall->before, c.at), ms_between(last_fall->at, c.before)});
        }
        level[c.gpio] = c.level;
    }
    return gaps;
}

// How the output that was on went off before another of its group is
// switched on: an OFF, its pulse, the watchdog, the ON itself, the stop of
// the daemon before (a restart), the rules of restore at start.
enum class went_off { off_order, pulse_end, watchdog, on_of_another, stop, restore };

struct dead_time_case {
    const char *name;
    went_off how;
    std::vector<std::string> env; // besides the group and its dead time
};

void PrintTo(const dead_time_case &c, std::ostream *os) {
    *os << c.name;
}

class DeadTime : public testing::TestWithParam<dead_time_case> {};

constexpr int DEAD_MS = 500;

// DOWN on, then off by the case's path, then UP on at once: every output of
// the group stays off for the dead time from DOWN's fall, as the bank shows;
// the ON is answered at once, and UP counts as on while it waits.
TEST_P(DeadTime, EveryOutputOfTheGroupStaysOffThatLongAfterTheLastWentOff) {
    const dead_time_case &c = GetParam();
    temp_dir dir;
    group_sampler s(dir, {17, 27});
    std::vector<std::string> env = {"VEKCTRL_DEVICES=UP:17,DOWN:27", "VEKCTRL_INTERLOCK=UP+DOWN",
                                    "VEKCTRL_INTERLOCK_MS=" + std::to_string(DEAD_MS),
                                    "VEKCTRL_SWEEP_MS=60000"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    peer p;
    // From here the group is set.
    auto set = steady::now();
    if (c.how == went_off::stop || c.how == went_off::restore) {
        // Before the restart: DOWN on (and UP too, before the group was
        // set), both driven off by the stop.
        std::vector<std::string> before = env;
        if (c.how == went_off::restore)
            before = {"VEKCTRL_DEVICES=UP:17,DOWN:27", "VEKCTRL_START=restore",
                      "VEKCTRL_STOP_OUTPUTS=low"};
        server first(dir, {}, before);
        ASSERT_TRUE(first.wait_ready());
        if (c.how == went_off::restore) {
            ASSERT_EQ(order(p, "main", "UP", "ON"), "done ON");
        }
        ASSERT_EQ(order(p, "main", "DOWN", "ON"), "done ON");
        ASSERT_TRUE(s.wait(27, 1));
        EXPECT_EQ(order(p, "main", "global", "SHUTDOWN"), "done NA");
        ASSERT_EQ(first.wait_exit(), 0);
        ASSERT_EQ(sim_get(dir, 27), 0);
        set = steady::now();
    }
    server d(dir, {}, env);
    ASSERT_TRUE(d.wait_ready());
    if (c.how != went_off::stop && c.how != went_off::restore) {
        ASSERT_EQ(order(p, "main", "DOWN", "ON"), "done ON");
        ASSERT_TRUE(s.wait(27, 1));
        if (c.how == went_off::off_order) {
            ASSERT_EQ(order(p, "main", "DOWN", "OFF"), "done OFF");
        } else if (c.how != went_off::on_of_another) {
            ASSERT_TRUE(s.wait(27, 0)) << "the pulse or the watchdog ends it";
        }
    }
    if (c.how != went_off::restore) {
        EXPECT_EQ(order(p, "main", "UP", "ON"), "done ON");
    }
    EXPECT_EQ(order(p, "main", "UP", "PING"), "done ON") << "on as far as peers know";
    EXPECT_EQ(order(p, "main", "DOWN", "PING"), "done OFF");
    // Waited for: the daemon says it after the pins are set up, which is all
    // that wait_ready waits for, and through the console's writer thread.
    if (c.how == went_off::restore) {
        const std::string line =
            "vekctrl: state file: DOWN starts off, since UP of its interlock group is on\n";
        const auto deadline = steady::now() + 5s;
        while (without_key_warning(d.err()) != line && steady::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(without_key_warning(d.err()), line);
    }
    ASSERT_TRUE(s.wait(17, 1)) << "UP goes on once the dead time has passed";
    s.finish();
    const std::vector<all_off> gaps = all_off_before_each_rise(s.changes(), set);
    ASSERT_FALSE(gaps.empty());
    for (const all_off &gap : gaps) EXPECT_GE(gap.at_most, DEAD_MS);
    // Not a sweep later, which would be a minute: the event loop wakes at
    // the end of the dead time.
    EXPECT_LT(gaps.back().at_least, DEAD_MS + 1000);
    RecordProperty("all_off_ms", std::to_string(gaps.back().at_most));
    RecordProperty(
        "longest_sample_interval_us",
        std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(s.longest()).count()));
}

const dead_time_case dead_time_cases[] = {
    {"OffOrder", went_off::off_order, {}},
    {"PulseEnd", went_off::pulse_end, {"VEKCTRL_PULSE=DOWN:300"}},
    {"Watchdog", went_off::watchdog, {"VEKCTRL_WATCHDOG=1"}},
    {"OnOfAnother", went_off::on_of_another, {}},
    {"StopBeforeARestart", went_off::stop, {"VEKCTRL_STOP_OUTPUTS=low"}},
    {"RestoreAtStart", went_off::restore, {"VEKCTRL_START=restore", "VEKCTRL_STOP_OUTPUTS=low"}},
};

INSTANTIATE_TEST_SUITE_P(Interlock, DeadTime, testing::ValuesIn(dead_time_cases),
                         [](const testing::TestParamInfo<dead_time_case> &i) {
                             return std::string(i.param.name);
                         });

// Fed only by orders that set a state, carried out on a device (also when
// its feedback fails them): a peer that only watches cannot keep outputs on.
TEST(Table, TheWatchdogSwitchesEveryOutputOffWhenNoOrderSetsAState) {
    temp_dir dir;
    server d(dir, {}, {"VEKCTRL_DEVICES=PUMP:17,LAMP:18,GATE:19:20", "VEKCTRL_WATCHDOG=1"});
    ASSERT_TRUE(d.wait_ready());
    sim_float(dir, 20); // GATE's feedback inactive: its orders answer ERR2
    peer p;
    ASSERT_EQ(order(p, "main", "PUMP", "ON"), "done ON");
    // Every 300 ms an order that sets a state: still on after 1.5 s.
    const struct {
        const char *device, *command, *outcome;
    } feeding[] = {{"LAMP", "ON", "done ON"},
                   {"LAMP", "OFF", "done OFF"},
                   {"LAMP", "TOGGLE", "done ON"},
                   {"LAMP", "ON:60", "done ON"},
                   {"GATE", "ON", "ERR2 UNDEFINED"}};
    auto last = steady::now();
    for (const auto &f : feeding) {
        std::this_thread::sleep_for(300ms);
        last = steady::now();
        ASSERT_EQ(order(p, "main", f.device, f.command), f.outcome) << f.command;
        ASSERT_EQ(sim_get(dir, 17), 1) << "fed until " << f.device << " " << f.command;
    }
    // Watching, refused and failed requests do not feed it.
    const struct {
        const char *device, *command, *outcome;
    } watching[] = {{"LAMP", "PING", "done ON"},
                    {"LAMP", "STATE", "done ON:60"},
                    {"global", "DEVICES", nullptr},
                    {"LAMP", "on", "ERR3 UNDEFINED"},
                    {"NONE", "ON", "ERR1 UNDEFINED"}};
    for (const auto &w : watching) {
        std::this_thread::sleep_for(150ms);
        const auto got = order(p, "main", w.device, w.command);
        ASSERT_TRUE(got);
        if (w.outcome) {
            EXPECT_EQ(got, w.outcome) << w.command;
        }
    }
    p.send(request("other", "LAMP", "ON"));
    const auto fell = when_level(dir, 17, 0, 3s);
    ASSERT_TRUE(fell);
    EXPECT_GE(ms_between(last, fell->at), 1000);
    EXPECT_LE(ms_between(last, fell->before), 1100);
    EXPECT_TRUE(sim_wait(dir, 18, 0, 100ms));
    EXPECT_EQ(order(p, "main", "PUMP", "PING"), "done OFF");
    EXPECT_EQ(order(p, "main", "LAMP", "STATE"), "done OFF") << "its time ended too";
    // Armed again by an ON: it stays 1 s at most.
    const auto on = steady::now();
    ASSERT_EQ(order(p, "main", "PUMP", "ON"), "done ON");
    ASSERT_TRUE(when_level(dir, 17, 1, 100ms));
    const auto fell2 = when_level(dir, 17, 0, 3s);
    ASSERT_TRUE(fell2);
    EXPECT_GE(ms_between(on, fell2->at), 1000);

    p.send(request("main", "global", "SHUTDOWN"));
    ASSERT_EQ(d.wait_exit(), 0);
    size_t said = 0;
    for (const std::string &l : lines(d.out()))
        said += l == " *** watchdog: no order that sets a state for 1 s, every switched output OFF";
    EXPECT_EQ(said, 2u);
}

// The basic words' replies, whole and byte for byte, as a daemon from before
// the new words gave them and its peers read them; a new word to a device
// whose feedback is inactive is ERR2, as any command was.
TEST(Table, TheBasicWordsRepliesAreAsBeforeByteForByte) {
    temp_dir dir;
    server d(dir);
    ASSERT_TRUE(d.wait_ready());
    sim_set(dir, 20, 0); // OUT1's feedback active, OUT2's not
    ASSERT_TRUE(sim_wait(dir, 8, 1)) << "OUT1's indicator";
    peer p;
    const struct {
        const char *device, *command, *result, *state;
    } cases[] = {
        {"OUT1", "PING", "done", "OFF"},        {"OUT1", "ON", "done", "ON"},
        {"OUT1", "PING", "done", "ON"},         {"OUT1", "OFF", "done", "OFF"},
        {"OUT2", "ON", "ERR2", "UNDEFINED"},    {"OUT2", "PING", "ERR2", "UNDEFINED"},
        {"OUT2", "OFF", "ERR2", "UNDEFINED"},   {"OUT1", "on", "ERR3", "UNDEFINED"},
        {"OUT1", "BLINK", "ERR3", "UNDEFINED"}, {"OUT5", "ON", "ERR1", "UNDEFINED"},
        {"global", "PING", "ERR3", "NA"},       {"global", "ON", "ERR3", "NA"},
        {"global", "DELETE_LOG", "done", "NA"}, {"OUT3", "TOGGLE", "ERR2", "UNDEFINED"},
        {"global", "SHUTDOWN", "done", "NA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.device << " " << c.command);
        const std::string req = request("main", c.device, c.command);
        p.send(req);
        const auto reply = p.recv();
        ASSERT_TRUE(reply);
        std::istringstream in(req);
        std::string protocol, code, addr, time;
        in >> protocol >> code >> addr >> time;
        time.resize(time.size() - 4); // the hash follows the time token directly
        EXPECT_EQ(reply_body(*reply),
                  std::string("vekctrl ") + c.result + " " + addr + " " + c.state + " " + time);
    }
    EXPECT_EQ(d.wait_exit(), 0);
}

// TOGGLE from off and from on, in an interlock group, within its dead time
// and on a pulsed device, as the bank shows it.
TEST(Table, ToggleKeepsThePulseAndTheInterlock) {
    temp_dir dir;
    server d(dir, {},
             {"VEKCTRL_DEVICES=PUMP:17,GATE:18,UP:22,DOWN:23", "VEKCTRL_PULSE=GATE:300",
              "VEKCTRL_INTERLOCK=UP+DOWN", "VEKCTRL_INTERLOCK_MS=300"});
    ASSERT_TRUE(d.wait_ready());
    peer p;
    EXPECT_EQ(order(p, "main", "PUMP", "TOGGLE"), "done ON");
    EXPECT_TRUE(sim_wait(dir, 17, 1));
    EXPECT_EQ(order(p, "main", "PUMP", "TOGGLE"), "done OFF");
    EXPECT_TRUE(sim_wait(dir, 17, 0));
    // A pulsed device: on for its pulse.
    EXPECT_EQ(order(p, "main", "GATE", "TOGGLE"), "done ON");
    EXPECT_EQ(order(p, "main", "GATE", "STATE"), "done ON:1");
    EXPECT_TRUE(sim_wait(dir, 18, 1));
    EXPECT_TRUE(sim_wait(dir, 18, 0, 2s)) << "the pulse ends it";
    EXPECT_EQ(order(p, "main", "GATE", "PING"), "done OFF");
    // In a group: the other off; again within the dead time: off, never on.
    EXPECT_EQ(order(p, "main", "UP", "TOGGLE"), "done ON");
    EXPECT_TRUE(sim_wait(dir, 22, 1));
    EXPECT_EQ(order(p, "main", "DOWN", "TOGGLE"), "done ON");
    EXPECT_EQ(order(p, "main", "UP", "PING"), "done OFF");
    EXPECT_EQ(order(p, "main", "DOWN", "PING"), "done ON") << "waits out the dead time";
    EXPECT_EQ(order(p, "main", "DOWN", "TOGGLE"), "done OFF");
    EXPECT_TRUE(sim_wait(dir, 22, 0));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sim_get(dir, 23), 0) << "DOWN went on after its TOGGLE off";
    EXPECT_EQ(order(p, "main", "DOWN", "PING"), "done OFF");
}

// ON:N: off by itself N s later (a line says so), restarted by the next,
// ended early by OFF; STATE tells the seconds left.
TEST(Table, OnForATimeRunsOutIsRestartedAndEndedByOff) {
    temp_dir dir;
    server d(dir, {}, {"VEKCTRL_DEVICES=PUMP:17,LAMP:18"});
    ASSERT_TRUE(d.wait_ready());
    peer p;
    // Runs out. A crowded machine can hold the daemon back now and then:
    // the bound of "not later than" is proved only by a sampler on time.
    auto sent = steady::now();
    ASSERT_EQ(order(p, "main", "PUMP", "ON:1"), "done ON");
    EXPECT_EQ(order(p, "main", "PUMP", "STATE"), "done ON:1");
    EXPECT_EQ(order(p, "main", "PUMP", "PING"), "done ON");
    ASSERT_TRUE(when_level(dir, 17, 1, 1s));
    auto fell = when_level(dir, 17, 0, 3s);
    ASSERT_TRUE(fell);
    EXPECT_GE(ms_between(sent, fell->at), 1000);
    EXPECT_LE(ms_between(sent, fell->before), 1200);
    EXPECT_EQ(order(p, "main", "PUMP", "STATE"), "done OFF");
    // Restarted: 1 s from the second order, not from the first.
    ASSERT_EQ(order(p, "main", "PUMP", "ON:2"), "done ON");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(order(p, "main", "PUMP", "STATE"), "done ON:2");
    sent = steady::now();
    ASSERT_EQ(order(p, "main", "PUMP", "ON:1"), "done ON");
    fell = when_level(dir, 17, 0, 3s);
    ASSERT_TRUE(fell);
    EXPECT_GE(ms_between(sent, fell->at), 1000);
    EXPECT_LE(ms_between(sent, fell->before), 1200);
    // Ended early by OFF: no line of its end.
    ASSERT_EQ(order(p, "main", "LAMP", "ON:2"), "done ON");
    ASSERT_TRUE(sim_wait(dir, 18, 1));
    ASSERT_EQ(order(p, "main", "LAMP", "OFF"), "done OFF");
    ASSERT_TRUE(sim_wait(dir, 18, 0, 100ms));
    EXPECT_EQ(order(p, "main", "LAMP", "STATE"), "done OFF");
    p.send(request("main", "global", "SHUTDOWN"));
    ASSERT_EQ(d.wait_exit(), 0);
    const std::string out = d.out();
    EXPECT_EQ(occurrences(out, "\nPUMP: on for 1 s ended, output OFF\n"), 2u) << out;
    EXPECT_EQ(occurrences(out, "LAMP: on for"), 0u) << out;
}

// Under restore a device on for a time starts off: the state file is told
// off for it, as soon as the order comes.
TEST(Table, RestoreStartsADeviceOnForATimeOff) {
    temp_dir dir;
    const std::vector<std::string> env = {"VEKCTRL_DEVICES=PUMP:17,LAMP:18,FAN:19",
                                          "VEKCTRL_START=restore"};
    {
        server d(dir, {}, env);
        ASSERT_TRUE(d.wait_ready());
        peer p;
        ASSERT_EQ(order(p, "main", "PUMP", "ON:600"), "done ON");
        ASSERT_EQ(order(p, "main", "LAMP", "ON"), "done ON");
        ASSERT_EQ(order(p, "main", "FAN", "ON"), "done ON");
        ASSERT_EQ(order(p, "main", "FAN", "ON:600"), "done ON") << "a time on a plain ON";
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(read_file(dir.file("vekctrl.state")).substr(0, 28),
                  "PUMP off\nLAMP on\nFAN off\ncrc");
        ASSERT_TRUE(sim_wait(dir, 17, 1));
        p.send(request("main", "global", "SHUTDOWN"));
        ASSERT_EQ(d.wait_exit(), 0);
    }
    server d(dir, {}, env);
    ASSERT_TRUE(d.wait_ready());
    peer p;
    EXPECT_EQ(order(p, "main", "PUMP", "STATE"), "done OFF");
    EXPECT_EQ(order(p, "main", "LAMP", "STATE"), "done ON");
    EXPECT_EQ(order(p, "main", "FAN", "STATE"), "done OFF");
    EXPECT_EQ(sim_get(dir, 17), 0);
    EXPECT_EQ(sim_get(dir, 18), 1);
    EXPECT_EQ(sim_get(dir, 19), 0);
}

// A table of 32 devices of the longest names comes in pages of whole
// entries, each within a token; the page after the last is ERR3 NA; vekctl
// shows them all.
TEST(Table, DevicesPagesATableOf32) {
    std::string devices, pulses, groups;
    std::vector<std::string> names;
    for (int i = 0; i < VEK_DEVICES_MAX; ++i) {
        char name[VEKTABLE_NAME_MAX + 1];
        snprintf(name, sizeof name, "DEVICE_OF_A_LONG_NAME_NUMBER_%03d", i);
        names.push_back(name);
        devices += (i ? "," : "") + names.back() + ":" + std::to_string(i + 2);
        if (i % 2 == 0) devices += ":" + std::to_string(34 + i / 2); // a feedback input
    }
    for (int i = 0; i < VEK_DEVICES_MAX; i += 5) pulses += (i ? "," : "") + names[i] + ":500";
    groups = names[1] + "+" + names[2] + "," + names[30] + "+" + names[31];
    temp_dir dir;
    server d(
        dir, {},
        {"VEKCTRL_DEVICES=" + devices, "VEKCTRL_PULSE=" + pulses, "VEKCTRL_INTERLOCK=" + groups});
    ASSERT_TRUE(d.wait_ready()) << d.err();
    peer p;
    vekwire_device got[VEK_DEVICES_MAX];
    int count = 0;
    uint32_t pages = 1;
    for (uint32_t k = 1; k <= pages; ++k) {
        const auto reply =
            order(p, "main", "global", k == 1 ? "DEVICES" : "DEVICES:" + std::to_string(k));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->rfind("done ", 0), 0u) << *reply;
        const std::string page_token = reply->substr(5);
        EXPECT_LE(page_token.size(), size_t{VEKWIRE_TOKEN_MAX});
        uint32_t page = 0;
        ASSERT_TRUE(vekwire_parse_table_page(page_token.c_str(), &page, &pages, got,
                                             VEK_DEVICES_MAX, &count))
            << page_token;
        EXPECT_EQ(page, k);
    }
    EXPECT_GE(pages, 5u) << "34 characters an entry or more, 254 a page";
    EXPECT_EQ(order(p, "main", "global", "DEVICES:" + std::to_string(pages + 1)), "ERR3 NA");
    ASSERT_EQ(count, VEK_DEVICES_MAX);
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(names[static_cast<size_t>(i)]);
        EXPECT_EQ(got[i].name, names[static_cast<size_t>(i)]);
        EXPECT_EQ(got[i].kind, vekwire_kind::output);
        EXPECT_EQ(got[i].feedback, i % 2 == 0);
        EXPECT_EQ(got[i].pulse_ms, i % 5 == 0 ? 500u : 0u);
        EXPECT_EQ(got[i].group, i == 1 || i == 2 ? 1 : i >= 30 ? 2 : 0);
    }
    const run_result r = run({bin("vekctl"), "devices", "main"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const auto shown = lines(r.out);
    ASSERT_EQ(shown.size(), size_t{VEK_DEVICES_MAX} + 1) << r.out;
    EXPECT_EQ(shown[32], names[31] + " switch  -         -           2      -");
    EXPECT_EQ(shown[1], names[0] + " switch  yes       500 ms      -      -");
}

// Restore: a pulsed device starts off, of a group only the first in the
// table that was on starts on; the file learns both.
TEST(Table, RestoreKeepsPulseAndInterlockRules) {
    temp_dir dir;
    const std::vector<std::string> table = {"VEKCTRL_DEVICES=DOOR:17,UP:18,DOWN:19",
                                            "VEKCTRL_START=restore"};
    {
        server d(dir, {}, table);
        ASSERT_TRUE(d.wait_ready());
        peer p;
        for (const char *dev : {"DOOR", "UP", "DOWN"})
            ASSERT_EQ(order(p, "main", dev, "ON"), "done ON");
        p.send(request("main", "global", "SHUTDOWN"));
        ASSERT_EQ(d.wait_exit(), 0);
    }
    EXPECT_EQ(read_file(dir.file("vekctrl.state")).substr(0, 25), "DOOR on\nUP on\nDOWN on\ncrc");
    std::vector<std::string> rules = table;
    rules.insert(rules.end(), {"VEKCTRL_PULSE=DOOR:200", "VEKCTRL_INTERLOCK=DOWN+UP"});
    server d(dir, {}, rules);
    ASSERT_TRUE(d.wait_ready());
    peer p;
    EXPECT_EQ(order(p, "main", "DOOR", "PING"), "done OFF");
    EXPECT_EQ(order(p, "main", "UP", "PING"), "done ON");
    EXPECT_EQ(order(p, "main", "DOWN", "PING"), "done OFF");
    EXPECT_EQ(sim_get(dir, 17), 0);
    EXPECT_EQ(sim_get(dir, 18), 1);
    EXPECT_EQ(sim_get(dir, 19), 0);
    EXPECT_EQ(without_key_warning(d.err()),
              "vekctrl: state file: DOWN starts off, since UP of its interlock group is on\n");
    // The pulse's end reaches the file.
    ASSERT_EQ(order(p, "main", "DOOR", "ON"), "done ON");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_file(dir.file("vekctrl.state")).substr(0, 25), "DOOR on\nUP on\nDOWN off\ncr");
    ASSERT_TRUE(when_level(dir, 17, 0));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_file(dir.file("vekctrl.state")).substr(0, 26), "DOOR off\nUP on\nDOWN off\ncr");
}

} // namespace
