/*
 * Turns a comma-separated list of IPv4 networks into address and mask pairs, and matches addresses
 * against them. vekfilter_parse cuts the list and trims each piece, parse_net splits a piece at
 * its slash, and the address and the prefix length are read separately. Parsing lets no network
 * through with bits outside its mask, and vekfilter_allows relies on that.
 */
#include "vekfilter.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The number of "/BITS" as a mask; false unless it is 0 to 32 in decimal.
bool parse_bits(const char *p, size_t len, uint32_t *mask) {
    // Two digits at most keep bits below 100, so the sum cannot overflow. "0" passes, "08" does
    // not.
    if (len == 0 || len > 2 || (len == 2 && p[0] == '0')) return false;
    unsigned bits = 0;
    for (size_t i = 0; i < len; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        bits = bits * 10 + static_cast<unsigned>(p[i] - '0');
    }
    if (bits > 32) return false;
    // A shift by 32 is undefined, so /0 is written out.
    *mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return true;
}

bool parse_net(const char *p, size_t len, vekfilter_net *net, vekerr *err) {
    const char *slash = static_cast<const char *>(memchr(p, '/', len));
    const size_t addr_len = slash ? static_cast<size_t>(slash - p) : len;
    if (!vekfilter_parse_address(p, addr_len, &net->addr, err)) return false;
    net->mask = ~uint32_t{0};
    if (slash && !parse_bits(slash + 1, len - addr_len - 1, &net->mask)) {
        return vekerr_set(err, "'%.*s': the prefix length is not a number from 0 to 32",
                          static_cast<int>(len), p);
    }
    if ((net->addr & ~net->mask) != 0) {
        char base[16];
        vekfilter_format_address(net->addr & net->mask, base);
        return vekerr_set(err, "'%.*s' has bits set past its prefix (the network is %s/%.*s)",
                          static_cast<int>(len), p, base, static_cast<int>(len - addr_len - 1),
                          slash + 1);
    }
    return true;
}

} // namespace

bool vekfilter_parse_address(const char *text, size_t len, uint32_t *addr, vekerr *err) {
    // glibc's inet_pton takes exactly the dotted quad, leading zeros refused;
    // it reads up to a NUL, so the len bytes are copied and one inside refused.
    char quad[INET_ADDRSTRLEN];
    in_addr a{};
    if (len < sizeof quad && !memchr(text, '\0', len)) {
        memcpy(quad, text, len);
        quad[len] = '\0';
        if (inet_pton(AF_INET, quad, &a) == 1) {
            *addr = ntohl(a.s_addr);
            return true;
        }
    }
    return vekerr_set(err, "'%.*s' is not an IPv4 address (four numbers 0 to 255, as 192.168.1.20)",
                      static_cast<int>(len > 64 ? 64 : len), text);
}

bool vekfilter_parse(const char *text, vekfilter *out, vekerr *err) {
    // Filled locally and copied out at the end, so a bad list leaves *out as it was.
    vekfilter f{};
    const char *p = text;
    for (;;) {
        const char *end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        const char *b = p;
        const char *e = end;
        while (b < e && is_blank(*b)) ++b;
        while (e > b && is_blank(e[-1])) --e;
        // Catches an empty text, "a,,b" and a trailing comma alike.
        if (b == e) return vekerr_set(err, "an empty network in the list");
        if (f.count == VEKFILTER_MAX_NETS)
            return vekerr_set(err, "more than %d networks", VEKFILTER_MAX_NETS);
        if (!parse_net(b, static_cast<size_t>(e - b), &f.nets[f.count], err)) return false;
        ++f.count;
        if (*end == '\0') break;
        p = end + 1;
    }
    *out = f;
    return true;
}

bool vekfilter_allows(const vekfilter *f, uint32_t addr) {
    for (size_t i = 0; i < f->count; ++i)
        if ((addr & f->nets[i].mask) == f->nets[i].addr) return true;
    return false;
}

void vekfilter_format_address(uint32_t addr, char *out) {
    snprintf(out, 16, "%u.%u.%u.%u", addr >> 24, addr >> 16 & 0xff, addr >> 8 & 0xff, addr & 0xff);
}
