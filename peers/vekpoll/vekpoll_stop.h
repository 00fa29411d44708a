// Stopping a peer (vekmqtt, vekweb): SIGTERM and SIGINT note the signal for
// its loop, which waits in ppoll; SIGPIPE is ignored, and so is SIGHUP: a
// peer has no log of its own to reopen, and a hang-up must not end its
// sessions.
#pragma once

#include <csignal>

// The stop signal received, once; else 0.
extern volatile sig_atomic_t vekpoll_stop_signal;

// Installs the handlers and blocks both signals but while the loop waits:
// the mask to give ppoll, so that a stop is never missed between a look at
// vekpoll_stop_signal and the wait.
sigset_t vekpoll_stop_install();
