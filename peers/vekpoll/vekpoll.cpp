#include "vekpoll.h"

#include "vekhash.h"
#include "vektext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const char *on_off(bool v) {
    return v ? "ON" : "OFF";
}

// A token of a reply as it may go into a log line: at most 40 bytes of it,
// escaped.
std::string shown(std::string_view text) {
    return vektext_escaped(text, 40);
}

// How long after a pulse should have ended its PING goes: the daemon ends a
// pulse within a few ms, and the order's reply came a round trip after it began.
constexpr std::chrono::milliseconds PULSE_SLACK{250};

// A fleet's first polls go in groups of at most this many requests, one
// group after the other, and so do all its polls after them: so a poll's
// replies fit the socket's receive buffer, and an order waits behind no more
// than these.
constexpr size_t POLL_BURST = 128;
// The gap between two groups at most: every daemon is heard from soon after
// the start, whatever the poll interval.
constexpr std::chrono::milliseconds BURST_GAP{20};

// The tick of a reply's time token (its fifth, "%08x-%x-"), read before
// any hash check, only to find whose request it may answer.
std::optional<uint32_t> reply_tick(const char *data, size_t len) {
    if (len > VEKWIRE_RECV_MAX) return std::nullopt;
    char text[VEKWIRE_BUF_SIZE];
    const size_t n = strnlen(data, len);
    memcpy(text, data, n);
    text[n] = '\0';
    const char *p = text;
    char token[VEKWIRE_TOKEN_MAX + 1];
    for (int i = 0; i < 5; ++i) {
        if (!vekwire_scan_token(p, token, VEKWIRE_TOKEN_MAX)) return std::nullopt;
    }
    const char *t = token;
    uint32_t time = 0, tick = 0;
    if (!vekwire_scan_hex32(t, &time) || *t != '-') return std::nullopt;
    ++t;
    if (!vekwire_scan_hex32(t, &tick)) return std::nullopt;
    return tick;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g s", static_cast<double>(ms.count()) / 1000);
    return buf;
}

} // namespace

vekpoll::vekpoll(const vekpoll_conf &conf, vekpoll_io &io, vekpoll_events &events)
    : conf_(conf), io_(io), events_(events) {
    daemons_.reserve(conf.daemons.size());
    for (size_t i = 0; i < conf.daemons.size(); ++i) {
        daemon d;
        d.conf = &conf.daemons[i];
        d.index = i;
        for (const vekpoll_device &devc : conf.daemons[i].devices) {
            device dev;
            dev.conf = &devc;
            d.devices.push_back(std::move(dev));
        }
        daemons_.push_back(std::move(d));
    }
    due_.reserve(daemons_.size() * 2);
    for (daemon &d : daemons_) reschedule(d);
}

std::optional<bool> vekpoll::state(size_t d, size_t dev) const {
    return daemons_.at(d).devices.at(dev).shown_state;
}

std::optional<bool> vekpoll::feedback(size_t d, size_t dev) const {
    return daemons_.at(d).devices.at(dev).shown_feedback;
}

std::optional<bool> vekpoll::online(size_t d) const {
    return daemons_.at(d).shown_online;
}

// A change is logged and told once, when it is learnt.
void vekpoll::tell_availability(daemon &d) {
    if (!d.online || d.shown_online == d.online) return;
    if (*d.online)
        io_.log(d.conf->server + " online");
    else
        io_.log(d.conf->server + " offline: " + std::to_string(d.missed) +
                " replies missed in a row");
    d.shown_online = d.online;
    events_.changed(d.index, 0, vekpoll_what::online);
}

void vekpoll::tell_changes(daemon &d, device &dev) {
    const std::string name = d.conf->server + " " + dev.conf->name;
    const size_t index = static_cast<size_t>(dev.conf - d.conf->devices.data());
    if (dev.state && dev.shown_state != dev.state) {
        io_.log(name + " state " + on_off(*dev.state));
        dev.shown_state = dev.state;
        events_.changed(d.index, index, vekpoll_what::state);
    }
    if (dev.feedback && dev.shown_feedback != dev.feedback) {
        io_.log(name + " feedback " + on_off(*dev.feedback));
        dev.shown_feedback = dev.feedback;
        events_.changed(d.index, index, vekpoll_what::feedback);
    }
}

void vekpoll::order(size_t daemon_index, size_t device_index, bool on, clock::time_point now) {
    daemon &d = daemons_.at(daemon_index);
    device &dev = d.devices.at(device_index);
    const std::string command = on ? VEKWIRE_CMD_ON : VEKWIRE_CMD_OFF;
    if (dev.busy) {
        // The latest order wins: it is what the user wants now.
        dev.next_order = command;
        return;
    }
    start(d, dev, kind::order, command, new_round(d, 1), now);
    reschedule(d);
    drop_stale();
}

uint64_t vekpoll::new_round(daemon &d, int requests) {
    d.rounds.push_back({next_round_, requests, false});
    return next_round_++;
}

void vekpoll::start(daemon &d, device &dev, kind what, const std::string &command,
                    uint64_t round_id, clock::time_point now) {
    dev.busy = true;
    dev.what = what;
    dev.command = command;
    dev.round = round_id;
    dev.deadline = now + conf_.timeout;
    const uint32_t last_tick = dev.request.tick;
    // Without a tick nothing is sent: the request runs out as one unanswered.
    uint32_t tick = 0;
    vekerr err;
    if (!io_.random(&tick, &err)) {
        io_.error(d.conf->server + " " + dev.conf->name + ": no request sent: " + err.text);
        return;
    }
    if (!vekwire_format_request(d.conf->key, dev.datagram, sizeof dev.datagram, conf_.from.c_str(),
                                d.conf->server.c_str(), dev.conf->name.c_str(), command.c_str(),
                                io_.wall_time(), tick) ||
        !vekwire_parse_request(d.conf->key, dev.datagram, std::strlen(dev.datagram),
                               &dev.request)) {
        // Names are checked with the configuration; this cannot happen.
        unindex(d, dev, last_tick);
        io_.error(d.conf->server + " " + dev.conf->name + ": cannot format the request");
        return;
    }
    unindex(d, dev, last_tick);
    by_tick_.emplace(dev.request.tick, d.index);
    dev.indexed = true;
    io_.send(d.index, dev.datagram, std::strlen(dev.datagram));
}

// The entry of dev's last request, whose tick was tick, leaves by_tick_.
void vekpoll::unindex(const daemon &d, device &dev, uint32_t tick) {
    if (!dev.indexed) return;
    dev.indexed = false;
    const auto [first, end] = by_tick_.equal_range(tick);
    for (auto it = first; it != end; ++it) {
        if (it->second == d.index) {
            by_tick_.erase(it);
            return;
        }
    }
}

// Whether data is the reply of a request in flight to d; if so, it is taken.
bool vekpoll::take(daemon &d, const char *data, size_t len, clock::time_point now) {
    const bool waiting =
        std::any_of(d.devices.begin(), d.devices.end(), [](const device &dev) { return dev.busy; });
    if (!waiting) return false;
    vekwire_reply reply;
    if (!vekwire_parse_reply(d.conf->key, data, len, &reply)) return false;
    for (device &dev : d.devices) {
        if (dev.busy && vekwire_answers(reply, dev.request)) {
            answered(d, dev, reply, now);
            return true;
        }
    }
    return false;
}

void vekpoll::datagram(const char *data, size_t len, clock::time_point now, size_t sender) {
    daemon *taken = nullptr;
    if (sender < daemons_.size() && take(daemons_[sender], data, len, now)) {
        taken = &daemons_[sender];
    } else if (const std::optional<uint32_t> tick = reply_tick(data, len)) {
        // A daemon that takes it starts its next request, which changes
        // by_tick_: the look ends there.
        const auto [first, end] = by_tick_.equal_range(*tick);
        for (auto it = first; it != end; ++it) {
            daemon &d = daemons_[it->second];
            if (d.index != sender && take(d, data, len, now)) {
                taken = &d;
                break;
            }
        }
    }
    // Anything else (a late reply, another peer's) is no concern of ours.
    if (!taken) return;
    reschedule(*taken);
    drop_stale();
}

void vekpoll::report(daemon &d, device &dev, const std::string &problem) {
    if (problem == dev.last_error) return;
    dev.last_error = problem;
    if (!problem.empty()) io_.error(d.conf->server + " " + dev.conf->name + ": " + problem);
}

// A PING's reply: done carries the state and says the feedback is active;
// ERR2 says only that the feedback is not active.
void vekpoll::learn_ping(daemon &d, device &dev, const vekwire_reply &reply) {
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
        dev.feedback = false;
        report(d, dev, "");
    } else if (result == VEKWIRE_ERR1) {
        report(d, dev, "ERR1: the daemon has no such device, or it is not enabled");
    } else {
        report(d, dev, "PING answered " + shown(result) + " " + shown(state));
    }
}

void vekpoll::answered(daemon &d, device &dev, const vekwire_reply &reply, clock::time_point now) {
    d.missed = 0;
    d.online = true;
    tell_availability(d);
    const std::string name = d.conf->server + " " + dev.conf->name;
    if (dev.what == kind::order) {
        const std::string_view result = reply.result;
        io_.log(name + " " + dev.command + ": " + shown(reply.result) + " " + shown(reply.state));
        // ON and OFF take effect whatever the feedback: ERR2 still tells
        // the state, and that the feedback is not active.
        if (result == VEKWIRE_DONE || result == VEKWIRE_ERR2) {
            dev.state = dev.command == VEKWIRE_CMD_ON;
            dev.feedback = result == VEKWIRE_DONE;
            // Each ON starts the pulse again.
            if (*dev.state && dev.conf->pulse.count() > 0)
                dev.pulse_check = now + dev.conf->pulse + PULSE_SLACK;
        } else {
            report(d, dev, dev.command + " answered " + shown(reply.result));
        }
        dev.replied = true;
        dev.busy = false;
        // The daemon's truth, now that the order is done.
        start(d, dev, kind::check, VEKWIRE_CMD_PING, dev.round, now);
        return;
    }
    learn_ping(d, dev, reply);
    finish(d, dev, true, now);
}

void vekpoll::timed_out(daemon &d, device &dev, clock::time_point now) {
    if (dev.what == kind::order) {
        io_.log(d.conf->server + " " + dev.conf->name + " " + dev.command + ": no reply within " +
                seconds_text(conf_.timeout));
        dev.replied = false;
        dev.busy = false;
        // It may have been carried out all the same; the check tells.
        start(d, dev, kind::check, VEKWIRE_CMD_PING, dev.round, now);
        return;
    }
    finish(d, dev, dev.what == kind::check && dev.replied, now);
}

void vekpoll::finish(daemon &d, device &dev, bool replied, clock::time_point now) {
    dev.busy = false;
    dev.replied = false;
    tell_changes(d, dev);
    // A pulsed device found on falls back by itself: a PING will tell.
    if (dev.conf->pulse.count() > 0) {
        if (dev.state != true)
            dev.pulse_check = clock::time_point::max();
        else if (dev.pulse_check == clock::time_point::max())
            dev.pulse_check = now + dev.conf->pulse + PULSE_SLACK;
    }
    const auto r = std::find_if(d.rounds.begin(), d.rounds.end(),
                                [&](const exchange &x) { return x.id == dev.round; });
    if (r != d.rounds.end()) {
        r->answered = r->answered || replied;
        if (--r->open == 0) {
            if (!r->answered && ++d.missed >= conf_.missed_replies) {
                d.online = false;
                tell_availability(d);
            }
            d.rounds.erase(r);
        }
    }
    if (dev.next_order) {
        const std::string command = *dev.next_order;
        dev.next_order.reset();
        start(d, dev, kind::order, command, new_round(d, 1), now);
    }
}

namespace {

// The order of due's heap: the earliest on top, and of two at the same
// time the first daemon of the configuration.
template <class Due> bool later(const Due &a, const Due &b) {
    return a.at > b.at || (a.at == b.at && a.daemon > b.daemon);
}

} // namespace

vekpoll::clock::time_point vekpoll::earliest(const daemon &d) const {
    clock::time_point t = d.next_poll;
    for (const device &dev : d.devices) t = std::min(t, dev.busy ? dev.deadline : dev.pulse_check);
    return t;
}

// After every change to d's requests: its wake is its earliest deadline
// again, queued when it moved.
void vekpoll::reschedule(daemon &d) {
    const clock::time_point t = earliest(d);
    if (t == d.wake) return;
    d.wake = t;
    if (t == clock::time_point::max()) return;
    due_.push_back({t, d.index});
    std::push_heap(due_.begin(), due_.end(), later<due>);
}

// So that the top is a wake, next_wakeup's answer.
void vekpoll::drop_stale() {
    while (!due_.empty() && due_.front().at != daemons_[due_.front().daemon].wake) {
        std::pop_heap(due_.begin(), due_.end(), later<due>);
        due_.pop_back();
    }
}

// The first polls of a fleet in groups of at most POLL_BURST requests, the
// first group now and the others one after the other within the interval.
void vekpoll::spread(clock::time_point now) {
    spread_ = true;
    size_t groups = 0, in_group = 0;
    std::vector<size_t> group(daemons_.size());
    for (size_t i = 0; i < daemons_.size(); ++i) {
        const size_t n = daemons_[i].devices.size();
        if (in_group > 0 && in_group + n > POLL_BURST) in_group = 0;
        if (in_group == 0) ++groups;
        in_group += n;
        group[i] = groups - 1;
    }
    if (groups < 2) return;
    const auto gap = std::min<clock::duration>(conf_.poll_interval / groups, BURST_GAP);
    for (daemon &d : daemons_) {
        if (group[d.index] == 0 || d.next_poll > now) continue;
        d.next_poll = now + gap * static_cast<long>(group[d.index]);
        reschedule(d);
    }
    drop_stale();
}

void vekpoll::run(clock::time_point now) {
    if (!spread_) spread(now);
    // The daemons due, each once, in the order of the configuration.
    visiting_.clear();
    while (!due_.empty() && due_.front().at <= now) {
        const due top = due_.front();
        std::pop_heap(due_.begin(), due_.end(), later<due>);
        due_.pop_back();
        daemon &d = daemons_[top.daemon];
        if (top.at != d.wake) continue;
        d.wake = clock::time_point::max(); // until it is visited
        visiting_.push_back(top.daemon);
    }
    std::sort(visiting_.begin(), visiting_.end());
    for (const size_t i : visiting_) {
        visit(daemons_[i], now);
        reschedule(daemons_[i]);
    }
    drop_stale();
}

void vekpoll::visit(daemon &d, clock::time_point now) {
    for (device &dev : d.devices) {
        if (dev.busy && now >= dev.deadline) timed_out(d, dev, now);
        if (!dev.busy && now >= dev.pulse_check) {
            dev.pulse_check = clock::time_point::max();
            start(d, dev, kind::poll, VEKWIRE_CMD_PING, new_round(d, 1), now);
        }
    }
    if (now < d.next_poll) return;
    // On the interval's grid, so that the groups of a fleet keep apart; a
    // pass more than an interval late starts it anew.
    const clock::time_point next = d.next_poll + conf_.poll_interval;
    d.next_poll = next > now ? next : now + conf_.poll_interval;
    int idle = 0;
    for (const device &dev : d.devices) idle += dev.busy ? 0 : 1;
    if (idle == 0) return;
    const uint64_t r = new_round(d, idle);
    for (device &dev : d.devices) {
        if (!dev.busy) start(d, dev, kind::poll, VEKWIRE_CMD_PING, r, now);
    }
}

vekpoll::clock::time_point vekpoll::next_wakeup() const {
    return due_.empty() ? clock::time_point::max() : due_.front().at;
}
