/*
 * Scans words and hexadecimal numbers from NUL-terminated text through a cursor that the caller
 * passes by reference, and formats replies and requests with snprintf.
 */
#include "vekwire.h"

#include "vekchar.h"

#include <cstdio>

namespace {

// Read as unsigned, a byte of 0x80 or more stays positive where plain char is signed.
const unsigned char *bytes(const char *p) {
    return reinterpret_cast<const unsigned char *>(p);
}

} // namespace

bool vek_scan_token(const char *&p, char *out, size_t max) {
    while (vek_is_space(*bytes(p))) ++p;
    if (*p == '\0') return false;
    size_t n = 0;
    while (n < max && *p != '\0' && !vek_is_space(*bytes(p))) out[n++] = *p++;
    out[n] = '\0';
    return true;
}

bool vek_scan_hex32(const char *&p, uint32_t *value) {
    const char *q = p;
    while (vek_is_space(*bytes(q))) ++q;
    if (!vek_is_xdigit(*bytes(q))) return false;
    uint32_t v = 0;
    bool overflow = false;
    for (; vek_is_xdigit(*bytes(q)); ++q) {
        // Tested before the shift: above 0x0fffffff the top digit is in use and one more would
        // push it out. 0x12345678 followed by 9 overflows; leading zeros do not.
        if (v > 0x0fffffffu) overflow = true;
        v = (v << 4) | vek_xdigit_value(*bytes(q));
    }
    *value = overflow ? 0xffffffffu : v;
    p = q;
    return true;
}

int vek_format_reply(char *buf, size_t size, const char *protocol, const char *reply_code,
                     const char *s_addr, const char *state, const char *s_time) {
    return snprintf(buf, size, "%s %s %s %s %s", protocol, reply_code, s_addr, state, s_time);
}

int vek_format_request(char *buf, size_t size, const char *from, const char *to, const char *device,
                       const char *command, uint32_t time, uint32_t tick) {
    return snprintf(buf, size, "%s %s %s-%s-%s-%s %08x-%x-", VEK_PROTOCOL, VEK_CODE, from, to,
                    device, command, static_cast<unsigned>(time), static_cast<unsigned>(tick));
}
