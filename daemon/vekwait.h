// The event loop's waiting between passes: a sleep in ppoll until a datagram
// waits, an input may have changed, the next debounce or switching deadline,
// or the next sweep of every input; after a datagram, no sleep for a while,
// so that a peer's next request, sent when the reply comes, finds the loop
// awake and a round trip pays no wake-up.
#pragma once

#include <cstdint>
#include <ctime>

struct vekwait {
    bool spinning = false;     // polling on like the busy loop, after a datagram
    clock_t last_datagram = 0; // on the debounce clock
};

// Before a pass of the event loop that follows no datagram: true while it
// still polls on after a datagram, and then it does not sleep. now is the
// debounce clock's reading.
bool vekwait_spinning(vekwait *w, clock_t now);
// The sweep's interval in microseconds: sweep_ms where the GPIO backend has
// events; without them its inputs are read every millisecond.
int vekwait_sweep_us(unsigned sweep_ms);
// Sleeps at most us microseconds, the wait the controller computed, as
// above. The GPIOs that saw an edge go to *edged; false when no datagram
// waits. A signal ends the sleep too.
bool vekwait_sleep(int us, uint64_t *edged);
// A datagram came at now, on the debounce clock.
void vekwait_datagram(vekwait *w, clock_t now);
