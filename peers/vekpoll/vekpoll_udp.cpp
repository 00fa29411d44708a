#include "vekpoll_udp.h"

#include "vekrandom.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/epoll.h>
#include <sys/socket.h>

namespace {

std::string address_text(const sockaddr_in &a) {
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// How long a daemon may be silent before its name is looked up again: as
// long as it takes to be called unavailable.
std::chrono::steady_clock::duration silence(const vekpoll_conf &conf) {
    return conf.poll_interval * conf.missed_replies;
}

uint64_t address_key(const sockaddr_in &a) {
    return static_cast<uint64_t>(a.sin_addr.s_addr) << 16 | a.sin_port;
}

// What a receive buffer should hold for a burst of replies: the kernel's
// account of a small datagram is about this (its buffer and bookkeeping).
constexpr int BYTES_PER_REPLY = 1024;

} // namespace

vekpoll_udp::vekpoll_udp(const vekpoll_conf &conf, std::string program)
    : conf_(conf), program_(std::move(program)), targets_(conf.daemons.size()),
      host_(conf.daemons.size()) {
    for (size_t i = 0; i < targets_.size(); ++i) {
        target &t = targets_[i];
        t.silent_gap = silence(conf);
        t.addr.sin_family = AF_INET;
        t.addr.sin_port = htons(conf.daemons[i].port);
        t.numeric = t.known =
            inet_pton(AF_INET, conf.daemons[i].host.c_str(), &t.addr.sin_addr) == 1;
        if (t.known) index(i);
        ports_.push_back(conf.daemons[i].port);
    }
    std::sort(ports_.begin(), ports_.end());
    ports_.erase(std::unique(ports_.begin(), ports_.end()), ports_.end());
}

void vekpoll_udp::index(size_t daemon) {
    by_address_.emplace(address_key(targets_[daemon].addr), daemon);
}

// Before daemon's address changes: another daemon at the same address
// takes its place.
void vekpoll_udp::unindex(size_t daemon) {
    const auto it = by_address_.find(address_key(targets_[daemon].addr));
    if (it == by_address_.end() || it->second != daemon) return;
    by_address_.erase(it);
    for (size_t i = 0; i < targets_.size(); ++i) {
        const target &t = targets_[i];
        if (i != daemon && t.known && address_key(t.addr) == address_key(targets_[daemon].addr)) {
            index(i);
            return;
        }
    }
}

bool vekpoll_udp::open(vekerr *err) {
    fd_ = vekfd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) return vekerr_set(err, "socket: %s", strerror(errno));
    // Room for every device's reply at once, as far as the kernel allows
    // (net.core.rmem_max): a fleet's replies come in bursts. The default
    // stays where it holds more.
    size_t devices = 0;
    for (const vekpoll_daemon &d : conf_.daemons) devices += d.devices.size();
    const int want = static_cast<int>(std::min<size_t>(devices, 1 << 16)) * BYTES_PER_REPLY;
    int have = 0;
    socklen_t have_len = sizeof have;
    // The kernel reports twice what was asked: its own bookkeeping beside.
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &have, &have_len) == 0 && have / 2 < want)
        (void)setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    if (!host_.open(err)) return false;
    poll_fd_ = vekfd(epoll_create1(EPOLL_CLOEXEC));
    if (!poll_fd_) return vekerr_set(err, "epoll_create1: %s", strerror(errno));
    for (const int fd : {fd_.get(), host_.fd()}) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        if (epoll_ctl(poll_fd_.get(), EPOLL_CTL_ADD, fd, &e) != 0)
            return vekerr_set(err, "epoll_ctl: %s", strerror(errno));
    }
    // Every name now, so that the first polls find their addresses.
    const auto now = clock::now();
    for (size_t i = 0; i < targets_.size(); ++i) {
        if (!targets_[i].numeric) look_up(i, now);
    }
    return true;
}

void vekpoll_udp::error(const std::string &line) const {
    fprintf(stderr, "%s: %s\n", program_.c_str(), line.c_str());
}

uint32_t vekpoll_udp::wall_time() {
    return static_cast<uint32_t>(time(nullptr));
}

// A tick the clock gave would be guessable: the caller sends nothing instead.
bool vekpoll_udp::random(uint32_t *tick, vekerr *err) {
    return vekrandom_bytes(tick, sizeof *tick, err);
}

void vekpoll_udp::look_up(size_t daemon, clock::time_point now) {
    target &t = targets_[daemon];
    if (!host_.start(daemon, conf_.daemons[daemon].host, conf_.daemons[daemon].port)) return;
    t.lookup_started = now;
    t.unanswered_since = clock::time_point::max();
}

void vekpoll_udp::looked_up(const vekpoll_host::result &r) {
    target &t = targets_[r.slot];
    const vekpoll_daemon &d = conf_.daemons[r.slot];
    const auto now = clock::now();
    t.next_lookup = now + conf_.lookup_interval;
    if (!r.found) {
        // Until a name resolves, each poll tries again: the name service
        // may come up after the peer. An address it had stays in use.
        if (!t.known) t.next_lookup = now;
        if (!t.failure_told)
            error(d.server + ": host " + d.host + ": " + r.reason +
                  (t.known ? "; still sending to " + address_text(t.addr) : ""));
        t.failure_told = true;
        return;
    }
    // Told again should it fail after this success.
    t.failure_told = t.late_told = false;
    if (t.known && t.addr.sin_addr.s_addr != r.addr.sin_addr.s_addr) {
        printf("%s: host %s is now %s (was %s)\n", d.server.c_str(), d.host.c_str(),
               address_text(r.addr).c_str(), address_text(t.addr).c_str());
        fflush(stdout);
    }
    if (t.known) unindex(r.slot);
    t.addr = r.addr;
    t.known = true;
    index(r.slot);
}

void vekpoll_udp::send(size_t daemon, const char *datagram, size_t len) {
    target &t = targets_[daemon];
    const vekpoll_daemon &d = conf_.daemons[daemon];
    const auto now = clock::now();
    if (!t.numeric) {
        if (host_.running(daemon)) {
            if (!t.late_told && now - t.lookup_started >= lookup_deadline) {
                error(d.server + ": host " + d.host + ": no answer from the name service within " +
                      std::to_string(lookup_deadline.count()) + " s" +
                      (t.known ? "; still sending to " + address_text(t.addr)
                               : "; the daemon is unavailable until it answers"));
                t.late_told = true;
            }
        } else if (!t.known || now >= t.next_lookup ||
                   (t.unanswered_since != clock::time_point::max() &&
                    now - t.unanswered_since >= t.silent_gap)) {
            if (t.known && now < t.next_lookup)
                t.silent_gap = std::min<clock::duration>(t.silent_gap * 2, conf_.lookup_interval);
            look_up(daemon, now);
        }
    }
    if (!t.known) return; // a missed reply, as the daemon's silence would be
    if (t.unanswered_since == clock::time_point::max()) t.unanswered_since = now;
    if (sendto(fd_.get(), datagram, len, 0, reinterpret_cast<const sockaddr *>(&t.addr),
               sizeof t.addr) < 0) {
        if (!t.send_failed)
            error(d.server + ": send to " + d.host + " port " + std::to_string(d.port) + ": " +
                  strerror(errno));
        t.send_failed = true;
        return;
    }
    t.send_failed = false;
}

bool vekpoll_udp::from_daemon(uint16_t port) const {
    return std::binary_search(ports_.begin(), ports_.end(), port);
}

size_t vekpoll_udp::sender(const sockaddr_in &from) const {
    const auto it = by_address_.find(address_key(from));
    return it == by_address_.end() ? vekpoll::any_daemon : it->second;
}

void vekpoll_udp::receive(const std::function<void(const char *, size_t, size_t)> &handle) {
    host_.take([&](const vekpoll_host::result &r) { looked_up(r); });
    for (;;) {
        char buf[VEKWIRE_BUF_SIZE];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_.get(), buf, VEKWIRE_RECV_MAX, MSG_TRUNC,
                                   reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break; // EAGAIN, or an ICMP error of an earlier send
        if (n == 0 || n > VEKWIRE_RECV_MAX || !from_daemon(ntohs(from.sin_port))) continue;
        const size_t who = sender(from);
        if (who != vekpoll::any_daemon) {
            // Heard from (any datagram from its address and port will do: one
            // forged from there delays a look-up, which the interval still makes).
            targets_[who].unanswered_since = clock::time_point::max();
            targets_[who].silent_gap = silence(conf_);
        }
        handle(buf, static_cast<size_t>(n), who);
    }
}
