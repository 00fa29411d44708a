// The bridge between MQTT topics and the daemons' devices, without I/O of
// its own: it is handed messages, datagrams and the time, and says what to
// publish, send and log through vekmqtt_io. The daemons' side is vekpoll.
#pragma once

#include "vekmqtt_conf.h"
#include "vekpoll.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The daemon side's I/O, and the broker's.
class vekmqtt_io : public vekpoll_io {
  public:
    virtual void publish(const std::string &topic, const std::string &payload, bool retain) = 0;
};

class vekmqtt_bridge : private vekpoll_events {
  public:
    using clock = vekpoll::clock;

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
    void datagram(const char *data, size_t len, clock::time_point now,
                  size_t sender = vekpoll::any_daemon) {
        poll_.datagram(data, len, now, sender);
    }
    // Sends the polls that are due and ends the requests whose time is up.
    void run(clock::time_point now) { poll_.run(now); }
    // When run must be called next at the latest.
    clock::time_point next_wakeup() const { return poll_.next_wakeup(); }
    // The bridge stops in order: every availability topic goes offline.
    void stopping();

  private:
    struct device_topics {
        std::string set, state, feedback;
    };
    struct daemon_topics {
        std::string availability;
        std::vector<device_topics> devices;
    };

    void changed(size_t daemon, size_t device, vekpoll_what what) override;
    void publish_device(size_t daemon, size_t device, bool state, bool feedback);
    void publish_availability(size_t daemon);
    void publish_discovery(size_t daemon);

    const vekmqtt_conf &conf_;
    vekmqtt_io &io_;
    vekpoll poll_;
    std::vector<daemon_topics> topics_;
    std::map<std::string, std::pair<size_t, size_t>, std::less<>> by_set_topic_;
    bool connected_ = false;
};
