// The clocks the controller reads. The daemon links vekclock.cpp (the
// monotonic clock and the C library's time); unit tests link a steerable
// stand-in instead.
#pragma once

#include <cstdint>
#include <ctime>

// The debounce clock: the monotonic clock in microseconds, in clock_t and
// wrapping as a count of that type does. vekclock_monotonic is the same clock
// under the name the event loop uses (unit tests steer the two apart).
clock_t vekclock_clock();
clock_t vekclock_monotonic();
time_t vekclock_time(time_t *t);
// The monotonic clock in microseconds, 64 bits wide on every machine: the
// timers of pulses, dead times and the watchdog, which outlast what a 32-bit
// clock_t holds.
int64_t vekclock_monotonic_us();
// A monotonic clock in nanoseconds, for rate limits: never stepped, and cheap
// (the coarse clock, a few milliseconds fine, which rates of a second need).
int64_t vekclock_monotonic_ns();
