// The daemons' side of the peers against daemons played by the test: the
// device table learnt page by page, refused by an older daemon, changed
// while a daemon was away; STATE's time left; the order words.
#include "vekpoll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = vekpoll::clock;

// Stands in for the network, the wall clock and the random source. Nothing leaves the process:
// datagrams and log lines pile up in vectors for the test to inspect, and the wall time never
// moves.
class fake_io : public vekpoll_io {
  public:
    void send(size_t daemon, const char *datagram, size_t len) override {
        raw.emplace_back(daemon, std::string(datagram, len));
    }
    uint32_t wall_time() override { return 0x5f3a1b2c; }
    // Never fails and counts up from 1, so each draw differs from the one before and a test runs
    // the same way each time.
    bool random(uint32_t *t, vekerr *) override {
        *t = ++tick;
        return true;
    }
    void log(const std::string &line) override { logs.push_back(line); }
    void error(const std::string &line) override { errors.push_back(line); }

    std::vector<std::pair<size_t, std::string>> raw;
    std::vector<std::string> logs, errors;
    uint32_t tick = 0;
};

struct told {
    size_t daemon, device;
    vekpoll_what what;
};

// Keeps every change told, in order, so a test can count those of one kind and compare the count
// before and after a step.
class fake_events : public vekpoll_events {
  public:
    void changed(size_t daemon, size_t device, vekpoll_what what) override {
        list.push_back({daemon, device, what});
    }
    size_t count(vekpoll_what what) const {
        return static_cast<size_t>(
            std::count_if(list.begin(), list.end(), [&](const told &t) { return t.what == what; }));
    }
    std::vector<told> list;
};

// One request as parsed back from its datagram. The strings serve comparisons and the lookup in
// play(); q keeps s_addr and s_time, which answer() has to put into the reply.
struct sent_request {
    std::string device, command;
    vekwire_request q;
};

// A daemon played by the test: it answers what the test says for each
// device and command, and its table's pages.
class poll_test : public ::testing::Test {
  protected:
    // Only fills conf; the peer itself is built later by poll(). The tests depend on these
    // numbers: 10 s between polls, 1 s until a request times out, two misses until offline, and
    // device 0 being OUT1 and device 1 GATE.
    void SetUp() override {
        conf.poll_interval = 10s;
        conf.timeout = 1s;
        conf.missed_replies = 2;
        conf.learn_table = true;
        conf.from = "panel";
        vekpoll_daemon d;
        d.server = "main";
        d.key = vekkey_builtin;
        d.devices = {{"OUT1", "Heater"}, {"GATE", "Gate"}};
        conf.daemons.push_back(d);
    }

    // Built on first use and kept until p is reset, after which the next call starts a new peer
    // with nothing learnt.
    vekpoll &poll() {
        if (!p) p.emplace(conf, io, events);
        return *p;
    }

    // Decodes what was sent since the last call and empties the record, so no request is seen
    // twice. Each datagram is parsed with the key of the daemon it was addressed to; one that does
    // not parse fails the test.
    std::vector<sent_request> take_sent() {
        std::vector<sent_request> out;
        for (const auto &[daemon, datagram] : io.raw) {
            vekwire_request q;
            EXPECT_TRUE(vekwire_parse_request(conf.daemons[daemon].key, datagram.data(),
                                              datagram.size(), &q));
            out.push_back({q.device, q.command, q});
        }
        io.raw.clear();
        return out;
    }

    // Replies as daemon 0, with its key, so it serves only a configuration whose first daemon is
    // the one asked. The reply arrives at now: no time passes between request and answer unless
    // the test moves the clock.
    void answer(const sent_request &r, const char *result, const std::string &state) {
        char buf[VEKWIRE_BUF_SIZE];
        ASSERT_TRUE(vekwire_format_reply(conf.daemons[0].key, buf, sizeof buf, VEKWIRE_PROTOCOL,
                                         result, r.q.s_addr, state.c_str(), r.q.s_time));
        poll().datagram(buf, strlen(buf), now);
    }

    // Answers every request sent, as the daemon would with replies (keyed
    // "DEVICE COMMAND"), until none is left; returns every request.
    std::vector<sent_request>
    play(const std::map<std::string, std::pair<const char *, std::string>> &replies) {
        std::vector<sent_request> all;
        // An answer may make the peer send more, so rounds go on until one sends nothing. With
        // two_pages the reply to DEVICES brings out DEVICES:2 in the second round, and the third
        // is empty. A request without an entry in replies stays unanswered but is still returned.
        for (auto sent = take_sent(); !sent.empty(); sent = take_sent()) {
            for (const sent_request &r : sent) {
                all.push_back(r);
                const auto it = replies.find(r.device + " " + r.command);
                if (it != replies.end()) answer(r, it->second.first, it->second.second);
            }
        }
        return all;
    }

    static std::vector<std::string> words(const std::vector<sent_request> &sent) {
        std::vector<std::string> out;
        for (const sent_request &r : sent) out.push_back(r.device + " " + r.command);
        return out;
    }

    // Lists by device number and skips the numbers the peer holds but does not show, so a name's
    // position here is not its device number.
    std::vector<std::string> present() {
        std::vector<std::string> out;
        for (size_t i = 0; i < poll().devices(0); ++i) {
            if (poll().has(0, i)) out.push_back(poll().device_conf(0, i).name);
        }
        return out;
    }

    vekpoll_conf conf;
    fake_io io;
    fake_events events;
    std::optional<vekpoll> p;
    clock_type::time_point now{};
};

// A page begins with its number and the number of pages, then lists the devices. GATE's later=1
// must not spoil the rest of its entry: the first test checks its feedback and pulse and that no
// error was logged.
const std::map<std::string, std::pair<const char *, std::string>> two_pages = {
    {"global DEVICES", {"done", "1/2;PUMP:switch;GATE:switch,feedback,pulse=500,later=1"}},
    {"global DEVICES:2", {"done", "2/2;UP:switch,group=1;DOOR:sensor"}},
    {"PUMP STATE", {"done", "ON:590"}},
    {"GATE STATE", {"done", "OFF"}},
    {"UP STATE", {"done", "OFF"}},
    {"DOOR STATE", {"done", "ON"}},
};

TEST_F(poll_test, TheTableIsLearntPageByPageAndOnlyItsDevicesArePolledWithState) {
    poll().run(now);
    // Until the table is in, nothing else is asked.
    std::vector<sent_request> sent = play(two_pages);
    EXPECT_EQ(words(sent), (std::vector<std::string>{"global DEVICES", "global DEVICES:2"}));
    EXPECT_EQ(poll().table(0), true);
    EXPECT_EQ(events.count(vekpoll_what::table), 1u);
    // The configured OUT1 is not the daemon's: kept out, said once.
    EXPECT_EQ(present(), (std::vector<std::string>{"GATE", "PUMP", "UP", "DOOR"}));
    EXPECT_EQ(std::count(io.logs.begin(), io.logs.end(),
                         "main OUT1: not in the daemon's table, neither polled nor shown"),
              1);
    // The configured name stays; what it is comes from the daemon.
    const vekpoll_device &gate = poll().device_conf(0, 1);
    EXPECT_EQ(gate.friendly, "Gate");
    EXPECT_TRUE(gate.feedback);
    EXPECT_EQ(gate.pulse, 500ms);
    // The configured devices keep numbers 0 and 1, and the table's new ones follow in its order:
    // PUMP 2, UP 3, DOOR 4. GATE, already configured, gets no second number.
    EXPECT_EQ(poll().device_conf(0, 2).friendly, "PUMP");
    EXPECT_FALSE(poll().device_conf(0, 2).feedback);
    EXPECT_EQ(poll().device_conf(0, 3).group, 1);
    EXPECT_EQ(poll().device_conf(0, 4).kind, vekwire_kind::sensor);

    // The devices are polled at once, with STATE.
    EXPECT_LE(poll().next_wakeup(), now);
    poll().run(now);
    sent = play(two_pages);
    EXPECT_EQ(words(sent),
              (std::vector<std::string>{"GATE STATE", "PUMP STATE", "UP STATE", "DOOR STATE"}));
    EXPECT_EQ(poll().state(0, 2), true);
    EXPECT_EQ(poll().state(0, 4), true); // a sensor's input
    EXPECT_EQ(poll().left(0, 2, now), 590u);
    // The time left counts down from the reply and rounds up: 590 s less 89.5 s is 500.5 s, given
    // as 501.
    EXPECT_EQ(poll().left(0, 2, now + 89s + 500ms), 501u);
    EXPECT_EQ(poll().ends(0, 3), std::nullopt);
    EXPECT_TRUE(io.errors.empty()) << io.errors[0];

    // An order to a device the daemon lacks goes nowhere.
    poll().order(0, 0, true, now);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(io.errors.size(), 1u);
}

TEST_F(poll_test, AnOlderDaemonKeepsTheConfiguredDevicesAndPing) {
    // ERR3 to DEVICES marks a daemon without a table, and ERR2 to a PING marks a device without
    // feedback. Neither may be logged as an error.
    const std::map<std::string, std::pair<const char *, std::string>> old = {
        {"global DEVICES", {"ERR3", "NA"}},
        {"OUT1 PING", {"done", "ON"}},
        {"GATE PING", {"ERR2", "UNDEFINED"}},
    };
    poll().run(now);
    play(old);
    EXPECT_EQ(poll().table(0), false);
    // The outcome is told once even when it is that there is no table.
    EXPECT_EQ(events.count(vekpoll_what::table), 1u);
    EXPECT_EQ(present(), (std::vector<std::string>{"OUT1", "GATE"}));
    poll().run(now);
    EXPECT_EQ(words(play(old)), (std::vector<std::string>{"OUT1 PING", "GATE PING"}));
    EXPECT_EQ(poll().state(0, 0), true);
    EXPECT_EQ(poll().feedback(0, 1), false);
    EXPECT_TRUE(io.errors.empty());
    // Not asked again at each poll.
    now += 10s;
    poll().run(now);
    EXPECT_EQ(words(play(old)), (std::vector<std::string>{"OUT1 PING", "GATE PING"}));
}

TEST_F(poll_test, ADaemonThatComesBackIsAskedAgainAndItsNewTableTold) {
    poll().run(now);
    play(two_pages);
    poll().run(now);
    play(two_pages);
    // The first table has been told already, so the check below looks for one more than this
    // count.
    const size_t told = events.count(vekpoll_what::table);
    // It falls silent, long enough to be offline.
    for (int i = 0; i < 2; ++i) {
        // Each round moves to the next poll and then 1 s on to its timeout, with the requests
        // thrown away unanswered. Two rounds make the two missed replies that conf allows.
        now += 10s;
        poll().run(now);
        take_sent();
        now += 1s;
        poll().run(now);
        take_sent();
    }
    ASSERT_EQ(poll().online(0), false);
    // It comes back with another table: PUMP gone, LAMP new.
    const std::map<std::string, std::pair<const char *, std::string>> other = {
        {"global DEVICES",
         {"done", "1/1;GATE:switch,feedback,pulse=500;LAMP:switch;UP:switch,"
                  "group=1;DOOR:sensor"}},
        {"GATE STATE", {"done", "OFF"}},
        {"UP STATE", {"done", "OFF"}},
        {"DOOR STATE", {"done", "OFF"}},
        {"PUMP STATE", {"ERR1", "UNDEFINED"}},
        {"LAMP STATE", {"done", "OFF"}},
    };
    now += 10s;
    poll().run(now);
    const std::vector<std::string> asked = words(play(other));
    // Looked for anywhere in the list, since devices of the old table may be asked for before the
    // new one is in; that is also why the replies still have an entry for PUMP.
    EXPECT_NE(std::find(asked.begin(), asked.end(), "global DEVICES"), asked.end());
    EXPECT_EQ(poll().online(0), true);
    EXPECT_EQ(events.count(vekpoll_what::table), told + 1);
    EXPECT_EQ(present(), (std::vector<std::string>{"GATE", "UP", "DOOR", "LAMP"}));
    // LAMP takes the next free number, 5, rather than PUMP's 2, so a number held from before never
    // comes to mean another device. It is therefore listed last although the table names it
    // second.
    EXPECT_EQ(poll().device_conf(0, 5).name, "LAMP");
    EXPECT_FALSE(poll().has(0, 2)); // PUMP keeps its number, shown no more
    poll().run(now);
    EXPECT_EQ(words(play(other)),
              (std::vector<std::string>{"GATE STATE", "UP STATE", "DOOR STATE", "LAMP STATE"}));
}

TEST_F(poll_test, ABadPageLeavesTheConfiguredDevicesAndIsAskedAgain) {
    // In turn: a good first page whose second calls itself 1/2 again, a first page that calls
    // itself the second, a kind that is not accepted, and a name that is not accepted.
    const char *bad[] = {"1/2;PUMP:switch", "2/2;PUMP:switch", "1/1;PUMP:valve", "1/1;-:switch"};
    for (const char *page : bad) {
        SCOPED_TRACE(page);
        // A new peer and empty records for each page, so that the one error counted below belongs
        // to this page. The time runs on from case to case.
        p.reset();
        io = fake_io();
        const std::map<std::string, std::pair<const char *, std::string>> replies = {
            {"global DEVICES", {"done", page}},
            {"global DEVICES:2", {"done", "1/2;UP:switch"}},
        };
        poll().run(now);
        play(replies);
        EXPECT_EQ(poll().table(0), false);
        EXPECT_EQ(present(), (std::vector<std::string>{"OUT1", "GATE"}));
        EXPECT_EQ(io.errors.size(), 1u);
        // One poll interval later the table is asked for again, unlike after an older daemon's
        // ERR3, which settles the matter while it stays online.
        now += 10s;
        poll().run(now);
        const std::vector<std::string> asked = words(take_sent());
        EXPECT_EQ(asked.front(), "global DEVICES");
    }
}

TEST_F(poll_test, OrderWordsAndTheTimersTheyStart) {
    poll().run(now);
    play(two_pages);
    poll().run(now);
    play(two_pages);
    // The cases run in sequence on one device, so their order matters: the first TOGGLE finds PUMP
    // on from ON:600 and turns it off, the second turns it on again.
    struct order_case {
        const char *word, *reply_state;
        bool state;
        uint32_t left; // at the order's reply
    };
    const order_case cases[] = {
        {"ON:600", "ON", true, 600}, {"TOGGLE", "OFF", false, 0}, {"TOGGLE", "ON", true, 0},
        {"ON", "ON", true, 0},       {"OFF", "OFF", false, 0},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.word);
        poll().order(0, 2, c.word, now);
        std::vector<sent_request> sent = take_sent();
        ASSERT_EQ(words(sent), std::vector<std::string>{std::string("PUMP ") + c.word});
        answer(sent[0], "done", c.reply_state);
        // The order's reply alone makes the peer send a STATE check, with no run() in between.
        sent = take_sent();
        ASSERT_EQ(words(sent), std::vector<std::string>{"PUMP STATE"});
        // The check as the daemon would answer it, its timer a second on.
        answer(sent[0], "done",
               std::string(c.reply_state) + (c.left ? ":" + std::to_string(c.left - 1) : ""));
        EXPECT_EQ(poll().state(0, 2), c.state);
        // The check's time replaces the one counted from the order: after ON:600 the check says
        // ON:599, and 599 is what is left.
        EXPECT_EQ(poll().left(0, 2, now), c.left ? c.left - 1 : 0);
    }
    // A timed device is polled again when its time is up.
    poll().order(0, 2, "ON:5", now);
    answer(take_sent()[0], "done", "ON");
    answer(take_sent()[0], "done", "ON:5");
    // The check said 5 s, so the wake-up comes 250 ms after the timer's end, well before the 10 s
    // poll interval would bring one.
    EXPECT_EQ(poll().next_wakeup(), now + 5s + 250ms);
    now += 5s + 250ms;
    poll().run(now);
    EXPECT_EQ(words(take_sent()), std::vector<std::string>{"PUMP STATE"});
}

} // namespace
