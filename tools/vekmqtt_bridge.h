// The bridge between MQTT topics and the daemons' devices, without I/O of
// its own: it is handed messages, datagrams and the time, and says what to
// publish, send and log through vekmqtt_io. One request per device is in
// flight at a time; requests to several devices and daemons are in flight
// together, each with its own deadline, so no daemon waits for another.
#pragma once

#include "vekmqtt_conf.h"
#include "vekwire.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class vekmqtt_io {
  public:
    virtual ~vekmqtt_io() = default;
    virtual void publish(const std::string &topic, const std::string &payload, bool retain) = 0;
    // Sends a datagram to daemon number daemon of the configuration.
    virtual void send(size_t daemon, const char *datagram, size_t len) = 0;
    virtual uint32_t wall_time() = 0; // seconds since the epoch
    virtual uint32_t random() = 0;
    virtual void log(const std::string &line) = 0;   // standard output
    virtual void error(const std::string &line) = 0; // standard error
};

class vekmqtt_bridge {
  public:
    using clock = std::chrono::steady_clock;

    vekmqtt_bridge(const vekmqtt_conf &conf, vekmqtt_io &io);

    // The topics to subscribe to after each connect.
    std::vector<std::string> subscriptions() const;
    // The bridge's own availability topic, for the last will ("offline").
    std::string will_topic() const;

    // The broker connection is (again) up: discovery, availability and
    // every state known so far, all retained.
    void connected();
    // Until the next connected, changes are only logged.
    void disconnected();
    void message(std::string_view topic, std::string_view payload, bool retained,
                 clock::time_point now);
    void datagram(const char *data, size_t len, clock::time_point now);
    // Sends the polls that are due and ends the requests whose time is up.
    void run(clock::time_point now);
    // When run must be called next at the latest.
    clock::time_point next_wakeup() const;
    // The bridge stops in order: every availability topic goes offline.
    void stopping();

  private:
    enum class kind { poll, order, check };

    struct device {
        const vekmqtt_device *conf;
        std::string set_topic, state_topic, feedback_topic;
        std::optional<bool> state, feedback;             // as learnt from the daemon
        std::optional<bool> shown_state, shown_feedback; // as last published
        std::string last_error;                          // reported once until it changes
        // The request in flight, if any.
        bool busy = false;
        kind what = kind::poll;
        std::string command;
        char datagram[VEKWIRE_BUF_SIZE];
        vekwire_request request{}; // what its reply must echo
        clock::time_point deadline;
        uint64_t round = 0;
        bool replied = false; // the order of an order+check exchange was answered
        std::optional<std::string> next_order;
    };

    // Requests sent together (one poll of every device, or an order and its
    // check) count as one miss when none of them is answered.
    struct exchange {
        uint64_t id;
        int open;
        bool answered;
    };

    struct daemon {
        const vekmqtt_daemon *conf;
        size_t index;
        std::string availability_topic;
        std::vector<device> devices;
        std::vector<exchange> rounds;
        int missed = 0;
        std::optional<bool> online, shown_online;
        clock::time_point next_poll;
    };

    void start(daemon &d, device &dev, kind what, const std::string &command, uint64_t round,
               clock::time_point now);
    void answered(daemon &d, device &dev, const vekwire_reply &reply, clock::time_point now);
    void timed_out(daemon &d, device &dev, clock::time_point now);
    void finish(daemon &d, device &dev, bool replied, clock::time_point now);
    void learn_ping(daemon &d, device &dev, const vekwire_reply &reply);
    void report(daemon &d, device &dev, const std::string &problem);
    void publish_changes(daemon &d, device &dev, bool all);
    void publish_availability(daemon &d, bool all);
    void publish_discovery(const daemon &d);
    uint64_t new_round(daemon &d, int requests);

    const vekmqtt_conf &conf_;
    vekmqtt_io &io_;
    std::vector<daemon> daemons_;
    std::map<std::string, std::pair<size_t, size_t>, std::less<>> by_set_topic_;
    uint64_t next_round_ = 1;
    bool connected_ = false;
};
