// The replay guard: remembers the body of every accepted request, with the
// reply sent to it, for as long as the body could pass the time test again,
// so that a repeat is answered with the same reply and not carried out again.
// A body is kept by the monotonic clock, which no step of the wall clock
// moves, and also as long as the wall clock says it is within its time, in
// case that clock was set back.
// The records live in a file mapped shared: what the guard stores is in the
// page cache at once, with no system call, so a restart or a crash of the
// daemon loses none; the kernel writes it to the disk later (a power cut
// loses what it had not written yet). Fixed memory, mapped at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

struct vekerr;

enum : uint32_t {
    VEKREPLAY_RECORDS = 16384,  // requests remembered at once
    VEKREPLAY_ARENA = 4u << 20, // bytes of their bodies and replies
    VEKREPLAY_BODY_MAX = 2047,  // the longest body and reply it takes
    VEKREPLAY_REPLY_MAX = 2047,
};

enum vekreplay_verdict { VEKREPLAY_NEW, VEKREPLAY_REPEAT, VEKREPLAY_FULL };

// The clocks an admission is judged by: the wall clock the time test read,
// in seconds, and the monotonic clock, in nanoseconds.
struct vekreplay_now {
    int64_t wall;
    int64_t monotonic_ns;
};

// Opens the guard on the file at path, with the key of its body hash (from a
// random source, so that no sender can choose two bodies that collide). A new
// file, allocated on the disk whole and synced, takes the place of the one at
// path, with what vekreplay_restore takes of that one. False, with one line
// in err, when path is a link or not a regular file, when others than its
// owner may write it or another user owns it, when it is no guard file, or
// when the new file cannot be made. *note holds one line when the old file
// was damaged (records were lost), else it is empty. Call it at start-up:
// nothing else allocates.
bool vekreplay_open(const char *path, const uint8_t key[16], vekreplay_now now, vekerr *note,
                    vekerr *err);

enum vekreplay_file {
    VEKREPLAY_FILE_SOUND,   // every record was taken (or there were none)
    VEKREPLAY_FILE_DAMAGED, // some or all were not as the guard writes them: why says how
    VEKREPLAY_FILE_FOREIGN, // no guard file: nothing taken
};
// Forgets everything in the open guard, then takes the records of image
// (size bytes: what a guard file held), oldest first, each kept to its time
// on the wall clock and, on the monotonic one, for as long as it had left
// when that file was last written to. Any bytes are safe.
vekreplay_file vekreplay_restore(const void *image, size_t size, vekreplay_now now, vekerr *why);

// Looks up body (len bytes, 1 to VEKREPLAY_BODY_MAX) among the remembered ones
// at now, after forgetting those past their time on both clocks.
// REPEAT: an equal body is remembered (past its time or not: a body held
// never takes a second record); *reply and *reply_len give the reply stored
// for it (valid until the next call; none, 0 bytes, when the daemon ended
// before it was given). NEW: body is remembered, in the file before this
// returns, until keep_until on the wall clock and as long again from now on
// the monotonic one; vekreplay_set_reply gives its reply. FULL: nothing is
// remembered and the request must not be carried out, since a repeat would
// not be known.
vekreplay_verdict vekreplay_admit(const char *body, size_t len, int64_t keep_until,
                                  vekreplay_now now, const char **reply, size_t *reply_len);
// The reply (at most VEKREPLAY_REPLY_MAX bytes) to the body admitted last as
// NEW, in the file when this returns.
void vekreplay_set_reply(const char *reply, size_t len);

// Writes the file to the disk now (a stop, a reboot: never for an order).
// False, with errno set, when that fails.
bool vekreplay_sync();

// Requests remembered now.
size_t vekreplay_count();

// SipHash-2-4 of data with a 128-bit key (libsodium's), as its little-endian value.
uint64_t vekreplay_siphash(const uint8_t key[16], const void *data, size_t len);
