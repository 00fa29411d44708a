// Character classes of the wire format, on byte values 0 to 255 and
// independent of locale and of the signedness of char.
#pragma once

inline bool vek_is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool vek_is_xdigit(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit; only for characters vek_is_xdigit accepts.
inline unsigned vek_xdigit_value(unsigned char c) {
    if (c <= '9') return c - '0';
    return (c | 0x20u) - 'a' + 10;
}
