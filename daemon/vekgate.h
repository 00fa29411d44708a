// The network-safety settings applied to each datagram: the allow-list and
// the budget of failed hash tests before it is examined, the replay guard once
// it is accepted. With every setting at its default each call is one test of
// a flag, and no clock is read.
#pragma once

#include <ctime>
#include <netinet/in.h>
#include <string_view>

struct vekconf;

// Takes the settings and, for the replay guard when replay_guard says it is
// on (start-up's decision: veksettings_replay_guard), draws its key from the
// kernel's random source and opens its file with the records of the daemon
// before (one line on standard error when that file was damaged); ends the
// process with status 1, after one line, when either fails.
void vekgate_init(const vekconf &conf, bool replay_guard);
// Writes the replay guard's records to the disk (a stop, a reboot); one line
// on standard error when that fails.
void vekgate_stop();

// A datagram came from sender: false when it is to be dropped unexamined,
// reported here (one line a second at most, with the count of the others).
bool vekgate_screen(const sockaddr_in &sender);
// The datagram screened last failed the hash test.
void vekgate_hash_failed();

enum vekgate_verdict {
    VEKGATE_CARRY_OUT, // a new request: carry it out, then vekgate_replied
    VEKGATE_REPEAT,    // a repeat, reported: *first_reply is the reply sent the first time
    VEKGATE_REFUSED,   // the replay guard is full, or a repeat whose reply was not
                       // kept: drop it; reported
};
// The request whose body is in body passed every test at now (the clock the
// time test read); body_time is its time. *first_reply is valid until the next
// call.
vekgate_verdict vekgate_accepted(const char *body, time_t body_time, time_t now,
                                 std::string_view *first_reply);
// The reply (with its hash) to the request just carried out.
void vekgate_replied(const char *reply);
