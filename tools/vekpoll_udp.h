// The peers' UDP socket to the daemons: one non-blocking socket for all of
// them, names looked up when first needed, every waiting reply handed to
// a handler (vekpoll) at once.
#pragma once

#include "vekerr.h"
#include "vekfd.h"
#include "vekpoll.h"

#include <functional>
#include <netinet/in.h>
#include <string>
#include <vector>

class vekpoll_udp {
  public:
    // Errors go to standard error after "program: ".
    vekpoll_udp(const vekpoll_conf &conf, std::string program);

    bool open(vekerr *err);
    int fd() const { return fd_.get(); }
    void send(size_t daemon, const char *datagram, size_t len);
    // Every datagram waiting that may be a daemon's reply, to handle with
    // the daemon whose address it came from (vekpoll::any_daemon: none).
    void receive(const std::function<void(const char *, size_t, size_t)> &handle);

    static uint32_t wall_time(); // seconds since the epoch
    static uint32_t random();
    void error(const std::string &line) const;

  private:
    struct target {
        sockaddr_in addr{};
        bool resolved = false;
        bool resolve_failed = false;
        bool send_failed = false;
    };

    bool resolve(const vekpoll_daemon &d, target &t);
    bool from_daemon(uint16_t port) const;
    size_t sender(const sockaddr_in &from) const;

    const vekpoll_conf &conf_;
    std::string program_;
    vekfd fd_;
    std::vector<target> targets_;
};
