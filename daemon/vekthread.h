// The daemon's writer threads (the console's, the state file's) share one
// life: started with every signal blocked, so that each still goes to the
// loop's thread; at the stop given a bounded time to finish their work, then
// joined, or left to the end of the process when stuck on a reader or a disk
// (a plain thread: nothing at exit waits for it).
#pragma once

#include <ctime>
#include <pthread.h>

struct vekthread {
    pthread_t id{};
    bool running = false;
};

// Starts run(arg) on a thread of its own with every signal blocked. False,
// with errno set, when it cannot start.
bool vekthread_start(vekthread *t, void *(*run)(void *), void *arg);

// Ends a started thread: joined when finished (its work done, its end
// coming), else detached and left to the end of the process.
void vekthread_end(vekthread *t, bool finished);

// Milliseconds on the monotonic clock since start.
long vekthread_elapsed_ms(const timespec &start);

// Waits until done() is true, for at most timeout_ms; true when it is.
// Looked at every millisecond rather than through a timed wait: the C++
// runtime's timed waits read the clock with the 32-bit time calls on 32-bit
// ARM, which the release binaries must not import.
template <typename Done> bool vekthread_wait(int timeout_ms, Done done) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (done()) return true;
        if (vekthread_elapsed_ms(start) >= timeout_ms) return false;
        const timespec step{0, 1000000};
        nanosleep(&step, nullptr);
    }
}
