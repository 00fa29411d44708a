// The clocks the controller reads. The daemon links vekclock.cpp (the C
// library's clock and time); unit tests link a steerable stand-in instead.
#pragma once

#include <ctime>

clock_t vekclock_clock();
time_t vekclock_time(time_t *t);
