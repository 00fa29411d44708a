// The clocks as unit tests see them: set by the test, not by the machine.
#pragma once

#include <ctime>

struct fake_clock {
    static clock_t process;        // what vek_clock returns
    static time_t wall;            // what vek_time returns
    static bool wall_fails;        // vek_time returns -1
    static unsigned process_reads; // calls of vek_clock
    static unsigned wall_reads;    // calls of vek_time

    // Back to the start: process 0, wall 1700000000, no failure, no reads.
    static void reset();
};
