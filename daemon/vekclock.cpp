#include "vekclock.h"

#include <type_traits>

// The debounce clock of both loops: the monotonic clock in microseconds
// (clock's 1,000,000 counts a second), kept in clock_t's width and wrapping
// as a count of that type does. Not clock(), the process clock: the writer
// threads add their processor time to it, so a debounce would end sooner
// than its interval. The monotonic clock is also what the loop never
// pausing made the process clock stand for: the wall clock's pace.
clock_t vekclock_clock() {
    const auto micros = static_cast<unsigned long long>(vekclock_monotonic_us());
    return static_cast<clock_t>(static_cast<std::make_unsigned_t<clock_t>>(micros));
}
clock_t vekclock_monotonic() {
    return vekclock_clock();
}
int64_t vekclock_monotonic_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
time_t vekclock_time(time_t *t) {
    return time(t);
}
int64_t vekclock_monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
