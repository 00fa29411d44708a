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

// The table's request goes to the daemon's global device.
const vekpoll_device global_device{"global", "global"};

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
            d.records.push_back(devc);
            device dev;
            dev.conf = &d.records.back();
            dev.index = d.devices.size();
            d.devices.push_back(std::move(dev));
        }
        if (conf.learn_table) {
            d.asking = std::make_unique<device>();
            d.asking->conf = &global_device;
        } else {
            d.table = false;
            d.want_table = false;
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

size_t vekpoll::devices(size_t d) const {
    return daemons_.at(d).devices.size();
}

const vekpoll_device &vekpoll::device_conf(size_t d, size_t dev) const {
    return *daemons_.at(d).devices.at(dev).conf;
}

bool vekpoll::has(size_t d, size_t dev) const {
    return daemons_.at(d).devices.at(dev).present;
}

std::optional<bool> vekpoll::table(size_t d) const {
    return daemons_.at(d).table;
}

std::optional<vekpoll::clock::time_point> vekpoll::ends(size_t d, size_t dev) const {
    return daemons_.at(d).devices.at(dev).shown_ends;
}

uint32_t vekpoll::left(size_t d, size_t dev, clock::time_point now) const {
    const std::optional<clock::time_point> end = ends(d, dev);
    if (!end) return 0;
    if (*end <= now) return 1; // due: the daemon has it on until it ends it
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*end - now).count();
    return static_cast<uint32_t>(std::min<long long>((ms + 999) / 1000, VEKWIRE_FOR_MAX));
}

const char *vekpoll::poll_word(const daemon &d) const {
    return d.table == true ? VEKWIRE_CMD_STATE : VEKWIRE_CMD_PING;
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
    const size_t index = dev.index;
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
    // A timer is told when it starts, ends or moves by more than its drift.
    const bool moved = dev.ends && dev.shown_ends &&
                       (*dev.ends > *dev.shown_ends + std::chrono::seconds(2) ||
                        *dev.ends + std::chrono::seconds(2) < *dev.shown_ends);
    if (dev.ends.has_value() != dev.shown_ends.has_value() || moved) {
        dev.shown_ends = dev.ends;
        events_.changed(d.index, index, vekpoll_what::timer);
    }
}

void vekpoll::order(size_t daemon_index, size_t device_index, bool on, clock::time_point now) {
    order(daemon_index, device_index, std::string_view(on ? VEKWIRE_CMD_ON : VEKWIRE_CMD_OFF), now);
}

void vekpoll::order(size_t daemon_index, size_t device_index, std::string_view word,
                    clock::time_point now) {
    daemon &d = daemons_.at(daemon_index);
    device &dev = d.devices.at(device_index);
    const std::string command(word);
    if (!dev.present) {
        io_.error(d.conf->server + " " + dev.conf->name + " " + shown(command) +
                  ": the daemon has no such device");
        return;
    }
    dev.quiet = false;
    if (dev.busy) {
        // The latest order wins: it is what the user wants now.
        dev.next_order = command;
        return;
    }
    start(d, dev, kind::order, command, new_round(d, 1), now);
    reschedule(d);
    drop_stale();
}

void vekpoll::restate(size_t daemon_index, size_t device_index, std::string_view word,
                      clock::time_point now) {
    daemon &d = daemons_.at(daemon_index);
    device &dev = d.devices.at(device_index);
    if (!dev.present || dev.busy) return;
    dev.quiet = true;
    start(d, dev, kind::order, std::string(word), new_round(d, 1), now);
    reschedule(d);
    drop_stale();
}

bool vekpoll::idle(size_t d, size_t dev) const {
    const device &x = daemons_.at(d).devices.at(dev);
    return !x.busy && !x.next_order;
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
    const bool asking = d.asking && d.asking->busy;
    const bool waiting = asking || std::any_of(d.devices.begin(), d.devices.end(),
                                               [](const device &dev) { return dev.busy; });
    if (!waiting) return false;
    vekwire_reply reply;
    if (!vekwire_parse_reply(d.conf->key, data, len, &reply)) return false;
    if (asking && vekwire_answers(reply, d.asking->request)) {
        answered(d, *d.asking, reply, now);
        return true;
    }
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

// A PING's or STATE's reply: done carries the state (STATE's with the time
// left of a timer) and says the feedback is active; ERR2 says only that the
// feedback is not active.
void vekpoll::learn_ping(daemon &d, device &dev, const vekwire_reply &reply,
                         clock::time_point now) {
    const std::string_view result = reply.result;
    char word[VEKWIRE_TOKEN_MAX + 1];
    uint32_t left = 0;
    const bool read = vekwire_parse_state(reply.state, word, &left);
    if (result == VEKWIRE_DONE) {
        dev.feedback = true;
        const std::string_view state = word;
        if (read && (state == VEKWIRE_ON || state == VEKWIRE_OFF)) {
            dev.state = state == VEKWIRE_ON;
            if (left > 0)
                dev.ends = now + std::chrono::seconds(left);
            else
                dev.ends.reset();
            report(d, dev, "");
        } else {
            report(d, dev, dev.command + " answered done " + shown(reply.state));
        }
    } else if (result == VEKWIRE_ERR2) {
        dev.feedback = false;
        report(d, dev, "");
    } else if (result == VEKWIRE_ERR1) {
        report(d, dev, "ERR1: the daemon has no such device, or it is not enabled");
    } else {
        report(d, dev, dev.command + " answered " + shown(result) + " " + shown(reply.state));
    }
}

void vekpoll::ask_table(daemon &d, uint32_t page, uint64_t round_id, clock::time_point now) {
    char word[32];
    if (!vekwire_format_table_request(word, sizeof word, page)) return;
    if (page == 1) {
        d.pages.assign(VEK_DEVICES_MAX, vekwire_device{});
        d.got = 0;
    }
    start(d, *d.asking, kind::table, word, round_id, now);
}

// A page of the table: the next is asked for until the last is in; ERR3
// says the daemon has no table, and the configured devices stand.
void vekpoll::learn_table(daemon &d, device &dev, const vekwire_reply &reply,
                          clock::time_point now) {
    const std::string_view result = reply.result;
    const uint32_t asked = vekwire_read_table_request(dev.command.c_str());
    uint32_t page = 0, pages = 0;
    int got = d.got;
    if (result == VEKWIRE_DONE &&
        vekwire_parse_table_page(reply.state, &page, &pages, d.pages.data(),
                                 static_cast<int>(d.pages.size()), &got) &&
        page == asked && (page == 1 || pages == d.page_count)) {
        report(d, dev, "");
        d.got = got;
        d.page_count = pages;
        if (page < pages) {
            dev.busy = false;
            ask_table(d, page + 1, dev.round, now);
            return;
        }
        use_table(d, d.pages.data(), d.got);
    } else {
        if (result != VEKWIRE_ERR3 || asked != 1)
            report(d, dev,
                   dev.command + " answered " + shown(reply.result) + " " + shown(reply.state));
        // Without a table that reads, the configured devices stand; it is
        // asked again at the next poll.
        if (!d.table || (result == VEKWIRE_ERR3 && asked == 1)) use_table(d, nullptr, 0);
        d.want_table = result != VEKWIRE_ERR3;
    }
    d.pages.clear();
    d.pages.shrink_to_fit();
    finish(d, dev, true, now);
    // Its devices are polled at once, in the table's light.
    d.next_poll = now;
}

namespace {

bool same_as(const vekpoll_device &rec, const vekwire_device &e) {
    return rec.kind == e.kind && rec.feedback == e.feedback &&
           rec.pulse == std::chrono::milliseconds(e.pulse_ms) && rec.group == e.group &&
           rec.button == e.button;
}

void take_entry(vekpoll_device &rec, const vekwire_device &e) {
    rec.kind = e.kind;
    rec.feedback = e.feedback;
    rec.pulse = std::chrono::milliseconds(e.pulse_ms);
    rec.group = e.group;
    rec.button = e.button;
}

} // namespace

// The daemon's table (nullptr: none, the configured devices stand): which
// devices it has, what they are, and those it adds to the configured ones.
void vekpoll::use_table(daemon &d, const vekwire_device *table, int count) {
    bool changed = d.table != (table != nullptr);
    const size_t configured = d.conf->devices.size();
    for (device &dev : d.devices) {
        vekpoll_device &rec = d.records[dev.index];
        const vekwire_device *entry = nullptr;
        for (int i = 0; table && i < count; ++i) {
            if (rec.name == table[i].name) entry = &table[i];
        }
        const bool present = table ? entry != nullptr : dev.index < configured;
        if (entry && !same_as(rec, *entry)) {
            take_entry(rec, *entry);
            changed = true;
        } else if (!table && dev.index < configured) {
            rec = d.conf->devices[dev.index];
        }
        if (present == dev.present && d.table) continue;
        if (!present && dev.index < configured && !d.conf->default_devices)
            io_.log(d.conf->server + " " + rec.name +
                    ": not in the daemon's table, neither polled nor shown");
        changed = changed || present != dev.present;
        dev.present = present;
    }
    for (int i = 0; table && i < count; ++i) {
        const bool known =
            std::any_of(d.records.begin(), d.records.end(),
                        [&](const vekpoll_device &r) { return r.name == table[i].name; });
        if (known) continue;
        d.records.push_back({table[i].name, table[i].name});
        take_entry(d.records.back(), table[i]);
        device dev;
        dev.conf = &d.records.back();
        dev.index = d.devices.size();
        d.devices.push_back(std::move(dev));
        changed = true;
    }
    d.table = table != nullptr;
    if (table) d.want_table = false;
    if (!changed) return;
    if (table) {
        std::string names;
        for (const device &dev : d.devices) {
            if (dev.present) names += " " + dev.conf->name;
        }
        io_.log(d.conf->server + " device table:" + (names.empty() ? " no device" : names));
    } else {
        io_.log(d.conf->server + " has no device table: the configured devices");
    }
    events_.changed(d.index, 0, vekpoll_what::table);
}

void vekpoll::answered(daemon &d, device &dev, const vekwire_reply &reply, clock::time_point now) {
    d.missed = 0;
    const bool back = d.online == false;
    d.online = true;
    tell_availability(d);
    // Its table may have changed while it was away.
    if (back && d.asking) {
        d.want_table = true;
        if (!d.asking->busy && &dev != d.asking.get()) ask_table(d, 1, new_round(d, 1), now);
    }
    if (dev.what == kind::table) {
        learn_table(d, dev, reply, now);
        return;
    }
    const std::string name = d.conf->server + " " + dev.conf->name;
    if (dev.what == kind::order) {
        const std::string_view result = reply.result, state = reply.state;
        if (!dev.quiet || result != VEKWIRE_DONE)
            io_.log(name + " " + dev.command + ": " + shown(reply.result) + " " +
                    shown(reply.state));
        // The orders take effect whatever the feedback: ERR2 still tells
        // the state, and that the feedback is not active.
        if (result == VEKWIRE_DONE || result == VEKWIRE_ERR2) {
            const vekwire_device_order o = vekwire_read_order(dev.command.c_str());
            if (o.order == vekwire_order::off)
                dev.state = false;
            else if (o.order != vekwire_order::toggle)
                dev.state = true;
            else if (state == VEKWIRE_ON || state == VEKWIRE_OFF)
                dev.state = state == VEKWIRE_ON;
            else if (dev.state)
                dev.state = !*dev.state;
            dev.feedback = result == VEKWIRE_DONE;
            dev.ends.reset();
            if (o.order == vekwire_order::on_for) {
                // Its own time takes a pulse's place.
                dev.ends = now + std::chrono::seconds(o.seconds);
                dev.pulse_check = *dev.ends + PULSE_SLACK;
            } else if (dev.state == true && dev.conf->pulse.count() > 0) {
                // Each ON starts the pulse again.
                dev.pulse_check = now + dev.conf->pulse + PULSE_SLACK;
            }
        } else {
            report(d, dev, dev.command + " answered " + shown(reply.result));
        }
        dev.replied = true;
        dev.busy = false;
        // The daemon's truth, now that the order is done.
        start(d, dev, kind::check, poll_word(d), dev.round, now);
        return;
    }
    learn_ping(d, dev, reply, now);
    finish(d, dev, true, now);
}

void vekpoll::timed_out(daemon &d, device &dev, clock::time_point now) {
    if (dev.what == kind::order) {
        io_.log(d.conf->server + " " + dev.conf->name + " " + dev.command + ": no reply within " +
                seconds_text(conf_.timeout));
        dev.replied = false;
        dev.busy = false;
        // It may have been carried out all the same; the check tells.
        start(d, dev, kind::check, poll_word(d), dev.round, now);
        return;
    }
    finish(d, dev, dev.what == kind::check && dev.replied, now);
}

void vekpoll::finish(daemon &d, device &dev, bool replied, clock::time_point now) {
    dev.busy = false;
    dev.replied = false;
    tell_changes(d, dev);
    // A device found on with a timer, or a pulsed one, falls back by
    // itself: a poll will tell.
    if (dev.state == true && dev.ends) {
        dev.pulse_check = *dev.ends + PULSE_SLACK;
    } else if (dev.conf->pulse.count() > 0) {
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
    if (d.asking && d.asking->busy) t = std::min(t, d.asking->deadline);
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
    if (d.asking && d.asking->busy && now >= d.asking->deadline) timed_out(d, *d.asking, now);
    for (device &dev : d.devices) {
        if (dev.busy && now >= dev.deadline) timed_out(d, dev, now);
        if (!dev.busy && dev.present && now >= dev.pulse_check) {
            dev.pulse_check = clock::time_point::max();
            start(d, dev, kind::poll, poll_word(d), new_round(d, 1), now);
        }
    }
    if (now < d.next_poll) return;
    // On the interval's grid, so that the groups of a fleet keep apart; a
    // pass more than an interval late starts it anew.
    const clock::time_point next = d.next_poll + conf_.poll_interval;
    d.next_poll = next > now ? next : now + conf_.poll_interval;
    if (d.want_table && d.asking && !d.asking->busy) ask_table(d, 1, new_round(d, 1), now);
    // Until the daemon has told its table (or that it has none), only the
    // table is asked for.
    if (!d.table) return;
    int idle = 0;
    for (const device &dev : d.devices) idle += dev.busy || !dev.present ? 0 : 1;
    if (idle == 0) return;
    const uint64_t r = new_round(d, idle);
    for (device &dev : d.devices) {
        if (!dev.busy && dev.present) start(d, dev, kind::poll, poll_word(d), r, now);
    }
}

vekpoll::clock::time_point vekpoll::next_wakeup() const {
    return due_.empty() ? clock::time_point::max() : due_.front().at;
}
