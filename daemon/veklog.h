// The log: accepted requests and their replies, one line each, in the file
// vekctrl.txt, or on the console when that file cannot be opened. The event
// loop stages a batch's lines and writes them in one go before its replies
// leave; the busy loop writes each line as it comes.
#pragma once

#include "vekfd.h"

#include <cstdint>

// A part of the controller record; veklog_open and veklog_close set fd.
struct veklog {
    vekfd fd;              // the log file, or none: the console serves as the log
    const char *path = ""; // the file's name, kept for reopening and reports
    bool failing = false;  // a write failed and was reported; not yet working again
    bool torn = false;     // a torn line is left: the next one starts on a line of its own
    uint64_t lost = 0;     // lines lost since the failure
    // Set while the event loop answers a batch: veklog_line stages lines in
    // the file's case, and veklog_flush writes them before the replies.
    bool batching = false;
};

// Opens path for appending, created with mode 0640, emptied first when
// truncate is set. When it cannot be opened, the console serves as the log
// and shows "  ***WARNING: Printing Logfile to stdout". A symbolic link or
// anything else but a regular file at path is refused so, with one line on
// standard error; a link is never followed.
void veklog_open(veklog *log, const char *path, bool truncate);
// Closes the log file, if any, and opens it again as veklog_open does: for
// DELETE_LOG (truncate) and for log rotation.
void veklog_reopen(veklog *log, bool truncate);
// Writes text as one line, control bytes escaped, with one write. A failed or
// short write is reported once on standard error (a torn line is cut off
// again), and once more when writing works again, with the lines lost.
// While batching, a line for the file is staged instead (what is staged is
// written first when it would not fit), and one on the console is staged
// there at once, as ever.
void veklog_line(veklog *log, const char *text);
// Writes the staged lines with one write, with the failures and reports of
// veklog_line; the lines written whole are kept, a torn one cut off again.
// Only one log stages at a time (the daemon has one).
void veklog_flush(veklog *log);
// Writes the staged lines first, then closes the log file, if any.
void veklog_close(veklog *log);
