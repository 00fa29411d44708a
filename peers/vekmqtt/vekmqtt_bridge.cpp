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
      status_topic_(conf.status_topic.empty() ? conf.discovery_prefix + "/status"
                                              : conf.status_topic) {
    const std::string &p = conf.topic_prefix;
    for (size_t i = 0; i < conf.daemons.size(); ++i) {
        const vekpoll_daemon &dc = conf.daemons[i];
        daemon_topics t;
        t.availability = p + "/" + dc.server + "/availability";
        const std::vector<vekmqtt_cover> &covers = extra(i).covers;
        for (size_t c = 0; c < covers.size(); ++c) {
            const std::string base = p + "/" + dc.server + "/cover/" + covers[c].id;
            t.covers.push_back({base + "/set", base + "/state"});
            by_cover_topic_.emplace(base + "/set", std::make_pair(i, c));
        }
        topics_.push_back(std::move(t));
        by_discovery_node_.emplace("vekctrl_" + dc.server, i);
        learn_devices(i);
    }
}

const vekmqtt_daemon_extra &vekmqtt_bridge::extra(size_t daemon) const {
    static const vekmqtt_daemon_extra none;
    return daemon < conf_.extras.size() ? conf_.extras[daemon] : none;
}

void vekmqtt_bridge::learn_devices(size_t daemon) {
    const std::string base = conf_.topic_prefix + "/" + conf_.daemons[daemon].server + "/";
    daemon_topics &t = topics_[daemon];
    for (size_t j = t.devices.size(); j < poll_.devices(daemon); ++j) {
        const std::string dev = base + poll_.device_conf(daemon, j).name;
        t.devices.push_back({dev + "/set", dev + "/state", dev + "/feedback"});
        by_set_topic_.emplace(dev + "/set", std::make_pair(daemon, j));
    }
    // The publishes of one announce, at most: the bridge's availability,
    // and each daemon's, its devices' documents and states, its covers'.
    announce_size_ = 1;
    for (const daemon_topics &d : topics_)
        announce_size_ += 1 + 4 * d.devices.size() + 2 * d.covers.size();
}

std::vector<std::string> vekmqtt_bridge::subscriptions() const {
    // Wildcards: devices a daemon's table adds come after the subscribe.
    std::vector<std::string> topics{status_topic_, conf_.topic_prefix + "/+/+/set",
                                    conf_.topic_prefix + "/+/cover/+/set"};
    // What was published before, to remove what is gone.
    for (const auto &[node, daemon] : by_discovery_node_)
        topics.push_back(conf_.discovery_prefix + "/+/" + node + "/+/config");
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
    heartbeat(now);
    announce(now);
}

vekmqtt_bridge::clock::time_point vekmqtt_bridge::next_wakeup() const {
    const clock::time_point poll = std::min(poll_.next_wakeup(), next_beat_);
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
        for (size_t c = 0; c < topics_[i].covers.size(); ++c) publish_cover(i, c);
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

bool vekmqtt_bridge::decided(size_t daemon) const {
    return poll_.table(daemon).has_value();
}

std::optional<size_t> vekmqtt_bridge::device_named(size_t daemon, const std::string &name) const {
    for (size_t j = 0; j < poll_.devices(daemon); ++j) {
        if (poll_.device_conf(daemon, j).name == name && poll_.has(daemon, j)) return j;
    }
    return std::nullopt;
}

bool vekmqtt_bridge::cover_fits(size_t daemon, const vekmqtt_cover &c) const {
    if (!decided(daemon)) return false;
    const std::string where = conf_.daemons[daemon].server + " cover " + c.id + ": ";
    std::string why;
    const bool table = poll_.table(daemon) == true;
    if (c.press.empty()) {
        const auto up = device_named(daemon, c.open), down = device_named(daemon, c.close);
        if (!up || !down) {
            why = "the daemon lacks " + (up ? c.close : c.open);
        } else if (table) {
            const vekpoll_device &a = poll_.device_conf(daemon, *up),
                                 &b = poll_.device_conf(daemon, *down);
            // Never both directions at once: the daemon's interlock sees to it.
            if (a.kind != vekwire_kind::output || b.kind != vekwire_kind::output || a.group == 0 ||
                a.group != b.group)
                why = c.open + " and " + c.close +
                      " are not outputs of one interlock group (VEKCTRL_INTERLOCK)";
        }
    } else {
        const auto press = device_named(daemon, c.press);
        if (!press) {
            why = "the daemon lacks " + c.press;
        } else if (table) {
            const vekpoll_device &d = poll_.device_conf(daemon, *press);
            if (d.kind != vekwire_kind::output || d.pulse.count() == 0)
                why = c.press + " is no pulsed output (VEKCTRL_PULSE)";
        }
    }
    if (why.empty()) return true;
    if (told_.insert(where + why).second)
        io_.error(where + why + "; its devices are shown as they are");
    return false;
}

bool vekmqtt_bridge::in_cover(size_t daemon, const std::string &name) const {
    for (const vekmqtt_cover &c : extra(daemon).covers) {
        if ((name == c.open || name == c.close || name == c.press) && cover_fits(daemon, c))
            return true;
    }
    return false;
}

std::vector<vekmqtt_bridge::document> vekmqtt_bridge::discovery(size_t daemon) const {
    std::vector<document> out;
    if (!decided(daemon)) return out;
    const vekpoll_daemon &dc = conf_.daemons[daemon];
    const daemon_topics &t = topics_[daemon];
    const std::string node = "vekctrl_" + dc.server;
    const std::string &disc = conf_.discovery_prefix;
    // What every entity of the daemon has: the availability of the bridge and
    // of the daemon, both needed, and the daemon as Home Assistant's device.
    const nlohmann::json common = {
        {"availability", {{{"topic", will_topic()}}, {{"topic", t.availability}}}},
        {"availability_mode", "all"},
        {"device",
         {{"identifiers", {node}},
          {"name", dc.name},
          {"manufacturer", "vekctrl"},
          {"model", "vekctrl daemon"},
          {"sw_version", VEKCTRL_VERSION}}},
    };
    const nlohmann::json on_off = {{"payload_on", "ON"}, {"payload_off", "OFF"}};
    const auto add = [&](const std::string &component, const std::string &object,
                         nlohmann::json doc, const std::string &device_class,
                         const std::string &icon) {
        doc.update(common);
        if (!device_class.empty()) doc["device_class"] = device_class;
        if (!icon.empty()) doc["icon"] = icon;
        out.push_back(
            {disc + "/" + component + "/" + node + "/" + object + "/config", text_of(doc)});
    };
    for (size_t j = 0; j < t.devices.size(); ++j) {
        if (!poll_.has(daemon, j)) continue;
        const vekpoll_device &dev = poll_.device_conf(daemon, j);
        if (in_cover(daemon, dev.name)) continue;
        const device_topics &dt = t.devices[j];
        const std::string &name = dev.name;
        const auto e = extra(daemon).devices.find(name);
        const vekmqtt_entity shown_as =
            e == extra(daemon).devices.end() ? vekmqtt_entity{} : e->second;
        if (dev.kind == vekwire_kind::output && poll_.table(daemon) == true &&
            dev.pulse.count() > 0) {
            // A pulse has no state to hold: it is pressed.
            add("button", name,
                {{"name", dev.friendly},
                 {"unique_id", node + "_" + name},
                 {"command_topic", dt.set},
                 {"payload_press", "ON"}},
                shown_as.device_class, shown_as.icon);
        } else if (dev.kind == vekwire_kind::output) {
            nlohmann::json sw = {{"name", dev.friendly},    {"unique_id", node + "_" + name},
                                 {"command_topic", dt.set}, {"state_topic", dt.state},
                                 {"state_on", "ON"},        {"state_off", "OFF"}};
            sw.update(on_off);
            add("switch", name, sw, shown_as.device_class, shown_as.icon);
        } else if (dev.kind == vekwire_kind::sensor) {
            nlohmann::json sensor = {{"name", dev.friendly},
                                     {"unique_id", node + "_" + name},
                                     {"state_topic", dt.state}};
            sensor.update(on_off);
            add("binary_sensor", name, sensor, shown_as.device_class, shown_as.icon);
        }
        // A device without a feedback input has no sensor to show.
        if (!dev.feedback || dev.kind == vekwire_kind::sensor) continue;
        nlohmann::json feedback = {{"name", dev.friendly + " feedback"},
                                   {"unique_id", node + "_" + name + "_feedback"},
                                   {"state_topic", dt.feedback}};
        feedback.update(on_off);
        add("binary_sensor", name + "_feedback", feedback, "", "");
    }
    const std::vector<vekmqtt_cover> &covers = extra(daemon).covers;
    for (size_t c = 0; c < covers.size(); ++c) {
        const vekmqtt_cover &cv = covers[c];
        if (!cover_fits(daemon, cv)) continue;
        nlohmann::json doc = {{"name", cv.name},
                              {"unique_id", node + "_cover_" + cv.id},
                              {"command_topic", t.covers[c].set},
                              {"payload_open", "OPEN"},
                              {"payload_close", "CLOSE"},
                              {"payload_stop", "STOP"}};
        std::string device_class = cv.device_class;
        if (cv.press.empty()) {
            // Moving while one direction is on; HA makes "stopped" open or
            // closed by the way it went.
            doc.update({{"state_topic", t.covers[c].state},
                        {"state_opening", "opening"},
                        {"state_closing", "closing"},
                        {"state_stopped", "stopped"}});
        } else {
            const size_t press = *device_named(daemon, cv.press);
            if (device_class.empty()) device_class = "garage";
            // Open or closed by the feedback input; without one, as ordered.
            if (poll_.device_conf(daemon, press).feedback)
                doc.update({{"state_topic", t.devices[press].feedback},
                            {"state_open", cv.active_open ? "ON" : "OFF"},
                            {"state_closed", cv.active_open ? "OFF" : "ON"}});
        }
        add("cover", cv.id, doc, device_class, cv.icon);
    }
    return out;
}

void vekmqtt_bridge::remove_stale(size_t daemon) {
    if (!connected_ || !decided(daemon)) return;
    std::set<std::string, std::less<>> wanted;
    for (const document &d : discovery(daemon)) wanted.insert(d.topic);
    std::set<std::string, std::less<>> &retained = topics_[daemon].retained;
    for (auto it = retained.begin(); it != retained.end();) {
        if (wanted.count(*it)) {
            ++it;
            continue;
        }
        io_.log("removed " + *it + ": " + conf_.daemons[daemon].server + " has no such entity");
        io_.publish(*it, "", true);
        it = retained.erase(it);
    }
}

void vekmqtt_bridge::publish_discovery(size_t daemon) {
    if (!connected_) return;
    remove_stale(daemon);
    for (const document &d : discovery(daemon)) {
        io_.publish(d.topic, d.text, true);
        topics_[daemon].retained.insert(d.topic);
    }
}

void vekmqtt_bridge::publish_cover(size_t daemon, size_t cover) {
    const vekmqtt_cover &c = extra(daemon).covers[cover];
    if (!connected_ || !c.press.empty() || !cover_fits(daemon, c)) return;
    const std::optional<bool> up = poll_.state(daemon, *device_named(daemon, c.open)),
                              down = poll_.state(daemon, *device_named(daemon, c.close));
    const char *state = up == true ? "opening" : down == true ? "closing" : "stopped";
    if (up != true && down != true && (!up || !down)) return; // not yet known
    io_.publish(topics_[daemon].covers[cover].state, state, true);
}

// What is known, as soon as the broker is there; changes learnt while it
// is away wait for the next connect.
void vekmqtt_bridge::publish_availability(size_t daemon) {
    const std::optional<bool> online = poll_.online(daemon);
    if (connected_ && online)
        io_.publish(topics_[daemon].availability, *online ? "online" : "offline", true);
}

void vekmqtt_bridge::publish_device(size_t daemon, size_t device, bool state, bool feedback) {
    // A device the daemon lacks has no topics; none before its table is known.
    if (!connected_ || !decided(daemon) || !poll_.has(daemon, device)) return;
    const device_topics &t = topics_[daemon].devices[device];
    if (const auto v = poll_.state(daemon, device); state && v)
        io_.publish(t.state, on_off(*v), true);
    const bool has_feedback = poll_.device_conf(daemon, device).feedback;
    if (const auto v = poll_.feedback(daemon, device); feedback && has_feedback && v)
        io_.publish(t.feedback, on_off(*v), true);
}

void vekmqtt_bridge::changed(size_t daemon, size_t device, vekpoll_what what) {
    if (what == vekpoll_what::table) learn_devices(daemon);
    if (what == vekpoll_what::state && poll_.state(daemon, device) != true)
        held_ends_.erase({daemon, device});
    if (connected_ && !room_for_change()) return;
    if (what == vekpoll_what::online) {
        publish_availability(daemon);
    } else if (what == vekpoll_what::table) {
        // Its entities as they are now: the gone removed, the new added.
        publish_discovery(daemon);
        for (size_t j = 0; j < topics_[daemon].devices.size(); ++j)
            publish_device(daemon, j, true, true);
        for (size_t c = 0; c < topics_[daemon].covers.size(); ++c) publish_cover(daemon, c);
    } else if (what != vekpoll_what::timer) {
        publish_device(daemon, device, what == vekpoll_what::state, what == vekpoll_what::feedback);
        if (what != vekpoll_what::state) return;
        const std::string &name = poll_.device_conf(daemon, device).name;
        const std::vector<vekmqtt_cover> &covers = extra(daemon).covers;
        for (size_t c = 0; c < covers.size(); ++c) {
            if (name == covers[c].open || name == covers[c].close) publish_cover(daemon, c);
        }
    }
}

void vekmqtt_bridge::disconnected() {
    connected_ = false;
}

void vekmqtt_bridge::message(std::string_view topic, std::string_view payload, bool retained,
                             clock::time_point now) {
    if (topic == status_topic_) {
        // The heartbeat follows Home Assistant's birth and last will, retained or not.
        if (payload == "online" || payload == "offline") {
            const bool online = payload == "online";
            if (online != ha_online_ && conf_.heartbeat.count() > 0) {
                char every[64];
                snprintf(every, sizeof every, "every %g s",
                         static_cast<double>(conf_.heartbeat.count()) / 1000);
                io_.log(online ? std::string("Home Assistant online: a heartbeat ") + every
                               : std::string("Home Assistant offline: no heartbeat"));
            }
            if (online && !ha_online_ && conf_.heartbeat.count() > 0) next_beat_ = now;
            if (!online) next_beat_ = clock::time_point::max();
            ha_online_ = online;
        }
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
    if (topic.starts_with(conf_.discovery_prefix + "/") && topic.ends_with("/config")) {
        // <prefix>/<component>/vekctrl_<server>/<object>/config: what was
        // published for the daemon, now or by an earlier run.
        std::string_view rest = topic.substr(conf_.discovery_prefix.size() + 1);
        rest.remove_prefix(std::min(rest.size(), rest.find('/') + 1));
        const auto node = by_discovery_node_.find(rest.substr(0, rest.find('/')));
        if (node == by_discovery_node_.end()) return;
        std::set<std::string, std::less<>> &seen = topics_[node->second].retained;
        if (payload.empty()) {
            if (const auto it = seen.find(topic); it != seen.end()) seen.erase(it);
        } else if (seen.emplace(topic).second) {
            remove_stale(node->second);
        }
        return;
    }
    const std::string shown_topic(topic);
    if (const auto c = by_cover_topic_.find(topic); c != by_cover_topic_.end()) {
        if (retained) {
            io_.error(shown_topic + ": a retained order is ignored; publish orders without retain");
            return;
        }
        cover_order(c->second.first, c->second.second, payload, now);
        return;
    }
    const auto it = by_set_topic_.find(topic);
    if (it == by_set_topic_.end()) return;
    // A retained order would be carried out again at every connect.
    if (retained) {
        io_.error(shown_topic + ": a retained order is ignored; publish orders without retain");
        return;
    }
    const std::string word(payload);
    const vekwire_device_order o = word.find('\0') == std::string::npos
                                       ? vekwire_read_order(word.c_str())
                                       : vekwire_device_order{vekwire_order::other, 0};
    if (o.order != vekwire_order::on && o.order != vekwire_order::off &&
        o.order != vekwire_order::toggle && o.order != vekwire_order::on_for) {
        io_.error(shown_topic + ": '" + shown(payload) +
                  "' is none of ON, OFF, TOGGLE and ON:SECONDS (1 to 86400)");
        return;
    }
    const auto [daemon, device] = it->second;
    if (o.order == vekwire_order::on_for)
        held_ends_[{daemon, device}] = now + std::chrono::seconds(o.seconds);
    else
        held_ends_.erase({daemon, device});
    poll_.order(daemon, device, std::string_view(word), now);
}

void vekmqtt_bridge::cover_order(size_t daemon, size_t cover, std::string_view payload,
                                 clock::time_point now) {
    const vekmqtt_cover &c = extra(daemon).covers[cover];
    const std::string where = conf_.daemons[daemon].server + " cover " + c.id;
    if (payload != "OPEN" && payload != "CLOSE" && payload != "STOP") {
        io_.error(where + ": '" + shown(payload) + "' is none of OPEN, CLOSE and STOP");
        return;
    }
    if (!cover_fits(daemon, c)) {
        io_.error(where + ": not available");
        return;
    }
    if (c.press.empty()) {
        const size_t up = *device_named(daemon, c.open), down = *device_named(daemon, c.close);
        char on[16] = "ON";
        if (c.run_s > 0) vekwire_format_on_for(on, sizeof on, c.run_s);
        // The interlock in the daemon switches the other direction off first.
        if (payload == "OPEN") {
            poll_.order(daemon, up, std::string_view(on), now);
        } else if (payload == "CLOSE") {
            poll_.order(daemon, down, std::string_view(on), now);
        } else {
            poll_.order(daemon, up, false, now);
            poll_.order(daemon, down, false, now);
        }
        return;
    }
    // A door's opener takes one press for each: it opens, stops or closes.
    const size_t press = *device_named(daemon, c.press);
    const std::optional<bool> active = poll_.feedback(daemon, press);
    const bool has_feedback = poll_.device_conf(daemon, press).feedback;
    if (has_feedback && active && payload != "STOP") {
        const bool open = *active == c.active_open;
        if (open == (payload == "OPEN")) {
            io_.log(where + " " + std::string(payload) + ": it is " + (open ? "open" : "closed") +
                    " already");
            return;
        }
    }
    poll_.order(daemon, press, true, now);
}

void vekmqtt_bridge::heartbeat(clock::time_point now) {
    if (!ha_online_ || conf_.heartbeat.count() == 0 || now < next_beat_) return;
    next_beat_ = now + conf_.heartbeat;
    // Each device that is on is ordered so again: the daemon's watchdog is
    // fed only by orders that set a state.
    for (size_t d = 0; d < topics_.size(); ++d) {
        if (poll_.online(d) != true) continue;
        for (size_t j = 0; j < topics_[d].devices.size(); ++j) {
            if (!poll_.has(d, j) || poll_.state(d, j) != true || !poll_.idle(d, j)) continue;
            const vekpoll_device &dev = poll_.device_conf(d, j);
            // A pulse ends by itself; restating it would start it again.
            if (dev.kind != vekwire_kind::output || dev.pulse.count() > 0) continue;
            const std::optional<clock::time_point> ends = poll_.ends(d, j);
            if (!ends) {
                poll_.restate(d, j, VEKWIRE_CMD_ON, now);
                continue;
            }
            // A timed one keeps its end: the one it was given, not one
            // moved by the rounding of each restatement.
            const clock::time_point end = held_ends_.try_emplace({d, j}, *ends).first->second;
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
            const long long left = (ms + 500) / 1000;
            char word[16];
            if (left >= 1 && vekwire_format_on_for(word, sizeof word, static_cast<uint32_t>(left)))
                poll_.restate(d, j, word, now);
        }
    }
}
