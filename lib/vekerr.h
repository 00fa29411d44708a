// The one way our own layers report an error: a fixed-size record (no heap,
// so it serves at run time too) that the failing function fills and the
// caller prints.
#pragma once

#include <cstdarg>
#include <cstdio>

struct vekerr {
    char text[256];
};

// Sets err's text (cut to fit) when err is given; always returns false, so
// that a failing function can end with `return vekerr_set(err, ...);`.
[[gnu::format(printf, 2, 3)]] inline bool vekerr_set(vekerr *err, const char *fmt, ...) {
    if (err) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err->text, sizeof err->text, fmt, ap);
        va_end(ap);
    }
    return false;
}
