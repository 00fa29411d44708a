/*
 * Keeps a stop signal pending while the loop works and notes its number once the wait lets it in.
 */
#include "vekpoll_stop.h"

volatile sig_atomic_t vekpoll_stop_signal = 0;

namespace {
void on_signal(int sig) {
    vekpoll_stop_signal = sig;
}
} // namespace

sigset_t vekpoll_stop_install() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // waiting gets the mask from before the block, so whatever was blocked earlier stays blocked.
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    return waiting;
}
