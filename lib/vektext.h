// Text from the network or from a file, as it may be shown on one line: a
// byte below 0x20 and 0x7f as \xHH (\x0a for a line end), every other byte
// as it is. The daemon's console and log, vekctl and the bridge all show
// outside text this way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// True for a byte that is shown as it is.
inline bool vektext_plain(unsigned char c) {
    return c >= 0x20 && c != 0x7f;
}

// Escapes the C string text into out (cap bytes, no terminator written),
// never splitting an escape. Returns the bytes written and advances text past
// what it took. No heap: the daemon's loop calls it.
size_t vektext_escape(char *out, size_t cap, const char *&text);

// text escaped whole (a NUL byte too, as \x00); with max, only its first max
// bytes, and "..." when it is longer.
std::string vektext_escaped(std::string_view text, size_t max = std::string_view::npos);
