// Debounced input and driven output: the rules applied to one pin per call.
#pragma once

#include <ctime>

// Debounces one input: io_state follows level only after the two have
// differed on every call for at least debounce seconds on the debounce
// clock (vekclock_clock: the monotonic clock).
// Ends the process with status -1 on a null reference, or when the wall
// clock fails as a change is stamped.
void update_instate(int level, int *io_state, clock_t *io_tick, time_t *io_time, double debounce,
                    int *io_pending);

// The debounce clock of one refresh pass: read once, on first use, so a
// pass reads it at most once however many inputs are debouncing, and not at
// all when none is. read is vekclock_clock (the busy loop's) or
// vekclock_monotonic (the event loop's): in the daemon both read the
// monotonic clock; unit tests steer them apart.
struct vekstate_clock {
    clock_t (*read)();
    bool taken = false;
    clock_t value = 0;
    clock_t now() {
        if (!taken) {
            value = read();
            taken = true;
        }
        return value;
    }
};

// update_instate's rule on the pass's clock.
void vekstate_update_instate(int level, int *io_state, clock_t *io_tick, time_t *io_time,
                             double debounce, int *io_pending, vekstate_clock &clock);

// Seconds (ticks: microseconds) from start to now on a debounce clock,
// wrapping as the clock does.
double vekstate_elapsed(clock_t start, clock_t now);
long long vekstate_elapsed_ticks(clock_t start, clock_t now);

// Brings an output's io_level in line with state, stamping io_time on change.
// Ends the process with status -1 as update_instate does.
void update_outstate(int *io_level, int state, time_t *io_time);
