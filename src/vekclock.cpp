#include "vekclock.h"

clock_t vek_clock() {
    return clock();
}
time_t vek_time(time_t *t) {
    return time(t);
}
