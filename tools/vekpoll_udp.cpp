/*
 * Carries the poller's datagrams over one non-blocking IPv4 socket shared by all daemons. Each
 * daemon has a target at the same index as in the configuration, holding its looked-up address and
 * whether a failure has been reported. Sending fills in the address on first use, and receiving
 * compares it with a datagram's source to name the daemon. The socket must be opened before
 * either.
 */
#include "vekpoll_udp.h"

#include "vekhost.h"
#include "vekrandom.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

vekpoll_udp::vekpoll_udp(const vekpoll_conf &conf, std::string program)
    : conf_(conf), program_(std::move(program)), targets_(conf.daemons.size()) {}

bool vekpoll_udp::open(vekerr *err) {
    fd_ = vekfd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) return vekerr_set(err, "socket: %s", strerror(errno));
    return true;
}

void vekpoll_udp::error(const std::string &line) const {
    fprintf(stderr, "%s: %s\n", program_.c_str(), line.c_str());
}

uint32_t vekpoll_udp::wall_time() {
    return static_cast<uint32_t>(time(nullptr));
}

// A tick the clock gave would be guessable: without random bytes the peer
// stops.
uint32_t vekpoll_udp::random() {
    uint32_t v = 0;
    vekerr err;
    if (!vekrandom_bytes(&v, sizeof v, &err)) {
        fprintf(stderr, "%s\n", err.text);
        exit(1);
    }
    return v;
}

void vekpoll_udp::send(size_t daemon, const char *datagram, size_t len) {
    target &t = targets_[daemon];
    const vekpoll_daemon &d = conf_.daemons[daemon];
    // Without an address the datagram is dropped, not queued; the next send tries the lookup
    // again.
    if (!t.resolved && !resolve(d, t)) return;
    if (sendto(fd_.get(), datagram, len, 0, reinterpret_cast<const sockaddr *>(&t.addr),
               sizeof t.addr) < 0) {
        // Reported once per run of failures; a send that succeeds arms the message again.
        if (!t.send_failed)
            error(d.server + ": send to " + d.host + " port " + std::to_string(d.port) + ": " +
                  strerror(errno));
        t.send_failed = true;
        return;
    }
    t.send_failed = false;
}

// A name is looked up when it is first needed, and again at each try until
// it resolves: the name service may come up after the peer.
bool vekpoll_udp::resolve(const vekpoll_daemon &d, target &t) {
    vekerr err;
    if (!vekhost_lookup(d.host.c_str(), d.port, &t.addr, &err)) {
        if (!t.resolve_failed) error(d.server + ": host " + d.host + ": " + err.text);
        t.resolve_failed = true;
        return false;
    }
    t.resolve_failed = false;
    return t.resolved = true;
}

// Compares the port alone, so a reply from another address of a daemon's host still gets through.
bool vekpoll_udp::from_daemon(uint16_t port) const {
    for (const vekpoll_daemon &d : conf_.daemons) {
        if (d.port == port) return true;
    }
    return false;
}

// Both sides are in network byte order. If two daemons share an address and port, the first is
// named.
size_t vekpoll_udp::sender(const sockaddr_in &from) const {
    for (size_t i = 0; i < targets_.size(); ++i) {
        const target &t = targets_[i];
        if (t.resolved && t.addr.sin_port == from.sin_port &&
            t.addr.sin_addr.s_addr == from.sin_addr.s_addr)
            return i;
    }
    return vekpoll::any_daemon;
}

// Empties the socket in one call, handing on each datagram before the next is read; buf is valid
// only during handle.
void vekpoll_udp::receive(const std::function<void(const char *, size_t, size_t)> &handle) {
    for (;;) {
        char buf[VEKWIRE_BUF_SIZE];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // MSG_TRUNC makes n the datagram's full length even when buf received less, so the size
        // test below can drop an oversized one instead of passing on its cut beginning.
        const ssize_t n = recvfrom(fd_.get(), buf, VEKWIRE_RECV_MAX, MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break; // EAGAIN, or an ICMP error of an earlier send
        if (n == 0 || n > VEKWIRE_RECV_MAX || !from_daemon(ntohs(from.sin_port))) continue;
        handle(buf, static_cast<size_t>(n), sender(from));
    }
}
