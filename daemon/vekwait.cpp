#include "vekwait.h"

#include "gpio.h"
#include "vek_socket.h"
#include "veksig.h"
#include "vekstate.h"

#include <poll.h>

namespace {

// The wait for pigpio, which has no events: its inputs are read at this
// interval.
constexpr int POLL_MS = 1;
// How long (microseconds) the loop polls on after a datagram.
constexpr long long SPIN_US = 200;

} // namespace

bool vekwait_spinning(vekwait *w, clock_t now) {
    w->spinning = w->spinning && vekstate_elapsed_ticks(w->last_datagram, now) < SPIN_US;
    return w->spinning;
}

int vekwait_sweep_us(unsigned sweep_ms) {
    return gpio_event_fd() < 0 ? POLL_MS * 1000 : static_cast<int>(sweep_ms) * 1000;
}

bool vekwait_sleep(int us, uint64_t *edged) {
    *edged = 0;
    const int gpio_fd = gpio_event_fd();
    // A signal that came after the loop's look at veksig_pending makes the
    // wake descriptor readable, so it ends the sleep too.
    pollfd fds[3] = {
        {vek_socket_fd(), POLLIN, 0}, {veksig_wake_fd(), POLLIN, 0}, {gpio_fd, POLLIN, 0}};
    const timespec timeout = {us / 1000000, static_cast<long>(us % 1000000) * 1000};
    // On an error (EINTR included) the pass runs as after a timeout, and
    // tries the socket.
    if (ppoll(fds, gpio_fd < 0 ? 2 : 3, &timeout, nullptr) < 0) return true;
    if (fds[2].revents & POLLIN) *edged = gpio_event_take();
    return fds[0].revents != 0;
}

void vekwait_datagram(vekwait *w, clock_t now) {
    w->last_datagram = now;
    w->spinning = true;
}
