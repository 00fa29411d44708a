// The address filter: a list of IPv4 networks and the question whether an
// address lies in one of them. It knows nothing of the protocol.
#pragma once

#include "vekerr.h"

#include <cstddef>
#include <cstdint>

enum { VEKFILTER_MAX_NETS = 32 };

// Addresses and masks in host byte order.
struct vekfilter_net {
    uint32_t addr;
    uint32_t mask;
};

struct vekfilter {
    vekfilter_net nets[VEKFILTER_MAX_NETS];
    size_t count;
};

// Reads a dotted quad of four decimal parts 0 to 255 (no leading zeros, no
// shorthand such as inet_aton's "127.1" or octal "010") from exactly len bytes.
bool vekfilter_parse_address(const char *text, size_t len, uint32_t *addr, vekerr *err);

// Reads "NET[,NET...]", each NET an address with an optional "/BITS" (0 to 32;
// none means /32), blanks allowed around each. A network with bits set past
// its prefix is refused, since it is most likely a typing error.
bool vekfilter_parse(const char *text, vekfilter *out, vekerr *err);

// True when addr lies in one of f's networks; an empty filter allows nothing.
bool vekfilter_allows(const vekfilter *f, uint32_t addr);

// "a.b.c.d" into out (at least 16 bytes).
void vekfilter_format_address(uint32_t addr, char *out);
