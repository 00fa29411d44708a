// The daemon's real clocks (the unit tests of the controller link a fake).
#include "vekclock.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

// The debounce clock is the loop thread's processor time: a writer thread
// that works while the loop waits must not move it.
TEST(Clock, OtherThreadsDoNotAdvanceTheDebounceClock) {
    std::atomic<bool> stop{false};
    std::thread busy([&stop] {
        while (!stop) {
        }
    });
    const clock_t before = vekclock_clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const clock_t after = vekclock_clock();
    stop = true;
    busy.join();
    // Sleeping costs this thread next to nothing; clock() would have
    // counted the busy thread's 200 ms.
    EXPECT_LT(after - before, 50000);
}

TEST(Clock, TheDebounceClockCountsMicrosecondsOfWork) {
    const clock_t before = vekclock_clock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) {
    }
    const clock_t worked = vekclock_clock() - before;
    // A loaded machine may take the core away; never more than wall time.
    EXPECT_GT(worked, 1000);
    EXPECT_LE(worked, 150000);
}
