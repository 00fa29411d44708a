/*
 * Turns control bytes into visible escapes in two ways: a resumable, heap-free form that fills a
 * caller's buffer, and one that returns a string; both build their escapes with the same helper.
 */
#include "vektext.h"

namespace {

constexpr char HEX[] = "0123456789abcdef";

void put_escape(char *out, unsigned char c) {
    out[0] = '\\';
    out[1] = 'x';
    out[2] = HEX[c >> 4];
    out[3] = HEX[c & 15];
}

} // namespace

size_t vektext_escape(char *out, size_t cap, const char *&text) {
    size_t w = 0;
    for (;;) {
        const auto c = static_cast<unsigned char>(*text);
        if (c == '\0') return w;
        if (vektext_plain(c)) {
            if (w == cap) return w;
            out[w++] = static_cast<char>(c);
        } else {
            // With fewer than four bytes left, text stays on this byte, so the next call can begin
            // with its whole escape.
            if (cap - w < 4) return w;
            put_escape(out + w, c);
            w += 4;
        }
        ++text;
    }
}

std::string vektext_escaped(std::string_view text, size_t max) {
    const bool cut = text.size() > max;
    if (cut) text = text.substr(0, max);
    std::string s;
    s.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (vektext_plain(c)) {
            s += ch;
        } else {
            char esc[4];
            put_escape(esc, c);
            s.append(esc, sizeof esc);
        }
    }
    if (cut) s += "...";
    return s;
}
