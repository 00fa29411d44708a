/*
 * Turns raw pin levels into debounced input states and brings output levels in line with commanded
 * states, stamping the wall-clock time of each change. A pin's history lives in the caller's
 * variables between calls. The debounce wait is measured in ticks, apart from that stamp.
 */
#include "vekstate.h"

#include "vekclock.h"

#include <cstdio>
#include <cstdlib>
#include <type_traits>

// Ticks elapsed since start, in the clock type's own width: the subtraction
// wraps like the clock does, and only the difference is read as signed.
long long vekstate_elapsed_ticks(clock_t start, clock_t now) {
    using uclock = std::make_unsigned_t<clock_t>;
    // With a 32-bit clock_t, start 2147483000 and now -2147483000 give 1296 ticks across the wrap.
    return static_cast<clock_t>(static_cast<uclock>(now) - static_cast<uclock>(start));
}

double vekstate_elapsed(clock_t start, clock_t now) {
    return static_cast<double>(vekstate_elapsed_ticks(start, now)) / 1000000.0;
}

void update_instate(int level, int *io_state, clock_t *io_tick, time_t *io_time, double debounce,
                    int *io_pending) {
    vekstate_clock clock{vekclock_clock};
    vekstate_update_instate(level, io_state, io_tick, io_time, debounce, io_pending, clock);
}

void vekstate_update_instate(int level, int *io_state, clock_t *io_tick, time_t *io_time,
                             double debounce, int *io_pending, vekstate_clock &clock) {
    if (!io_state || !io_tick || !io_time || !io_pending) {
        fprintf(stderr, " ***ERROR: NULL POINTER in update_instate()\n");
        exit(-1);
    }
    // Level and state both become 0 or 1, so any non-zero values compare equal and 1 - state
    // flips.
    level = level != 0;
    if (*io_state != 0) *io_state = 1;
    if (*io_state == level) {
        *io_pending = 0;
        return;
    }
    // The first differing call only starts the wait, so even a debounce of 0 needs a second one.
    // With 0.05, a wait begun at tick 1000000 lets the state flip from tick 1050000 on.
    if (*io_pending == 0) {
        *io_tick = clock.now();
        *io_pending = 1;
        return;
    }
    if (vekstate_elapsed(*io_tick, clock.now()) < debounce) return;
    *io_state = 1 - *io_state;
    *io_pending = 0;
    if (vekclock_time(io_time) == static_cast<time_t>(-1)) {
        fprintf(stderr, " ***ERROR: in time() in update_instate()\n");
        exit(-1);
    }
}

void update_outstate(int *io_level, int state, time_t *io_time) {
    if (!io_level || !io_time) {
        fprintf(stderr, " ***ERROR: NULL POINTER in update_outstate()\n");
        exit(-1);
    }
    if (*io_level != 0) *io_level = 1;
    state = state != 0;
    // Returning here keeps the stamp at the last real change.
    if (*io_level == state) return;
    *io_level = state;
    if (vekclock_time(io_time) == static_cast<time_t>(-1)) {
        fprintf(stderr, " ***ERROR: in time() in update_outstate()\n");
        exit(-1);
    }
}
