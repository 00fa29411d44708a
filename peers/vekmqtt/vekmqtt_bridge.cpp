#include "vekmqtt_bridge.h"

#include "vektext.h"
#include "vekversion.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

const char *on_off(bool v) {
    return v ? "ON" : "OFF";
}

// A JSON document as the broker is given it: one line, UTF-8 as it is.
std::string text_of(const nlohmann::json &doc) {
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A payload as it may go into a log line: at most 40 bytes of it, escaped.
std::string shown(std::string_view text) {
    return vektext_escaped(text, 40);
}

} // namespace

vekmqtt_bridge::vekmqtt_bridge(const vekmqtt_conf &conf, vekmqtt_io &io)
    : conf_(conf), io_(io), poll_(conf, io, *this),
      status_topic_(conf.discovery_prefix + "/status") {
    const std::string &p = conf.topic_prefix;
    announce_size_ = 1; // the bridge's own availability
    for (size_t i = 0; i < conf.daemons.size(); ++i) {
        const vekpoll_daemon &dc = conf.daemons[i];
        daemon_topics t;
        t.availability = p + "/" + dc.server + "/availability";
        ++announce_size_;
        for (size_t j = 0; j < dc.devices.size(); ++j) {
            const std::string base = p + "/" + dc.server + "/" + dc.devices[j].name;
            t.devices.push_back({base + "/set", base + "/state", base + "/feedback"});
            by_set_topic_.emplace(base + "/set", std::make_pair(i, j));
            announce_size_ += dc.devices[j].feedback ? 4 : 2; // discovery and state of each
        }
        topics_.push_back(std::move(t));
    }
}

std::vector<std::string> vekmqtt_bridge::subscriptions() const {
    std::vector<std::string> topics{status_topic_};
    for (const auto &[topic, where] : by_set_topic_) topics.push_back(topic);
    return topics;
}

std::string vekmqtt_bridge::will_topic() const {
    return conf_.topic_prefix + "/availability";
}

void vekmqtt_bridge::connected(clock::time_point now) {
    connected_ = true;
    // Without waiting for the gap: the broker may have lost what was retained.
    announce_pending_ = true;
    announce_after_ = now;
    announce(now);
}

void vekmqtt_bridge::run(clock::time_point now) {
    poll_.run(now);
    announce(now);
}

vekmqtt_bridge::clock::time_point vekmqtt_bridge::next_wakeup() const {
    const clock::time_point poll = poll_.next_wakeup();
    if (!announce_pending_ || !connected_ || io_.queued() > 0) return poll;
    return std::min(poll, announce_after_);
}

void vekmqtt_bridge::announce(clock::time_point now) {
    // Only once the broker has acknowledged everything before it: so one
    // announce at a time is queued toward it, and what libmosquitto sends
    // again after a reconnect (older states) lands before it, not after.
    if (!announce_pending_ || !connected_ || now < announce_after_ || io_.queued() > 0) return;
    announce_pending_ = false;
    last_announce_ = now;
    io_.publish(will_topic(), "online", true);
    for (size_t i = 0; i < topics_.size(); ++i) {
        publish_discovery(i);
        publish_availability(i);
        for (size_t j = 0; j < topics_[i].devices.size(); ++j) publish_device(i, j, true, true);
    }
}

bool vekmqtt_bridge::room_for_change() {
    if (io_.queued() < announce_size_ + change_room) return true;
    if (!announce_pending_) {
        announce_pending_ = true;
        announce_after_ = last_announce_ + announce_gap;
    }
    return false;
}

void vekmqtt_bridge::stopping() {
    for (const daemon_topics &t : topics_) io_.publish(t.availability, "offline", true);
    io_.publish(will_topic(), "offline", true);
}

void vekmqtt_bridge::publish_discovery(size_t daemon) {
    const vekpoll_daemon &dc = conf_.daemons[daemon];
    const daemon_topics &t = topics_[daemon];
    const std::string node = "vekctrl_" + dc.server;
    // What every entity of the daemon has: the availability of the bridge and
    // of the daemon, both needed, and the daemon as Home Assistant's device.
    const nlohmann::json common = {
        {"availability", {{{"topic", will_topic()}}, {{"topic", t.availability}}}},
        {"availability_mode", "all"},
        {"payload_on", "ON"},
        {"payload_off", "OFF"},
        {"device",
         {{"identifiers", {node}},
          {"name", dc.name},
          {"manufacturer", "vekctrl"},
          {"model", "vekctrl daemon"},
          {"sw_version", VEKCTRL_VERSION}}},
    };
    for (size_t j = 0; j < dc.devices.size(); ++j) {
        const vekpoll_device &dev = dc.devices[j];
        const device_topics &dt = t.devices[j];
        const std::string &name = dev.name;
        nlohmann::json sw = {{"name", dev.friendly},    {"unique_id", node + "_" + name},
                             {"command_topic", dt.set}, {"state_topic", dt.state},
                             {"state_on", "ON"},        {"state_off", "OFF"}};
        sw.update(common);
        io_.publish(conf_.discovery_prefix + "/switch/" + node + "/" + name + "/config",
                    text_of(sw), true);
        // A device without a feedback input has no sensor to show.
        if (!dev.feedback) continue;
        nlohmann::json feedback = {{"name", dev.friendly + " feedback"},
                                   {"unique_id", node + "_" + name + "_feedback"},
                                   {"state_topic", dt.feedback}};
        feedback.update(common);
        io_.publish(conf_.discovery_prefix + "/binary_sensor/" + node + "/" + name +
                        "_feedback/config",
                    text_of(feedback), true);
    }
}

// What is known, as soon as the broker is there; changes learnt while it
// is away wait for the next connect.
void vekmqtt_bridge::publish_availability(size_t daemon) {
    const std::optional<bool> online = poll_.online(daemon);
    if (connected_ && online)
        io_.publish(topics_[daemon].availability, *online ? "online" : "offline", true);
}

void vekmqtt_bridge::publish_device(size_t daemon, size_t device, bool state, bool feedback) {
    if (!connected_) return;
    const device_topics &t = topics_[daemon].devices[device];
    if (const auto v = poll_.state(daemon, device); state && v)
        io_.publish(t.state, on_off(*v), true);
    const bool has_feedback = conf_.daemons[daemon].devices[device].feedback;
    if (const auto v = poll_.feedback(daemon, device); feedback && has_feedback && v)
        io_.publish(t.feedback, on_off(*v), true);
}

void vekmqtt_bridge::changed(size_t daemon, size_t device, vekpoll_what what) {
    if (connected_ && !room_for_change()) return;
    if (what == vekpoll_what::online)
        publish_availability(daemon);
    else
        publish_device(daemon, device, what == vekpoll_what::state, what == vekpoll_what::feedback);
}

void vekmqtt_bridge::disconnected() {
    connected_ = false;
}

void vekmqtt_bridge::message(std::string_view topic, std::string_view payload, bool retained,
                             clock::time_point now) {
    if (topic == status_topic_) {
        // Home Assistant (re)started: it forgets entities that are not
        // retained, so it hears them again, once for a burst of these. A
        // retained "online" is no news: the broker hands it over at each
        // subscribe, right after the connect's own announce.
        if (payload == "online" && connected_ && !retained && !announce_pending_) {
            announce_pending_ = true;
            announce_after_ = last_announce_ + announce_gap;
        }
        announce(now);
        return;
    }
    const auto it = by_set_topic_.find(topic);
    if (it == by_set_topic_.end()) return;
    const std::string shown_topic(topic);
    // A retained order would be carried out again at every connect.
    if (retained) {
        io_.error(shown_topic + ": a retained order is ignored; publish orders without retain");
        return;
    }
    if (payload != VEKWIRE_CMD_ON && payload != VEKWIRE_CMD_OFF) {
        io_.error(shown_topic + ": '" + shown(payload) + "' is neither ON nor OFF");
        return;
    }
    poll_.order(it->second.first, it->second.second, payload == VEKWIRE_CMD_ON, now);
}
