// The event loop's waiting between passes: a sleep in ppoll until a datagram
// waits, an input may have changed, the next debounce or switching deadline,
// or the next sweep of every input; after a datagram, no sleep for a while,
// so that a peer's next request, sent when the reply comes, finds the loop
// awake and a round trip pays no wake-up.
#pragma once

#include <cstdint>
#include <ctime>

struct ctrl_state;

struct vekwait {
    bool spinning = false;     // polling on like the busy loop, after a datagram
    clock_t last_datagram = 0; // on the debounce clock
};

// Before a pass of the event loop that follows no datagram: sleeps as above
// unless it is still polling on. clock is the debounce clock, sweep_ms the
// sweep's interval where the GPIO backend has events (without them its
// inputs are read every millisecond). The GPIOs that saw an edge go to
// *edged; false when no datagram waits. A signal ends the sleep too.
bool vekwait_before_pass(vekwait *w, const ctrl_state *cs, clock_t (*clock)(), unsigned sweep_ms,
                         uint64_t *edged);
// A datagram came at now, on the debounce clock.
void vekwait_datagram(vekwait *w, clock_t now);
