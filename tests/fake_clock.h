// The clocks as unit tests see them: set by the test, not by the machine.
#pragma once

#include <ctime>

struct fake_clock {
    static clock_t process; // what vek_clock returns
    static time_t wall;     // what vek_time returns
    static bool wall_fails; // vek_time returns -1
};
