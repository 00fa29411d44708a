#include "vekwire.h"

#include "vekchar.h"
#include "vekhash.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

const unsigned char *bytes(const char *p) {
    return reinterpret_cast<const unsigned char *>(p);
}

// Walks the address: a hyphen ends the current part and moves to the next;
// past the command, a hyphen starts the command anew. Every part is shorter
// than the address, so it fits a field of the address's size.
void split_address(const char *addr, char *from, char *to, char *device, char *command) {
    char *parts[] = {from, to, device, command};
    size_t part = 0;
    size_t w = 0;
    for (const char *c = addr; *c; ++c) {
        if (*c == '-') {
            parts[part][w] = '\0';
            if (part < 3) ++part;
            w = 0;
        } else {
            parts[part][w++] = *c;
        }
    }
    parts[part][w] = '\0';
}

// The time token: "%8s-%8s-" into stime and stick, then "%X-%X-" into time and tick.
void scan_time(vekwire_request *r) {
    const char *t = r->s_time;
    const size_t n = strnlen(t, 8);
    memcpy(r->stime, t, n);
    r->stime[n] = '\0';
    if (n == 8 && t[8] == '-' && t[9] != '\0') {
        const size_t k = strnlen(t + 9, 8);
        memcpy(r->stick, t + 9, k);
        r->stick[k] = '\0';
    }

    uint32_t value;
    if (!vekwire_scan_hex32(t, &value)) return;
    r->time = value;
    if (*t != '-') return;
    ++t;
    if (vekwire_scan_hex32(t, &value)) r->tick = value;
}

// A received datagram as a terminated text in buf (VEKWIRE_BUF_SIZE bytes),
// ending at its first NUL; false when it is longer than a datagram the
// daemon takes.
bool take(const char *datagram, size_t len, char *buf) {
    if (!datagram || len > VEKWIRE_RECV_MAX) return false;
    const size_t n = strnlen(datagram, len);
    memcpy(buf, datagram, n);
    buf[n] = '\0';
    return true;
}

} // namespace

bool vekwire_scan_token(const char *&p, char *out, size_t max) {
    while (vek_is_space(*bytes(p))) ++p;
    if (*p == '\0') return false;
    size_t n = 0;
    while (n < max && *p != '\0' && !vek_is_space(*bytes(p))) out[n++] = *p++;
    out[n] = '\0';
    return true;
}

bool vekwire_scan_hex32(const char *&p, uint32_t *value) {
    const char *q = p;
    while (vek_is_space(*bytes(q))) ++q;
    if (!vek_is_xdigit(*bytes(q))) return false;
    uint32_t v = 0;
    bool overflow = false;
    for (; vek_is_xdigit(*bytes(q)); ++q) {
        if (v > 0x0fffffffu) overflow = true;
        v = (v << 4) | vek_xdigit_value(*bytes(q));
    }
    *value = overflow ? 0xffffffffu : v;
    p = q;
    return true;
}

int vekwire_format_request_body(char *buf, size_t size, const char *from, const char *to,
                                const char *device, const char *command, uint32_t time,
                                uint32_t tick) {
    return snprintf(buf, size, "%s %s %s-%s-%s-%s %08x-%x-", VEKWIRE_PROTOCOL, VEKWIRE_CODE, from,
                    to, device, command, static_cast<unsigned>(time), static_cast<unsigned>(tick));
}

bool vekwire_format_request(const vekkey &key, char *buf, size_t size, const char *from,
                            const char *to, const char *device, const char *command, uint32_t time,
                            uint32_t tick) {
    const size_t capacity = std::min<size_t>(size, VEKWIRE_REPLY_CAPACITY);
    const int n = vekwire_format_request_body(buf, size, from, to, device, command, time, tick);
    return n >= 0 && static_cast<size_t>(n) < capacity &&
           vekhash_seal(key, buf, static_cast<int32_t>(capacity)) == HASH_OK;
}

int vekwire_format_reply_body(char *buf, size_t size, const char *protocol, const char *result,
                              const char *s_addr, const char *state, const char *s_time) {
    // What snprintf(buf, size, "%s %s %s %s %s", ...) writes and returns,
    // without its parsing of the format on every reply.
    size_t n = 0;
    for (const char *part : {protocol, result, s_addr, state, s_time}) {
        if (n) {
            if (n < size) buf[n] = ' ';
            ++n;
        }
        const size_t len = strlen(part);
        if (n < size) memcpy(buf + n, part, std::min(len, size - n));
        n += len;
    }
    if (size) buf[std::min(n, size - 1)] = '\0';
    return n > INT_MAX ? -1 : static_cast<int>(n);
}

bool vekwire_format_reply(const vekkey &key, char *buf, size_t size, const char *protocol,
                          const char *result, const char *s_addr, const char *state,
                          const char *s_time) {
    const size_t capacity = std::min<size_t>(size, VEKWIRE_REPLY_CAPACITY);
    const int n = vekwire_format_reply_body(buf, size, protocol, result, s_addr, state, s_time);
    return n >= 0 && static_cast<size_t>(n) < capacity &&
           vekhash_seal(key, buf, static_cast<int32_t>(capacity)) == HASH_OK;
}

void vekwire_parse_request_body(const char *body, vekwire_request *out) {
    *out = vekwire_request{};
    const char *p = body;
    if (vekwire_scan_token(p, out->protocol, VEKWIRE_TOKEN_MAX) &&
        vekwire_scan_token(p, out->code, VEKWIRE_TOKEN_MAX) &&
        vekwire_scan_token(p, out->s_addr, VEKWIRE_TOKEN_MAX))
        vekwire_scan_token(p, out->s_time, VEKWIRE_TOKEN_MAX);
    split_address(out->s_addr, out->from_name, out->to_name, out->device, out->command);
    scan_time(out);
}

bool vekwire_parse_request(const vekkey &key, const char *datagram, size_t len,
                           vekwire_request *out) {
    char buf[VEKWIRE_BUF_SIZE];
    if (!take(datagram, len, buf) || vekhash_verify(key, buf) != HASH_OK) return false;
    vekwire_parse_request_body(buf, out);
    return true;
}

bool vekwire_parse_reply(const vekkey &key, const char *datagram, size_t len, vekwire_reply *out) {
    char buf[VEKWIRE_BUF_SIZE];
    if (!take(datagram, len, buf) || vekhash_verify(key, buf) != HASH_OK) return false;
    vekwire_reply r{};
    char protocol[VEKWIRE_TOKEN_MAX + 1];
    char extra[VEKWIRE_TOKEN_MAX + 2];
    char *const fields[] = {protocol, r.result, r.s_addr, r.state, r.s_time};
    const char *p = buf;
    for (char *field : fields) {
        // One character more than a token may have tells a longer one.
        if (!vekwire_scan_token(p, extra, VEKWIRE_TOKEN_MAX + 1) ||
            strlen(extra) > VEKWIRE_TOKEN_MAX)
            return false;
        memcpy(field, extra, strlen(extra) + 1);
    }
    if (vekwire_scan_token(p, extra, 1) || strcmp(protocol, VEKWIRE_PROTOCOL) != 0) return false;
    split_address(r.s_addr, r.from_name, r.to_name, r.device, r.command);
    *out = r;
    return true;
}

bool vekwire_answers(const vekwire_reply &reply, const vekwire_request &request) {
    return strcmp(reply.s_addr, request.s_addr) == 0 && strcmp(reply.s_time, request.s_time) == 0;
}
