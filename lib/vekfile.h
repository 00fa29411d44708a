// Files replaced whole (the state file, the replay guard's file): a new file
// beside the old one, synced, renamed over it, and the directory synced so
// that the rename lasts. After a crash the old file or the new one is there.
#pragma once

#include "vekerr.h"
#include "vekfd.h"

#include <sys/types.h>

// open(2), tried again when a signal interrupts it.
vekfd vekfile_open(const char *path, int flags, mode_t mode = 0);

// A new, empty file at temp, opened for access (O_WRONLY or O_RDWR) with
// mode. Anything else found there is never opened: a stale temporary left by
// a killed writer (a regular file) is removed first; a link, a FIFO or
// anything else is refused and left as it is. None, with the reason in err,
// on failure.
vekfd vekfile_create(const char *temp, int access, mode_t mode, vekerr *err);

// Syncs the directory that holds path, after a rename into it.
bool vekfile_sync_directory(const char *path, vekerr *err);
