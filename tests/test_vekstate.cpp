// Debouncing of one input and driving of one output, on steered clocks.
#include "fake_clock.h"
#include "vekstate.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "test_util.h"

#include <gtest/gtest.h>

namespace {

using uclock = std::make_unsigned_t<clock_t>;

constexpr double DEBOUNCE = 0.05;
// POSIX counts 1,000,000 process-clock ticks a second, so 0.05 s is 50000. The two constants must
// change together, because the boundary rows rely on TICKS - 1 being too short and TICKS being
// enough.
constexpr clock_t TICKS = 50000; // DEBOUNCE in process-clock counts
constexpr time_t OLD_TIME = 1600000000;

// The clock reading `ticks` counts after `start`, wrapping like the clock
// type does; built through the unsigned type so nothing overflows.
clock_t clock_after(clock_t start, clock_t ticks) {
    // Adding in the signed type would be undefined on overflow; the unsigned sum wraps instead.
    // With a 32-bit clock, 2147463647 + 50000 comes back as -2147453649.
    return static_cast<clock_t>(static_cast<uclock>(start) + static_cast<uclock>(ticks));
}

// One input pin's fields, as the refresh pass hands them over.
struct input_pin {
    int state = 0;
    clock_t tick = 0;
    // Differs from the wall times the tests set, so a pin that still holds it was not stamped.
    time_t time = OLD_TIME;
    int pending = 0;

    void update(int level, double debounce = DEBOUNCE) {
        // The pin's own fields are passed by address, so what one call leaves in them is what the
        // next call starts from, and a test can play a sequence of levels.
        update_instate(level, &state, &tick, &time, debounce, &pending);
    }
};

class Instate : public testing::Test {
  protected:
    // The fake clock is shared by all tests in the program, so each one has to start from a reset
    // clock and not from the times the last one left.
    void SetUp() override { fake_clock::reset(); }
    input_pin pin;
};

// One call of update_instate(): the pin's fields before it, the level and clock it sees, and what
// it must leave behind.
struct transition {
    const char *what;
    int state, pending, level; // before the call, and the level handed in
    clock_t elapsed;           // debounce clock now, counted from the pin's io_tick
    double debounce;
    int want_state, want_pending;
    // want_stamp is set just for rows in which the state really changes; starting or dropping a
    // timing leaves the pin's time alone.
    bool want_new_tick, want_stamp;
    // One reading when the level differs from the state, none when they agree, since then there is
    // no interval to measure.
    unsigned want_process_reads;
};

// Every transition of the input's two states, plus how the values are taken.
constexpr transition transitions[] = {
    {"stable, level 0 equals state", 0, 0, 0, 0, DEBOUNCE, 0, 0, false, false, 0},
    {"stable, level 1 equals state", 1, 0, 1, 0, DEBOUNCE, 1, 0, false, false, 0},
    {"stable, level 1 differs: timing starts", 0, 0, 1, 0, DEBOUNCE, 0, 1, true, false, 1},
    {"stable, level 0 differs: timing starts", 1, 0, 0, 0, DEBOUNCE, 1, 1, true, false, 1},
    {"pending, level agrees again", 0, 1, 0, 2 * TICKS, DEBOUNCE, 0, 0, false, false, 0},
    {"pending, one count short of the interval", 0, 1, 1, TICKS - 1, DEBOUNCE, 0, 1, false, false,
     1},
    {"pending, exactly the interval", 0, 1, 1, TICKS, DEBOUNCE, 1, 0, false, true, 1},
    {"pending, well past the interval", 1, 1, 0, 40 * TICKS, DEBOUNCE, 0, 0, false, true, 1},
    {"interval 0, first difference only starts timing", 0, 0, 1, 0, 0.0, 0, 1, true, false, 1},
    {"interval 0, second call changes", 0, 1, 1, 0, 0.0, 1, 0, false, true, 1},
    {"clock behind the tick: the difference is signed", 0, 1, 1, -1, DEBOUNCE, 0, 1, false, false,
     1},
    {"level 5 counts as 1", 1, 0, 5, 0, DEBOUNCE, 1, 0, false, false, 0},
    {"level -1 counts as 1", 0, 1, -1, TICKS, DEBOUNCE, 1, 0, false, true, 1},
    {"stored state 5 is rewritten as 1, level equal", 5, 0, 1, 0, DEBOUNCE, 1, 0, false, false, 0},
    {"stored state 5 is rewritten as 1, level differs", 5, 0, 0, 0, DEBOUNCE, 1, 1, true, false, 1},
};

TEST_F(Instate, TransitionTable) {
    constexpr clock_t TICK = 7000000;
    constexpr time_t NOW = 1700000123;
    for (const transition &t : transitions) {
        SCOPED_TRACE(t.what);
        // The read counts are compared per row below, so they must start from zero for each row
        // and not add up over the table.
        fake_clock::reset();
        fake_clock::process = clock_after(TICK, t.elapsed);
        fake_clock::wall = NOW;
        // Aggregate initialisation: the order must stay that of input_pin's fields, state, tick,
        // time, pending.
        pin = {t.state, TICK, OLD_TIME, t.pending};

        pin.update(t.level, t.debounce);

        EXPECT_EQ(pin.state, t.want_state);
        EXPECT_EQ(pin.pending, t.want_pending);
        EXPECT_EQ(pin.tick, t.want_new_tick ? fake_clock::process : TICK);
        EXPECT_EQ(pin.time, t.want_stamp ? NOW : OLD_TIME);
        EXPECT_EQ(fake_clock::process_reads, t.want_process_reads);
        EXPECT_EQ(fake_clock::wall_reads, t.want_stamp ? 1u : 0u);
    }
}

// The calls come at 0, 30000, 40000, 89999 and 90000 counts. The level falls back at 30000, so the
// timing that began at 0 is dropped, and the one begun at 40000 ends at 90000.
TEST_F(Instate, GlitchShorterThanIntervalIsForgotten) {
    pin.update(1); // t = 0: timing starts
    fake_clock::process = TICKS - 20000;
    pin.update(0); // back before the interval: forgotten
    EXPECT_EQ(pin.pending, 0);

    const clock_t second = TICKS - 10000;
    fake_clock::process = second;
    pin.update(1); // a new interval starts here, not at 0
    EXPECT_EQ(pin.tick, second);

    // 89999 counts: had the first tick been kept, the interval would have ended at 50000 and the
    // state would change here.
    fake_clock::process = second + TICKS - 1; // well past 0 + interval
    pin.update(1);
    EXPECT_EQ(pin.state, 0);
    EXPECT_EQ(pin.pending, 1);

    fake_clock::process = second + TICKS;
    pin.update(1);
    EXPECT_EQ(pin.state, 1);
    EXPECT_EQ(pin.pending, 0);
}

// The wall clock shows another time at each of the three calls, so the stamp tells which call made
// it: the third, at 50000 counts, not the one that started the timing or the one halfway.
TEST_F(Instate, ChangeIsStampedAtTheChangingCall) {
    fake_clock::wall = 1700000000;
    pin.update(1);
    fake_clock::wall = 1700000003;
    fake_clock::process = TICKS / 2;
    pin.update(1);
    EXPECT_EQ(pin.time, OLD_TIME);

    fake_clock::wall = 1700000007;
    fake_clock::process = TICKS;
    pin.update(1);
    EXPECT_EQ(pin.state, 1);
    EXPECT_EQ(pin.time, 1700000007);
}

// The elapsed time is taken in the clock type's own width, whatever that is
// (32 bits on the Pi, where the clock wraps after about 71.6 minutes).
TEST_F(Instate, ElapsedTimeSurvivesTheClockWrapping) {
    struct start_point {
        const char *what;
        clock_t tick;
    };
    // On a 32-bit clock the first start wraps from positive to negative within the interval. The
    // second runs from -20000 to 30000, which is a wrap only when the counts are seen as unsigned.
    const start_point starts[] = {
        {"from just below the largest value to the most negative",
         std::numeric_limits<clock_t>::max() - 20000},
        {"across zero, where the unsigned count wraps", -20000},
    };
    for (const start_point &s : starts) {
        SCOPED_TRACE(s.what);
        fake_clock::reset();
        pin = {};
        fake_clock::process = s.tick;
        pin.update(1);
        // The steps below count from this tick, so they would prove nothing if the first call had
        // not recorded it.
        ASSERT_EQ(pin.tick, s.tick);

        fake_clock::process = clock_after(s.tick, TICKS - 1);
        pin.update(1);
        EXPECT_EQ(pin.state, 0) << "one count short of the interval";

        fake_clock::process = clock_after(s.tick, TICKS);
        pin.update(1);
        EXPECT_EQ(pin.state, 1) << "exactly the interval";
    }
}

// A clock wider than 32 bits must not be cut to 32 bits on the way.
TEST_F(Instate, ElapsedTimeUsesTheWholeWidthOfTheClock) {
    if constexpr (sizeof(clock_t) * 8 <= 32) {
        GTEST_SKIP() << "clock_t is 32 bits wide here";
    } else {
        pin.update(1);
        // 2^32 counts later, plus a remainder that alone is below the interval.
        const uclock past_32_bits = uclock{std::numeric_limits<uint32_t>::max()} + 1;
        // The elapsed time is 4294967296 + 49999 counts. Its low 32 bits alone are 49999, one
        // short of the interval, so a cut value would leave the state at 0.
        fake_clock::process = clock_after(0, static_cast<clock_t>(past_32_bits + TICKS - 1));
        pin.update(1);
        EXPECT_EQ(pin.state, 1);
    }
}

using InstateDeathTest = Instate;

// Each call passes null for one of the four pointers and valid addresses for the rest. EXPECT_EXIT
// runs the call in a child process, so the exit with 255 does not end the test program.
TEST_F(InstateDeathTest, NullReferenceEndsWithStatus255) {
    const std::string message = exactly(" ***ERROR: NULL POINTER in update_instate()\n");
    int state = 0, pending = 0;
    clock_t tick = 0;
    time_t when = 0;
    // The level equals the state, so a call that got this far would need none of them.
    EXPECT_EXIT(update_instate(0, nullptr, &tick, &when, DEBOUNCE, &pending),
                testing::ExitedWithCode(255), message);
    EXPECT_EXIT(update_instate(0, &state, nullptr, &when, DEBOUNCE, &pending),
                testing::ExitedWithCode(255), message);
    EXPECT_EXIT(update_instate(0, &state, &tick, nullptr, DEBOUNCE, &pending),
                testing::ExitedWithCode(255), message);
    EXPECT_EXIT(update_instate(0, &state, &tick, &when, DEBOUNCE, nullptr),
                testing::ExitedWithCode(255), message);
}

// The wall clock is read only when the state changes, so the pin must first be pending with its
// full interval elapsed; an earlier call would never meet the failing clock.
TEST_F(InstateDeathTest, FailedWallClockAtAChangeEndsWithStatus255) {
    pin.update(1);
    fake_clock::process = TICKS;
    fake_clock::wall_fails = true;
    EXPECT_EXIT(pin.update(1), testing::ExitedWithCode(255),
                exactly(" ***ERROR: in time() in update_instate()\n"));
}

// One output pin's fields.
struct output_pin {
    int level = 0;
    time_t time = OLD_TIME;

    // No clock or interval is handed in: an output follows its state at once, without debouncing.
    void update(int state) { update_outstate(&level, state, &time); }
};

class Outstate : public testing::Test {
  protected:
    void SetUp() override { fake_clock::reset(); }
    output_pin pin;
};

TEST_F(Outstate, LevelFollowsState) {
    struct row {
        int level, state;
        int want_level;
        bool want_stamp;
    };
    // A nonzero value counts as on, for the level and for the state. Level 7 with state 1 is
    // therefore no change: it is rewritten as 1 but not stamped. Level 0 with state 2 is a change
    // and gives level 1, never 2.
    constexpr row rows[] = {
        {0, 1, 1, true},  {1, 1, 1, false}, {1, 0, 0, true}, {0, 0, 0, false},
        {7, 1, 1, false}, {7, 0, 0, true},  {0, 2, 1, true}, {1, -1, 1, false},
    };
    constexpr time_t NOW = 1700000456;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "level " << r.level << ", state " << r.state);
        fake_clock::reset();
        fake_clock::wall = NOW;
        pin = {r.level, OLD_TIME};

        pin.update(r.state);

        EXPECT_EQ(pin.level, r.want_level);
        EXPECT_EQ(pin.time, r.want_stamp ? NOW : OLD_TIME);
        EXPECT_EQ(fake_clock::wall_reads, r.want_stamp ? 1u : 0u);
        // Nothing is timed here, so the process clock stays unread even when the level changes.
        EXPECT_EQ(fake_clock::process_reads, 0u);
    }
}

// The second call sees a later wall time, so a stamp renewed without a change would show as
// 1700000009.
TEST_F(Outstate, RepeatedCallChangesNothing) {
    fake_clock::wall = 1700000000;
    pin.update(1);
    fake_clock::wall = 1700000009;
    pin.update(1);
    EXPECT_EQ(pin.level, 1);
    EXPECT_EQ(pin.time, 1700000000);
}

using OutstateDeathTest = Outstate;

// Level and state are both 0, so no change is due; the null check has to come before that
// comparison.
TEST_F(OutstateDeathTest, NullReferenceEndsWithStatus255) {
    const std::string message = exactly(" ***ERROR: NULL POINTER in update_outstate()\n");
    int level = 0;
    time_t when = 0;
    EXPECT_EXIT(update_outstate(nullptr, 0, &when), testing::ExitedWithCode(255), message);
    EXPECT_EXIT(update_outstate(&level, 0, nullptr), testing::ExitedWithCode(255), message);
}

// The pin starts at level 0, so the very first call is already a change and reads the wall clock;
// no timing has to be run first as for an input.
TEST_F(OutstateDeathTest, FailedWallClockAtAChangeEndsWithStatus255) {
    fake_clock::wall_fails = true;
    EXPECT_EXIT(pin.update(1), testing::ExitedWithCode(255),
                exactly(" ***ERROR: in time() in update_outstate()\n"));
}

} // namespace
