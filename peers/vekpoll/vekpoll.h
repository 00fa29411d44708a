// The peers' side of the daemons (vekmqtt, vekweb): learns each daemon's
// device table (DEVICES, where it has one), polls every device with STATE
// (PING for a daemon without a table), sends an order followed by its poll,
// learns state, feedback, timers and availability from the replies, without I/O of its own: it is
// handed datagrams and the time, and says what to send and log through vekpoll_io and what changed
// through vekpoll_events. One request per device is in flight at a time; requests to several
// devices and daemons are in flight together, each with its own deadline, so no daemon waits for
// another.
#pragma once

#include "vekerr.h"
#include "vekpoll_conf.h"
#include "vekwire.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// table: the daemon's device table was learnt, refused (an older daemon:
// the configured devices stand) or changed; devices may have been added or
// gone (vekpoll::has). timer: the time left of a device's timer (vekpoll::ends).
enum class vekpoll_what { state, feedback, online, table, timer };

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

    // An order to a device: ON, OFF, TOGGLE or ON:N (vekwire_format_on_for);
    // while it is busy, the latest order waits for its turn. A device the
    // daemon does not have is refused with an error line.
    void order(size_t daemon, size_t device, std::string_view command, clock::time_point now);
    void order(size_t d, size_t dev, const char *command, clock::time_point now) {
        order(d, dev, std::string_view(command), now);
    }
    // ON (true) or OFF.
    void order(size_t daemon, size_t device, bool on, clock::time_point now);
    // An order that restates a state (a heartbeat): as order, but logged
    // only when it is not done; nothing when the device is busy.
    void restate(size_t daemon, size_t device, std::string_view command, clock::time_point now);
    // Whether a device has no request in flight and no order waiting.
    bool idle(size_t d, size_t dev) const;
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

    // A daemon's devices: the configured ones first, in their order (so their
    // numbers are those of the configuration), then those its table adds, in
    // the table's order. A number stays the device's while the peer runs.
    size_t devices(size_t d) const;
    // The device's record: the configured one, with what the table tells.
    const vekpoll_device &device_conf(size_t d, size_t dev) const;
    // Whether the daemon has the device: in its table once learnt, else
    // configured. Only those are polled, and only those should be shown.
    bool has(size_t d, size_t dev) const;
    // The daemon's table: nullopt until it answered, true learnt, false
    // refused (no table: the configured devices stand). Without learn_table
    // always false.
    std::optional<bool> table(size_t d) const;
    // When the device's timer (ON for a time, a pulse) switches it off, as its
    // last STATE or order told; nullopt when none runs.
    std::optional<clock::time_point> ends(size_t d, size_t dev) const;
    // The seconds left of that timer at now, rounded up (at least 1 while it
    // runs); 0 when none runs.
    uint32_t left(size_t d, size_t dev, clock::time_point now) const;

  private:
    enum class kind { poll, order, check, table };

    struct device {
        const vekpoll_device *conf;
        size_t index = 0;                                  // its number, as told in events
        bool present = true;                               // the daemon has it (vekpoll::has)
        std::optional<bool> state, feedback;               // as learnt from the daemon
        std::optional<clock::time_point> ends, shown_ends; // its timer
        std::optional<bool> shown_state, shown_feedback;   // as last told
        std::string last_error;                            // reported once until it changes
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
        bool quiet = false; // the order restates a state (restate)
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
        // Every device's record (conf points here): the configured ones, then
        // the learnt; a deque, so that a record stays where it is.
        std::deque<vekpoll_device> records;
        // The table's request ("global", DEVICES:K), the pages read so far,
        // and whether it is to be asked (at start, and when the daemon
        // answers after being offline).
        std::optional<bool> table;
        bool want_table = true;
        std::vector<vekwire_device> pages;
        int got = 0;             // the entries in pages
        uint32_t page_count = 0; // as its first page said
        std::unique_ptr<device> asking;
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
    void learn_ping(daemon &d, device &dev, const vekwire_reply &reply, clock::time_point now);
    void ask_table(daemon &d, uint32_t page, uint64_t round, clock::time_point now);
    void learn_table(daemon &d, device &dev, const vekwire_reply &reply, clock::time_point now);
    void use_table(daemon &d, const vekwire_device *table, int count);
    const char *poll_word(const daemon &d) const;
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
