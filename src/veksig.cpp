/*
 * Turns signals into flags: the handler does nothing but store sig_atomic_t values, and
 * veksig_take picks them up later in ordinary code.
 */
#include "veksig.h"

volatile sig_atomic_t veksig_pending = 0;

namespace {

volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t hup = 0;

void on_signal(int signo) {
    if (signo == SIGHUP)
        hup = 1;
    else
        stop_signal = signo;
    veksig_pending = 1;
}

} // namespace

bool veksig_install() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Restarted, so that no call of the loop or a library fails with EINTR.
    sa.sa_flags = SA_RESTART;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0 &&
           sigaction(SIGHUP, &sa, nullptr) == 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

veksig_events veksig_take() {
    // Cleared before the flags are read, so a signal that lands during the reads leaves it set for
    // another take.
    veksig_pending = 0;
    veksig_events e{stop_signal, hup != 0};
    hup = 0;
    return e;
}
