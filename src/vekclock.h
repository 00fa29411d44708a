// The clocks the controller reads. The daemon links vekclock.cpp (the C
// library's clock and time); unit tests link a steerable stand-in instead.
#pragma once

#include <ctime>

clock_t vekclock_clock();
// The monotonic clock in microseconds, in the process clock's type and
// wrapping like it: the event loop's debounce clock, which runs on while
// the daemon sleeps.
clock_t vekclock_monotonic();
time_t vekclock_time(time_t *t);
