// The daemon's console: its running account on standard output. The loop
// appends a datagram's lines to a staging area and commits them once that
// datagram is handled; a writer thread of its own then writes them, so a
// reader that stalls never stalls the loop. Output that finds the buffer full
// is dropped whole, counted, and the count shown once there is room again.
// Fixed memory; only the loop's thread calls these functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

enum {
    // One datagram's account, escaped, is at most about 29 KiB.
    VEKCONSOLE_STAGE_SIZE = 32 * 1024,
    VEKCONSOLE_RING_SIZE = 64 * 1024, // a power of two
};

// Starts the writer thread on fd (standard output in the daemon), with every
// signal blocked in it. False, with errno set, when the thread cannot start.
bool vekconsole_start(int fd);
// Commits what is staged, waits up to timeout_ms for the writer to write
// everything committed, then ends the writer thread. A writer stuck on a
// reader that does not read is left to the end of the process.
void vekconsole_stop(int timeout_ms);

// Appends to the staged output. Text from the network goes through the _net
// forms, which escape it as vektext_escape does.
void vekconsole_write(const char *data, size_t n);
void vekconsole_text(const char *text);
void vekconsole_line(const char *text); // the text and a line end, as puts does
void vekconsole_net(const char *text);
void vekconsole_net_line(const char *text);
void vekconsole_hex8(uint32_t value); // eight lower-case hexadecimal digits, as "%08x"
void vekconsole_int(long value);      // as "%ld"
// The local time of t as ctime writes it ("Mon Aug 17 05:52:44 2020\n"), or a
// bare line end when it has no such text. Reads the time zone as tzset left it.
void vekconsole_ctime(time_t t);
// A formatted line of the daemon's own; network text in it must be escaped
// first (vektext_escape).
[[gnu::format(printf, 1, 2)]] void vekconsole_printf(const char *format, ...);

// Hands the staged output to the writer: the loop calls it once per datagram.
// When the buffer cannot take all of it, all of it is dropped.
void vekconsole_commit();
// Commits, then waits up to timeout_ms until everything committed is written
// (or the reader is gone); true when nothing is left.
bool vekconsole_flush(int timeout_ms);
// Lines dropped so far, reported or not.
uint64_t vekconsole_dropped_lines();
