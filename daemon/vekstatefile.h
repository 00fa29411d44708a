// The commanded state of each switched output, kept across restarts
// (VEKCTRL_START=restore) in a small text file, one line per device of the
// table in its order and a CRC-32 line:
//     OUT1 on
//     OUT2 off
//     ...
//     crc32 89abcdef
// The file is replaced whole (a temporary file, fsync, rename, fsync of the
// directory), so after a crash it holds the old or the new states; one that
// does not match this layout byte for byte is damaged and never half-read.
#pragma once

#include "vektable.h"

#include <cstdint>

struct vekerr;

struct vekstatefile_states {
    // The devices whose states these are, in the file's order: a table that
    // lives as long as the states (the settings' one in the daemon).
    const vektable *table = &vektable_default;
    int32_t state[VEK_DEVICES_MAX]; // 0 off, 1 on
};

// The file's text for states; its length, or 0 when out (of size cap) is too small.
size_t vekstatefile_format(const vekstatefile_states &states, char *out, size_t cap);
// Parses a whole file's text for the devices of out->table; false, with the
// reason in err, when it is damaged.
bool vekstatefile_parse(const char *text, size_t size, vekstatefile_states *out, vekerr *err);

// Reads path into *out, for the devices of out->table. False, with *out all
// off and the reason in err, when
// the file is missing, cannot be read or is damaged.
bool vekstatefile_load(const char *path, vekstatefile_states *out, vekerr *err);
// Replaces path with states, atomically and durably, through a new file at
// path.tmp (a stale regular file there is removed first; a link, a FIFO or
// anything else is refused). False with the reason in err.
bool vekstatefile_save(const char *path, const vekstatefile_states &states, vekerr *err);

// The writer: a thread that saves the latest states handed to it, so that
// the request loop never waits for the disk. states is what the file holds.
// A failed save is said once on standard error and tried again every second
// until one succeeds, which is said once too.
bool vekstatefile_start(const char *path, const vekstatefile_states &states, vekerr *err);
// Hands new states to the writer (no heap, no disk; a lock held only for a
// copy). Nothing happens when the writer is not started.
void vekstatefile_put(const vekstatefile_states &states);
// Waits until the writer has saved the last states handed to it (at most
// timeout_ms; a save that keeps failing gets one last try), then ends it.
// True when nothing is left unsaved.
bool vekstatefile_stop(int timeout_ms);
