// The bridge's logic against a daemon played by the test: what it sends,
// what it publishes and logs for each reply, lost reply and order.
#include "vekhash.h"
#include "vekmqtt_bridge.h"
#include "vekversion.h"
#include "vekwire.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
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
