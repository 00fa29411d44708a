// The clocks as unit tests see them: set by the test, not by the machine.
#pragma once

#include <cstdint>
#include <ctime>

struct fake_clock {
    static clock_t process;          // what vekclock_clock (the busy loop's clock) returns
    static clock_t monotonic;        // what vekclock_monotonic (and _us) returns
    static time_t wall;              // what vekclock_time returns
    static bool wall_fails;          // vekclock_time returns -1
    static unsigned process_reads;   // calls of vekclock_clock
    static unsigned monotonic_reads; // calls of vekclock_monotonic
    static unsigned wall_reads;      // calls of vekclock_time

    static int64_t monotonic_ns;        // what vekclock_monotonic_ns returns
    static unsigned monotonic_ns_reads; // calls of vekclock_monotonic_ns

    // Back to the start: process and monotonic 0, monotonic_ns 1000 s, wall
    // 1700000000, no failure, no reads.
    static void reset();
};
