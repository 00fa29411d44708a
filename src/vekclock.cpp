#include "vekclock.h"

clock_t vekclock_clock() {
    return clock();
}
time_t vekclock_time(time_t *t) {
    return time(t);
}
