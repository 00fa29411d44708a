// vekweb's HTTP server at start-up: its listening socket, and the HTTPS
// certificate and key tried together as libmicrohttpd will use them, so
// that a check of the configuration finds what the start would refuse.
#pragma once

#include "vekerr.h"
#include "vekfd.h"

#include <cstdint>
#include <string>

// A non-blocking TCP socket listening on address (a numeric IPv4 or IPv6
// address) and port. An IPv6 address takes IPv4 clients too (as
// ::ffff:a.b.c.d), whatever the system's default: "::" is every address.
// Empty, with the reason in err, when it cannot be had.
vekfd vekweb_server_listen(const std::string &address, uint16_t port, vekerr *err);

// Whether HTTPS can start with cert and key (PEM, as read from their
// files): false with the library's reason in err.
bool vekweb_server_tls_check(const std::string &cert, const std::string &key, vekerr *err);
