// Signals, of the daemon and of its peers (vekmqtt, vekweb): SIGTERM and
// SIGINT ask to stop; SIGHUP asks the daemon to reopen its log, and is
// ignored by a peer, which has no log of its own and whose sessions a
// hang-up must not end; SIGPIPE is ignored, so a reader that goes away
// costs output, not the program. The handlers only note the signal; the
// loop looks once a pass.
#pragma once

#include <atomic>
#include <csignal>

// Set by the handlers: nonzero when a signal waits to be looked at.
// Atomic rather than volatile: with a library that starts threads of its own
// (pigpio) a handler may run on another thread than the loop.
extern std::atomic<int> veksig_pending;

struct veksig_events {
    int stop; // SIGTERM or SIGINT, once received; else 0
    bool hup; // SIGHUP received since the last look
};

// What SIGHUP does: noted for the loop (the daemon's log), or nothing.
enum class veksig_hup { take, ignore };

// Installs the handlers and ignores SIGPIPE; false, with errno set, on failure.
bool veksig_install(veksig_hup on_hup);
// A descriptor that is readable while a signal waits to be looked at, for a
// loop that sleeps in poll: a signal between its look at veksig_pending and
// its poll still wakes it. veksig_take empties it. -1 before veksig_install.
int veksig_wake_fd();
// What has come since the last look. veksig_pending is cleared first, so a
// signal that arrives meanwhile is seen at the next look.
veksig_events veksig_take();
