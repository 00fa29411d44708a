#include "veksig.h"

#include "vekfd.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

std::atomic<int> veksig_pending{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in signal handlers");

namespace {

std::atomic<int> stop_signal{0};
std::atomic<int> hup{0};
vekfd wake; // an eventfd, open for the whole run

void on_signal(int signo) {
    if (signo == SIGHUP)
        hup = 1;
    else
        stop_signal = signo;
    veksig_pending = 1;
    const int saved = errno;
    const uint64_t one = 1;
    if (wake && write(wake.get(), &one, sizeof one) < 0) {
        // Full or gone: the flag alone still tells the loop.
    }
    errno = saved;
}

} // namespace

bool veksig_install(veksig_hup on_hup) {
    if (!wake) wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake) return false;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Restarted, so that no call of the loop or a library fails with EINTR.
    sa.sa_flags = SA_RESTART;
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGTERM, &sa, nullptr) == 0 && sigaction(SIGINT, &sa, nullptr) == 0 &&
           sigaction(SIGHUP, on_hup == veksig_hup::take ? &sa : &ignore, nullptr) == 0 &&
           sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

int veksig_wake_fd() {
    return wake.get();
}

veksig_events veksig_take() {
    veksig_pending = 0;
    uint64_t count;
    if (read(wake.get(), &count, sizeof count) < 0) {
        // Empty already: another look took it.
    }
    // exchange: a SIGHUP that comes between the look and the clear is kept.
    return veksig_events{stop_signal.load(), hup.exchange(0) != 0};
}
