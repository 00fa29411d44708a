// Debounced input and driven output: the rules applied to one pin per call.
#pragma once

#include <ctime>

// Debounces one input: io_state follows level only after the two have
// differed on every call for at least debounce seconds of process time.
// Ends the process with status -1 on a null reference, or when the wall
// clock fails as a change is stamped.
void update_instate(int level, int *io_state, clock_t *io_tick, time_t *io_time, double debounce,
                    int *io_pending);

// Brings an output's io_level in line with state, stamping io_time on change.
// Ends the process with status -1 as update_instate does.
void update_outstate(int *io_level, int state, time_t *io_time);
