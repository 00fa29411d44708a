/*
 * Fills an IPv4 socket address from a host and a port: inet_pton tries the text as a dotted
 * address, and only when that fails is the name service asked; out is written on success alone.
 */
#include "vekhost.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

bool vekhost_lookup(const char *host, uint16_t port, sockaddr_in *out, vekerr *err) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *found = nullptr;
        const int rc = getaddrinfo(host, nullptr, &hints, &found);
        // For EAI_SYSTEM the reason is in errno, not in the code returned.
        if (rc != 0)
            return vekerr_set(err, "%s",
                              rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        // Copied, not cast: sockaddr is less aligned than sockaddr_in, and
        // ARM builds warn about the cast.
        sockaddr_in first{};
        std::memcpy(&first, found->ai_addr, sizeof first);
        a.sin_addr = first.sin_addr;
        freeaddrinfo(found);
    }
    *out = a;
    return true;
}
