// The daemon's real clocks (the unit tests of the controller link a fake).
#include "vekclock.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// The debounce clock keeps pace with the wall clock whatever the daemon's
// other threads do: the console's writer working beside the loop must not
// make a debounce end sooner than its interval.
TEST(Clock, TheDebounceClockKeepsPaceWithTheWallClock) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i)
        writers.emplace_back([&stop] {
            while (!stop) {
            }
        });
    using steady = std::chrono::steady_clock;
    const auto wall_before = steady::now();
    const clock_t before = vekclock_clock();
    while (steady::now() - wall_before < std::chrono::milliseconds(100)) {
    }
    const clock_t after = vekclock_clock();
    const auto wall =
        std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - wall_before).count();
    stop = true;
    for (std::thread &w : writers) w.join();
    // clock() would have counted every thread's work, two to three times
    // the wall time; a clock that stood still while the loop lost its core
    // would fall behind.
    EXPECT_LE(after - before, wall + 1000);
    EXPECT_GE(after - before, wall / 2);
}
