/*
 * Stands in for the program's clocks: each vekclock call returns a static value that the test
 * sets, and most calls also count themselves. The state is shared by the whole process, so a test
 * calls reset before it relies on a value or a count.
 */
#include "fake_clock.h"

#include "vekclock.h"

namespace {
constexpr time_t START_WALL = 1700000000;
constexpr int64_t START_MONOTONIC_NS = 1000'000'000'000;
} // namespace

clock_t fake_clock::process = 0;
clock_t fake_clock::monotonic = 0;
time_t fake_clock::wall = START_WALL;
bool fake_clock::wall_fails = false;
unsigned fake_clock::process_reads = 0;
unsigned fake_clock::monotonic_reads = 0;
unsigned fake_clock::wall_reads = 0;
int64_t fake_clock::monotonic_ns = START_MONOTONIC_NS;
unsigned fake_clock::monotonic_ns_reads = 0;

void fake_clock::reset() {
    process = 0;
    monotonic = 0;
    monotonic_reads = 0;
    wall = START_WALL;
    wall_fails = false;
    process_reads = 0;
    wall_reads = 0;
    monotonic_ns = START_MONOTONIC_NS;
    monotonic_ns_reads = 0;
}

clock_t vekclock_clock() {
    ++fake_clock::process_reads;
    return fake_clock::process;
}

clock_t vekclock_monotonic() {
    ++fake_clock::monotonic_reads;
    return fake_clock::monotonic;
}

// Shares its value with vekclock_monotonic but leaves monotonic_reads alone.
int64_t vekclock_monotonic_us() {
    return static_cast<int64_t>(fake_clock::monotonic);
}

time_t vekclock_time(time_t *t) {
    ++fake_clock::wall_reads;
    // The failure value goes through the pointer too, as with time().
    const time_t now = fake_clock::wall_fails ? static_cast<time_t>(-1) : fake_clock::wall;
    if (t) *t = now;
    return now;
}

int64_t vekclock_monotonic_ns() {
    ++fake_clock::monotonic_ns_reads;
    return fake_clock::monotonic_ns;
}
