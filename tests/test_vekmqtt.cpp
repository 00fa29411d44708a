// The bridge's logic against a daemon played by the test: what it sends,
// what it publishes and logs for each reply, lost reply and order.
#include "vekhash.h"
#include "vekmqtt_bridge.h"
#include "vekversion.h"
#include "vekwire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = vekmqtt_bridge::clock;

struct published {
    std::string topic, payload;
    bool retain;
};

// A request as the daemon would read it.
struct sent_request {
    size_t daemon;
    std::string device, command, addr, time;
    bool sealed; // its hash verified with the key the test expects
};

class fake_io : public vekmqtt_io {
  public:
    void publish(const std::string &topic, const std::string &payload, bool retain) override {
        pubs.push_back({topic, payload, retain});
    }
    size_t queued() const override { return unacked; }
    void send(size_t daemon, const char *datagram, size_t len) override {
        raw.emplace_back(daemon, std::string(datagram, len));
    }
    uint32_t wall_time() override { return 0x5f3a1b2c; }
    bool random(uint32_t *t, vekerr *err) override {
        if (no_random) return vekerr_set(err, "no random bytes");
        *t = ++tick;
        return true;
    }
    void log(const std::string &line) override { logs.push_back(line); }
    void error(const std::string &line) override { errors.push_back(line); }

    std::vector<published> pubs;
    std::vector<std::pair<size_t, std::string>> raw;
    std::vector<std::string> logs, errors;
    uint32_t tick = 0;
    bool no_random = false; // the kernel gives no random bytes
    size_t unacked = 0;     // what the broker has not acknowledged, as the test says
};

// shed's key: a MAC key, beside main's table key.
vekkey other_key() {
    uint8_t secret[VEKKEY_SECRET_SIZE];
    for (int i = 0; i < VEKKEY_SECRET_SIZE; ++i) secret[i] = static_cast<uint8_t>(7 * i);
    return vekkey_mac(secret);
}

class bridge_test : public ::testing::Test {
  protected:
    void SetUp() override {
        conf.poll_interval = 10s;
        conf.timeout = 1s;
        conf.missed_replies = 3;
        vekpoll_daemon d;
        d.server = "main";
        d.key = vekkey_builtin;
        d.name = "Workshop";
        d.devices = {{"OUT1", "Heater"}, {"OUT2", "Lamp"}};
        conf.daemons.push_back(d);
        d.server = "shed";
        d.key = other_key();
        d.devices = {{"OUT1", "Pump"}};
        conf.daemons.push_back(d);
    }

    vekmqtt_bridge &bridge() {
        if (!b) {
            b.emplace(conf, io);
            b->connected(now);
            io.pubs.clear();
        }
        return *b;
    }

    // The requests sent since the last call, as the daemon reads them.
    std::vector<sent_request> take_sent() {
        std::vector<sent_request> out;
        for (const auto &[daemon, datagram] : io.raw) {
            vekwire_request q;
            const bool sealed = vekwire_parse_request(conf.daemons[daemon].key, datagram.data(),
                                                      datagram.size(), &q);
            out.push_back({daemon, q.device, q.command, q.s_addr, q.s_time, sealed});
        }
        io.raw.clear();
        return out;
    }

    // The daemon's reply to r, sealed with key (the daemon's own unless told).
    std::string reply_to(const sent_request &r, const char *result, const char *state,
                         std::optional<vekkey> key = std::nullopt, std::string time = "") {
        char buf[VEKWIRE_BUF_SIZE];
        EXPECT_TRUE(vekwire_format_reply(key ? *key : conf.daemons[r.daemon].key, buf, sizeof buf,
                                         VEKWIRE_PROTOCOL, result, r.addr.c_str(), state,
                                         time.empty() ? r.time.c_str() : time.c_str()));
        return buf;
    }

    void answer(const sent_request &r, const char *result, const char *state) {
        const std::string d = reply_to(r, result, state);
        bridge().datagram(d.data(), d.size(), now);
    }

    // Runs a poll and answers the PING of each device of main with
    // result and state; the other daemon's are left to time out.
    void poll_main(const char *result, const char *state) {
        bridge().run(now);
        for (const sent_request &r : take_sent()) {
            if (r.daemon == 0) answer(r, result, state);
        }
    }

    std::vector<std::string> payloads(const std::string &topic) const {
        std::vector<std::string> out;
        for (const published &p : io.pubs) {
            if (p.topic == topic) out.push_back(p.payload);
        }
        return out;
    }

    vekmqtt_conf conf;
    fake_io io;
    std::optional<vekmqtt_bridge> b;
    clock_type::time_point now{};
};

TEST_F(bridge_test, PollsEveryDeviceOfEveryDaemonAtOnceWithItsOwnKey) {
    bridge().run(now);
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 3u);
    for (const sent_request &r : sent) {
        EXPECT_TRUE(r.sealed) << r.addr;
        EXPECT_EQ(r.command, "PING");
        EXPECT_EQ(r.addr.substr(0, 8), "vekmqtt-");
    }
    EXPECT_EQ(sent[2].addr, "vekmqtt-shed-OUT1-PING");
    EXPECT_EQ(bridge().next_wakeup(), now + 1s); // the replies' deadline
    // Nothing more until the interval has passed.
    bridge().run(now + 9s);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(bridge().next_wakeup(), now + 10s);
}

struct ping_case {
    const char *result, *state;
    std::vector<std::string> state_topic, feedback_topic;
    bool error;
};

TEST_F(bridge_test, APingsReplyGivesStateAndFeedback) {
    const ping_case cases[] = {
        {"done", "ON", {"ON"}, {"ON"}, false},
        {"done", "OFF", {"OFF"}, {"ON"}, false},
        // The feedback is not active: the state cannot be read.
        {"ERR2", "UNDEFINED", {}, {"OFF"}, false},
        {"ERR1", "UNDEFINED", {}, {}, true},
        {"done", "UNK", {}, {"ON"}, true},
    };
    for (const ping_case &c : cases) {
        SCOPED_TRACE(std::string(c.result) + " " + c.state);
        b.reset();
        io = fake_io();
        poll_main(c.result, c.state);
        EXPECT_EQ(payloads("vekctrl/main/OUT1/state"), c.state_topic);
        EXPECT_EQ(payloads("vekctrl/main/OUT1/feedback"), c.feedback_topic);
        EXPECT_EQ(payloads("vekctrl/main/availability"), std::vector<std::string>{"online"});
        // One error line per device, not one per poll.
        EXPECT_EQ(io.errors.size(), c.error ? 2u : 0u);
        now += 10s;
        poll_main(c.result, c.state);
        EXPECT_EQ(io.errors.size(), c.error ? 2u : 0u);
        EXPECT_EQ(payloads("vekctrl/main/OUT1/state"), c.state_topic) << "published again";
    }
}

struct order_case {
    const char *command, *order_result, *order_state; // nullptr: the reply is lost
    const char *ping_result, *ping_state;
    const char *state, *feedback;
};

TEST_F(bridge_test, AnOrderIsFollowedByAPingAndThenPublished) {
    const order_case cases[] = {
        {"ON", "done", "ON", "done", "ON", "ON", "ON"},
        {"OFF", "done", "OFF", "done", "OFF", "OFF", "ON"},
        // ON and OFF take effect whatever the feedback.
        {"ON", "ERR2", "UNDEFINED", "ERR2", "UNDEFINED", "ON", "OFF"},
        {"OFF", "ERR2", "UNDEFINED", "ERR2", "UNDEFINED", "OFF", "OFF"},
        // The order's reply was lost: the PING tells what happened.
        {"ON", nullptr, nullptr, "done", "ON", "ON", "ON"},
        {"ON", nullptr, nullptr, "done", "OFF", "OFF", "ON"},
        // Someone else switched it between the order and the PING.
        {"ON", "done", "ON", "done", "OFF", "OFF", "ON"},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + (c.order_result ? c.order_result : "lost") +
                     " then " + c.ping_result);
        b.reset();
        io = fake_io();
        poll_main("ERR2", "UNDEFINED");
        now += 1s;
        bridge().run(now); // the other daemon's PING times out
        take_sent();
        io.pubs.clear();

        bridge().message("vekctrl/main/OUT2/set", c.command, false, now);
        auto sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].addr, std::string("vekmqtt-main-OUT2-") + c.command);
        if (c.order_result) {
            answer(sent[0], c.order_result, c.order_state);
        } else {
            now += 1s;
            bridge().run(now);
        }
        EXPECT_TRUE(io.pubs.empty()) << "published before the PING";
        sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command, "PING");
        answer(sent[0], c.ping_result, c.ping_state);
        EXPECT_EQ(payloads("vekctrl/main/OUT2/state"), std::vector<std::string>{c.state});
        const std::vector<std::string> fb = std::string(c.feedback) == "OFF"
                                                ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.feedback};
        EXPECT_EQ(payloads("vekctrl/main/OUT2/feedback"), fb) << "changes only";
        ASSERT_FALSE(io.logs.empty());
        const std::string order_line = "main OUT2 " + std::string(c.command) + ": ";
        EXPECT_NE(std::find_if(io.logs.begin(), io.logs.end(),
                               [&](const std::string &l) { return l.starts_with(order_line); }),
                  io.logs.end());
    }
}

TEST_F(bridge_test, OrdersWhileBusyCollapseToTheLatest) {
    bridge().message("vekctrl/main/OUT1/set", "ON", false, now);
    bridge().message("vekctrl/main/OUT1/set", "OFF", false, now);
    bridge().message("vekctrl/main/OUT1/set", "ON", false, now);
    bridge().message("vekctrl/main/OUT1/set", "OFF", false, now);
    auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, "ON");
    answer(sent[0], "done", "ON");
    sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    answer(sent[0], "done", "ON"); // the PING
    sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, "OFF");
    answer(sent[0], "done", "OFF");
    answer(take_sent().at(0), "done", "OFF");
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(payloads("vekctrl/main/OUT1/state"), (std::vector<std::string>{"ON", "OFF"}));
}

TEST_F(bridge_test, RefusesRetainedAndMalformedOrders) {
    const std::string bad[] = {"on",   "1",        "",      "ON ",   "toggle",
                               "ON:0", "ON:86401", "ON:07", "ON:1 ", std::string("ON\0", 3)};
    for (const std::string &payload : bad)
        bridge().message("vekctrl/main/OUT1/set", payload, false, now);
    bridge().message("vekctrl/main/OUT1/set", "ON", true, now);
    bridge().message("vekctrl/main/OUT9/set", "ON", false, now);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(io.errors.size(), std::size(bad) + 1);
}

// TOGGLE and ON for a time go to the daemon as they are.
TEST_F(bridge_test, TakesToggleAndOnForATime) {
    for (const char *payload : {"TOGGLE", "ON:600", "ON:86400", "ON:1"}) {
        SCOPED_TRACE(payload);
        bridge().message("vekctrl/main/OUT1/set", payload, false, now);
        auto sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].addr, std::string("vekmqtt-main-OUT1-") + payload);
        answer(sent[0], "done", "ON");
        answer(take_sent().at(0), "done", "ON"); // its PING
    }
    EXPECT_TRUE(io.errors.empty());
    EXPECT_EQ(payloads("vekctrl/main/OUT1/state"), std::vector<std::string>{"ON"});
}

TEST_F(bridge_test, RepliesThatAnswerNoRequestAreIgnored) {
    bridge().run(now);
    const auto sent = take_sent();
    const sent_request &main1 = sent[0], &shed1 = sent[2];
    const std::string ignored[] = {
        reply_to(main1, "done", "ON", other_key()),                  // another key
        reply_to(shed1, "done", "ON", vekkey_builtin),               // main's key for shed
        reply_to(main1, "done", "ON", std::nullopt, "5f3a1b2c-99-"), // another request's time
        reply_to(main1, "done", "ON").substr(1),                     // broken
        "vekctrl done vekmqtt-main-OUT1-PING ON " + main1.time,      // no hash
    };
    for (const std::string &d : ignored) {
        bridge().datagram(d.data(), d.size(), now);
        EXPECT_TRUE(io.pubs.empty()) << d;
    }
    // Each with its own daemon's key, in any order, and whichever daemon's
    // address the socket says it came from (two daemons may share a host).
    const std::string from_shed = reply_to(shed1, "done", "OFF");
    bridge().datagram(from_shed.data(), from_shed.size(), now, 0);
    const std::string from_main = reply_to(main1, "done", "ON");
    bridge().datagram(from_main.data(), from_main.size(), now, 1);
    EXPECT_EQ(payloads("vekctrl/shed/OUT1/state"), std::vector<std::string>{"OFF"});
    EXPECT_EQ(payloads("vekctrl/main/OUT1/state"), std::vector<std::string>{"ON"});
    // A second copy of a reply is late: it answers nothing now.
    io.pubs.clear();
    answer(main1, "done", "OFF");
    EXPECT_TRUE(io.pubs.empty());
}

TEST_F(bridge_test, MissedPollsTurnADaemonOfflineAndAReplyOnlineAgain) {
    poll_main("done", "OFF");
    for (int poll = 1; poll <= 4; ++poll) {
        now += 10s;
        bridge().run(now); // every device's PING: one miss for the poll
        take_sent();
        now += 1s;
        bridge().run(now);
        const std::vector<std::string> want = poll < 3
                                                  ? std::vector<std::string>{"online"}
                                                  : std::vector<std::string>{"online", "offline"};
        EXPECT_EQ(payloads("vekctrl/main/availability"), want) << poll;
    }
    now += 10s;
    poll_main("done", "OFF");
    EXPECT_EQ(payloads("vekctrl/main/availability"),
              (std::vector<std::string>{"online", "offline", "online"}));
    // Fewer misses than that, then a reply: still online.
    for (int poll = 1; poll <= 2; ++poll) {
        now += 10s;
        bridge().run(now);
        take_sent();
        now += 1s;
        bridge().run(now);
    }
    now += 10s;
    poll_main("done", "OFF");
    EXPECT_EQ(payloads("vekctrl/main/availability").size(), 3u);
    EXPECT_EQ(payloads("vekctrl/main/OUT1/state"), std::vector<std::string>{"OFF"});
}

// Without random bytes no request goes out (its tick would be guessable): each
// is told as an error, missed like an unanswered one, and the bridge goes on.
TEST_F(bridge_test, NoRandomBytesSendNothingAndCountAsMissedReplies) {
    io.no_random = true;
    for (int poll = 1; poll <= 3; ++poll) {
        bridge().run(now);
        now += 1s;
        bridge().run(now);
        now += 9s;
    }
    EXPECT_TRUE(io.raw.empty());
    ASSERT_FALSE(io.errors.empty());
    EXPECT_EQ(io.errors[0], "main OUT1: no request sent: no random bytes");
    EXPECT_EQ(payloads("vekctrl/main/availability"), std::vector<std::string>{"offline"});
    io.no_random = false;
    poll_main("done", "OFF");
    EXPECT_EQ(payloads("vekctrl/main/availability"),
              (std::vector<std::string>{"offline", "online"}));
}

TEST_F(bridge_test, AConnectPublishesDiscoveryAndEverythingKnownRetained) {
    poll_main("done", "ON");
    io.pubs.clear();
    bridge().disconnected();
    now += 10s;
    poll_main("done", "OFF"); // learnt while the broker is away
    EXPECT_TRUE(io.pubs.empty());
    bridge().connected(now);
    EXPECT_EQ(payloads("vekctrl/availability"), std::vector<std::string>{"online"});
    EXPECT_EQ(payloads("vekctrl/main/availability"), std::vector<std::string>{"online"});
    EXPECT_EQ(payloads("vekctrl/main/OUT1/state"), std::vector<std::string>{"OFF"});
    EXPECT_EQ(payloads("vekctrl/main/OUT2/feedback"), std::vector<std::string>{"ON"});
    EXPECT_EQ(payloads("homeassistant/switch/vekctrl_main/OUT2/config").size(), 1u);
    EXPECT_EQ(payloads("homeassistant/binary_sensor/vekctrl_shed/OUT1_feedback/config").size(), 1u);
    // Nothing yet known of shed: its topics wait for a reply.
    EXPECT_TRUE(payloads("vekctrl/shed/availability").empty());
    for (const published &p : io.pubs) EXPECT_TRUE(p.retain) << p.topic;

    // Home Assistant's restart asks for it all again; other statuses do not.
    const size_t n = io.pubs.size();
    now += vekmqtt_bridge::announce_gap;
    bridge().message("homeassistant/status", "offline", false, now);
    EXPECT_EQ(io.pubs.size(), n);
    bridge().message("homeassistant/status", "online", false, now);
    EXPECT_EQ(io.pubs.size(), 2 * n);
}

// Any client of the broker may say "online" for Home Assistant, as often as
// it likes: a burst is one announce, at most one every announce_gap.
TEST_F(bridge_test, HomeAssistantStartsCollapseToOneAnnounceAtATime) {
    conf.poll_interval = 1h; // the polls out of the way of the wake-ups
    bridge().run(now);
    bridge().run(now + 1s);
    const auto announces = [&] {
        return payloads("homeassistant/switch/vekctrl_main/OUT1/config").size();
    };
    const auto status = [&](const char *payload, clock_type::time_point at, bool retained = false) {
        bridge().message("homeassistant/status", payload, retained, at);
    };
    const auto gap = vekmqtt_bridge::announce_gap;

    // Right after the connect's announce: the next waits for the gap.
    for (int i = 0; i < 1000; ++i) status("online", now + 1s);
    EXPECT_EQ(announces(), 0u);
    EXPECT_EQ(bridge().next_wakeup(), now + gap);
    bridge().run(now + gap - 1ms);
    EXPECT_EQ(announces(), 0u);
    bridge().run(now + gap);
    EXPECT_EQ(announces(), 1u);
    EXPECT_EQ(payloads("vekctrl/availability").size(), 1u);
    bridge().run(now + 3 * gap);
    EXPECT_EQ(announces(), 1u) << "nothing was pending";

    // Long after: the first at once, the burst behind it one gap later.
    now += 1min;
    status("online", now);
    EXPECT_EQ(announces(), 2u);
    for (int i = 0; i < 1000; ++i) status("online", now + 1s);
    bridge().run(now + gap - 1ms);
    EXPECT_EQ(announces(), 2u);
    bridge().run(now + gap);
    EXPECT_EQ(announces(), 3u);

    // No news: another status, a retained "online" (handed over at each
    // subscribe), any "online" while the broker is away.
    now += 1min;
    status("offline", now);
    status("online", now, true);
    bridge().disconnected();
    status("online", now);
    bridge().run(now + 1min);
    EXPECT_EQ(announces(), 3u);
}

// An announce is queued only once the broker has acknowledged everything
// before it; changes beyond the room wait for the next announce.
TEST_F(bridge_test, TheBridgeQueuesOneAnnounceAtATimeTowardTheBroker) {
    conf.poll_interval = 1h;
    poll_main("done", "OFF");
    now += 1s;
    bridge().run(now);
    const auto announces = [&] {
        return payloads("homeassistant/switch/vekctrl_main/OUT1/config").size();
    };

    // The connect's announce not yet all acknowledged.
    io.unacked = 3;
    now += 1min;
    bridge().message("homeassistant/status", "online", false, now);
    bridge().run(now + 1min);
    EXPECT_EQ(announces(), 0u);
    EXPECT_GT(bridge().next_wakeup(), now + 1min) << "the broker's acknowledgements wake it";
    io.unacked = 0;
    bridge().run(now + 1min);
    EXPECT_EQ(announces(), 1u);

    // A reconnect while the broker still owes acknowledgements (libmosquitto
    // sends the lost ones again): the announce waits for them too.
    now += 2min;
    bridge().disconnected();
    io.unacked = 2;
    bridge().connected(now);
    EXPECT_EQ(announces(), 1u);
    io.unacked = 0;
    bridge().run(now);
    EXPECT_EQ(announces(), 2u) << "a connect does not wait for the gap";

    // A few unacknowledged: a change goes out. Beyond the room: it waits,
    // and the next announce carries it.
    io.pubs.clear();
    io.unacked = 10;
    now += 1h;
    poll_main("done", "ON");
    EXPECT_EQ(payloads("vekctrl/main/OUT1/state"), std::vector<std::string>{"ON"});
    io.pubs.clear();
    io.unacked = 1000;
    now += 1h;
    poll_main("done", "OFF");
    EXPECT_TRUE(io.pubs.empty());
    bridge().run(now);
    EXPECT_TRUE(io.pubs.empty());
    io.unacked = 0;
    bridge().run(now);
    EXPECT_EQ(payloads("vekctrl/main/OUT1/state"), std::vector<std::string>{"OFF"});
    EXPECT_EQ(announces(), 1u);
}

// Home Assistant's discovery documents, whole: what each entity says.
TEST_F(bridge_test, DiscoveryDocumentsSayWhatHomeAssistantNeeds) {
    conf.daemons[0].name = "Work \"shop\"\\\x01";
    b.reset();
    b.emplace(conf, io);
    b->connected(now);
    const nlohmann::json common = {
        {"availability",
         {{{"topic", "vekctrl/availability"}}, {{"topic", "vekctrl/main/availability"}}}},
        {"availability_mode", "all"},
        {"payload_on", "ON"},
        {"payload_off", "OFF"},
        {"device",
         {{"identifiers", {"vekctrl_main"}},
          {"name", "Work \"shop\"\\\x01"},
          {"manufacturer", "vekctrl"},
          {"model", "vekctrl daemon"},
          {"sw_version", VEKCTRL_VERSION}}}};
    nlohmann::json sw = {{"name", "Lamp"},
                         {"unique_id", "vekctrl_main_OUT2"},
                         {"command_topic", "vekctrl/main/OUT2/set"},
                         {"state_topic", "vekctrl/main/OUT2/state"},
                         {"state_on", "ON"},
                         {"state_off", "OFF"}};
    sw.update(common);
    nlohmann::json fb = {{"name", "Lamp feedback"},
                         {"unique_id", "vekctrl_main_OUT2_feedback"},
                         {"state_topic", "vekctrl/main/OUT2/feedback"}};
    fb.update(common);
    const auto s = payloads("homeassistant/switch/vekctrl_main/OUT2/config");
    const auto f = payloads("homeassistant/binary_sensor/vekctrl_main/OUT2_feedback/config");
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(s[0]), sw) << s[0];
    EXPECT_EQ(nlohmann::json::parse(f[0]), fb) << f[0];
    EXPECT_EQ(s[0].find('\n'), std::string::npos) << "one line";
}

TEST_F(bridge_test, StoppingTurnsEveryAvailabilityOffline) {
    bridge().stopping();
    EXPECT_EQ(payloads("vekctrl/main/availability"), std::vector<std::string>{"offline"});
    EXPECT_EQ(payloads("vekctrl/shed/availability"), std::vector<std::string>{"offline"});
    EXPECT_EQ(payloads(bridge().will_topic()), std::vector<std::string>{"offline"});
}

} // namespace

// A device the configuration says has no feedback: its switch, no sensor,
// no feedback topic; its state from the done replies.
TEST_F(bridge_test, ADeviceWithoutFeedbackHasNoSensor) {
    conf.daemons[0].devices[1].feedback = false;
    poll_main("done", "ON");
    EXPECT_EQ(payloads("vekctrl/main/OUT2/state"), std::vector<std::string>{"ON"});
    EXPECT_TRUE(payloads("vekctrl/main/OUT2/feedback").empty());
    EXPECT_EQ(payloads("vekctrl/main/OUT1/feedback"), std::vector<std::string>{"ON"});
    io.pubs.clear();
    bridge().connected(now);
    EXPECT_EQ(payloads("homeassistant/switch/vekctrl_main/OUT2/config").size(), 1u);
    EXPECT_TRUE(payloads("homeassistant/binary_sensor/vekctrl_main/OUT2_feedback/config").empty());
    EXPECT_EQ(payloads("homeassistant/binary_sensor/vekctrl_main/OUT1_feedback/config").size(), 1u);
    EXPECT_TRUE(payloads("vekctrl/main/OUT2/feedback").empty());
}

// A pulsed device: after an ON, a PING once the pulse should have ended
// brings its state back to OFF; each ON starts that wait again.
TEST_F(bridge_test, APulsedDeviceFallsBackByItself) {
    conf.daemons[0].devices[1].pulse = 2s;
    poll_main("done", "OFF");
    now += 1s;
    bridge().run(now);
    take_sent();

    const auto switch_on = [&] {
        bridge().message("vekctrl/main/OUT2/set", "ON", false, now);
        auto sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        answer(sent[0], "done", "ON");
        sent = take_sent();
        ASSERT_EQ(sent.size(), 1u);
        answer(sent[0], "done", "ON");
    };
    io.pubs.clear();
    switch_on();
    EXPECT_EQ(payloads("vekctrl/main/OUT2/state"), std::vector<std::string>{"ON"});
    EXPECT_LE(bridge().next_wakeup(), now + 2s + 250ms);

    now += 1s;
    switch_on(); // the pulse starts again
    now += 2s;
    bridge().run(now);
    EXPECT_TRUE(take_sent().empty()) << "too early for the new pulse's end";
    now += 250ms;
    bridge().run(now);
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].addr, "vekmqtt-main-OUT2-PING");
    answer(sent[0], "done", "OFF");
    EXPECT_EQ(payloads("vekctrl/main/OUT2/state"), (std::vector<std::string>{"ON", "OFF"}));
    // Off now: no more checks before the next poll.
    EXPECT_EQ(bridge().next_wakeup(), clock_type::time_point{} + 10s);
}

namespace {

// A daemon with its own table, learnt by the bridge; the bridge's file
// names a motor, a garage door, an icon and a device class.
class kinds_test : public bridge_test {
  protected:
    void SetUp() override {
        bridge_test::SetUp();
        conf.daemons.resize(1);
        conf.learn_table = true;
        // OUT1 is configured but not the daemon's; PUMP gets its name here.
        conf.daemons[0].devices = {{"OUT1", "Heater"}, {"PUMP", "Pump"}};
        vekmqtt_daemon_extra extra;
        extra.devices["PUMP"] = {"", "mdi:water-pump"};
        extra.devices["DOOR"] = {"door", ""};
        extra.covers.push_back({"AWNING", "Awning", "UP", "DOWN", "", false, 0, "awning", ""});
        extra.covers.push_back({"GARAGE", "Garage", "", "", "GATE", false, 0, "", ""});
        conf.extras = {extra};
    }

    // The daemon answers every request sent, until none is left: the
    // table, and each device's state as states says (OFF when not told).
    void play() {
        for (auto sent = take_sent(); !sent.empty(); sent = take_sent()) {
            for (const sent_request &r : sent) {
                if (r.device == "global") {
                    answer(r, "done", table.c_str());
                } else if (r.command == "STATE" || r.command == "PING") {
                    const auto it = states.find(r.device);
                    const bool known = it != states.end();
                    answer(r, known ? it->second.first : "done",
                           known ? it->second.second.c_str() : "OFF");
                } else {
                    answer(r, "done", r.command == "OFF" ? "OFF" : "ON");
                }
            }
        }
    }

    void learn() {
        bridge().run(now);
        play();
        bridge().run(now);
        play();
    }

    // The discovery documents published, by topic (the last of each).
    std::map<std::string, nlohmann::json> documents() const {
        std::map<std::string, nlohmann::json> out;
        for (const published &p : io.pubs) {
            if (!p.topic.starts_with("homeassistant/") || !p.topic.ends_with("/config")) continue;
            if (p.payload.empty())
                out.erase(p.topic);
            else
                out[p.topic] = nlohmann::json::parse(p.payload);
        }
        return out;
    }

    std::string table = "1/1;PUMP:switch;GATE:switch,feedback,pulse=500;UP:switch,group=1;"
                        "DOWN:switch,group=1;BELL:switch,pulse=300;LAMP:switch,feedback;"
                        "DOOR:sensor";
    std::map<std::string, std::pair<const char *, std::string>> states;
};

const nlohmann::json main_common = {
    {"availability",
     {{{"topic", "vekctrl/availability"}}, {{"topic", "vekctrl/main/availability"}}}},
    {"availability_mode", "all"},
    {"device",
     {{"identifiers", {"vekctrl_main"}},
      {"name", "Workshop"},
      {"manufacturer", "vekctrl"},
      {"model", "vekctrl daemon"},
      {"sw_version", VEKCTRL_VERSION}}}};

nlohmann::json with_common(nlohmann::json doc) {
    doc.update(main_common);
    return doc;
}

// Every document, whole, by the kind the daemon's table says.
TEST_F(kinds_test, EveryDeviceOfTheTableIsShownAsItsKind) {
    learn();
    std::map<std::string, nlohmann::json> expected = {
        {"homeassistant/switch/vekctrl_main/PUMP/config",
         with_common({{"name", "Pump"},
                      {"unique_id", "vekctrl_main_PUMP"},
                      {"command_topic", "vekctrl/main/PUMP/set"},
                      {"state_topic", "vekctrl/main/PUMP/state"},
                      {"state_on", "ON"},
                      {"state_off", "OFF"},
                      {"payload_on", "ON"},
                      {"payload_off", "OFF"},
                      {"icon", "mdi:water-pump"}})},
        {"homeassistant/button/vekctrl_main/BELL/config",
         with_common({{"name", "BELL"},
                      {"unique_id", "vekctrl_main_BELL"},
                      {"command_topic", "vekctrl/main/BELL/set"},
                      {"payload_press", "ON"}})},
        {"homeassistant/switch/vekctrl_main/LAMP/config",
         with_common({{"name", "LAMP"},
                      {"unique_id", "vekctrl_main_LAMP"},
                      {"command_topic", "vekctrl/main/LAMP/set"},
                      {"state_topic", "vekctrl/main/LAMP/state"},
                      {"state_on", "ON"},
                      {"state_off", "OFF"},
                      {"payload_on", "ON"},
                      {"payload_off", "OFF"}})},
        {"homeassistant/binary_sensor/vekctrl_main/LAMP_feedback/config",
         with_common({{"name", "LAMP feedback"},
                      {"unique_id", "vekctrl_main_LAMP_feedback"},
                      {"state_topic", "vekctrl/main/LAMP/feedback"},
                      {"payload_on", "ON"},
                      {"payload_off", "OFF"}})},
        {"homeassistant/binary_sensor/vekctrl_main/DOOR/config",
         with_common({{"name", "DOOR"},
                      {"unique_id", "vekctrl_main_DOOR"},
                      {"state_topic", "vekctrl/main/DOOR/state"},
                      {"payload_on", "ON"},
                      {"payload_off", "OFF"},
                      {"device_class", "door"}})},
        {"homeassistant/cover/vekctrl_main/AWNING/config",
         with_common({{"name", "Awning"},
                      {"unique_id", "vekctrl_main_cover_AWNING"},
                      {"command_topic", "vekctrl/main/cover/AWNING/set"},
                      {"state_topic", "vekctrl/main/cover/AWNING/state"},
                      {"payload_open", "OPEN"},
                      {"payload_close", "CLOSE"},
                      {"payload_stop", "STOP"},
                      {"state_opening", "opening"},
                      {"state_closing", "closing"},
                      {"state_stopped", "stopped"},
                      {"device_class", "awning"}})},
        {"homeassistant/cover/vekctrl_main/GARAGE/config",
         with_common({{"name", "Garage"},
                      {"unique_id", "vekctrl_main_cover_GARAGE"},
                      {"command_topic", "vekctrl/main/cover/GARAGE/set"},
                      {"state_topic", "vekctrl/main/GATE/feedback"},
                      {"payload_open", "OPEN"},
                      {"payload_close", "CLOSE"},
                      {"payload_stop", "STOP"},
                      {"state_open", "OFF"},
                      {"state_closed", "ON"},
                      {"device_class", "garage"}})},
    };
    const auto got = documents();
    for (const auto &[topic, doc] : expected) {
        const auto it = got.find(topic);
        ASSERT_NE(it, got.end()) << topic;
        EXPECT_EQ(it->second, doc) << topic << "\n" << it->second.dump();
    }
    // Nothing else: not the configured OUT1 the daemon lacks, no feedback
    // sensor for a device without one, not the covers' devices alone.
    for (const auto &[topic, doc] : got) EXPECT_TRUE(expected.count(topic)) << topic;
    EXPECT_TRUE(payloads("vekctrl/main/OUT1/state").empty());
    EXPECT_EQ(payloads("vekctrl/main/DOOR/state"), std::vector<std::string>{"OFF"});
    EXPECT_EQ(payloads("vekctrl/main/cover/AWNING/state"), std::vector<std::string>{"stopped"});
}

// The keys Home Assistant documents for each component's MQTT discovery (its
// pages "MQTT Switch", "MQTT Binary sensor", "MQTT Button" and "MQTT Cover",
// home-assistant.io/integrations/switch.mqtt, binary_sensor.mqtt,
// button.mqtt, cover.mqtt), in full, not abbreviated: a document with any
// other key is refused by Home Assistant's schema.
const std::vector<std::string> entity_keys = {"availability",
                                              "availability_mode",
                                              "availability_template",
                                              "availability_topic",
                                              "device",
                                              "enabled_by_default",
                                              "encoding",
                                              "entity_category",
                                              "entity_picture",
                                              "icon",
                                              "json_attributes_template",
                                              "json_attributes_topic",
                                              "name",
                                              "object_id",
                                              "default_entity_id",
                                              "payload_available",
                                              "payload_not_available",
                                              "qos",
                                              "unique_id",
                                              "origin",
                                              "platform"};
const std::map<std::string, std::vector<std::string>> component_keys = {
    {"switch",
     {"command_template", "command_topic", "device_class", "optimistic", "payload_off",
      "payload_on", "retain", "state_off", "state_on", "state_topic", "value_template"}},
    {"binary_sensor",
     {"device_class", "expire_after", "force_update", "off_delay", "payload_off", "payload_on",
      "state_topic", "value_template"}},
    {"button", {"command_template", "command_topic", "device_class", "payload_press", "retain"}},
    {"cover", {"command_topic",      "device_class",   "optimistic",      "payload_close",
               "payload_open",       "payload_stop",   "position_closed", "position_open",
               "position_template",  "position_topic", "retain",          "set_position_template",
               "set_position_topic", "state_closed",   "state_closing",   "state_open",
               "state_opening",      "state_stopped",  "state_topic",     "value_template"}},
};
// The device map's keys (the page "MQTT", section on discovery's device).
const std::vector<std::string> device_keys = {"configuration_url", "connections",  "hw_version",
                                              "identifiers",       "manufacturer", "model",
                                              "model_id",          "name",         "serial_number",
                                              "suggested_area",    "sw_version",   "via_device"};
// What each component needs.
const std::map<std::string, std::vector<std::string>> component_needs = {
    {"switch", {"command_topic"}},
    {"binary_sensor", {"state_topic"}},
    {"button", {"command_topic"}},
    {"cover", {"command_topic"}},
};

bool listed(const std::vector<std::string> &keys, const std::string &key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void expect_documented(const std::string &topic, const nlohmann::json &doc) {
    SCOPED_TRACE(topic);
    // homeassistant/<component>/<node>/<object>/config
    const size_t a = topic.find('/') + 1;
    const std::string component = topic.substr(a, topic.find('/', a) - a);
    ASSERT_TRUE(component_keys.count(component)) << component;
    for (const auto &[key, value] : doc.items()) {
        EXPECT_TRUE(listed(entity_keys, key) || listed(component_keys.at(component), key))
            << key << " is no key of " << component;
    }
    for (const std::string &need : component_needs.at(component))
        EXPECT_TRUE(doc.contains(need)) << need;
    for (const auto &[key, value] : doc.at("device").items())
        EXPECT_TRUE(listed(device_keys, key)) << key;
    EXPECT_EQ(doc.at("availability_mode"), "all");
}

TEST_F(kinds_test, EveryDocumentHoldsOnlyKeysHomeAssistantDocuments) {
    learn();
    size_t seen = 0;
    for (const auto &[topic, doc] : documents()) {
        expect_documented(topic, doc);
        ++seen;
    }
    EXPECT_GE(seen, 7u);
    // The documents of a daemon without a table too.
    b.reset();
    io = fake_io();
    conf.learn_table = false;
    bridge().connected(now);
    for (const published &p : io.pubs) {
        if (p.topic.ends_with("/config"))
            expect_documented(p.topic, nlohmann::json::parse(p.payload));
    }
}

TEST_F(kinds_test, NothingOfADaemonIsShownBeforeItsTableIsKnown) {
    bridge().run(now);
    auto sent = take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].addr, "vekmqtt-main-global-DEVICES");
    bridge().connected(now);
    EXPECT_TRUE(documents().empty());
    // An older daemon: the configured devices, as before.
    answer(sent[0], "ERR3", "NA");
    EXPECT_EQ(documents().count("homeassistant/switch/vekctrl_main/OUT1/config"), 1u);
    EXPECT_EQ(documents().count("homeassistant/switch/vekctrl_main/PUMP/config"), 1u);
    // Its covers' devices are unknown to it: they stay themselves.
    EXPECT_EQ(documents().count("homeassistant/cover/vekctrl_main/AWNING/config"), 0u);
}

// What an earlier run left retained, and what a daemon no longer has, is
// emptied; what it has stays.
TEST_F(kinds_test, RetainedDiscoveryOfWhatIsGoneIsRemoved) {
    bridge();
    const std::string old_out1 = "homeassistant/switch/vekctrl_main/OUT1/config",
                      old_pump_sensor =
                          "homeassistant/binary_sensor/vekctrl_main/PUMP_feedback/config",
                      pump = "homeassistant/switch/vekctrl_main/PUMP/config",
                      other = "homeassistant/switch/vekctrl_shed/OUT1/config";
    for (const std::string &t : {old_out1, old_pump_sensor, pump, other})
        bridge().message(t, "{\"name\":\"old\"}", true, now);
    EXPECT_TRUE(io.pubs.empty()) << "nothing removed while the table is not known";
    learn();
    const auto emptied = [&](const std::string &topic) {
        return std::count_if(io.pubs.begin(), io.pubs.end(), [&](const published &p) {
            return p.topic == topic && p.payload.empty() && p.retain;
        });
    };
    EXPECT_EQ(emptied(old_out1), 1);
    EXPECT_EQ(emptied(old_pump_sensor), 1);
    EXPECT_EQ(emptied(pump), 0);
    EXPECT_EQ(emptied(other), 0) << "another daemon's";
    // One that comes later goes at once.
    const std::string late = "homeassistant/button/vekctrl_main/PUMP/config";
    bridge().message(late, "{}", true, now);
    EXPECT_EQ(emptied(late), 1);
    bridge().message(late, "", true, now);
    EXPECT_EQ(emptied(late), 1);

    // The daemon comes back with another table: LAMP is gone.
    table = "1/1;PUMP:switch;GATE:switch,feedback,pulse=500;UP:switch,group=1;"
            "DOWN:switch,group=1;BELL:switch,pulse=300;DOOR:sensor";
    for (int i = 0; i < 3; ++i) {
        now += 10s;
        bridge().run(now);
        take_sent();
        now += 1s;
        bridge().run(now);
    }
    now += 10s;
    bridge().run(now);
    play();
    EXPECT_EQ(emptied("homeassistant/switch/vekctrl_main/LAMP/config"), 1);
    EXPECT_EQ(emptied("homeassistant/binary_sensor/vekctrl_main/LAMP_feedback/config"), 1);
    EXPECT_EQ(emptied(pump), 0);
}

TEST_F(kinds_test, CoversOrderTheirDevices) {
    states["GATE"] = {"ERR2", "UNDEFINED"};
    learn();
    struct cover_case {
        const char *topic, *payload;
        std::vector<std::string> sent; // the orders, in order
    };
    const cover_case cases[] = {
        {"vekctrl/main/cover/AWNING/set", "OPEN", {"UP-ON"}},
        {"vekctrl/main/cover/AWNING/set", "CLOSE", {"DOWN-ON"}},
        {"vekctrl/main/cover/AWNING/set", "STOP", {"UP-OFF", "DOWN-OFF"}},
        {"vekctrl/main/cover/AWNING/set", "open", {}},
        // GATE's feedback is inactive: the door is open.
        {"vekctrl/main/cover/GARAGE/set", "CLOSE", {"GATE-ON"}},
        {"vekctrl/main/cover/GARAGE/set", "OPEN", {}},
        {"vekctrl/main/cover/GARAGE/set", "STOP", {"GATE-ON"}},
    };
    for (const cover_case &c : cases) {
        SCOPED_TRACE(std::string(c.topic) + " " + c.payload);
        bridge().message(c.topic, c.payload, false, now);
        std::vector<std::string> orders;
        for (const sent_request &r : take_sent()) {
            orders.push_back(r.device + "-" + r.command);
            answer(r, "done", r.command == "OFF" ? "OFF" : "ON");
        }
        EXPECT_EQ(orders, c.sent);
        play();
    }
    // The motor's state: opening while UP is on.
    io.pubs.clear();
    states["UP"] = {"done", "ON"};
    bridge().message("vekctrl/main/cover/AWNING/set", "OPEN", false, now);
    play();
    EXPECT_EQ(payloads("vekctrl/main/cover/AWNING/state"), std::vector<std::string>{"opening"});
    bridge().message("vekctrl/main/cover/AWNING/set", "OPEN", true, now);
    EXPECT_TRUE(take_sent().empty()) << "retained";
}

// A motor whose directions are not interlocked in the daemon is no cover:
// its two switches are shown, and why, once.
TEST_F(kinds_test, AMotorWithoutInterlockIsNoCover) {
    table = "1/1;UP:switch;DOWN:switch;GATE:switch,feedback";
    learn();
    const auto docs = documents();
    EXPECT_EQ(docs.count("homeassistant/cover/vekctrl_main/AWNING/config"), 0u);
    EXPECT_EQ(docs.count("homeassistant/cover/vekctrl_main/GARAGE/config"), 0u);
    EXPECT_EQ(docs.count("homeassistant/switch/vekctrl_main/UP/config"), 1u);
    EXPECT_EQ(docs.count("homeassistant/switch/vekctrl_main/GATE/config"), 1u);
    EXPECT_EQ(io.errors.size(), 2u);
    bridge().connected(now);
    EXPECT_EQ(io.errors.size(), 2u);
}

// While Home Assistant is online, every device that is on is ordered on
// again each heartbeat: a timed one with what is left of its own time, a
// pulsed one not at all; offline, nothing.
TEST_F(kinds_test, TheHeartbeatRestatesWhatIsOnWhileHomeAssistantIsOnline) {
    conf.heartbeat = 2s;
    conf.poll_interval = 1h;
    states["PUMP"] = {"done", "ON"};
    states["LAMP"] = {"done", "ON"};
    states["BELL"] = {"done", "ON:1"};
    learn();
    bridge().message("vekctrl/main/LAMP/set", "ON:600", false, now);
    answer(take_sent().at(0), "done", "ON");
    answer(take_sent().at(0), "done", "ON:600");
    const auto beat = [&] {
        std::vector<std::string> out;
        bridge().run(now);
        for (const sent_request &r : take_sent()) {
            if (r.command == "STATE") { // a timer's end looked at
                answer(r, "done", states[r.device].second.c_str());
                continue;
            }
            out.push_back(r.device + "-" + r.command);
            answer(r, "done", "ON");
            // The check, as the daemon tells the time left, rounded up.
            for (const sent_request &check : take_sent())
                answer(check, "done",
                       (r.command == "ON" ? "ON" : "ON:" + r.command.substr(3)).c_str());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    now += 1s;
    EXPECT_TRUE(beat().empty()) << "Home Assistant has not said it is online";
    bridge().message("homeassistant/status", "online", true, now);
    EXPECT_EQ(bridge().next_wakeup(), now);
    EXPECT_EQ(beat(), (std::vector<std::string>{"LAMP-ON:599", "PUMP-ON"}));
    EXPECT_TRUE(io.logs.back().find("LAMP") == std::string::npos) << "quiet: " << io.logs.back();
    // Many heartbeats later the timed device's end is where it was set.
    for (int i = 0; i < 100; ++i) {
        now += 2s + 300ms;
        beat();
    }
    now += 2s;
    const auto last = beat();
    const long long elapsed = (now - clock_type::time_point{}) / 1s; // since the ON:600
    EXPECT_EQ(last,
              (std::vector<std::string>{"LAMP-ON:" + std::to_string(600 - elapsed), "PUMP-ON"}));
    bridge().message("homeassistant/status", "offline", false, now);
    for (int i = 0; i < 5; ++i) {
        now += 2s;
        EXPECT_TRUE(beat().empty());
    }
}

} // namespace
