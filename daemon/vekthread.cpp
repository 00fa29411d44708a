/*
 * Pairs a thread's start with one join or detach; running tells whether that is still owed.
 */
#include "vekthread.h"

#include <cerrno>
#include <csignal>

bool vekthread_start(vekthread *t, void *(*run)(void *), void *arg) {
    sigset_t all, old;
    sigfillset(&all);
    // The new thread inherits this mask, so no signal reaches it even before run begins.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int error = pthread_create(&t->id, nullptr, run, arg);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    t->running = error == 0;
    errno = error;
    return t->running;
}

void vekthread_end(vekthread *t, bool finished) {
    if (!t->running) return;
    t->running = false;
    if (finished)
        pthread_join(t->id, nullptr);
    else
        pthread_detach(t->id);
}

long vekthread_elapsed_ms(const timespec &start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: 1.9 s to 2.1 s gives 1000 - 800 = 200.
    return (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
}
