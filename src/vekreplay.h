// The replay guard: remembers the body of every accepted request, with the
// reply sent to it, for as long as the body could pass the time test again,
// so that a repeat is answered with the same reply and not carried out again.
// A body is kept by the monotonic clock, which no step of the wall clock
// moves, and also as long as the wall clock says it is within its time, in
// case that clock was set back. Fixed memory, owned by the module, mapped
// once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    VEKREPLAY_RECORDS = 16384,  // requests remembered at once
    VEKREPLAY_ARENA = 4u << 20, // bytes of their bodies and replies
    VEKREPLAY_BODY_MAX = 2047,  // the longest body and reply it takes
    VEKREPLAY_REPLY_MAX = 2047,
};

enum vekreplay_verdict { VEKREPLAY_NEW, VEKREPLAY_REPEAT, VEKREPLAY_FULL };

// Forgets everything and takes the key of the body hash (from a random source,
// so that no sender can choose two bodies that collide). The first call maps
// the guard's memory; false, with errno set, when that fails. Call it at
// start-up: nothing else allocates.
bool vekreplay_init(const uint8_t key[16]);

// The clocks an admission is judged by: the wall clock the time test read,
// in seconds, and the monotonic clock, in nanoseconds.
struct vekreplay_now {
    int64_t wall;
    int64_t monotonic_ns;
};

// Looks up body (len bytes, 1 to VEKREPLAY_BODY_MAX) among the remembered ones
// at now, after forgetting those past their time on both clocks.
// REPEAT: an equal body is remembered (past its time or not: a body held
// never takes a second record); *reply and *reply_len give the reply stored
// for it (valid until the next call). NEW: body is remembered until
// keep_until on the wall clock and as long again from now on the monotonic
// one; vekreplay_set_reply gives its reply. FULL: nothing is remembered and the
// request must not be carried out, since a repeat would not be known.
vekreplay_verdict vekreplay_admit(const char *body, size_t len, int64_t keep_until,
                                  vekreplay_now now, const char **reply, size_t *reply_len);
// The reply (at most VEKREPLAY_REPLY_MAX bytes) to the body admitted last as NEW.
void vekreplay_set_reply(const char *reply, size_t len);

// Requests remembered now.
size_t vekreplay_count();

// SipHash-2-4 of data with a 128-bit key.
uint64_t vekreplay_siphash(const uint8_t key[16], const void *data, size_t len);
