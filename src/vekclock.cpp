#include "vekclock.h"

#include <type_traits>

clock_t vekclock_clock() {
    return clock();
}
time_t vekclock_time(time_t *t) {
    return time(t);
}
clock_t vekclock_monotonic() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const auto micros = static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL +
                        static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL;
    // Kept in the clock type's width, wrapping as the process clock does.
    return static_cast<clock_t>(static_cast<std::make_unsigned_t<clock_t>>(micros));
}
