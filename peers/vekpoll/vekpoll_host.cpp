/*
 * Runs blocking name lookups on detached threads and hands their results back to a polling loop. A
 * thread appends its result under the lock and raises the eventfd; take then collects the results
 * and frees their slots. The running flags are touched outside the lock, so start, running and
 * take must share one thread. open comes before the first start, since the threads signal through
 * its descriptor.
 */
#include "vekpoll_host.h"

#include "vekhost.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>

struct vekpoll_host::shared {
    std::mutex lock;
    std::vector<result> done;
    vekfd event; // an eventfd
};

vekpoll_host::vekpoll_host(size_t slots)
    : shared_(std::make_shared<shared>()), running_(slots, false) {}

// A thread still waiting for the name service keeps the shared part: its
// result then goes nowhere.
vekpoll_host::~vekpoll_host() = default;

bool vekpoll_host::open(vekerr *err) {
    shared_->event.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!shared_->event) return vekerr_set(err, "eventfd: %s", strerror(errno));
    return true;
}

int vekpoll_host::fd() const {
    return shared_->event.get();
}

bool vekpoll_host::start(size_t slot, const std::string &host, uint16_t port) {
    if (running_.at(slot)) return false;
    try {
        std::thread([s = shared_, slot, host, port] {
            result r{slot, false, {}, {}};
            vekerr err;
            r.found = vekhost_lookup(host.c_str(), port, &r.addr, &err);
            if (!r.found) r.reason = err.text;
            const std::lock_guard hold(s->lock);
            s->done.push_back(std::move(r));
            const uint64_t one = 1;
            (void)!write(s->event.get(), &one, sizeof one);
        }).detach();
    } catch (const std::system_error &) {
        return false; // no thread now; the next try may have one
    }
    running_[slot] = true;
    return true;
}

void vekpoll_host::take(const std::function<void(const result &)> &handle) {
    // Reset before the swap: a result pushed after the swap raises the counter again, so its
    // wake-up is not lost.
    uint64_t count;
    (void)!read(shared_->event.get(), &count, sizeof count);
    std::vector<result> done;
    {
        const std::lock_guard hold(shared_->lock);
        done.swap(shared_->done);
    }
    for (const result &r : done) {
        // Cleared first, so that handle may start this slot again.
        running_.at(r.slot) = false;
        handle(r);
    }
}
