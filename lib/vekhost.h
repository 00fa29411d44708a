// Looking up a daemon's host: an IPv4 address as it is, else a name through
// the name service (its first IPv4 address).
#pragma once

#include "vekerr.h"

#include <cstdint>
#include <netinet/in.h>

// The address of host and port into out. False, with the name service's
// reason (and only that) in err, when the name does not resolve.
bool vekhost_lookup(const char *host, uint16_t port, sockaddr_in *out, vekerr *err);
