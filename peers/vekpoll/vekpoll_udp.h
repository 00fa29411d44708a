// The peers' UDP socket to the daemons: one non-blocking socket for all of
// them, every waiting reply handed to a handler (vekpoll) at once. A host
// name is looked up off the loop (vekpoll_host), before it is first needed,
// and again when the daemon falls silent and every lookup_interval, since
// its address may change (DHCP); until a name has an address, nothing goes to
// that daemon and its polls count as missed replies, so it shows as
// unavailable.
#pragma once

#include "vekerr.h"
#include "vekfd.h"
#include "vekpoll.h"
#include "vekpoll_host.h"

#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <unordered_map>
#include <vector>

class vekpoll_udp {
  public:
    using clock = std::chrono::steady_clock;

    // How long a lookup may take before it is reported as failed (it goes
    // on; a late answer is still taken).
    static constexpr std::chrono::seconds lookup_deadline{5};

    // Errors go to standard error after "program: ".
    vekpoll_udp(const vekpoll_conf &conf, std::string program);

    bool open(vekerr *err);
    // Readable when a datagram or the end of a lookup waits: an epoll
    // descriptor over both.
    int fd() const { return poll_fd_.get(); }
    void send(size_t daemon, const char *datagram, size_t len);
    // Takes the lookups that ended, and hands every datagram waiting that
    // may be a daemon's reply to handle, with the daemon whose address it
    // came from (vekpoll::any_daemon: none).
    void receive(const std::function<void(const char *, size_t, size_t)> &handle);

    static uint32_t wall_time(); // seconds since the epoch
    // Random bytes from the kernel; false, with the reason in err, when there are none.
    static bool random(uint32_t *tick, vekerr *err);
    void error(const std::string &line) const;

  private:
    struct target {
        sockaddr_in addr{};
        bool known = false;   // addr holds the daemon's address
        bool numeric = false; // the host is an address: never looked up
        clock::time_point lookup_started, next_lookup;
        // A late lookup and a failed one are each reported once until a
        // lookup succeeds.
        bool late_told = false, failure_told = false;
        // Since when datagrams went to it with none from it (max: none
        // unanswered); after silent_gap without a word it is looked up again,
        // the gap doubling up to the lookup interval while it stays silent.
        clock::time_point unanswered_since = clock::time_point::max();
        clock::duration silent_gap{};
        bool send_failed = false;
    };

    void look_up(size_t daemon, clock::time_point now);
    void looked_up(const vekpoll_host::result &r);
    bool from_daemon(uint16_t port) const;
    size_t sender(const sockaddr_in &from) const;
    void index(size_t daemon);
    void unindex(size_t daemon);

    const vekpoll_conf &conf_;
    std::string program_;
    vekfd fd_, poll_fd_;
    std::vector<target> targets_;
    vekpoll_host host_;
    // The daemons by the address and port they are sent to (the first of
    // those sharing one), and their ports, sorted: a datagram's sender is
    // found without a look at every daemon.
    std::unordered_map<uint64_t, size_t> by_address_;
    std::vector<uint16_t> ports_;
};
