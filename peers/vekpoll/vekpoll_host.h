// The peers' lookups of the daemons' host names, off their loop: each on a
// thread of its own (getaddrinfo blocks, and a name service that never
// answers would hold it for as long as its resolv.conf allows), its end
// told through a descriptor that the loop polls.
#pragma once

#include "vekerr.h"
#include "vekfd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

class vekpoll_host {
  public:
    // Lookups for slots 0 to slots - 1 (one a daemon), one at a time each.
    explicit vekpoll_host(size_t slots);
    ~vekpoll_host();
    vekpoll_host(const vekpoll_host &) = delete;
    vekpoll_host &operator=(const vekpoll_host &) = delete;

    bool open(vekerr *err);
    // Readable when a lookup has ended.
    int fd() const;

    // Looks host up for slot on a new thread; false when slot's last lookup
    // has not ended yet (a lookup is never given up: it ends when the name
    // service lets it, and only then may the next begin), or no thread can
    // be had.
    bool start(size_t slot, const std::string &host, uint16_t port);
    bool running(size_t slot) const { return running_.at(slot); }

    struct result {
        size_t slot;
        bool found;
        sockaddr_in addr;   // when found
        std::string reason; // the name service's, when not
    };
    // Every lookup that ended since the last call, to handle.
    void take(const std::function<void(const result &)> &handle);

  private:
    struct shared; // with the threads, which may outlive this
    std::shared_ptr<shared> shared_;
    std::vector<bool> running_;
};
