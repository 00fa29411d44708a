#include "vekclock.h"

#include <type_traits>

namespace {

// A clock in microseconds, kept in the clock type's width and wrapping as
// the process clock does.
clock_t micros_of(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    const auto micros = static_cast<unsigned long long>(ts.tv_sec) * 1000000ULL +
                        static_cast<unsigned long long>(ts.tv_nsec) / 1000ULL;
    return static_cast<clock_t>(static_cast<std::make_unsigned_t<clock_t>>(micros));
}

} // namespace

// The processor time of the loop's own thread, at clock's 1,000,000 counts a
// second: clock() would also count the console's and the state file's writer
// threads, and a debounce would then end sooner than its interval.
clock_t vekclock_clock() {
    return micros_of(CLOCK_THREAD_CPUTIME_ID);
}
time_t vekclock_time(time_t *t) {
    return time(t);
}
clock_t vekclock_monotonic() {
    return micros_of(CLOCK_MONOTONIC);
}
