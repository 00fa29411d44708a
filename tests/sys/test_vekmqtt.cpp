// The bridge between a real mosquitto broker and the daemon on simulated
// GPIO, with libmosquitto in the test as Home Assistant's stand-in. Each
// case has a network namespace of its own, so the ports are its own too.
#include "harness.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace sys;
using steady = std::chrono::steady_clock;
using nlohmann::json;

// A TCP port on loopback that nothing listens on.
uint16_t free_port() {
    // The zeroed address leaves the port 0, so bind lets the kernel choose a free one and
    // getsockname reads back which it was.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    // The socket never listened or connected, so closing it frees the port at once and the broker
    // can bind it.
    close(fd);
    return ntohs(a.sin_port);
}

// Makes a CA (NAME.crt, NAME.key) in dir; with signer, a certificate for
// 127.0.0.1 that signer's CA signs instead.
void make_cert(const temp_dir &dir, const std::string &name, const std::string &signer = "") {
    const std::string key = dir.file(name + ".key"), crt = dir.file(name + ".crt");
    // -nodes leaves the key unencrypted, so no passphrase prompt can hold up the test.
    const std::vector<std::string> new_key = {
        "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key};
    std::vector<std::string> cmd = {"openssl",     "req",  "-x509",
                                    "-days",       "2",    "-subj",
                                    "/CN=" + name, "-out", signer.empty() ? crt : crt + ".csr"};
    // Elements 2 to 4 are -x509, -days and 2; without them req writes a signing request to the
    // .csr file. The position counts: a word added before them in cmd has to move this range too.
    if (!signer.empty()) cmd.erase(cmd.begin() + 2, cmd.begin() + 5); // a request, not a CA
    cmd.insert(cmd.end(), new_key.begin(), new_key.end());
    run_result r = run_host(cmd, dir.path());
    if (r.status == 0 && !signer.empty()) {
        write_file(dir.file("san"), "subjectAltName=IP:127.0.0.1\n");
        r = run_host({"openssl", "x509", "-req", "-days", "2", "-in", crt + ".csr", "-CA",
                      dir.file(signer + ".crt"), "-CAkey", dir.file(signer + ".key"),
                      "-CAcreateserial", "-extfile", dir.file("san"), "-out", crt},
                     dir.path());
    }
    if (r.status != 0) throw std::runtime_error("openssl: " + r.err);
}

// A mosquitto broker on 127.0.0.1 with a port of its own, without
// persistence, so a restart forgets every retained message; with tls, a
// second port with TLS whose certificate the CA dir().file("ca.crt") signs;
// extra: more lines of its configuration.
class broker {
  public:
    explicit broker(std::string user = "", std::string password = "", bool tls = false,
                    const std::string &extra = "")
        : port_(free_port()), user_(std::move(user)) {
        std::string conf = extra +
                           "persistence false\n"
                           // Root in the test's user namespace has no other
                           // user to become.
                           "user root\nlistener " +
                           std::to_string(port_) + " 127.0.0.1\n";
        if (tls) {
            make_cert(dir_, "ca");
            make_cert(dir_, "server", "ca");
            tls_port_ = free_port();
            conf += "listener " + std::to_string(tls_port_) + " 127.0.0.1\ncafile " +
                    dir_.file("ca.crt") + "\ncertfile " + dir_.file("server.crt") + "\nkeyfile " +
                    dir_.file("server.key") + "\n";
        }
        if (user_.empty()) {
            conf += "allow_anonymous true\n";
        } else {
            const run_result r =
                run_host({"mosquitto_passwd", "-b", "-c", dir_.file("passwd"), user_, password},
                         dir_.path());
            if (r.status != 0) throw std::runtime_error("mosquitto_passwd: " + r.err);
            conf += "allow_anonymous false\npassword_file " + dir_.file("passwd") + "\n";
        }
        write_file(dir_.file("mosquitto.conf"), conf);
        start();
    }

    void start() {
        proc_.emplace(dir_, std::vector<std::string>{"-c", dir_.file("mosquitto.conf")},
                      std::vector<std::string>{}, MOSQUITTO_BIN);
        const auto deadline = steady::now() + 10s;
        while (!tcp_connect(port_) || (tls_port_ && !tcp_connect(tls_port_))) {
            if (steady::now() > deadline || !proc_->running())
                throw std::runtime_error("mosquitto did not start: " + proc_->err());
            std::this_thread::sleep_for(5ms);
        }
    }
    void stop() { proc_.reset(); }
    int pid() const { return proc_->pid(); }
    uint16_t port() const { return port_; }
    uint16_t tls_port() const { return tls_port_; }
    const temp_dir &dir() const { return dir_; }

  private:
    // Declared before proc_, hence destroyed after it: the broker is gone before the directory
    // with its configuration and certificates.
    temp_dir dir_;
    uint16_t port_, tls_port_ = 0;
    std::string user_;
    std::optional<server> proc_;
};

// retain is the flag as delivered: the broker sets it on a stored message sent to a new
// subscription and clears it on one passed on live. Tests that check it therefore use a client
// that connects afterwards.
struct message {
    std::string topic, payload;
    bool retain;
};

// Home Assistant's stand-in: subscribed to every topic (or those of
// filter), keeping what comes.
class client {
  public:
    client(uint16_t port, const std::string &user = "", const std::string &password = "",
           std::string filter = "#")
        : filter_(std::move(filter)) {
        mosquitto_lib_init();
        m_ = mosquitto_new(nullptr, true, this);
        if (!user.empty()) mosquitto_username_pw_set(m_, user.c_str(), password.c_str());
        mosquitto_connect_callback_set(m_, [](mosquitto *m, void *self, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<client *>(self)->filter_.c_str(), 1);
        });
        mosquitto_message_callback_set(m_, [](mosquitto *, void *self, const mosquitto_message *m) {
            auto *c = static_cast<client *>(self);
            const std::lock_guard lock(c->mutex_);
            c->messages_.push_back({m->topic,
                                    std::string(static_cast<const char *>(m->payload),
                                                static_cast<size_t>(m->payloadlen)),
                                    m->retain});
            c->changed_.notify_all();
        });
        if (mosquitto_connect(m_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the test's MQTT client cannot connect");
    }
    ~client() {
        mosquitto_disconnect(m_);
        mosquitto_loop_stop(m_, true);
        mosquitto_destroy(m_);
    }
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    // Sends with QoS 1 and returns without waiting for the broker; a test sees the effect by
    // waiting for a pin or an answering topic.
    void publish(const std::string &topic, const std::string &payload, bool retain = false) {
        mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain);
    }

    // The first message on topic, from the n-th on (0: the first ever), for
    // which ok holds; nullopt at the deadline.
    std::optional<message> wait(const std::string &topic,
                                const std::function<bool(const message &)> &ok,
                                milliseconds timeout = 5s, size_t from = 0) {
        // Searches all stored messages again after each wakeup, so one that came before the call
        // counts too, and a spurious wakeup does no harm.
        std::unique_lock lock(mutex_);
        const auto deadline = steady::now() + timeout;
        for (;;) {
            size_t seen = 0;
            for (const message &m : messages_) {
                if (m.topic != topic) continue;
                // seen counts the messages of this topic only, matching or not. With OFF, ON, OFF
                // stored, from = 1 and a wait for OFF: the first is skipped, ON fails ok, the
                // third is returned. The result is a copy, because the vector may grow once the
                // lock is released.
                if (seen++ >= from && ok(m)) return m;
            }
            // Gives up the lock while it sleeps, or the callback could never add the message
            // waited for.
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return {};
        }
    }
    std::optional<message> wait_for(const std::string &topic, const std::string &payload,
                                    milliseconds timeout = 5s, size_t from = 0) {
        return wait(
            topic, [&](const message &m) { return m.payload == payload; }, timeout, from);
    }
    // Taken before an action and passed to wait() as from, the count makes the wait ignore
    // everything that came earlier on that topic.
    size_t count(const std::string &topic) {
        const std::lock_guard lock(mutex_);
        return std::count_if(messages_.begin(), messages_.end(),
                             [&](const message &m) { return m.topic == topic; });
    }
    // The newest payload on topic at this moment, without waiting; nullopt if there was none.
    std::optional<std::string> last(const std::string &topic) {
        const std::lock_guard lock(mutex_);
        for (auto it = messages_.rbegin(); it != messages_.rend(); ++it)
            if (it->topic == topic) return it->payload;
        return {};
    }

  private:
    std::string filter_;
    mosquitto *m_;
    // Guards messages_ between the network thread that appends and the test's thread that reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    // In order of arrival and never shortened, so a count taken once stays valid as an index into
    // its topic.
    std::vector<message> messages_;
};

// Must agree with poll_interval = 0.5 in config(); the deadline for a feedback change is worked
// out from it.
constexpr auto poll_interval = 500ms;

// The daemon "main" on simulated GPIO and the bridge in front of it.
class mqtt_test : public ::testing::Test {
  protected:
    // The daemon answers before a test body starts the bridge, so a first "offline" cannot come
    // from a slow start. GTEST_SKIP and a failed ASSERT here both keep the test body from running.
    void SetUp() override {
        if (std::string(MOSQUITTO_BIN).empty())
            GTEST_SKIP() << "mosquitto is not installed (Debian: apt-get install mosquitto)";
        daemon_.emplace(daemon_dir_, std::vector<std::string>{"main"});
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->err();
    }

    // broker_extra lands inside [broker], so it must be whole lines with keys of that table. The
    // top-level keys have to stand before the first table. The quotes in the name of OUT2 test
    // that it gets through TOML and JSON unharmed.
    std::string config(uint16_t port, const std::string &broker_extra = "") {
        return "poll_interval = 0.5\ntimeout = 0.2\nmissed_replies = 2\n"
               "[broker]\nhost = \"127.0.0.1\"\nport = " +
               std::to_string(port) + "\n" + broker_extra +
               "[[daemon]]\nserver = \"main\"\nname = \"Workshop\"\n"
               "[daemon.devices]\nOUT1 = \"Heater\"\nOUT2 = 'Lamp \"big\"'\n";
    }

    // emplace destroys a bridge that is still there before it starts the next, so a test can call
    // this again with another configuration. It does not wait for the connection; tests wait for a
    // published topic instead.
    void start_bridge(const std::string &conf) {
        write_file(bridge_dir_.file("vekmqtt.toml"), conf);
        bridge_.emplace(bridge_dir_,
                        std::vector<std::string>{"--config", bridge_dir_.file("vekmqtt.toml")},
                        std::vector<std::string>{}, "vekmqtt");
    }

    // Feedback input of OUT1 (GPIO 20) or OUT2 (21): active is held low.
    void feedback(unsigned gpio, bool active) { sim_set(daemon_dir_, gpio, active ? 0 : 1); }

    // daemon_dir_ also holds the simulated pins, so it outlives daemon_, which a test may kill and
    // create again on the same directory.
    temp_dir daemon_dir_, bridge_dir_;
    std::optional<server> daemon_, bridge_;
};

TEST_F(mqtt_test, DiscoveryGivesHomeAssistantASwitchAndABinarySensorPerDevice) {
    broker b("homeassistant", "s3cret pass");
    write_file(bridge_dir_.file("password"), "s3cret pass\n", 0640);
    start_bridge(config(b.port(), "username = \"homeassistant\"\npassword_file = \"" +
                                      bridge_dir_.file("password") + "\"\n"));
    client ha(b.port(), "homeassistant", "s3cret pass");

    std::set<std::string> unique_ids;
    for (const char *device : {"OUT1", "OUT2"}) {
        SCOPED_TRACE(device);
        const std::string node = std::string("homeassistant/%s/vekctrl_main/") + device;
        const auto sw =
            ha.wait("homeassistant/switch/vekctrl_main/" + std::string(device) + "/config",
                    [](const message &) { return true; });
        const auto bs = ha.wait("homeassistant/binary_sensor/vekctrl_main/" + std::string(device) +
                                    "_feedback/config",
                                [](const message &) { return true; });
        ASSERT_TRUE(sw && bs);
        const json s = json::parse(sw->payload), f = json::parse(bs->payload);
        // What Home Assistant needs: a command topic for a switch, a state
        // topic for both, unique ids and the device for its registry.
        const std::string base = std::string("vekctrl/main/") + device;
        EXPECT_EQ(s.at("command_topic"), base + "/set");
        EXPECT_EQ(s.at("state_topic"), base + "/state");
        EXPECT_EQ(f.at("state_topic"), base + "/feedback");
        for (const json *j : {&s, &f}) {
            EXPECT_TRUE(unique_ids.insert(j->at("unique_id").get<std::string>()).second);
            EXPECT_EQ(j->at("device").at("identifiers"), json::array({"vekctrl_main"}));
            EXPECT_EQ(j->at("device").at("name"), "Workshop");
            EXPECT_EQ(j->at("payload_on"), "ON");
            EXPECT_EQ(j->at("payload_off"), "OFF");
            EXPECT_EQ(j->at("availability_mode"), "all");
            for (const json &a : j->at("availability"))
                EXPECT_TRUE(ha.wait_for(a.at("topic"), "online")) << a;
        }
        EXPECT_EQ(s.at("name"), device == std::string("OUT1") ? "Heater" : "Lamp \"big\"");
    }
    // Published before the later client comes, so that it can find them
    // retained (what is published after it subscribed comes to it live).
    for (const char *topic : {"vekctrl/main/OUT1/feedback", "vekctrl/main/OUT2/feedback"})
        EXPECT_TRUE(ha.wait_for(topic, "OFF")) << topic;
    // A client that comes later finds it all retained.
    client later(b.port(), "homeassistant", "s3cret pass");
    for (const char *topic : {"homeassistant/switch/vekctrl_main/OUT2/config",
                              "homeassistant/binary_sensor/vekctrl_main/OUT2_feedback/config",
                              "vekctrl/main/OUT2/feedback", "vekctrl/main/availability"})
        EXPECT_TRUE(later.wait(topic, [](const message &m) { return m.retain; })) << topic;

    // Home Assistant restarted: it hears the discovery again.
    const size_t before = ha.count("homeassistant/switch/vekctrl_main/OUT1/config");
    ha.publish("homeassistant/status", "online");
    EXPECT_TRUE(ha.wait(
        "homeassistant/switch/vekctrl_main/OUT1/config", [](const message &) { return true; }, 5s,
        before));
    const std::string out = bridge_->out() + bridge_->err();
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

TEST_F(mqtt_test, SetSwitchesTheOutputAndTheStateIsTheDaemons) {
    broker b;
    client ha(b.port());
    // Set before the first order, so that the daemon can confirm OUT1 as ON and answers without an
    // error.
    feedback(20, true);
    start_bridge(config(b.port()));
    // Besides the start value, this makes the first OFF certain, which the wait for the second OFF
    // skips below.
    ASSERT_TRUE(ha.wait_for("vekctrl/main/OUT1/state", "OFF"));
    ASSERT_TRUE(ha.wait_for("vekctrl/main/OUT1/feedback", "ON"));

    ha.publish("vekctrl/main/OUT1/set", "ON");
    // GPIO 4 is the output of OUT1 and 5 that of OUT2. The pin is checked apart from the topic, so
    // a bridge that merely echoed the order would fail.
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    EXPECT_TRUE(ha.wait_for("vekctrl/main/OUT1/state", "ON"));
    ha.publish("vekctrl/main/OUT1/set", "OFF");
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 0));
    // The topic has carried OFF, ON, OFF by now; from = 1 passes over the OFF of the start.
    EXPECT_TRUE(ha.wait_for("vekctrl/main/OUT1/state", "OFF", 5s, 1));

    // OUT2's feedback is not active: the daemon answers ERR2, yet the output
    // is switched and the state follows from that.
    ha.publish("vekctrl/main/OUT2/set", "ON");
    EXPECT_TRUE(sim_wait(daemon_dir_, 5, 1));
    EXPECT_TRUE(ha.wait_for("vekctrl/main/OUT2/state", "ON"));
    EXPECT_EQ(ha.last("vekctrl/main/OUT2/feedback"), "OFF");

    // For OUT2 the reply says UNDEFINED, so the ON state cannot be taken from it and has a log
    // line of its own.
    const auto out = lines(bridge_->out());
    for (const char *line : {"main OUT1 ON: done ON", "main OUT1 OFF: done OFF",
                             "main OUT2 ON: ERR2 UNDEFINED", "main OUT2 state ON"})
        EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << line;
}

TEST_F(mqtt_test, AFeedbackChangeIsPublishedWithinAPollInterval) {
    broker b;
    client ha(b.port());
    start_bridge(config(b.port()));
    // The start value has to be in before the loop, since the total at the end counts it.
    ASSERT_TRUE(ha.wait_for("vekctrl/main/OUT2/feedback", "OFF"));
    for (const bool active : {true, false}) {
        // The next poll, its reply and the input's 50 ms debounce, with room
        // for a loaded machine.
        const size_t before = ha.count("vekctrl/main/OUT2/feedback");
        feedback(21, active);
        // 2 * 500 ms + 500 ms gives 1.5 s. Counting from before keeps the OFF of the start from
        // passing for the OFF of the second round.
        EXPECT_TRUE(ha.wait_for("vekctrl/main/OUT2/feedback", active ? "ON" : "OFF",
                                poll_interval * 2 + 500ms, before))
            << active;
    }
    // Changes only: the polls in between published nothing more.
    EXPECT_EQ(ha.count("vekctrl/main/OUT2/feedback"), 3u);
}

TEST_F(mqtt_test, AStoppedDaemonGoesOfflineAndComesBackOnline) {
    broker b;
    client ha(b.port());
    start_bridge(config(b.port()));
    ASSERT_TRUE(ha.wait_for("vekctrl/main/availability", "online"));
    // Killed, the daemon cannot announce its end; the bridge learns of it only from replies that
    // stay away. The 2 in the log line below is missed_replies from config().
    daemon_->kill();
    EXPECT_TRUE(ha.wait_for("vekctrl/main/availability", "offline", 5s));
    const auto out = lines(bridge_->out());
    EXPECT_NE(std::find(out.begin(), out.end(), "main offline: 2 replies missed in a row"),
              out.end());
    daemon_.emplace(daemon_dir_, std::vector<std::string>{"main"});
    ASSERT_TRUE(daemon_->wait_ready());
    // from = 1 skips the "online" of the first daemon, which would otherwise satisfy the wait at
    // once.
    EXPECT_TRUE(ha.wait_for("vekctrl/main/availability", "online", 5s, 1));
}

TEST_F(mqtt_test, AfterABrokerRestartEverythingIsPublishedAgain) {
    broker b;
    feedback(20, true);
    start_bridge(config(b.port()));
    {
        // This client ends with its block, before the broker stops. The one after the restart
        // starts with an empty list, so no message from the old broker can pass for a new one.
        client ha(b.port());
        ASSERT_TRUE(ha.wait_for("vekctrl/main/OUT1/state", "OFF"));
        ha.publish("vekctrl/main/OUT1/set", "ON");
        // ON differs from the state at the start, so its return shows that the current state is
        // published again and not the first one.
        ASSERT_TRUE(ha.wait_for("vekctrl/main/OUT1/state", "ON"));
    }
    b.stop();
    b.start(); // without persistence: nothing retained is left
    const std::vector<std::pair<std::string, std::string>> again = {
        {"vekctrl/availability", "online"},
        {"vekctrl/main/availability", "online"},
        {"vekctrl/main/OUT1/state", "ON"},
        {"vekctrl/main/OUT1/feedback", "ON"},
        {"vekctrl/main/OUT2/feedback", "OFF"}};
    {
        client ha(b.port());
        // The bridge notices the loss and waits before it tries again, hence 10 s and not the
        // usual 5.
        for (const auto &[topic, payload] : again)
            ASSERT_TRUE(ha.wait_for(topic, payload, 10s)) << topic;
        EXPECT_TRUE(ha.wait("homeassistant/switch/vekctrl_main/OUT2/config",
                            [](const message &) { return true; }));
    }
    // Connects after everything has been published, so the retain flag tells that the new broker
    // has stored it.
    client later(b.port());
    for (const auto &[topic, payload] : again) {
        const auto m = later.wait_for(topic, payload);
        ASSERT_TRUE(m) << topic;
        EXPECT_TRUE(m->retain) << topic;
    }
    EXPECT_NE(bridge_->err().find("connection lost"), std::string::npos) << bridge_->err();
}

// libmosquitto keeps what the broker has not acknowledged across a lost
// connection and sends it again after the reconnect: the bridge's count of
// it stays true, so a broker that died owing acknowledgements still gets
// the announce, after the changes sent again.
TEST_F(mqtt_test, ABrokerThatDiedOwingAcknowledgementsStillGetsTheAnnounce) {
    broker b;
    start_bridge(config(b.port()));
    {
        client ha(b.port());
        ASSERT_TRUE(ha.wait_for("vekctrl/main/OUT2/feedback", "OFF"));
    }
    // Changes the stopped broker never acknowledges, then it dies.
    kill(b.pid(), SIGSTOP);
    for (const bool active : {true, false, true}) {
        feedback(21, active);
        std::this_thread::sleep_for(poll_interval * 2);
    }
    b.stop();
    b.start(); // without persistence: nothing retained is left
    client ha(b.port());
    EXPECT_TRUE(ha.wait(
        "homeassistant/switch/vekctrl_main/OUT1/config", [](const message &) { return true; },
        10s));
    EXPECT_TRUE(ha.wait_for("vekctrl/main/availability", "online"));
    EXPECT_EQ(ha.last("vekctrl/main/OUT2/feedback"), "ON");
}

TEST_F(mqtt_test, BrokerRestartsLeaveTheBridgesMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine";
#endif
    if (const char *e = getenv("VEKTEST_EMULATOR"); e && *e)
        GTEST_SKIP() << "an emulated program's memory is the emulator's";
    broker b;
    start_bridge(config(b.port()));
    client ha(b.port()); // orders go on through it, as from Home Assistant
    const std::string connected = "broker 127.0.0.1:" + std::to_string(b.port()) + " connected";
    size_t connects = 0;
    // Waits for the next connect, then gives an order and lets the
    // discovery and the states be acknowledged.
    const auto next_connect = [&] {
        const auto deadline = steady::now() + 10s;
        size_t n = 0;
        while ((n = occurrences(bridge_->out(), connected)) <= connects && steady::now() < deadline)
            std::this_thread::sleep_for(20ms);
        connects = n;
        ha.publish("vekctrl/main/OUT1/set", connects % 2 ? "ON" : "OFF");
        std::this_thread::sleep_for(100ms);
    };
    const auto restart = [&] {
        b.stop();
        b.start();
        next_connect();
    };
    next_connect();
    // The first reconnects touch pages for good: the library's buffers,
    // stdio's, the allocator's first free lists.
    for (int i = 0; i < 5; ++i) restart();
    ASSERT_EQ(connects, 6u) << bridge_->out() << bridge_->err();
    // Anonymous memory (heap and stack, not the libraries' pages touched
    // late): what a reconnect would keep shows there.
    const long before = memory_kib(bridge_->pid(), "Anonymous");
    ASSERT_GT(before, 0) << "no Anonymous line in /proc/PID/smaps_rollup";
    for (int i = 0; i < 30; ++i) restart();
    ASSERT_EQ(connects, 36u) << bridge_->out() << bridge_->err();
    const long after = memory_kib(bridge_->pid(), "Anonymous");
    // Half a kilobyte kept a reconnect would be 15 kB; a page or two is the
    // allocator's own doing.
    EXPECT_LE(after - before, 8) << before << " kB before, " << after << " kB after";
}

// An MQTT 3.1.1 client written out by hand, as an attacker's would be: its
// CONNECT, and PUBLISH packets at QoS 0, without waiting for anything.
std::string mqtt_length(size_t n) {
    std::string out;
    do {
        out += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
        n >>= 7;
    } while (n);
    return out;
}

std::string mqtt_string(const std::string &s) {
    return std::string{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xff)} + s;
}

std::string mqtt_connect_packet(const std::string &client_id) {
    // Protocol "MQTT" level 4, a clean session, keepalive 60 s.
    const std::string body =
        mqtt_string("MQTT") + std::string{4, 2, 0, 60} + mqtt_string(client_id);
    return "\x10" + mqtt_length(body.size()) + body;
}

std::string mqtt_publish_packet(const std::string &topic, const std::string &payload) {
    const std::string body = mqtt_string(topic) + payload;
    return "\x30" + mqtt_length(body.size()) + body;
}

// Any client of the broker may say that Home Assistant started, as often as
// it likes: the bridge announces again at most once every few seconds and
// never queues more than one announce toward the broker, so its memory
// stays flat, orders go on, and Home Assistant still hears the discovery.
TEST_F(mqtt_test, AFloodOfHomeAssistantStartsLeavesTheBridgesMemoryFlat) {
    // AddressSanitizer keeps freed memory in quarantine, and an emulated
    // program's memory is the emulator's: there the rest still holds.
    bool measure = true;
#if defined(__SANITIZE_ADDRESS__)
    measure = false;
#endif
    if (const char *e = getenv("VEKTEST_EMULATOR"); e && *e) measure = false;
    // The broker drops no QoS 0 message on its way to a slow bridge, so the
    // whole flood reaches it.
    broker b("", "", false, "max_queued_messages 0\n");
    // Home Assistant hears only the one discovery topic: what it would keep
    // of a bridge that announces at every "online" is not the test's to hold.
    const std::string discovery = "homeassistant/switch/vekctrl_main/OUT1/config";
    client ha(b.port(), "", "", discovery);
    start_bridge(config(b.port()));
    ASSERT_TRUE(ha.wait(discovery, [](const message &) { return true; }));
    ha.publish("vekctrl/main/OUT2/set", "ON");
    ASSERT_TRUE(sim_wait(daemon_dir_, 5, 1));
    std::this_thread::sleep_for(poll_interval); // its PING answered, its state published
    const long before = memory_kib(bridge_->pid(), "Anonymous");
    ASSERT_GT(before, 0) << "no Anonymous line in /proc/PID/smaps_rollup";
    const size_t announced = ha.count(discovery);

    // 100,000 times "online", then an order behind them on the same
    // connection: when it is carried out, the bridge has read them all.
    constexpr int flood = 100000;
    std::string packets = mqtt_connect_packet("attacker");
    const std::string online = mqtt_publish_packet("homeassistant/status", "online");
    for (int i = 0; i < flood; ++i) packets += online;
    packets += mqtt_publish_packet("vekctrl/main/OUT2/set", "OFF");
    const vekfd attacker = tcp_connect(b.port());
    ASSERT_TRUE(attacker);
    const timeval send_limit{30, 0};
    setsockopt(attacker.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    const auto start = steady::now();
    std::atomic<size_t> sent = 0;
    std::thread sender([&] {
        for (size_t at = 0; at < packets.size(); sent = at) {
            const ssize_t n =
                send(attacker.get(), packets.data() + at, packets.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        sent = packets.size();
    });
    // Half way through, an order from Home Assistant is carried out.
    while (sent < packets.size() / 2) std::this_thread::sleep_for(1ms);
    const auto order_start = steady::now();
    ha.publish("vekctrl/main/OUT1/set", "ON");
    const bool ordered = sim_wait(daemon_dir_, 4, 1, 10s);
    const auto order_ms =
        std::chrono::duration_cast<milliseconds>(steady::now() - order_start).count();
    long peak = before;
    bool through = false;
    for (const auto deadline = start + 60s; !through && steady::now() < deadline;) {
        peak = std::max(peak, memory_kib(bridge_->pid(), "Anonymous"));
        through = sim_get(daemon_dir_, 5) == 0;
        std::this_thread::sleep_for(20ms);
    }
    sender.join();
    const auto flood_ms = std::chrono::duration_cast<milliseconds>(steady::now() - start).count();
    EXPECT_TRUE(ordered) << "an order during the flood, after " << order_ms << " ms";
    ASSERT_TRUE(through) << "the order behind the flood";

    // The announce still pending when the flood ended comes within a few
    // seconds; then the bridge is quiet again.
    ha.wait(
        discovery, [](const message &) { return true; }, 10s, announced);
    std::this_thread::sleep_for(1s);
    const long after = memory_kib(bridge_->pid(), "Anonymous");
    const size_t again = ha.count(discovery) - announced;
    printf("flood of %d: order carried out in %lld ms, flood read in %lld ms; anonymous memory "
           "%ld kB before, %ld kB at most during, %ld kB after; %zu announces\n",
           flood, static_cast<long long>(order_ms), static_cast<long long>(flood_ms), before, peak,
           after, again);
    EXPECT_GE(again, 1u) << "Home Assistant hears the discovery again";
    EXPECT_LE(again, 2 + static_cast<size_t>(flood_ms / 5000)) << "at most one every 5 s";
    if (measure) {
        EXPECT_LE(peak - before, 1024) << before << " kB before, " << peak << " kB during";
        EXPECT_LE(after - before, 256) << before << " kB before, " << after << " kB after";
    }
    EXPECT_TRUE(bridge_->running());
}

TEST_F(mqtt_test, AWrongPasswordIsReportedAndRetried) {
    broker b("homeassistant", "right");
    write_file(bridge_dir_.file("password"), "wrong-one\n", 0600);
    start_bridge(config(b.port(), "username = \"homeassistant\"\npassword_file = \"" +
                                      bridge_dir_.file("password") + "\"\n"));
    // Tries after 1 and 2 s: three refusals within 5 s.
    const auto deadline = steady::now() + 6s;
    std::string err;
    while (steady::now() < deadline) {
        err = bridge_->err();
        if (occurrences(err, "not authorised") >= 3) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(err.find("not authorised; check username and password_file; retrying in 2 s"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("retrying in 4 s"), std::string::npos) << err;
    EXPECT_TRUE(bridge_->running());
    // The rejected password must not turn up in the log either.
    EXPECT_EQ((bridge_->out() + err).find("wrong-one"), std::string::npos);
}

TEST_F(mqtt_test, TlsChecksTheBrokerAgainstTheCaFile) {
    broker b("", "", true);
    // Listens on the plain port, so it sees what the bridge publishes over TLS without depending
    // on certificates itself.
    client ha(b.port());
    // Another CA, which did not sign the broker's certificate: refused.
    make_cert(bridge_dir_, "other");
    start_bridge(config(b.tls_port(), "ca_file = \"" + bridge_dir_.file("other.crt") + "\"\n"));
    std::string err;
    // Stops at the second refusal, which announces 2 s, or after 5 s; err keeps the last text for
    // the checks.
    for (const auto deadline = steady::now() + 5s;
         steady::now() < deadline && err.find("retrying in 2 s") == std::string::npos;
         std::this_thread::sleep_for(20ms))
        err = bridge_->err();
    EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
    EXPECT_NE(err.find("retrying in 2 s"), std::string::npos) << err;
    // A short wait is enough: two attempts have already failed, and with a connection the topic
    // would have come during them.
    EXPECT_FALSE(ha.wait_for("vekctrl/availability", "online", 100ms));

    bridge_.reset();
    // Only the CA differs from the refused run, so the success is owed to the certificate check.
    start_bridge(config(b.tls_port(), "ca_file = \"" + b.dir().file("ca.crt") + "\"\n"));
    EXPECT_TRUE(ha.wait_for("vekctrl/availability", "online"));
    ha.publish("vekctrl/main/OUT1/set", "ON");
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    EXPECT_TRUE(ha.wait_for("vekctrl/main/OUT1/state", "ON"));
}

TEST_F(mqtt_test, StoppingSaysOfflineAndDyingLeavesTheLastWill) {
    broker b;
    client ha(b.port());
    start_bridge(config(b.port()));
    ASSERT_TRUE(ha.wait_for("vekctrl/main/availability", "online"));
    // After an orderly disconnect the broker discards the last will, so both "offline" messages
    // here must be published by the bridge itself.
    kill(bridge_->pid(), SIGTERM);
    EXPECT_EQ(bridge_->wait_exit(), 0);
    EXPECT_TRUE(ha.wait_for("vekctrl/main/availability", "offline"));
    EXPECT_TRUE(ha.wait_for("vekctrl/availability", "offline"));

    start_bridge(config(b.port()));
    // from = 1 skips the "online" of the first bridge.
    ASSERT_TRUE(ha.wait_for("vekctrl/availability", "online", 5s, 1));
    // The SIGTERM above has already left an "offline" on this topic; only one after this count can
    // be the last will.
    const size_t before = ha.count("vekctrl/availability");
    bridge_->kill(); // SIGKILL: only the broker can tell
    EXPECT_TRUE(ha.wait_for("vekctrl/availability", "offline", 5s, before));
}

// A hang-up ends nothing: no last will, no reconnect, and orders go on.
TEST_F(mqtt_test, SighupLeavesTheBridgeConnected) {
    broker b;
    client ha(b.port());
    start_bridge(config(b.port()));
    ASSERT_TRUE(ha.wait_for("vekctrl/main/availability", "online"));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(bridge_->pid(), SIGHUP), 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(bridge_->running()) << bridge_->err();
    ha.publish("vekctrl/main/OUT1/set", "ON");
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    EXPECT_TRUE(ha.wait_for("vekctrl/main/OUT1/state", "ON"));
    EXPECT_FALSE(ha.wait_for("vekctrl/availability", "offline", 100ms));
    EXPECT_EQ(occurrences(bridge_->out(), " connected"), 1u) << bridge_->out();
}

// A name server that never answers, asked for the host of a second daemon:
// the bridge looks it up off its loop, so orders to the first daemon go on
// at once and the second is offline, with one line that says why.
TEST_F(mqtt_test, ANameServerThatNeverAnswersHoldsUpNoOtherDaemon) {
    const vekfd ns = silent_nameserver();
    if (!ns) GTEST_SKIP() << "port 53: " << strerror(errno);
    const std::string why = private_etc(
        bridge_dir_, {{"hosts", "127.0.0.1 localhost\n"},
                      {"resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"},
                      {"nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n"}});
    if (!why.empty()) GTEST_SKIP() << why;
    broker b;
    client ha(b.port());
    start_bridge(config(b.port()) + "[[daemon]]\nserver = \"far\"\nhost = \"never.test\"\n");
    ASSERT_TRUE(ha.wait_for("vekctrl/main/availability", "online"));
    EXPECT_TRUE(ha.wait_for("vekctrl/far/availability", "offline"));
    for (const char *state : {"ON", "OFF", "ON"}) {
        const size_t before = ha.count("vekctrl/main/OUT1/state");
        ha.publish("vekctrl/main/OUT1/set", state);
        EXPECT_TRUE(sim_wait(daemon_dir_, 4, state == std::string("ON") ? 1 : 0, 1s)) << state;
        EXPECT_TRUE(ha.wait_for("vekctrl/main/OUT1/state", state, 1s, before)) << state;
    }
    const std::string late = "vekmqtt: far: host never.test: no answer from the name service "
                             "within 5 s; the daemon is unavailable until it answers\n";
    const auto deadline = steady::now() + 8s;
    while (bridge_->err().find(late) == std::string::npos && steady::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(occurrences(bridge_->err(), late), 1u) << bridge_->err();
}

// line is the line in text that the message must name, and key the beginning of what follows it,
// so a case may give just the key or part of the message too.
struct bad_config {
    const char *text;
    int line;
    const char *key;
};

TEST_F(mqtt_test, ABadConfigurationIsOneLineWithFileLineAndKey) {
    write_file(bridge_dir_.file("loose"), "secret\n", 0644);
    write_file(bridge_dir_.file("badkey"), "# key\n0x3 secret\n", 0600);
    const bad_config cases[] = {
        {"[[daemon]]\nserver = \"main\"\nport = 70000\n", 3, "daemon[0].port"},
        {"[[daemon]]\nserver = \"ma-in\"\n", 2, "daemon[0].server"},
        {"[[daemon]]\nserver = \"main\"\n[[daemon]]\nserver = \"main\"\n", 4, "daemon[1].server"},
        {"poll = 3\n[[daemon]]\nserver = \"main\"\n", 1, "poll: unknown key"},
        {"timeout = 20\n[[daemon]]\nserver = \"main\"\n", 1, "timeout"},
        {"[broker]\nport = \"1883\"\n[[daemon]]\nserver = \"a\"\n", 2, "broker.port"},
        {"[[daemon]]\nhost = \"x\"\n", 1, "daemon[0].server: missing"},
        {"[broker]\nhost = \"x\"\n", 1, "daemon: missing"},
        {"[[daemon]]\nserver = \"main\"\n[daemon.devices]\nOUT1 = 3\n", 4,
         "daemon[0].devices.OUT1"},
        {"[[daemon]]\nserver = \"main\"\ndevices = {}\n", 3, "daemon[0].devices"},
        {"[[daemon]]\nserver = \"main\"\n[daemon.devices]\nGATE = { pulse = 0.01 }\n", 4,
         "daemon[0].devices.GATE.pulse: is not from 0.05 to 3600 s"},
        {"[[daemon]]\nserver = \"main\"\n[daemon.devices]\nGATE = { feedback = 1 }\n", 4,
         "daemon[0].devices.GATE.feedback"},
        {"[[daemon]]\nserver = \"main\"\n[daemon.devices]\nGATE = { colour = 1 }\n", 4,
         "daemon[0].devices.GATE.colour: unknown key"},
        {"topic_prefix = \"a/#\"\n[[daemon]]\nserver = \"main\"\n", 1, "topic_prefix"},
        {"from = \"me\"\ntopic_prefix = \"a/#\"\n[[daemon]]\nserver = \"main\"\n", 2,
         "topic_prefix: 'a/#' is not a topic prefix"},
        {"from = \"me\"\n\ndiscovery_prefix = \"ha//x\"\n[[daemon]]\nserver = \"main\"\n", 3,
         "discovery_prefix: 'ha//x' is not a topic prefix"},
        {"\npoll_interval = 0.5\n[[daemon]]\nserver = \"main\"\n", 2,
         "poll_interval: is shorter than timeout (1 s)"},
        {"lookup_interval = 0.5\n[[daemon]]\nserver = \"main\"\n", 1,
         "lookup_interval: is not from 1 to 86400 s"},
        {"[broker]\nport = 1883\nhost = \"\"\n[[daemon]]\nserver = \"main\"\n", 3,
         "broker.host: empty"},
        {"[broker]\nport = 1883\nclient_id = \"\"\n[[daemon]]\nserver = \"main\"\n", 3,
         "broker.client_id: must have 1 to 64 characters"},
        {"[[daemon]]\nserver = \"main\"\nhost = \"\"\n", 3, "daemon[0].host: empty"},
        {"[[daemon]]\nserver = \"main\"\nkey_file = \"/\"\n", 3,
         "daemon[0].key_file: /: not a regular file"},
        // A mistyped key value is not shown.
        {"[[daemon]]\nserver = \"main\"\n\nkey_file = \"badkey\"\n", 4,
         "daemon[0].key_file: badkey:2: the 2nd number is not an integer"},
        {"[broker]\nusername = \"u\"\npassword_file = \"loose\"\n[[daemon]]\nserver = \"m\"\n", 3,
         "broker.password_file: loose: readable or writable by others"},
        {"[broker\n", 1, ""},
        {"heartbeat = 0.2\n[[daemon]]\nserver = \"main\"\n", 1,
         "heartbeat: is 0 (off) or 0.5 to 3600 s"},
        {"status_topic = \"ha/+\"\n[[daemon]]\nserver = \"main\"\n", 1,
         "status_topic: 'ha/+' is not a topic prefix"},
        {"[[daemon]]\nserver = \"main\"\n[daemon.devices]\nP = { icon = \"water\" }\n", 4,
         "daemon[0].devices.P.icon: 'water' is no icon such as mdi:water-pump"},
        {"[[daemon]]\nserver = \"main\"\n[daemon.covers]\nA = { open = \"UP\" }\n", 4,
         "daemon[0].covers.A: names either open and close (a motor) or press (a door)"},
        {"[[daemon]]\nserver = \"main\"\n[daemon.covers]\nA = { open = \"UP\", close = \"UP\" }\n",
         4, "daemon[0].covers.A.close: is also open"},
        {"[[daemon]]\nserver = \"main\"\n[daemon.covers]\nA = { press = \"G\", run = 5 }\n", 4,
         "daemon[0].covers.A.run: is for a motor"},
        {"[[daemon]]\nserver = \"main\"\n[daemon.covers]\nA = { press = \"G\" }\n"
         "B = { open = \"G\", close = \"H\" }\n",
         5, "daemon[0].covers.B: G is also in cover A"},
    };
    for (const bad_config &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(bridge_dir_.file("bad.toml"), c.text);
        const run_result r =
            run({bin("vekmqtt"), "--check", "--config", "bad.toml"}, bridge_dir_.path());
        EXPECT_EQ(r.status, 2);
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("vekmqtt: bad.toml:" + std::to_string(c.line) + ": " + c.key, 0), 0u)
            << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos);
    }
    // The shipped file, with the daemon's key where the test has one.
    const std::string key = bridge_dir_.file("daemon.key");
    write_file(key, read_file(VEK_SOURCE_DIR "/etc/vekctrl.key"), 0600);
    write_file(bridge_dir_.file("shipped.toml"),
               std::regex_replace(read_file(VEK_SOURCE_DIR "/etc/vekmqtt.toml"),
                                  std::regex("/etc/vekctrl/key"), key));
    const run_result good =
        run({bin("vekmqtt"), "--check", "--config", "shipped.toml"}, bridge_dir_.path());
    EXPECT_EQ(good.status, 0) << good.err;
}

// Every file the bridge reads: a FIFO (which no writer opens), a link to
// one, a directory, a file too big, and a password others may read, each
// refused at once in one line. A blocking open of a FIFO would hang here.
TEST_F(mqtt_test, FilesThatAreNoSmallRegularFileAreRefusedAtOnce) {
    const temp_dir &d = bridge_dir_;
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(d.file("fifo").c_str(), d.file("to_fifo").c_str()), 0);
    ASSERT_EQ(mkdir(d.file("dir").c_str(), 0700), 0);
    // 5001 bytes, above the 4096 allowed. Mode 0600 leaves the size as the only reason to refuse
    // it.
    write_file(d.file("big"), std::string(5000, 'p') + "\n", 0600);
    write_file(d.file("loose"), "secret\n", 0604);
    write_file(d.file("good.toml"), "[[daemon]]\nserver = \"main\"\n");
    ASSERT_EQ(symlink(d.file("good.toml").c_str(), d.file("link.toml").c_str()), 0);
    // 1048576 characters and a newline, one byte over the limit. The content is a single TOML
    // comment, so nothing but the size can be at fault.
    write_file(d.file("huge.toml"), std::string(1 << 20, '#') + "\n");
    const struct {
        std::string config, broker, message;
    } cases[] = {
        {"fifo", "", "vekmqtt: fifo: not a regular file"},
        {"to_fifo", "", "vekmqtt: to_fifo: not a regular file"},
        {"dir", "", "vekmqtt: dir: not a regular file"},
        {"huge.toml", "", "vekmqtt: huge.toml: larger than 1048576 bytes"},
        {"bad.toml", "username = \"u\"\npassword_file = \"fifo\"\n",
         "vekmqtt: bad.toml:3: broker.password_file: fifo: not a regular file"},
        {"bad.toml", "username = \"u\"\npassword_file = \"to_fifo\"\n",
         "vekmqtt: bad.toml:3: broker.password_file: to_fifo: not a regular file"},
        {"bad.toml", "username = \"u\"\npassword_file = \"dir\"\n",
         "vekmqtt: bad.toml:3: broker.password_file: dir: not a regular file"},
        {"bad.toml", "username = \"u\"\npassword_file = \"big\"\n",
         "vekmqtt: bad.toml:3: broker.password_file: big: larger than 4096 bytes"},
        {"bad.toml", "username = \"u\"\npassword_file = \"loose\"\n",
         "vekmqtt: bad.toml:3: broker.password_file: loose: readable or writable by others (mode "
         "0604); chmod o-rw it"},
        {"bad.toml", "ca_file = \"fifo\"\n",
         "vekmqtt: bad.toml:2: broker.ca_file: fifo: not a regular file"},
        {"bad.toml", "ca_file = \"dir\"\n",
         "vekmqtt: bad.toml:2: broker.ca_file: dir: not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config + " " + c.broker);
        write_file(d.file("bad.toml"), "[broker]\n" + c.broker + "[[daemon]]\nserver = \"main\"\n");
        const run_result r =
            run({bin("vekmqtt"), "--check", "--config", c.config}, d.path(), {}, 5s);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.message + "\n");
    }
    // A link to a good file is followed.
    const run_result r =
        run({bin("vekmqtt"), "--check", "--config", "link.toml"}, d.path(), {}, 5s);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A file whose replies anyone could forge: --check warns, one line a daemon.
TEST_F(mqtt_test, CheckWarnsOfAPublicKey) {
    write_file(bridge_dir_.file("builtin.key"), read_file(VEK_SOURCE_DIR "/etc/vekctrl.key"), 0600);
    const struct {
        std::string daemon;
        std::string warning;
    } cases[] = {
        {"",
         "vekmqtt: warning: daemon a: no key_file, so the public built-in key: set the daemon's "
         "key (key_file = \"/etc/vekctrl/key\")"},
        {"key_file = \"builtin.key\"\n",
         "vekmqtt: warning: daemon a: key_file builtin.key holds the public built-in key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.daemon);
        write_file(bridge_dir_.file("k.toml"), "[[daemon]]\nserver = \"a\"\n" + c.daemon);
        const run_result r =
            run({bin("vekmqtt"), "--check", "--config", "k.toml"}, bridge_dir_.path());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(lines(r.err), std::vector<std::string>{c.warning});
    }
}

// What the start refuses, --check refuses in the same words, status 2 both:
// a missing key file, text libmosquitto refuses when the client is set up,
// and a CA file with which no connect could ever succeed.
TEST_F(mqtt_test, CheckRefusesWhatTheStartRefuses) {
    const struct {
        std::string text, message;
    } cases[] = {
        {"[[daemon]]\nserver = \"a\"\nkey_file = \"gone.key\"\n",
         "vekmqtt: k.toml:3: daemon[0].key_file: gone.key: cannot open: No such file or directory"},
        {"[broker]\nclient_id = \"a\\tb\"\n[[daemon]]\nserver = \"a\"\n",
         "vekmqtt: k.toml:2: broker.client_id: 'a\\x09b' holds a control character, which MQTT "
         "refuses"},
        {"[broker]\nusername = \"ha\\u0001\"\n[[daemon]]\nserver = \"a\"\n",
         "vekmqtt: k.toml:2: broker.username: 'ha\\x01' holds a control character, which MQTT "
         "refuses"},
        {"[broker]\nca_file = \"k.toml\"\n[[daemon]]\nserver = \"a\"\n",
         "vekmqtt: k.toml:2: broker.ca_file: k.toml: no PEM certificate in it"},
        {"topic_prefix = \"vek\\u0085ctrl\"\n[[daemon]]\nserver = \"a\"\n",
         "vekmqtt: k.toml:1: topic_prefix: 'vek\xc2\x85"
         "ctrl' holds a control character, which "
         "MQTT refuses"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        write_file(bridge_dir_.file("k.toml"), c.text);
        for (const bool check : {true, false}) {
            std::vector<std::string> argv = {bin("vekmqtt"), "--config", "k.toml"};
            if (check) argv.push_back("--check");
            const run_result r = run(argv, bridge_dir_.path(), {}, 5s);
            EXPECT_EQ(r.status, 2) << check;
            EXPECT_EQ(r.err, c.message + "\n") << check;
            EXPECT_EQ(r.out, "") << check;
        }
    }
}

// The command line: options anywhere but after a stray argument, "--" ends
// them, names only whole; every refusal one line and status 2.
TEST_F(mqtt_test, TheCommandLineTakesItsOptionsAndRefusesTheRest) {
    const temp_dir &d = bridge_dir_;
    write_file(d.file("good.toml"), "[[daemon]]\nserver = \"main\"\n");
    const std::string unknown = ": unknown argument (see vekmqtt --help)\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--check", "--config", "good.toml"}, 0, "good.toml: good; daemons: 1\n", ""},
        {{"--config=good.toml", "--check"}, 0, "good.toml: good; daemons: 1\n", ""},
        {{"--config", "good.toml", "--check", "--"}, 0, "good.toml: good; daemons: 1\n", ""},
        {{"--help", "--bogus"}, 0, "NAME\n", ""},
        {{"-h"}, 0, "NAME\n", ""},
        {{"--version", "--bogus"}, 0, "vekmqtt ", ""},
        {{"--vers"}, 2, "", "vekmqtt: --vers" + unknown},
        {{"--config"}, 2, "", "vekmqtt: --config: needs a file\n"},
        {{"--bogus", "--help"}, 2, "", "vekmqtt: --bogus" + unknown},
        {{"stray", "--help"}, 2, "", "vekmqtt: stray" + unknown},
        {{"--check", "--", "stray"}, 2, "", "vekmqtt: stray" + unknown},
        {{"--conf", "good.toml"}, 2, "", "vekmqtt: --conf" + unknown},
        {{"--check=yes"}, 2, "", "vekmqtt: --check=yes" + unknown},
        {{"-hx"}, 2, "", "vekmqtt: -hx" + unknown},
        {{"-"}, 2, "", "vekmqtt: -" + unknown},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {bin("vekmqtt")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        const run_result r = run(argv, d.path(), {}, 5s);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        if (c.status == 0)
            EXPECT_EQ(r.err.find("unknown"), std::string::npos) << r.err; // a key warning may come
        else
            EXPECT_EQ(r.err, c.err);
    }
}

// The command_line switch of docs/mqtt.md, its commands run as Home
// Assistant runs them (sh -c) with the static vekctl, against the daemon.
TEST_F(mqtt_test, TheDocumentedCommandLineSwitchWorks) {
    const std::string doc = read_file(VEK_SOURCE_DIR "/docs/mqtt.md");
    std::map<std::string, std::string> yaml;
    // Matches an indented "key: value" line for the four keys of the example; group 1 is the key,
    // group 2 the rest of the line with its quotes.
    const std::regex entry(R"(^\s+(command_on|command_off|command_state|value_template): (.*)$)");
    for (const std::string &line : lines(doc)) {
        std::smatch m;
        // The first occurrence of a key wins, so a later example in the document does not replace
        // it.
        if (std::regex_match(line, m, entry) && !yaml.count(m[1])) yaml[m[1]] = m[2];
    }
    ASSERT_EQ(yaml.size(), 4u) << "the example in docs/mqtt.md";
    std::smatch on;
    // Takes the text that stands for "on" out of the template itself, so the test compares with
    // what the document tells Home Assistant to expect.
    ASSERT_TRUE(std::regex_search(yaml["value_template"], on, std::regex(R"(value == '([^']*)')")))
        << yaml["value_template"];

    // The example's address, program and key, made this test's.
    write_file(daemon_dir_.file("key"), read_file(VEK_SOURCE_DIR "/etc/vekctrl.key"), 0600);
    // Turns a documented command into one that runs here. The text must still have its quotes, as
    // the first and last characters are cut off unseen. The two /config paths do not overlap,
    // vekctrl.key and vekctl being different names.
    auto command = [&](std::string text) {
        text = text.substr(1, text.size() - 2); // the YAML quotes
        text = std::regex_replace(text, std::regex("192\\.168\\.1\\.20"), "127.0.0.1");
        text =
            std::regex_replace(text, std::regex("/config/vekctrl\\.key"), daemon_dir_.file("key"));
        // The sanitizer builds have no static vekctl.
        const std::string vekctl =
            exists(bin("vekctl-static")) ? shell_bin("vekctl-static") : shell_bin("vekctl");
        return std::regex_replace(text, std::regex("/config/vekctl"), vekctl);
    };
    auto state_is_on = [&] {
        const run_result r =
            run_host({"sh", "-c", command(yaml["command_state"])}, daemon_dir_.path());
        // Only the first line of the output counts; without a newline find gives npos and substr
        // takes it all.
        return r.out.substr(0, r.out.find('\n')) == on[1].str();
    };
    feedback(20, true);
    // The order below must find the feedback already active, or the daemon would answer with an
    // error and command_on could not be expected to end with 0.
    ASSERT_TRUE(sim_wait(daemon_dir_, 8, 1)); // OUT1's indicator: the feedback, debounced
    // Checked before the first order too, so the later true is known to come from command_on.
    EXPECT_FALSE(state_is_on());
    EXPECT_EQ(run_host({"sh", "-c", command(yaml["command_on"])}, daemon_dir_.path()).status, 0);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    EXPECT_TRUE(state_is_on());
    EXPECT_EQ(run_host({"sh", "-c", command(yaml["command_off"])}, daemon_dir_.path()).status, 0);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 0));
    EXPECT_FALSE(state_is_on());
}

// The lines of the fenced block of doc that follows the first line holding
// after (which may be the fence's own line).
std::vector<std::string> doc_block(const std::string &doc, const std::string &after) {
    const std::vector<std::string> all = lines(doc);
    auto it = std::find_if(all.begin(), all.end(), [&](const std::string &l) {
        return l.find(after) != std::string::npos;
    });
    it = std::find_if(it, all.end(), [](const std::string &l) {
        return l.find("```") != std::string::npos && l.find("```") + 3 < l.size();
    });
    std::vector<std::string> out;
    if (it == all.end()) return out;
    for (++it; it != all.end() && it->find("```") == std::string::npos; ++it)
        out.push_back(it->substr(std::min(it->find_first_not_of(' '), it->size())));
    return out;
}

// Whether a TCP connection to address:port is accepted.
bool accepts(const char *address, uint16_t port) {
    const vekfd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

// The three steps of docs/mqtt.md as written: Debian's broker with the
// documented conf.d file, reached on another address than 127.0.0.1 (a
// machine of the LAN's stand-in), and the documented bridge configuration.
TEST_F(mqtt_test, TheDocumentedSetUpReachesTheBrokerFromAnotherAddress) {
    const std::string doc = read_file(VEK_SOURCE_DIR "/docs/mqtt.md");
    const std::vector<std::string> conf_d = doc_block(doc, "/etc/mosquitto/conf.d/vekmqtt.conf");
    const std::vector<std::string> toml = doc_block(doc, "```toml");
    ASSERT_FALSE(conf_d.empty()) << "the broker's file in docs/mqtt.md";
    ASSERT_FALSE(toml.empty()) << "the bridge's file in docs/mqtt.md";

    // The port as written (the network namespace is the test's own), the
    // test's files for the documented paths.
    constexpr uint16_t port = 1883;
    const temp_dir broker_dir;
    const auto ours = [&](std::string line) {
        line = std::regex_replace(line, std::regex("/etc/mosquitto/passwd"),
                                  broker_dir.file("passwd"));
        line = std::regex_replace(line, std::regex("/etc/vekctrl/mqtt-password"),
                                  bridge_dir_.file("mqtt-password"));
        line = std::regex_replace(line, std::regex("/etc/vekctrl/key"), bridge_dir_.file("key"));
        line = std::regex_replace(line, std::regex("192\\.168\\.1\\.10"), "127.0.0.2");
        return std::regex_replace(line, std::regex("192\\.168\\.1\\.20"), "127.0.0.1");
    };
    const run_result pw =
        run_host({"mosquitto_passwd", "-b", "-c", broker_dir.file("passwd"), "vekmqtt", "s3cret"},
                 broker_dir.path());
    ASSERT_EQ(pw.status, 0) << pw.err;
    ASSERT_EQ(mkdir(broker_dir.file("conf.d").c_str(), 0755), 0);
    std::string conf;
    for (const std::string &line : conf_d) conf += ours(line) + "\n";
    write_file(broker_dir.file("conf.d/vekmqtt.conf"), conf);
    // Debian's /etc/mosquitto/mosquitto.conf, as far as it matters here.
    write_file(broker_dir.file("mosquitto.conf"),
               "persistence false\nuser root\ninclude_dir " + broker_dir.file("conf.d") + "\n");
    const server mosquitto(broker_dir, {"-c", broker_dir.file("mosquitto.conf")}, {},
                           MOSQUITTO_BIN);
    const auto deadline = steady::now() + 10s;
    while (!accepts("127.0.0.1", port) && steady::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(accepts("127.0.0.1", port)) << mosquitto.err();
    EXPECT_TRUE(accepts("127.0.0.2", port)) << "a broker that listens on loopback only";

    write_file(bridge_dir_.file("mqtt-password"), "s3cret\n", 0640);
    write_file(bridge_dir_.file("key"), read_file(VEK_SOURCE_DIR "/etc/vekctrl.key"), 0600);
    std::string bridge_conf;
    for (const std::string &line : toml) bridge_conf += ours(line) + "\n";
    start_bridge(bridge_conf);
    client ha(port, "vekmqtt", "s3cret");
    EXPECT_TRUE(ha.wait_for("vekctrl/main/availability", "online", 10s)) << bridge_->err();
    ha.publish("vekctrl/main/OUT1/set", "ON");
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
}

// MQTT gives a message published while the bridge is subscribed without its
// retain flag: a retained order is carried out when it comes, and refused
// when the broker hands it over again at the next connect.
TEST_F(mqtt_test, ARetainedOrderRunsWhenItComesAndNotAgainAtTheNextConnect) {
    broker b;
    client ha(b.port());
    start_bridge(config(b.port()));
    ASSERT_TRUE(ha.wait_for("vekctrl/main/availability", "online"));
    ha.publish("vekctrl/main/OUT1/set", "ON", true);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    ha.publish("vekctrl/main/OUT1/set", "OFF");
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 0));

    bridge_.reset();
    start_bridge(config(b.port()));
    const std::string refused =
        "vekctrl/main/OUT1/set: a retained order is ignored; publish orders without retain";
    std::string err;
    for (const auto deadline = steady::now() + 5s;
         steady::now() < deadline && err.find(refused) == std::string::npos;
         std::this_thread::sleep_for(20ms))
        err = bridge_->err();
    EXPECT_NE(err.find(refused), std::string::npos) << err;
    EXPECT_FALSE(sim_wait(daemon_dir_, 4, 1, 500ms)) << "the retained order ran again";
}

} // namespace

namespace {

// A daemon with a table of its own, and the bridge told only its server
// name and host. These need a daemon that answers DEVICES (and, for the
// heartbeat, whose VEKCTRL_WATCHDOG only orders feed): against one without,
// they say so and skip.
class kinds_sys_test : public mqtt_test {
  protected:
    void SetUp() override {
        if (std::string(MOSQUITTO_BIN).empty())
            GTEST_SKIP() << "mosquitto is not installed (Debian: apt-get install mosquitto)";
    }

    void start_daemon(std::vector<std::string> env) {
        // DOOR a contact (an input, no output); PUMP has a push button too.
        env.push_back("VEKCTRL_DEVICES=PUMP:4,GATE:5:20,UP:6,DOWN:7,DOOR:-:21");
        env.push_back("VEKCTRL_BUTTONS=PUMP:17:toggle");
        env.push_back("VEKCTRL_PULSE=GATE:500");
        env.push_back("VEKCTRL_INTERLOCK=UP+DOWN");
        daemon_.emplace(daemon_dir_, std::vector<std::string>{"main"}, env);
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->err();
    }

    std::string alone(uint16_t port, const std::string &top = "") {
        return top +
               "poll_interval = 0.5\ntimeout = 0.2\nmissed_replies = 2\n"
               "[broker]\nhost = \"127.0.0.1\"\nport = " +
               std::to_string(port) +
               "\n[[daemon]]\nserver = \"main\"\nhost = \"127.0.0.1\"\n"
               "[daemon.covers]\nAWNING = { open = \"UP\", close = \"DOWN\" }\n";
    }

    // Whether the daemon told its table; false once the bridge says it has none.
    bool daemon_has_table() {
        const auto deadline = steady::now() + 5s;
        while (steady::now() < deadline) {
            const std::string out = bridge_->out();
            if (out.find("main device table:") != std::string::npos) return true;
            if (out.find("main has no device table") != std::string::npos) return false;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

TEST_F(kinds_sys_test, ADaemonAddedByNameAndHostAloneShowsEveryDeviceAsItsKind) {
    start_daemon({});
    if (HasFatalFailure()) return;
    broker b;
    client ha(b.port());
    start_bridge(alone(b.port()));
    ASSERT_TRUE(daemon_has_table()) << bridge_->out();
    for (const char *topic : {"homeassistant/switch/vekctrl_main/PUMP/config",
                              "homeassistant/button/vekctrl_main/GATE/config",
                              "homeassistant/binary_sensor/vekctrl_main/DOOR/config",
                              "homeassistant/binary_sensor/vekctrl_main/GATE_feedback/config",
                              "homeassistant/cover/vekctrl_main/AWNING/config"}) {
        const auto m = ha.wait(topic, [](const message &x) { return !x.payload.empty(); });
        ASSERT_TRUE(m) << topic;
        EXPECT_TRUE(json::accept(m->payload)) << m->payload;
    }
    EXPECT_TRUE(ha.wait_for("vekctrl/main/PUMP/state", "OFF"));
    // Nothing of the default table, nor the cover's devices alone.
    for (const char *topic : {"homeassistant/switch/vekctrl_main/OUT1/config",
                              "homeassistant/switch/vekctrl_main/UP/config",
                              "homeassistant/binary_sensor/vekctrl_main/PUMP_feedback/config"})
        EXPECT_EQ(ha.count(topic), 0u) << topic;
    // A press of the button is a pulse.
    ha.publish("vekctrl/main/GATE/set", "ON");
    EXPECT_TRUE(sim_wait(daemon_dir_, 5, 1));
    EXPECT_TRUE(sim_wait(daemon_dir_, 5, 0, 2s));
    // The door contact closes and opens (active low), and Home Assistant sees it.
    ASSERT_TRUE(ha.wait_for("vekctrl/main/DOOR/state", "OFF"));
    sim_set(daemon_dir_, 21, 0);
    EXPECT_TRUE(ha.wait_for("vekctrl/main/DOOR/state", "ON"));
    sim_set(daemon_dir_, 21, 1);
    EXPECT_TRUE(
        ha.wait_for("vekctrl/main/DOOR/state", "OFF", 5s, ha.count("vekctrl/main/DOOR/state") - 1));
    // The pump's push button at the wall, pressed and let go: Home Assistant
    // sees the pump on.
    sim_set(daemon_dir_, 17, 0);
    std::this_thread::sleep_for(150ms); // past the debounce
    sim_set(daemon_dir_, 17, 1);
    EXPECT_TRUE(sim_wait(daemon_dir_, 4, 1));
    EXPECT_TRUE(ha.wait_for("vekctrl/main/PUMP/state", "ON"));
}

// The pump that Home Assistant holds on: on past the daemon's watchdog while
// Home Assistant is online, off within the watchdog's time once it is not.
TEST_F(kinds_sys_test, APumpHeldOnByHomeAssistantGoesOffWhenHomeAssistantDies) {
    start_daemon({"VEKCTRL_WATCHDOG=2"});
    if (HasFatalFailure()) return;
    broker b;
    client ha(b.port());
    start_bridge(alone(b.port(), "heartbeat = 0.5\n"));
    ASSERT_TRUE(daemon_has_table()) << bridge_->out();
    ASSERT_TRUE(ha.wait("homeassistant/switch/vekctrl_main/PUMP/config",
                        [](const message &) { return true; }));
    // Home Assistant's birth, as it sends it, retained.
    ha.publish("homeassistant/status", "online", true);
    ha.publish("vekctrl/main/PUMP/set", "ON");
    ASSERT_TRUE(sim_wait(daemon_dir_, 4, 1));
    std::this_thread::sleep_for(4s); // twice the watchdog
    EXPECT_EQ(sim_get(daemon_dir_, 4), 1) << "the heartbeat kept it on";
    EXPECT_EQ(ha.last("vekctrl/main/PUMP/state"), "ON");
    // Home Assistant dies: its last will.
    const auto died = steady::now();
    ha.publish("homeassistant/status", "offline", true);
    ASSERT_TRUE(sim_wait(daemon_dir_, 4, 0, 4s)) << "still on: " << daemon_->out();
    EXPECT_LT(steady::now() - died, 3500ms) << "the watchdog's time, and room for a loaded machine";
    EXPECT_TRUE(ha.wait_for("vekctrl/main/PUMP/state", "OFF", 2s));
}

} // namespace
