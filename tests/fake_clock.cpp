/*
 * Answers the program's clock calls from static values a test sets, so time moves only when told
 * to.
 */
#include "fake_clock.h"

#include "vekclock.h"

clock_t fake_clock::process = 0;
time_t fake_clock::wall = 1700000000;
bool fake_clock::wall_fails = false;

clock_t vek_clock() {
    return fake_clock::process;
}

time_t vek_time(time_t *t) {
    const time_t now = fake_clock::wall_fails ? static_cast<time_t>(-1) : fake_clock::wall;
    if (t) *t = now;
    return now;
}
