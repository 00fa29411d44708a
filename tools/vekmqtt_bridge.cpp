/*
 * Turns orders from MQTT into requests to the daemons, and their replies into retained state,
 * feedback and availability messages. Orders and due polls both go through start, which sends a
 * datagram and marks the device busy. A reply reaches answered and an expired deadline reaches
 * timed_out; both lead to finish, which publishes the news and settles the round. An order is
 * followed by a PING in the same round before finish runs. The caller has to pass in arriving
 * datagrams and call run by next_wakeup, or a device without a reply stays busy.
 */
#include "vekmqtt_bridge.h"

#include "vekhash.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#ifndef VEKCTRL_VERSION
#define VEKCTRL_VERSION "0"
#endif

namespace {

const char *on_off(bool v) {
    return v ? "ON" : "OFF";
}

// A JSON string literal of text (UTF-8 passes through).
std::string json(std::string_view text) {
    std::string s = "\"";
    for (const char ch : text) {
        // Where char is signed, a UTF-8 byte of 0x80 or more would be negative and pass the < 0x20
        // test below; the cast keeps it out.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            s += '\\';
            s += ch;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            s += esc;
        } else {
            s += ch;
        }
    }
    return s + "\"";
}

// A token of a reply or a payload as it may go into a log line: at most 40
// characters, control and non-ASCII bytes as '?'.
std::string shown(std::string_view text) {
    std::string s(text.substr(0, 40));
    for (char &c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    }
    return s;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    // %g drops trailing zeros: 1500 ms gives "1.5 s" and 1000 ms gives "1 s".
    snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000);
    return buf;
}

} // namespace

// The bridge keeps references to conf and io and pointers into conf.daemons and their devices, so
// conf must outlive it and those vectors must not change meanwhile.
vekmqtt_bridge::vekmqtt_bridge(const vekmqtt_conf &conf, vekmqtt_io &io) : conf_(conf), io_(io) {
    const std::string &p = conf.topic_prefix;
    daemons_.reserve(conf.daemons.size());
    for (size_t i = 0; i < conf.daemons.size(); ++i) {
        const vekmqtt_daemon &dc = conf.daemons[i];
        daemon d;
        d.conf = &dc;
        d.index = i;
        d.availability_topic = p + "/" + dc.server + "/availability";
        for (size_t j = 0; j < dc.devices.size(); ++j) {
            const vekmqtt_device &devc = dc.devices[j];
            const std::string base = p + "/" + dc.server + "/" + devc.name;
            device dev;
            dev.conf = &devc;
            dev.set_topic = base + "/set";
            dev.state_topic = base + "/state";
            dev.feedback_topic = base + "/feedback";
            // Holds indices, not pointers: d is still a local here and is moved into daemons_
            // further down.
            by_set_topic_.emplace(dev.set_topic, std::make_pair(i, j));
            d.devices.push_back(std::move(dev));
        }
        daemons_.push_back(std::move(d));
    }
}

std::vector<std::string> vekmqtt_bridge::subscriptions() const {
    std::vector<std::string> topics{conf_.discovery_prefix + "/status"};
    for (const auto &[topic, where] : by_set_topic_) topics.push_back(topic);
    return topics;
}

std::string vekmqtt_bridge::will_topic() const {
    return conf_.topic_prefix + "/availability";
}

void vekmqtt_bridge::connected() {
    // Set before the publishing below, because publish_availability and publish_changes send
    // nothing while it is false.
    connected_ = true;
    io_.publish(will_topic(), "online", true);
    for (daemon &d : daemons_) {
        publish_discovery(d);
        publish_availability(d, true);
        for (device &dev : d.devices) publish_changes(d, dev, true);
    }
}

// A broker sends the last will only when a connection ends without a proper disconnect, so an
// orderly stop has to say "offline" itself. This covers daemons whose state was never learnt, too.
void vekmqtt_bridge::stopping() {
    for (daemon &d : daemons_) io_.publish(d.availability_topic, "offline", true);
    io_.publish(will_topic(), "offline", true);
}

void vekmqtt_bridge::publish_discovery(const daemon &d) {
    const vekmqtt_daemon &dc = *d.conf;
    const std::string node = "vekctrl_" + dc.server;
    // The tail shared by both kinds of entity. It starts with a comma and its last brace closes
    // the whole object, so the payloads below open a brace and never close it. With mode "all",
    // Home Assistant shows an entity as available only while both the bridge and its daemon are
    // online.
    const std::string common =
        ",\"availability\":[{\"topic\":" + json(will_topic()) +
        "},{\"topic\":" + json(d.availability_topic) +
        "}],\"availability_mode\":\"all\",\"payload_on\":\"ON\",\"payload_off\":\"OFF\","
        "\"device\":{\"identifiers\":[" +
        json(node) + "],\"name\":" + json(dc.name) +
        ",\"manufacturer\":\"vekctrl\",\"model\":\"vekctrl daemon\",\"sw_version\":" +
        json(VEKCTRL_VERSION) + "}}";
    for (const device &dev : d.devices) {
        const std::string &name = dev.conf->name;
        // For server hall and device OUT1 the topic ends in /switch/vekctrl_hall/OUT1/config and
        // the unique id is vekctrl_hall_OUT1. The id must stay the same between runs, since Home
        // Assistant recognises the entity by it.
        io_.publish(conf_.discovery_prefix + "/switch/" + node + "/" + name + "/config",
                    "{\"name\":" + json(dev.conf->friendly) + ",\"unique_id\":" +
                        json(node + "_" + name) + ",\"command_topic\":" + json(dev.set_topic) +
                        ",\"state_topic\":" + json(dev.state_topic) +
                        ",\"state_on\":\"ON\",\"state_off\":\"OFF\"" + common,
                    true);
        io_.publish(conf_.discovery_prefix + "/binary_sensor/" + node + "/" + name +
                        "_feedback/config",
                    "{\"name\":" + json(dev.conf->friendly + " feedback") +
                        ",\"unique_id\":" + json(node + "_" + name + "_feedback") +
                        ",\"state_topic\":" + json(dev.feedback_topic) + common,
                    true);
    }
}

// A change is logged when it is learnt and published as soon as the broker
// is there; all publishes everything known, for a new connection.
void vekmqtt_bridge::publish_availability(daemon &d, bool all) {
    // An empty online means that neither a reply nor enough misses have settled the question, so
    // nothing is claimed yet.
    if (!d.online) return;
    const bool changed = d.shown_online != d.online;
    if (changed && *d.online) io_.log(d.conf->server + " online");
    if (changed && !*d.online)
        io_.log(d.conf->server + " offline: " + std::to_string(d.missed) +
                " replies missed in a row");
    if (connected_ && (changed || all))
        io_.publish(d.availability_topic, *d.online ? "online" : "offline", true);
    // Recorded even when the broker is away and nothing was published; connected makes up for that
    // by passing all as true.
    d.shown_online = d.online;
}

// State and feedback are handled apart, because a reply may settle one and leave the other
// unknown. A value not learnt yet is neither logged nor published.
void vekmqtt_bridge::publish_changes(daemon &d, device &dev, bool all) {
    const std::string name = d.conf->server + " " + dev.conf->name;
    if (dev.state) {
        const bool changed = dev.shown_state != dev.state;
        if (changed) io_.log(name + " state " + on_off(*dev.state));
        if (connected_ && (changed || all)) io_.publish(dev.state_topic, on_off(*dev.state), true);
        dev.shown_state = dev.state;
    }
    if (dev.feedback) {
        const bool changed = dev.shown_feedback != dev.feedback;
        if (changed) io_.log(name + " feedback " + on_off(*dev.feedback));
        if (connected_ && (changed || all))
            io_.publish(dev.feedback_topic, on_off(*dev.feedback), true);
        dev.shown_feedback = dev.feedback;
    }
}

void vekmqtt_bridge::disconnected() {
    connected_ = false;
}

void vekmqtt_bridge::message(std::string_view topic, std::string_view payload, bool retained,
                             clock::time_point now) {
    if (topic == conf_.discovery_prefix + "/status") {
        // Home Assistant (re)started: it forgets entities that are not
        // retained, so it hears them again.
        if (payload == "online" && connected_) connected();
        return;
    }
    // Indices from the constructor lead straight to the device; a topic that is not a set topic is
    // dropped without a log line.
    const auto it = by_set_topic_.find(topic);
    if (it == by_set_topic_.end()) return;
    daemon &d = daemons_[it->second.first];
    device &dev = d.devices[it->second.second];
    const std::string shown_topic(topic);
    // A retained order would be carried out again at every connect.
    if (retained) {
        io_.error(shown_topic + ": a retained order is ignored; publish orders without retain");
        return;
    }
    // The payload must match a command exactly, with no trimming or change of case. After this
    // test it is known text and can go into the request as it is.
    if (payload != VEKWIRE_CMD_ON && payload != VEKWIRE_CMD_OFF) {
        io_.error(shown_topic + ": '" + shown(payload) + "' is neither ON nor OFF");
        return;
    }
    const std::string command(payload);
    // A device has one request under way at a time, as its datagram, deadline and round are single
    // fields. The order waits in next_order, where a later one replaces it, until finish starts
    // it.
    if (dev.busy) {
        // The latest order wins: it is what the user wants now.
        dev.next_order = command;
        return;
    }
    start(d, dev, kind::order, command, new_round(d, 1), now);
}

// Opens a round that ends after the given number of calls to finish. The number must match the
// requests really started with the id, or the round never reaches zero and stays in the list.
uint64_t vekmqtt_bridge::new_round(daemon &d, int requests) {
    d.rounds.push_back({next_round_, requests, false});
    return next_round_++;
}

void vekmqtt_bridge::start(daemon &d, device &dev, kind what, const std::string &command,
                           uint64_t round_id, clock::time_point now) {
    // The hash key is shared by all daemons, so it is set anew before each request is formatted,
    // and again in datagram before a reply is parsed.
    vekhash_set_key(d.conf->key);
    dev.busy = true;
    dev.what = what;
    dev.command = command;
    dev.round = round_id;
    dev.deadline = now + conf_.timeout;
    // The finished datagram is parsed back into dev.request, which is what datagram later compares
    // replies with.
    if (!vekwire_format_request(dev.datagram, sizeof dev.datagram, conf_.from.c_str(),
                                d.conf->server.c_str(), dev.conf->name.c_str(), command.c_str(),
                                io_.wall_time(), io_.random()) ||
        !vekwire_parse_request(dev.datagram, std::strlen(dev.datagram), &dev.request)) {
        // Names are checked with the configuration; this cannot happen.
        io_.error(d.conf->server + " " + dev.conf->name + ": cannot format the request");
        return;
    }
    io_.send(d.index, dev.datagram, std::strlen(dev.datagram));
}

void vekmqtt_bridge::datagram(const char *data, size_t len, clock::time_point now) {
    for (daemon &d : daemons_) {
        // Daemons that wait for nothing are passed over, which saves a change of key and a parse.
        const bool waiting = std::any_of(d.devices.begin(), d.devices.end(),
                                         [](const device &dev) { return dev.busy; });
        if (!waiting) continue;
        vekhash_set_key(d.conf->key);
        vekwire_reply reply;
        if (!vekwire_parse_reply(data, len, &reply)) continue;
        for (device &dev : d.devices) {
            if (dev.busy && vekwire_answers(reply, dev.request)) {
                answered(d, dev, reply, now);
                // One datagram settles at most one request. Going on would also be wrong because
                // answered may have started a new request on this device.
                return;
            }
        }
    }
    // Anything else (a late reply, another peer's) is no concern of ours.
}

void vekmqtt_bridge::report(daemon &d, device &dev, const std::string &problem) {
    // A lasting problem is logged once, not at every poll. An empty problem marks recovery and
    // clears the memory, so the same fault is logged again if it comes back.
    if (problem == dev.last_error) return;
    dev.last_error = problem;
    if (!problem.empty()) io_.error(d.conf->server + " " + dev.conf->name + ": " + problem);
}

// A PING's reply: done carries the state and says the feedback is active;
// ERR2 says only that the feedback is not active.
void vekmqtt_bridge::learn_ping(daemon &d, device &dev, const vekwire_reply &reply) {
    const std::string_view result = reply.result, state = reply.state;
    if (result == VEKWIRE_DONE) {
        dev.feedback = true;
        if (state == VEKWIRE_ON || state == VEKWIRE_OFF) {
            dev.state = state == VEKWIRE_ON;
            report(d, dev, "");
        } else {
            report(d, dev, "PING answered done " + shown(state));
        }
    } else if (result == VEKWIRE_ERR2) {
        // dev.state keeps its last value here, since this reply does not tell it.
        dev.feedback = false;
        report(d, dev, "");
    } else if (result == VEKWIRE_ERR1) {
        report(d, dev, "ERR1: the daemon has no such device, or it is not enabled");
    } else {
        report(d, dev, "PING answered " + shown(result) + " " + shown(state));
    }
}

void vekmqtt_bridge::answered(daemon &d, device &dev, const vekwire_reply &reply,
                              clock::time_point now) {
    // Any matching reply, even an error, proves that the daemon is alive and ends the run of
    // misses.
    d.missed = 0;
    d.online = true;
    publish_availability(d, false);
    const std::string name = d.conf->server + " " + dev.conf->name;
    if (dev.what == kind::order) {
        const std::string_view result = reply.result;
        io_.log(name + " " + dev.command + ": " + shown(reply.result) + " " + shown(reply.state));
        // ON and OFF take effect whatever the feedback: ERR2 still tells
        // the state, and that the feedback is not active.
        if (result == VEKWIRE_DONE || result == VEKWIRE_ERR2) {
            // The state is taken from the command for now and is not published before the check
            // ends. If the check times out, this value is what finish publishes; if it answers
            // done with ON or OFF, that value replaces it.
            dev.state = dev.command == VEKWIRE_CMD_ON;
            dev.feedback = result == VEKWIRE_DONE;
        } else {
            report(d, dev, dev.command + " answered " + shown(reply.result));
        }
        // Remembered so that the round counts as answered even if the check that follows gets no
        // reply.
        dev.replied = true;
        dev.busy = false;
        // The daemon's truth, now that the order is done.
        start(d, dev, kind::check, VEKWIRE_CMD_PING, dev.round, now);
        return;
    }
    learn_ping(d, dev, reply);
    finish(d, dev, true, now);
}

void vekmqtt_bridge::timed_out(daemon &d, device &dev, clock::time_point now) {
    if (dev.what == kind::order) {
        io_.log(d.conf->server + " " + dev.conf->name + " " + dev.command + ": no reply within " +
                seconds_text(conf_.timeout));
        dev.replied = false;
        dev.busy = false;
        // It may have been carried out all the same; the check tells.
        start(d, dev, kind::check, VEKWIRE_CMD_PING, dev.round, now);
        return;
    }
    // A check without a reply still counts as answered when its order was answered. For a poll the
    // result is always false.
    finish(d, dev, dev.what == kind::check && dev.replied, now);
}

void vekmqtt_bridge::finish(daemon &d, device &dev, bool replied, clock::time_point now) {
    dev.busy = false;
    dev.replied = false;
    publish_changes(d, dev, false);
    const auto r = std::find_if(d.rounds.begin(), d.rounds.end(),
                                [&](const exchange &x) { return x.id == dev.round; });
    if (r != d.rounds.end()) {
        // One answer is enough for the whole round: if three devices are polled and one replies,
        // the daemon has missed nothing.
        r->answered = r->answered || replied;
        if (--r->open == 0) {
            // The count goes up only when the last request of a round ends with no answer at all.
            // With missed_replies at 3, the third such round in a row takes the daemon offline,
            // however many devices it has. An order and its check that both time out add one miss,
            // not two.
            if (!r->answered && ++d.missed >= conf_.missed_replies) {
                d.online = false;
                publish_availability(d, false);
            }
            d.rounds.erase(r);
        }
    }
    // Done last, after the old round is settled: new_round adds to d.rounds, which may make r
    // invalid.
    if (dev.next_order) {
        const std::string command = *dev.next_order;
        dev.next_order.reset();
        start(d, dev, kind::order, command, new_round(d, 1), now);
    }
}

void vekmqtt_bridge::run(clock::time_point now) {
    for (daemon &d : daemons_) {
        for (device &dev : d.devices) {
            // Expired requests are ended before the poll below, so a device freed here can join
            // the new round. An order that expires stays busy with its check, whose deadline is
            // new.
            if (dev.busy && now >= dev.deadline) timed_out(d, dev, now);
        }
        if (now < d.next_poll) continue;
        // Counted from now and not from the missed time, so a late call leads to one poll and not
        // to a burst of overdue ones.
        d.next_poll = now + conf_.poll_interval;
        int idle = 0;
        // Busy devices are left out, as their own request already shows whether the daemon
        // answers. The count is taken before the first start, since start makes devices busy.
        for (const device &dev : d.devices) idle += dev.busy ? 0 : 1;
        if (idle == 0) continue;
        const uint64_t r = new_round(d, idle);
        for (device &dev : d.devices) {
            if (!dev.busy) start(d, dev, kind::poll, VEKWIRE_CMD_PING, r, now);
        }
    }
}

vekmqtt_bridge::clock::time_point vekmqtt_bridge::next_wakeup() const {
    // With nothing to wait for, the result stays at the clock's maximum, which callers must not
    // add to.
    auto t = clock::time_point::max();
    for (const daemon &d : daemons_) {
        t = std::min(t, d.next_poll);
        for (const device &dev : d.devices) {
            if (dev.busy) t = std::min(t, dev.deadline);
        }
    }
    return t;
}
