// The refresh pass over all sixteen pins, on a recording GPIO backend and
// on the simulated bank, with steered clocks.
#include "console_capture.h"
#include "fake_clock.h"
#include "gpio.h"
#include "gpio_backend.h"
#include "simbank.h"
#include "temp_files.h"
#include "vekconf.h"
#include "vekctrl.h"
#include "vekerr.h"
#include "vekstatefile.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <linux/seccomp.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"

#include <gtest/gtest.h>

// Every allocation through operator new in this binary is counted. Only the
// plain and array forms are replaced (and their deletes, so pairs match under
// AddressSanitizer); malloc itself is not watched.
namespace {
std::atomic<unsigned long> allocations{0};

void *counted_alloc(std::size_t n) {
    ++allocations;
    return std::malloc(n ? n : 1);
}
} // namespace

// Kept out of line: inlined into a caller, GCC would take the malloc and free
// inside them for a mismatch with new and delete.
[[gnu::noinline]] void *operator new(std::size_t n) {
    if (void *p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void *operator new[](std::size_t n) {
    if (void *p = counted_alloc(n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    return counted_alloc(n);
}
[[gnu::noinline]] void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    return counted_alloc(n);
}
[[gnu::noinline]] void operator delete(void *p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void *p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void *p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

namespace {

constexpr clock_t TICKS = 50000; // the default debounce, 0.05 s, in process-clock counts

// The recording backend: every call as a word ("m20=0" mode, "p20=2" pull,
// "r20" read, "w4=1" write) and what each GPIO reads.
struct recording {
    std::string calls;
    int reads[SIMBANK_GPIOS];

    void add(char op, unsigned gpio, const unsigned *value = nullptr) {
        if (!calls.empty()) calls += ' ';
        calls += op + std::to_string(gpio);
        if (value) calls += '=' + std::to_string(*value);
    }
};
recording rec;

int rec_initialise(const vekconf &, vekerr *) {
    return 0;
}
int rec_set_mode(unsigned gpio, unsigned mode) {
    rec.add('m', gpio, &mode);
    return 0;
}
int rec_set_pull(unsigned gpio, unsigned pud) {
    rec.add('p', gpio, &pud);
    return 0;
}
int rec_read(unsigned gpio) {
    rec.add('r', gpio);
    return gpio < SIMBANK_GPIOS ? rec.reads[gpio] : -3;
}
int rec_write(unsigned gpio, unsigned level) {
    rec.add('w', gpio, &level);
    return 0;
}
void rec_terminate() {}

const gpio_backend recording_backend = {
    "recording", rec_initialise, rec_set_mode, rec_set_pull, rec_read, rec_write, rec_terminate,
};

// The record as start-up leaves it, on the recording backend; every input
// reads 1 (inactive) until a test says otherwise.
class RecordedPass : public testing::Test {
  protected:
    void SetUp() override {
        fake_clock::reset();
        rec.calls.clear();
        for (int &r : rec.reads) r = 1;
        gpio_use_backend(&recording_backend);
        vek_fill_devices(&cs, vektable_default);
        vek_configure_pins(&cs, vekconf{});
        rec.calls.clear();
    }
    void TearDown() override { gpio_use_backend(nullptr); }

    // One pass with the busy loop's debounce clock at `at`; returns the GPIO
    // calls it made.
    std::string pass(clock_t at = 0) {
        fake_clock::process = at;
        rec.calls.clear();
        vek_update_gpio_states(&cs);
        return rec.calls;
    }

    ctrl_state cs{};
};

TEST_F(RecordedPass, ConfiguresPinsInTableOrderWithActiveLowInputs) {
    rec.reads[20] = 0;  // active
    rec.reads[22] = -1; // a failed read is inactive
    fake_clock::process = 4321;
    fake_clock::wall = 1700000042;
    rec.calls.clear();
    vek_configure_pins(&cs, vekconf{});

    EXPECT_EQ(rec.calls, "m4=1 p4=0 w4=0 m20=0 p20=2 r20 m8=1 p8=0 w8=0 "
                         "m5=1 p5=0 w5=0 m21=0 p21=2 r21 m9=1 p9=0 w9=0 "
                         "m6=1 p6=0 w6=0 m22=0 p22=2 r22 m10=1 p10=0 w10=0 "
                         "m7=1 p7=0 w7=0 m23=0 p23=2 r23 m11=1 p11=0 w11=0");
    for (int i = 0; i < vektable_default.count; ++i) {
        const io_device &d = cs.devices[i];
        SCOPED_TRACE(d.name);
        const int feedback = i == 0 ? 1 : 0;
        EXPECT_EQ(d.io_state[2], feedback);
        EXPECT_EQ(d.io_level[2], feedback);
        for (int j : {0, 3}) {
            EXPECT_EQ(d.io_state[j], 0);
            EXPECT_EQ(d.io_level[j], 0);
        }
        for (int j = 0; j < VEK_PINS; ++j) {
            const bool used = j != 1;
            EXPECT_EQ(d.io_tick[j], used ? 4321 : 0);
            EXPECT_EQ(d.io_time[j], used ? 1700000042 : 0);
            EXPECT_EQ(d.io_pending[j], 0);
            EXPECT_EQ(d.io_debounce[j], 0.05);
        }
    }
}

TEST_F(RecordedPass, VisitsPinsInTableOrderAndWritesEveryOutputEveryPass) {
    cs.devices[2].enabled = 0; // refreshed all the same
    const std::string one_pass = "w4=0 r20 w8=0 w5=0 r21 w9=0 w6=0 r22 w10=0 w7=0 r23 w11=0";
    EXPECT_EQ(pass(), one_pass);
    EXPECT_EQ(pass(), one_pass);
}

TEST_F(RecordedPass, CommandedOutputIsDrivenAtTheNextPass) {
    fake_clock::wall = 1700000100;
    cs.devices[1].io_state[0] = 1; // as "ON" leaves it
    EXPECT_EQ(pass(), "w4=0 r20 w8=0 w5=1 r21 w9=0 w6=0 r22 w10=0 w7=0 r23 w11=0");
    EXPECT_EQ(cs.devices[1].io_level[0], 1);
    EXPECT_EQ(cs.devices[1].io_time[0], 1700000100);
}

TEST_F(RecordedPass, IndicatorFollowsDebouncedFeedbackInTheSamePass) {
    rec.reads[20] = 0;
    const std::string before = "w4=0 r20 w8=0 w5=0 r21 w9=0 w6=0 r22 w10=0 w7=0 r23 w11=0";
    EXPECT_EQ(pass(0), before);
    EXPECT_EQ(pass(TICKS - 1), before);
    EXPECT_EQ(cs.devices[0].io_state[2], 0);

    EXPECT_EQ(pass(TICKS), "w4=0 r20 w8=1 w5=0 r21 w9=0 w6=0 r22 w10=0 w7=0 r23 w11=0");
    EXPECT_EQ(cs.devices[0].io_state[2], 1);
    EXPECT_EQ(cs.devices[0].io_state[3], 1);
}

TEST_F(RecordedPass, OnlyAReadingOfZeroIsActive) {
    struct row {
        int reading;
        int level;
    };
    constexpr row rows[] = {{0, 1}, {1, 0}, {-1, 0}, {-3, 0}, {2, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "reading " << r.reading);
        rec.reads[21] = r.reading;
        pass();
        EXPECT_EQ(cs.devices[1].io_level[2], r.level);
    }
}

TEST_F(RecordedPass, FailedReadCountsAsInactive) {
    rec.reads[20] = 0;
    vek_configure_pins(&cs, vekconf{});
    ASSERT_EQ(cs.devices[0].io_state[2], 1);

    rec.reads[20] = -1;
    pass(0);
    EXPECT_EQ(cs.devices[0].io_state[2], 1);
    EXPECT_EQ(pass(TICKS), "w4=0 r20 w8=0 w5=0 r21 w9=0 w6=0 r22 w10=0 w7=0 r23 w11=0");
    EXPECT_EQ(cs.devices[0].io_state[2], 0);

    // With its feedback gone, a command on the device is refused.
    strcpy(cs.command, "ON");
    vek_process_device_cmd(&cs, 0);
    EXPECT_STREQ(cs.reply_code, "ERR2");
}

TEST_F(RecordedPass, FeedbackStateIsCopiedWhateverThePinTypes) {
    io_device &d = cs.devices[1];
    const int32_t types[VEK_PINS] = {IO_NONE, IO_NONE, 7, IO_NONE};
    memcpy(d.io_type, types, sizeof types);
    d.io_state[2] = 1;
    d.io_state[3] = 0;
    EXPECT_EQ(pass(), "w4=0 r20 w8=0 w6=0 r22 w10=0 w7=0 r23 w11=0");
    EXPECT_EQ(d.io_state[3], 1);
}

TEST_F(RecordedPass, SteadyPassReadsNoClock) {
    fake_clock::process_reads = fake_clock::wall_reads = 0;
    pass();
    EXPECT_EQ(fake_clock::process_reads, 0u);
    EXPECT_EQ(fake_clock::wall_reads, 0u);
}

// The calls of a run that name gpio, in their order.
std::string calls_of(const std::string &calls, unsigned gpio) {
    std::string out;
    const std::string g = std::to_string(gpio);
    for (size_t at = 0; at < calls.size();) {
        size_t end = calls.find(' ', at);
        if (end == std::string::npos) end = calls.size();
        const std::string word = calls.substr(at, end - at);
        if (word.substr(1, word.find('=') - 1) == g) out += (out.empty() ? "" : " ") + word;
        at = end + 1;
    }
    return out;
}

// An output is made at its first level (off, or the restored state) as its
// pin level: a high pin is written before its mode, so it never reads low.
TEST_F(RecordedPass, OutputsAreMadeAtTheirFirstPinLevel) {
    const struct {
        const char *what;
        uint32_t active_low, indicator_active_low;
        int32_t out2_first; // OUT2's restored state
        unsigned gpio;
        const char *start, *off_pass, *on_pass;
    } cases[] = {
        {"active high", 0, 0, 0, 5, "m5=1 p5=0 w5=0", "w5=0", "w5=1"},
        {"active low", 0b0010, 0, 0, 5, "w5=1 m5=1 p5=0 w5=1", "w5=1", "w5=0"},
        {"all active low", 0b1111, 0, 0, 5, "w5=1 m5=1 p5=0 w5=1", "w5=1", "w5=0"},
        {"restored on", 0, 0, 1, 5, "w5=1 m5=1 p5=0 w5=1", "w5=0", "w5=1"},
        {"restored on, active low", 0b0010, 0, 1, 5, "m5=1 p5=0 w5=0", "w5=1", "w5=0"},
        {"other device active low", 0b1101, 0, 0, 5, "m5=1 p5=0 w5=0", "w5=0", "w5=1"},
        {"indicator active low", 0, 0b0010, 0, 9, "w9=1 m9=1 p9=0 w9=1", "w9=1", "w9=0"},
        {"the output only", 0b0010, 0, 0, 9, "m9=1 p9=0 w9=0", "w9=0", "w9=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        vekconf conf;
        conf.active_low = c.active_low;
        conf.indicator_active_low = c.indicator_active_low;
        vekstatefile_states first{};
        first.state[1] = c.out2_first;
        rec.calls.clear();
        vek_configure_pins(&cs, conf, &first);
        EXPECT_EQ(calls_of(rec.calls, c.gpio), c.start);
        EXPECT_EQ(cs.devices[1].io_state[0], c.out2_first) << "the record holds the state";
        EXPECT_EQ(cs.devices[1].io_level[0], c.out2_first);

        // On for the output; for the indicator, its feedback (GPIO 21) read active.
        cs.devices[1].io_state[0] = 0;
        EXPECT_EQ(calls_of(pass(0), c.gpio), c.off_pass);
        cs.devices[1].io_state[0] = 1;
        rec.reads[21] = 0;
        pass(0);
        EXPECT_EQ(calls_of(pass(TICKS), c.gpio), c.on_pass);
        EXPECT_EQ(cs.devices[1].io_state[2], 1) << "an input is never inverted";
        rec.reads[21] = 1;
        cs.devices[1].io_state[2] = cs.devices[1].io_level[2] = 0;
    }
}

TEST_F(RecordedPass, DebouncingPassReadsTheClockOnce) {
    for (unsigned g = 20; g < 24; ++g) rec.reads[g] = 0; // every feedback input turns active
    for (io_device &d : vekctrl_devices(&cs)) d.io_state[2] = 0;
    for (const clock_t at : {clock_t{0}, TICKS / 2, TICKS}) {
        SCOPED_TRACE(testing::Message() << "pass at " << at);
        fake_clock::process_reads = 0;
        pass(at);
        EXPECT_EQ(fake_clock::process_reads, 1u);
    }
    for (const io_device &d : vekctrl_devices(&cs)) EXPECT_EQ(d.io_state[2], 1) << d.name;
}

// The lines named to the backend before configuration: the table's, with
// the mode, pull and first level the calls that follow give them.
std::string claimed;
int rec_claim(const gpio_line *lines, unsigned count) {
    claimed.clear();
    for (unsigned i = 0; i < count; ++i) {
        if (i) claimed += ' ';
        const gpio_line &l = lines[i];
        claimed += std::to_string(l.gpio) + (l.mode == GPIO_MODE_OUTPUT ? "out" : "in") + "/p" +
                   std::to_string(l.pud) + "=" + std::to_string(l.level);
    }
    return 0;
}

TEST_F(RecordedPass, ClaimsEveryLineOnceBeforeConfiguringIt) {
    gpio_backend claiming = recording_backend;
    claiming.claim = rec_claim;
    gpio_use_backend(&claiming);
    claimed.clear();
    vek_configure_pins(&cs, vekconf{});
    EXPECT_EQ(claimed, "4out/p0=0 20in/p2=0 8out/p0=0 5out/p0=0 21in/p2=0 9out/p0=0 "
                       "6out/p0=0 22in/p2=0 10out/p0=0 7out/p0=0 23in/p2=0 11out/p0=0");

    // Each output at its first pin level: OUT1 restored on, OUT2 active low
    // and off, OUT3's indicator active low.
    vekconf conf;
    conf.active_low = 0b0010;
    conf.indicator_active_low = 0b0100;
    vekstatefile_states first{};
    first.state[0] = 1;
    vek_configure_pins(&cs, conf, &first);
    EXPECT_EQ(claimed, "4out/p0=1 20in/p2=0 8out/p0=0 5out/p0=1 21in/p2=0 9out/p0=0 "
                       "6out/p0=0 22in/p2=0 10out/p0=1 7out/p0=0 23in/p2=0 11out/p0=0");
}

// The event loop's pass is told which inputs saw an edge since the last.
TEST_F(RecordedPass, EdgeOnAPendingInputThatStillDiffersStartsItsTimingAgain) {
    io_device &d = cs.devices[0];
    rec.reads[20] = 0; // active against a state of 0
    d.io_state[2] = 0;
    pass(10);
    ASSERT_EQ(d.io_pending[2], 1);
    ASSERT_EQ(d.io_tick[2], 10);

    // Inactive and active again between passes: the timing starts anew.
    fake_clock::process = 30000;
    vekctrl_refresh(&cs, uint64_t{1} << 20);
    EXPECT_EQ(d.io_pending[2], 1);
    EXPECT_EQ(d.io_tick[2], 30000);
    pass(TICKS + 10);
    EXPECT_EQ(d.io_state[2], 0) << "held for less than the interval since the second edge";
    pass(30000 + TICKS);
    EXPECT_EQ(d.io_state[2], 1);

    // An edge on another input, or on one that is not pending, changes nothing.
    rec.reads[21] = 0;
    cs.devices[1].io_state[2] = 0;
    pass(100000);
    fake_clock::process = 120000;
    vekctrl_refresh(&cs, uint64_t{1} << 22 | uint64_t{1} << 20);
    EXPECT_EQ(cs.devices[1].io_tick[2], 100000);
    EXPECT_EQ(d.io_pending[2], 0);
}

TEST_F(RecordedPass, EventLoopSleepsToTheNextDebounceDeadline) {
    constexpr int SWEEP = 20000;
    struct Case {
        const char *what;
        clock_t ticks[vektable_default.count]; // a pending input's io_tick, -1: not pending
        clock_t now;
        int wait_us;
    };
    const Case cases[] = {
        {"nothing pending", {-1, -1, -1, -1}, 5000, SWEEP},
        {"one pending, 40 ms in", {-1, 0, -1, -1}, 40000, 10000},
        {"the sweep before the deadline", {-1, 0, -1, -1}, 10000, SWEEP},
        {"the earliest of two", {100, -1, 0, -1}, 40000, 10000},
        {"deadline reached", {-1, -1, -1, 0}, TICKS, 0},
        {"deadline passed", {-1, -1, -1, 0}, 3 * TICKS, 0},
        {"across the clock's wrap",
         {-1, std::numeric_limits<clock_t>::max() - 9999, -1, -1},
         std::numeric_limits<clock_t>::min() + 30000,
         10000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < vektable_default.count; ++i) {
            cs.devices[i].io_pending[2] = c.ticks[i] != -1;
            cs.devices[i].io_tick[2] = c.ticks[i];
        }
        EXPECT_EQ(vekctrl_wait_us(&cs, c.now, SWEEP), c.wait_us);
    }
    cs.devices[0].io_type[2] = IO_NONE; // only inputs count
    cs.devices[0].io_pending[2] = 1;
    cs.devices[0].io_tick[2] = 0;
    for (int i = 1; i < vektable_default.count; ++i) cs.devices[i].io_pending[2] = 0;
    EXPECT_EQ(vekctrl_wait_us(&cs, 0, SWEEP), SWEEP);
}

using RecordedPassDeathTest = RecordedPass;

TEST_F(RecordedPassDeathTest, NullRecordEndsWithStatus1) {
    EXPECT_EXIT(vek_update_gpio_states(nullptr), testing::ExitedWithCode(1),
                exactly(" *** NULL Pointer in vek_update_gpio_states()\n"));
}

// The record after start-up on the simulated bank, and the outside world
// (what veksim plays) on a second mapping of the same file.
class SimPass : public testing::Test {
  protected:
    void SetUp() override {
        fake_clock::reset();
        vekconf conf;
        conf.gpio = "sim";
        conf.sim_file = path;
        vekerr err{};
        ASSERT_EQ(gpio_initialise(conf, &err), 0) << err.text;
        ASSERT_TRUE(outside.open(path.c_str(), &err)) << err.text;
        vek_fill_devices(&cs, vektable_default);
        vek_configure_pins(&cs, vekconf{});
    }
    void TearDown() override {
        gpio_terminate();
        outside.close();
    }

    void pass(clock_t at) {
        fake_clock::process = at;
        vek_update_gpio_states(&cs);
    }
    void drive(unsigned gpio, simbank_drive how) { outside.set(gpio, &simbank_pin::drive, how); }

    vektest::temp_dir tmp;
    std::string path = tmp.file("bank.sim");
    simbank outside;
    ctrl_state cs{};
};

TEST_F(SimPass, FeedbackHeldLowTurnsItsIndicatorOnInTheSamePass) {
    drive(20, SIMBANK_LOW);
    pass(0);
    pass(TICKS - 1);
    EXPECT_EQ(cs.devices[0].io_state[2], 0);
    EXPECT_EQ(outside.read(8), 0);

    pass(TICKS);
    EXPECT_EQ(cs.devices[0].io_state[2], 1);
    EXPECT_EQ(outside.read(8), 1);
    for (unsigned other : {9u, 10u, 11u}) EXPECT_EQ(outside.read(other), 0) << "GPIO " << other;
}

TEST_F(SimPass, FeedbackLowForLessThanTheIntervalChangesNothing) {
    drive(20, SIMBANK_LOW);
    pass(0);
    drive(20, SIMBANK_FLOAT); // the pull-up reads 1 again
    pass(TICKS - 1);
    pass(3 * TICKS);
    EXPECT_EQ(cs.devices[0].io_state[2], 0);
    EXPECT_EQ(cs.devices[0].io_pending[2], 0);
    EXPECT_EQ(outside.read(8), 0);
}

TEST_F(SimPass, OutputChangedFromOutsideIsSetBackAtTheNextPass) {
    cs.devices[0].io_state[0] = 1; // as "ON" leaves it
    EXPECT_EQ(outside.read(4), 0) << "no pass yet";
    pass(0);
    EXPECT_EQ(outside.read(4), 1);

    outside.set(4, &simbank_pin::level, 0);
    outside.set(8, &simbank_pin::level, 1);
    outside.set(9, &simbank_pin::mode, GPIO_MODE_INPUT);
    drive(9, SIMBANK_HIGH);
    pass(1);
    EXPECT_EQ(outside.read(4), 1);
    EXPECT_EQ(outside.read(8), 0);
    EXPECT_EQ(outside.get(9, &simbank_pin::mode), 1) << "an output again";
    EXPECT_EQ(outside.read(9), 0);
}

// Passes over every path of the pin rules: inputs toggling, debounces
// running out, outputs switching.
void busy_passes(ctrl_state &cs, simbank &outside, int passes) {
    for (int n = 0; n < passes; ++n) {
        const bool low = (n / 7) % 2 == 0;
        for (unsigned g = 20; g < 24; ++g)
            outside.set(g, &simbank_pin::drive, low ? SIMBANK_LOW : SIMBANK_HIGH);
        cs.devices[n % vektable_default.count].io_state[0] = (n / 3) % 2;
        fake_clock::process += TICKS / 3;
        fake_clock::wall += n % 2;
        vek_update_gpio_states(&cs);
    }
}

TEST_F(SimPass, PassesAllocateNothing) {
    const unsigned long before = allocations;
    busy_passes(cs, outside, 2000);
    EXPECT_EQ(allocations - before, 0u);
    EXPECT_GT(fake_clock::wall_reads, 0u) << "the passes never changed a pin";
}

// The loop's side of the state file: orders that change states hand them to
// the writer without a heap allocation.
TEST_F(SimPass, OrdersHandTheirStatesOverWithoutAllocating) {
    const std::string kept = path + ".state";
    vekerr err{};
    ASSERT_TRUE(vekstatefile_start(kept.c_str(), vekstatefile_states{}, &err)) << err.text;
    cs.devices[2].io_state[2] = 1; // feedback active: done, not ERR2
    const unsigned long before = allocations;
    for (int n = 0; n <= 500; ++n) {
        strcpy(cs.command, n % 2 ? "OFF" : "ON");
        vek_process_device_cmd(&cs, 2);
    }
    EXPECT_EQ(allocations - before, 0u);
    EXPECT_TRUE(vekstatefile_stop(5000));
    vekstatefile_states got{};
    EXPECT_TRUE(vekstatefile_load(kept.c_str(), &got, &err)) << err.text;
    EXPECT_EQ(got.state[2], 1) << "the last order was ON";
    unlink(kept.c_str());
}

// True when this process may enter seccomp's strict mode (not under
// qemu-user, for one), tried in a throwaway child.
bool strict_mode_available() {
    const pid_t child = fork();
    if (child == 0) syscall(SYS_exit, prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

using SimPassDeathTest = SimPass;

// In strict mode any system call but read, write and exit kills the process:
// with the simulated bank and the steered clocks, passes only touch memory.
TEST_F(SimPassDeathTest, PassesMakeNoSystemCall) {
    if (!strict_mode_available()) GTEST_SKIP() << "seccomp strict mode is not available here";
    EXPECT_EXIT(
        {
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT);
            busy_passes(cs, outside, 2000);
            syscall(SYS_exit, 0);
        },
        testing::ExitedWithCode(0), "");
}

// The switching rules on the recording backend, time steered: what each
// pass writes to the switched outputs after an order.
class SwitchRules : public RecordedPass {
  protected:
    // Every feedback input active, so that the replies are done.
    void SetUp() override {
        RecordedPass::SetUp();
        for (unsigned g = 20; g < 24; ++g) rec.reads[g] = 0;
        for (io_device &d : vekctrl_devices(&cs)) d.io_state[2] = d.io_level[2] = 1;
    }
    std::string order(const char *device, const char *command) {
        snprintf(cs.device, sizeof cs.device, "%s", device);
        snprintf(cs.command, sizeof cs.command, "%s", command);
        vek_dispatch(&cs);
        return std::string(cs.reply_code) + " " + cs.state;
    }
    // A pass at monotonic time us; the writes of the switched outputs of OUT1 to OUT3.
    std::string writes_at(clock_t us) {
        fake_clock::monotonic = us;
        const std::string calls = pass();
        return calls_of(calls, 4) + " " + calls_of(calls, 5) + " " + calls_of(calls, 6);
    }
};

// Without a dead time the output that was on is written low a pass before
// the other goes high, never in the same pass; with one, the other goes high
// only once it has passed since that pass.
TEST_F(SwitchRules, AnInterlockedOutputGoesOnOnlyAfterTheOtherWentOff) {
    for (const uint32_t dead_ms : {0u, 100u}) {
        SCOPED_TRACE(dead_ms);
        vekconf conf;
        conf.interlock[0] = conf.interlock[1] = 1;
        conf.interlock_ms = dead_ms;
        // Started a second ago: the dead time after start-up is over.
        vekswitch_setup(&cs, conf, -1000000);
        ASSERT_EQ(order("OUT1", "ON"), "done ON");
        EXPECT_EQ(writes_at(0), "w4=1 w5=0 w6=0");
        fake_clock::monotonic = 1000;
        ASSERT_EQ(order("OUT2", "ON"), "done ON");
        EXPECT_EQ(order("OUT2", "PING"), "done ON") << "on as far as peers know";
        EXPECT_EQ(writes_at(5000), "w4=0 w5=0 w6=0") << "off first";
        const clock_t free = 5000 + static_cast<clock_t>(dead_ms) * 1000;
        // The pass that reaches the end of the dead time switches the
        // output on, the next one writes it.
        if (dead_ms) {
            EXPECT_EQ(writes_at(free - 1), "w4=0 w5=0 w6=0");
            EXPECT_EQ(writes_at(free), "w4=0 w5=0 w6=0");
        }
        EXPECT_EQ(writes_at(free), "w4=0 w5=1 w6=0");
        EXPECT_EQ(order("OUT1", "PING"), "done OFF");
        // OUT3 is in no group.
        ASSERT_EQ(order("OUT3", "ON"), "done ON");
        EXPECT_EQ(writes_at(free + 1), "w4=0 w5=1 w6=1");
        order("OUT2", "OFF");
        order("OUT3", "OFF");
        writes_at(free + 2);
    }
}

// However the output that was on went off, the group's dead time counts
// from the pass that wrote it low: an ON of the other (or of the same)
// right after waits it out, answered and reported ON meanwhile. Start-up
// counts as such a pass.
TEST_F(SwitchRules, TheDeadTimeCountsFromTheLastOutputOffWhateverSwitchedItOff) {
    enum how { start_up, off_order, pulse_end, watchdog, on_of_another, same_again };
    const struct {
        const char *name;
        how way;
    } cases[] = {{"start-up", start_up},        {"OFF", off_order},
                 {"pulse end", pulse_end},      {"watchdog", watchdog},
                 {"ON of OUT2", on_of_another}, {"OUT1 again", same_again}};
    for (const auto &c : cases) {
        for (const uint32_t dead_ms : {0u, 100u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << dead_ms << " ms");
            constexpr clock_t T = 10000000; // well after start-up
            vekconf conf;
            conf.interlock[0] = conf.interlock[1] = 1;
            conf.interlock_ms = dead_ms;
            if (c.way == pulse_end) conf.pulse_ms[0] = 50;
            if (c.way == watchdog) conf.watchdog_s = 1;
            fake_clock::monotonic = c.way == start_up ? T : 0;
            vekswitch_setup(&cs, conf, fake_clock::monotonic);
            // When the last output was written low, and which goes on next.
            clock_t off = T;
            const char *next = c.way == same_again ? "OUT1" : "OUT2";
            if (c.way != start_up) {
                fake_clock::monotonic = T - 100000;
                ASSERT_EQ(order("OUT1", "ON"), "done ON");
                EXPECT_EQ(writes_at(T - 100000), "w4=1 w5=0 w6=0");
                switch (c.way) {
                case off_order:
                case same_again:
                    ASSERT_EQ(order("OUT1", "OFF"), "done OFF");
                    break;
                case pulse_end: // ends at T - 50 ms, written by the pass after
                    EXPECT_EQ(writes_at(T - 50000), "w4=1 w5=0 w6=0");
                    off = T - 50000;
                    break;
                case watchdog: // armed by the ON
                    EXPECT_EQ(writes_at(T + 900000), "w4=1 w5=0 w6=0");
                    off = T + 900000;
                    break;
                default:
                    break;
                }
                if (c.way != on_of_another) {
                    EXPECT_EQ(writes_at(off), "w4=0 w5=0 w6=0") << "OUT1 written low";
                }
                fake_clock::monotonic = off;
            }
            ASSERT_EQ(order(next, "ON"), "done ON");
            EXPECT_EQ(order(next, "PING"), "done ON") << "on as far as peers know";
            if (c.way == on_of_another) {
                EXPECT_EQ(writes_at(off), "w4=0 w5=0 w6=0") << "OUT1 written low";
            }
            const clock_t free = off + static_cast<clock_t>(dead_ms) * 1000;
            const std::string high = c.way == same_again ? "w4=1 w5=0 w6=0" : "w4=0 w5=1 w6=0";
            // The pass that reaches the end switches the output on, the
            // next one writes it; without a dead time, the next after the
            // pass that wrote the last off.
            if (dead_ms) {
                EXPECT_EQ(vekswitch_wait_us(&cs, free - 1000, 250000), 1000)
                    << "the event loop wakes at its end";
                EXPECT_EQ(writes_at(free - 1), "w4=0 w5=0 w6=0");
                EXPECT_EQ(writes_at(free), "w4=0 w5=0 w6=0");
            }
            EXPECT_EQ(writes_at(free), high);
            order("OUT1", "OFF");
            order("OUT2", "OFF");
            writes_at(free + 1);
        }
    }
}

TEST_F(SwitchRules, APulseEndsTheOutputAndAnotherOnStartsItAgain) {
    vekconf conf;
    conf.pulse_ms[2] = 50;
    vekswitch_setup(&cs, conf, 0);
    ASSERT_EQ(order("OUT3", "ON"), "done ON");
    EXPECT_EQ(writes_at(49999), "w4=0 w5=0 w6=1");
    fake_clock::monotonic = 30000;
    ASSERT_EQ(order("OUT3", "ON"), "done ON");
    EXPECT_EQ(writes_at(79999), "w4=0 w5=0 w6=1") << "started again at 30 ms";
    EXPECT_EQ(writes_at(80000), "w4=0 w5=0 w6=1");
    EXPECT_EQ(writes_at(80000), "w4=0 w5=0 w6=0") << "the next pass comes at once";
    EXPECT_EQ(order("OUT3", "PING"), "done OFF");
    EXPECT_EQ(cs.sw.next_due_us, VEKSWITCH_NEVER) << "nothing left to look at the clock for";
}

// A push button on GPIO 17 for OUT1: its press bounces (5 ms glitches) and
// is held; the debounced change toggles once, the output is written by the
// next pass, holding and the bouncing release do nothing.
TEST_F(SwitchRules, AButtonTogglesOnceOnItsDebouncedPress) {
    vektable table = vektable_default;
    table.devices[0].io_type[VEK_PIN_BUTTON] = IO_INPUT;
    table.devices[0].io_gpio[VEK_PIN_BUTTON] = 17;
    vekconf conf;
    conf.button[0] = VEKCONF_BUTTON_TOGGLE;
    vek_fill_devices(&cs, table);
    vek_configure_pins(&cs, conf);
    vekswitch_setup(&cs, conf, 0);
    const auto out1 = [&](clock_t at) { return calls_of(pass(at), 4); };
    clock_t t = 1000000;
    for (const int press : {1, 2}) {
        SCOPED_TRACE(press);
        const char *was = press == 1 ? "w4=0" : "w4=1";
        const char *now = press == 1 ? "w4=1" : "w4=0";
        for (const bool release : {false, true}) {
            for (int k = 0; k < 3; ++k) { // the bounce
                rec.reads[17] = release ? 0 : 1;
                EXPECT_EQ(out1(t += 5000), release ? now : was);
                rec.reads[17] = release ? 1 : 0;
                EXPECT_EQ(out1(t += 5000), release ? now : was);
            }
            const clock_t steady = t;
            EXPECT_EQ(out1(steady + TICKS - 1), release ? now : was);
            out1(steady + TICKS); // debounced: the order
            EXPECT_EQ(out1(steady + TICKS), now) << "written by the next pass";
            EXPECT_EQ(out1(t = steady + 20 * TICKS), now) << "held or released";
        }
    }
}

TEST_F(SwitchRules, TheWatchdogSwitchesEveryOutputOffOnceAfterSilence) {
    vekconf conf;
    conf.watchdog_s = 1;
    vekswitch_setup(&cs, conf, 0);
    fake_clock::monotonic = 500000;
    ASSERT_EQ(order("OUT1", "ON"), "done ON"); // arms it anew
    ASSERT_EQ(order("OUT2", "ON"), "done ON");
    EXPECT_EQ(writes_at(1499999), "w4=1 w5=1 w6=0");
    EXPECT_EQ(writes_at(1500000), "w4=1 w5=1 w6=0");
    EXPECT_EQ(writes_at(1500000), "w4=0 w5=0 w6=0");
    EXPECT_EQ(cs.sw.next_due_us, VEKSWITCH_NEVER) << "once, until a request arms it";
    fake_clock::monotonic = 9000000;
    ASSERT_EQ(order("OUT3", "ON"), "done ON");
    EXPECT_EQ(cs.sw.next_due_us, 10000000);
}

// ON for a time, TOGGLE and STATE with the pulse and interlock rules, each
// case a script of orders and passes on the steered clock: an order at a
// time answers as said, a pass (no device) writes as said, "=filed" says
// whether the state file keeps the device on.
TEST_F(SwitchRules, OnForATimeToggleAndStateKeepEveryRule) {
    struct step {
        clock_t at;
        const char *device, *command, *expect;
    };
    const char *PASS = nullptr;
    const struct {
        const char *name;
        uint32_t pulse3_ms; // OUT3's pulse
        bool group;         // OUT1+OUT2, 100 ms dead time, started long ago
        std::vector<step> steps;
    } cases[] = {
        {"ON:N runs out",
         0,
         false,
         {{0, "OUT1", "ON:2", "done ON"},
          {0, PASS, "", "w4=1 w5=0 w6=0"},
          {0, "OUT1", "STATE", "done ON:2"},
          {0, "OUT1", "PING", "done ON"},
          {0, "OUT1", "=filed", "0"},
          {1000000, "OUT1", "STATE", "done ON:1"},
          {1999999, "OUT1", "STATE", "done ON:1"},
          {1999999, PASS, "", "w4=1 w5=0 w6=0"},
          {2000000, PASS, "", "w4=1 w5=0 w6=0"},
          {2000000, PASS, "", "w4=0 w5=0 w6=0"},
          {2000000, "OUT1", "STATE", "done OFF"}}},
        {"ON:N again restarts it with its own N",
         0,
         false,
         {{0, "OUT1", "ON:2", "done ON"},
          {1500000, "OUT1", "ON:1", "done ON"},
          {1500000, "OUT1", "STATE", "done ON:1"},
          {2499999, PASS, "", "w4=1 w5=0 w6=0"},
          {2500000, PASS, "", "w4=1 w5=0 w6=0"},
          {2500000, PASS, "", "w4=0 w5=0 w6=0"}}},
        {"ON:N on a plain ON",
         0,
         false,
         {{0, "OUT1", "ON", "done ON"},
          {0, "OUT1", "=filed", "1"},
          {0, "OUT1", "ON:1", "done ON"},
          {0, "OUT1", "=filed", "0"},
          {1000000, PASS, "", "w4=1 w5=0 w6=0"},
          {1000000, PASS, "", "w4=0 w5=0 w6=0"}}},
        {"OFF ends it early",
         0,
         false,
         {{0, "OUT1", "ON:2", "done ON"},
          {0, PASS, "", "w4=1 w5=0 w6=0"},
          {500000, "OUT1", "OFF", "done OFF"},
          {500000, PASS, "", "w4=0 w5=0 w6=0"},
          {500000, "OUT1", "STATE", "done OFF"},
          {3000000, "OUT1", "ON", "done ON"},
          {3000000, PASS, "", "w4=1 w5=0 w6=0"},
          {9000000, PASS, "", "w4=1 w5=0 w6=0"}}},
        {"a plain ON ends it, the output on",
         0,
         false,
         {{0, "OUT1", "ON:1", "done ON"},
          {500000, "OUT1", "ON", "done ON"},
          {500000, "OUT1", "STATE", "done ON"},
          {500000, "OUT1", "=filed", "1"},
          {1000000, PASS, "", "w4=1 w5=0 w6=0"},
          {1000000, PASS, "", "w4=1 w5=0 w6=0"}}},
        {"TOGGLE ends it and starts none",
         0,
         false,
         {{0, "OUT1", "ON:1", "done ON"},
          {500000, "OUT1", "TOGGLE", "done OFF"},
          {500000, PASS, "", "w4=0 w5=0 w6=0"},
          {600000, "OUT1", "TOGGLE", "done ON"},
          {600000, "OUT1", "STATE", "done ON"},
          {2000000, PASS, "", "w4=1 w5=0 w6=0"},
          {2000000, PASS, "", "w4=1 w5=0 w6=0"}}},
        {"a pulsed device: N in the pulse's place, then the pulse again",
         50,
         false,
         {{0, "OUT3", "ON:1", "done ON"},
          {0, "OUT3", "STATE", "done ON:1"},
          {60000, PASS, "", "w4=0 w5=0 w6=1"},
          {60000, PASS, "", "w4=0 w5=0 w6=1"},
          {1000000, PASS, "", "w4=0 w5=0 w6=1"},
          {1000000, PASS, "", "w4=0 w5=0 w6=0"},
          {2000000, "OUT3", "TOGGLE", "done ON"},
          {2000000, "OUT3", "STATE", "done ON:1"},
          {2000000, "OUT3", "=filed", "1"},
          {2050000, PASS, "", "w4=0 w5=0 w6=1"},
          {2050000, PASS, "", "w4=0 w5=0 w6=0"},
          {3000000, "OUT3", "ON", "done ON"},
          {3010000, "OUT3", "TOGGLE", "done OFF"},
          {3010000, PASS, "", "w4=0 w5=0 w6=0"}}},
        {"ON:N in a group waits out the dead time, then runs",
         0,
         true,
         {{0, "OUT1", "ON", "done ON"},
          {0, PASS, "", "w4=1 w5=0 w6=0"},
          {1000, "OUT2", "ON:1", "done ON"},
          {1000, "OUT2", "STATE", "done ON:2"}, // 0.1 s to wait, then 1 s
          {1000, "OUT2", "=filed", "0"},
          {5000, PASS, "", "w4=0 w5=0 w6=0"},
          {104999, PASS, "", "w4=0 w5=0 w6=0"},
          {105000, PASS, "", "w4=0 w5=0 w6=0"},
          {105000, PASS, "", "w4=0 w5=1 w6=0"},
          {105000, "OUT2", "STATE", "done ON:1"},
          {105000, "OUT1", "PING", "done OFF"},
          {1104999, PASS, "", "w4=0 w5=1 w6=0"},
          {1105000, PASS, "", "w4=0 w5=1 w6=0"},
          {1105000, PASS, "", "w4=0 w5=0 w6=0"}}},
        {"TOGGLE in a group: on, the other off; again within the dead time: off",
         0,
         true,
         {{0, "OUT1", "ON", "done ON"},
          {0, PASS, "", "w4=1 w5=0 w6=0"},
          {1000, "OUT2", "TOGGLE", "done ON"},
          {1000, "OUT1", "PING", "done OFF"},
          {1000, "OUT2", "PING", "done ON"},
          {5000, PASS, "", "w4=0 w5=0 w6=0"},
          {6000, "OUT2", "TOGGLE", "done OFF"},
          {6000, "OUT2", "STATE", "done OFF"},
          {200000, PASS, "", "w4=0 w5=0 w6=0"},
          {200000, PASS, "", "w4=0 w5=0 w6=0"},
          {300000, "OUT1", "TOGGLE", "done ON"},
          {300000, PASS, "", "w4=1 w5=0 w6=0"}}},
    };
    console_capture console;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vek_fill_devices(&cs, vektable_default);
        for (io_device &d : vekctrl_devices(&cs)) {
            d.io_state[0] = 0; // as the case before left it: off
            d.io_state[2] = d.io_level[2] = 1;
        }
        vekconf conf;
        conf.pulse_ms[2] = c.pulse3_ms;
        if (c.group) {
            conf.interlock[0] = conf.interlock[1] = 1;
            conf.interlock_ms = 100;
        }
        vekswitch_setup(&cs, conf, -1000000);
        fake_clock::monotonic = 0;
        pass();
        for (const step &s : c.steps) {
            SCOPED_TRACE(testing::Message() << "at " << s.at << " us: "
                                            << (s.device ? s.device : "pass") << " " << s.command);
            if (!s.device) {
                EXPECT_EQ(writes_at(s.at), s.expect);
            } else if (strcmp(s.command, "=filed") == 0) {
                EXPECT_EQ(vekswitch_filed(&cs, cs.table->find(s.device)) ? "1" : "0",
                          std::string(s.expect));
            } else {
                fake_clock::monotonic = s.at;
                EXPECT_EQ(order(s.device, s.command), s.expect);
            }
        }
    }
    const std::string shown = console.take();
    EXPECT_NE(shown.find("OUT1: on for 2 s ended, output OFF\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("OUT3: on for 1 s ended, output OFF\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("OUT3: pulse of 50 ms ended, output OFF\n"), std::string::npos) << shown;
}

} // namespace
