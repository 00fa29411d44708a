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
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The daemon side's I/O, and the broker's.
class vekmqtt_io : public vekpoll_io {
  public:
    virtual void publish(const std::string &topic, const std::string &payload, bool retain) = 0;
    // Publishes handed to the broker connection that the broker has not yet
    // acknowledged: what the bridge holds in memory toward it.
    virtual size_t queued() const = 0;
};

class vekmqtt_bridge : private vekpoll_events {
  public:
    using clock = vekpoll::clock;

    // Home Assistant's "online" asks for everything again, and any client of
    // the broker may send it: at most one announce in this time.
    static constexpr clock::duration announce_gap = std::chrono::seconds(5);
    // Changes that may wait toward the broker beside one whole announce;
    // beyond, a change waits for the next announce, which carries it.
    static constexpr size_t change_room = 256;

    vekmqtt_bridge(const vekmqtt_conf &conf, vekmqtt_io &io);

    // The topics to subscribe to after each connect.
    std::vector<std::string> subscriptions() const;
    // The bridge's own availability topic, for the last will ("offline").
    std::string will_topic() const;

    // The broker connection is (again) up: discovery, availability and
    // every state known so far, all retained, at once unless the broker
    // still owes acknowledgements, then as soon as it has given them.
    void connected(clock::time_point now);
    // Until the next connected, changes are only logged.
    void disconnected();
    void message(std::string_view topic, std::string_view payload, bool retained,
                 clock::time_point now);
    void datagram(const char *data, size_t len, clock::time_point now,
                  size_t sender = vekpoll::any_daemon) {
        poll_.datagram(data, len, now, sender);
    }
    // Sends the polls that are due and ends the requests whose time is up;
    // announces again when it is asked for and its time has come.
    void run(clock::time_point now);
    // When run must be called next at the latest (an announce that waits
    // for acknowledgements waits for the broker's socket instead).
    clock::time_point next_wakeup() const;
    // The bridge stops in order: every availability topic goes offline.
    void stopping();

    // A discovery document: its config topic and its JSON text.
    struct document {
        std::string topic, text;
    };
    // The documents of a daemon's entities, by what its table says (none
    // while it is not known) and the bridge's file.
    std::vector<document> discovery(size_t daemon) const;

  private:
    struct device_topics {
        std::string set, state, feedback;
    };
    struct cover_topics {
        std::string set, state;
    };
    struct daemon_topics {
        std::string availability;
        std::vector<device_topics> devices; // by vekpoll's numbers
        std::vector<cover_topics> covers;   // as the file's covers
        // The config topics retained for the daemon on the broker, as seen
        // there (its subscription) or published.
        std::set<std::string, std::less<>> retained;
    };

    void changed(size_t daemon, size_t device, vekpoll_what what) override;
    void publish_device(size_t daemon, size_t device, bool state, bool feedback);
    void publish_availability(size_t daemon);
    void publish_discovery(size_t daemon);
    // The daemon's devices as vekpoll knows them: topics for the new ones.
    void learn_devices(size_t daemon);
    // Whether the daemon's table is known well enough to publish its entities.
    bool decided(size_t daemon) const;
    const vekmqtt_daemon_extra &extra(size_t daemon) const;
    // The device a cover names, if the daemon has it.
    std::optional<size_t> device_named(size_t daemon, const std::string &name) const;
    // Whether a cover can be published now (its devices there and fit); why not, once.
    bool cover_fits(size_t daemon, const vekmqtt_cover &c) const;
    bool in_cover(size_t daemon, const std::string &name) const;
    void publish_cover(size_t daemon, size_t cover);
    void cover_order(size_t daemon, size_t cover, std::string_view payload, clock::time_point now);
    // Empties the retained config topics of the daemon that it no longer has.
    void remove_stale(size_t daemon);
    void heartbeat(clock::time_point now);
    // Announces when one is pending, its time has come and nothing is
    // still queued toward the broker.
    void announce(clock::time_point now);
    // Whether a change may be queued now; if not, the next announce carries it.
    bool room_for_change();

    const vekmqtt_conf &conf_;
    vekmqtt_io &io_;
    vekpoll poll_;
    std::vector<daemon_topics> topics_;
    std::map<std::string, std::pair<size_t, size_t>, std::less<>> by_set_topic_;
    std::map<std::string, std::pair<size_t, size_t>, std::less<>> by_cover_topic_;
    std::map<std::string, size_t, std::less<>> by_discovery_node_; // "vekctrl_<server>"
    std::string status_topic_;
    // The heartbeat: whether Home Assistant says it is online, and when next.
    bool ha_online_ = false;
    clock::time_point next_beat_ = clock::time_point::max();
    // The end a timed device is held to by the heartbeat, so that its end
    // stays where it was set, not moved by each restated rounding.
    std::map<std::pair<size_t, size_t>, clock::time_point> held_ends_;
    mutable std::set<std::string> told_; // misfits said once
    bool connected_ = false;
    // At most one announce pending, not before announce_after_.
    bool announce_pending_ = false;
    clock::time_point announce_after_{}, last_announce_ = clock::time_point::min();
    size_t announce_size_ = 0; // the publishes of one announce
};
