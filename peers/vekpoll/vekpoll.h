// The peers' side of the daemons (vekmqtt, vekweb): polls every device with
// PING, sends an order followed by its PING, learns state, feedback and
// availability from the replies, without I/O of its own: it is handed
// datagrams and the time, and says what to send and log through vekpoll_io
// and what changed through vekpoll_events. One request per device is in
// flight at a time; requests to several devices and daemons are in flight
// together, each with its own deadline, so no daemon waits for another.
#pragma once

#include "vekerr.h"
#include "vekpoll_conf.h"
#include "vekwire.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class vekpoll_io {
  public:
    virtual ~vekpoll_io() = default;
    // Sends a datagram to daemon number daemon of the configuration.
    virtual void send(size_t daemon, const char *datagram, size_t len) = 0;
    virtual uint32_t wall_time() = 0; // seconds since the epoch
    // A fresh random tick for a request; false, with the reason in err, when
    // none can be had: that request is not sent (a guessable one would be).
    virtual bool random(uint32_t *tick, vekerr *err) = 0;
    virtual void log(const std::string &line) = 0;   // standard output
    virtual void error(const std::string &line) = 0; // standard error
};

enum class vekpoll_what { state, feedback, online };

// Told of each change as it is learnt, once.
class vekpoll_events {
  public:
    virtual ~vekpoll_events() = default;
    // device is unused for vekpoll_what::online.
    virtual void changed(size_t daemon, size_t device, vekpoll_what what) = 0;
};

class vekpoll {
  public:
    using clock = std::chrono::steady_clock;

    vekpoll(const vekpoll_conf &conf, vekpoll_io &io, vekpoll_events &events);

    // ON (true) or OFF to a device; while it is busy, the latest order waits
    // for its turn.
    void order(size_t daemon, size_t device, bool on, clock::time_point now);
    static constexpr size_t any_daemon = static_cast<size_t>(-1);
    // A datagram received; sender, the daemon whose address it came from,
    // is tried first, so that a reply costs one hash check, not one for
    // every daemon.
    void datagram(const char *data, size_t len, clock::time_point now, size_t sender = any_daemon);
    // Sends the polls that are due and ends the requests whose time is up.
    void run(clock::time_point now);
    // When run must be called next at the latest.
    clock::time_point next_wakeup() const;

    // What is known so far; nullopt until a reply tells.
    std::optional<bool> state(size_t d, size_t dev) const;
    std::optional<bool> feedback(size_t d, size_t dev) const;
    std::optional<bool> online(size_t d) const;

  private:
    enum class kind { poll, order, check };

    struct device {
        const vekpoll_device *conf;
        std::optional<bool> state, feedback;             // as learnt from the daemon
        std::optional<bool> shown_state, shown_feedback; // as last told
        std::string last_error;                          // reported once until it changes
        // The request in flight, if any.
        bool busy = false;
        kind what = kind::poll;
        std::string command;
        char datagram[VEKWIRE_BUF_SIZE];
        vekwire_request request{}; // what its reply must echo
        bool indexed = false;      // request's tick is in by_tick_
        clock::time_point deadline;
        uint64_t round = 0;
        bool replied = false; // the order of an order+check exchange was answered
        std::optional<std::string> next_order;
        // A pulsed device that is on: when to PING it for the fall back.
        clock::time_point pulse_check = clock::time_point::max();
    };

    // Requests sent together (one poll of every device, or an order and its
    // check) count as one miss when none of them is answered.
    struct exchange {
        uint64_t id;
        int open;
        bool answered;
    };

    struct daemon {
        const vekpoll_daemon *conf;
        size_t index;
        std::vector<device> devices;
        std::vector<exchange> rounds;
        int missed = 0;
        std::optional<bool> online, shown_online;
        clock::time_point next_poll;
        // Its earliest deadline, as queued in due_ (max: none).
        clock::time_point wake = clock::time_point::max();
    };

    // A daemon's wake in due_, a heap with the earliest on top, so that a
    // pass looks only at the daemons that are due; an entry whose time is no
    // longer its daemon's wake is stale, and dropped when it comes up.
    struct due {
        clock::time_point at;
        size_t daemon;
    };

    bool take(daemon &d, const char *data, size_t len, clock::time_point now);
    void unindex(const daemon &d, device &dev, uint32_t tick);
    void start(daemon &d, device &dev, kind what, const std::string &command, uint64_t round,
               clock::time_point now);
    void answered(daemon &d, device &dev, const vekwire_reply &reply, clock::time_point now);
    void timed_out(daemon &d, device &dev, clock::time_point now);
    void finish(daemon &d, device &dev, bool replied, clock::time_point now);
    void learn_ping(daemon &d, device &dev, const vekwire_reply &reply);
    void report(daemon &d, device &dev, const std::string &problem);
    void tell_changes(daemon &d, device &dev);
    void tell_availability(daemon &d);
    uint64_t new_round(daemon &d, int requests);
    void visit(daemon &d, clock::time_point now);
    clock::time_point earliest(const daemon &d) const;
    void reschedule(daemon &d);
    void drop_stale();
    void spread(clock::time_point now);

    const vekpoll_conf &conf_;
    vekpoll_io &io_;
    vekpoll_events &events_;
    std::vector<daemon> daemons_;
    uint64_t next_round_ = 1;
    std::vector<due> due_;
    // The daemon of each device's last request, by the request's tick (the
    // random part of the time token its reply echoes): a reply from no
    // daemon's address is tried against the daemons its tick names, not
    // against every one.
    std::unordered_multimap<uint32_t, size_t> by_tick_;
    std::vector<size_t> visiting_; // the daemons a run visits
    bool spread_ = false;          // the first polls have their times
};
