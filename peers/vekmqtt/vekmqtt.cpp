// vekmqtt: a bridge between an MQTT broker (Home Assistant, Node-RED, ...)
// and vekctrl daemons. One thread, one poll: the broker's socket and one UDP
// socket, with every wait bounded by the next deadline.
#include "vekmqtt_bridge.h"
#include "vekmqtt_conf.h"
#include "vekpoll_frame.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <optional>
#include <poll.h>
#include <string>

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char USAGE[] = R"(NAME
    vekmqtt - Home Assistant / MQTT bridge for vekctrl daemons

SYNOPSIS
    vekmqtt [--config FILE] [--check]
    vekmqtt --help | --version

DESCRIPTION
    Makes the devices of one or more vekctrl daemons MQTT entities, each as
    its kind in the daemon's table (switch, button, sensor, cover): orders
    from <prefix>/<server>/<device>/set (ON, OFF, TOGGLE, ON:SECONDS) go to
    the daemon, and its replies to the polls, sent after each order and
    every poll interval, are published retained on .../state and
    .../feedback; <prefix>/<server>/availability says whether the daemon
    answers. Home Assistant finds them through its MQTT discovery. See
    docs/mqtt.md.

OPTIONS
    --config FILE  the configuration (default /etc/vekctrl/vekmqtt.toml)
    --check        read the configuration, report what is wrong, and stop
    --help, -h     show this text
    --version      show the version

EXIT STATUS
    0  stopped by SIGTERM or SIGINT; --check: the configuration is good
    1  a system call failed (the socket)
    2  bad usage or a bad configuration, reported in one line
)";

// The world the bridge acts on: the broker connection and the UDP socket.
class io final : public vekpoll_frame_io<vekmqtt_io> {
  public:
    // The handle is borrowed: bridge_program creates and destroys it, and must drop this object
    // first.
    io(mosquitto *mosq, vekpoll_udp &udp) : vekpoll_frame_io(udp), mosq_(mosq) {}

    // Sends at QoS 1, so each accepted publish is later answered by a PUBACK, which reaches
    // acked() through the publish callback. A refused publish gets no such callback, so it is
    // logged and left out of the count; otherwise flush() would wait for an acknowledgement that
    // cannot come.
    void publish(const std::string &topic, const std::string &payload, bool retain) override {
        const int rc =
            mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, retain);
        if (rc != MOSQ_ERR_SUCCESS)
            error("publish " + topic + ": " + mosquitto_strerror(rc));
        else
            ++unacked_;
    }

    // Publishes the broker has not yet acknowledged. libmosquitto keeps each
    // until its PUBACK, across a lost connection too (it sends them again
    // after the reconnect), and calls back once for each: so the count
    // stays true over reconnects.
    size_t queued() const override { return unacked_; }
    // Stops at zero because the count is unsigned: 0 - 1 would wrap to a huge number, and flush()
    // would then wait out its whole timeout.
    void acked() { unacked_ = unacked_ > 0 ? unacked_ - 1 : 0; }

  private:
    mosquitto *mosq_;
    size_t unacked_ = 0;
};

// Drops one final full stop, since the library's texts end in one and the messages built here go
// on after them, as in "not authorised; check username and password_file".
std::string without_stop(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// For MOSQ_ERR_ERRNO the cause is only in errno, so call this straight after the failed library
// call, before anything else can overwrite errno.
std::string reason(int rc) {
    return rc == MOSQ_ERR_ERRNO ? strerror(errno) : without_stop(mosquitto_strerror(rc));
}

// The broker connection: connect without blocking, and after a failure or
// a lost connection try again after 1, 2, 4 ... up to 60 seconds.
class broker_link {
  public:
    // Registers this object's address with the library, so the object must stay where it is for as
    // long as the client is used. The callbacks run inside the mosquitto_loop_* calls made by
    // handle() and flush(), on the caller's thread, so the members need no lock.
    broker_link(const vekmqtt_conf &conf, mosquitto *mosq, vekmqtt_bridge &bridge, io &out)
        : conf_(conf), mosq_(mosq), bridge_(bridge), io_(out) {
        mosquitto_user_data_set(mosq, this);
        // The library's own error lines (OpenSSL's reasons, for one) go
        // into the next message about the connection.
        mosquitto_log_callback_set(mosq, [](mosquitto *, void *self, int level, const char *text) {
            auto *link = static_cast<broker_link *>(self);
            // The size is tested before the append: no text is added once 300 characters are
            // reached, though the last one may run past that. lost() empties the string.
            if ((level & MOSQ_LOG_ERR) && link->detail_.size() < 300)
                link->detail_ += (link->detail_.empty() ? "" : "; ") + std::string(text);
        });
        mosquitto_connect_callback_set(mosq, [](mosquitto *, void *self, int rc) {
            static_cast<broker_link *>(self)->on_connect(rc);
        });
        mosquitto_publish_callback_set(mosq, [](mosquitto *, void *self, int) {
            static_cast<broker_link *>(self)->io_.acked();
        });
        mosquitto_message_callback_set(mosq,
                                       [](mosquitto *, void *self, const mosquitto_message *m) {
                                           static_cast<broker_link *>(self)->on_message(m);
                                       });
    }

    // True only once the broker has accepted the CONNECT, not when the TCP connection stands.
    bool up() const { return state_ == state::up; }

    // Connects when it is time; ends a connect that takes too long.
    void run(clock::time_point now) {
        // retry_at_ starts at the clock's epoch, so the first call connects without a wait.
        if (state_ == state::waiting && now >= retry_at_) {
            const std::string where = conf_.broker.host + ":" + std::to_string(conf_.broker.port);
            refused_.clear();
            // The first attempt gives the client its host, port and keepalive; later ones reuse
            // them.
            const int rc = first_
                               ? mosquitto_connect_async(mosq_, conf_.broker.host.c_str(),
                                                         conf_.broker.port, conf_.broker.keepalive)
                               : mosquitto_reconnect_async(mosq_);
            first_ = false;
            if (rc != MOSQ_ERR_SUCCESS) {
                lost(now, reason(rc));
                return;
            }
            state_ = state::connecting;
            // One deadline covers the TCP connect, any TLS handshake and the broker's answer,
            // because only on_connect() ends the connecting state.
            connect_deadline_ = now + 10s;
        }
        if (state_ == state::connecting && now >= connect_deadline_)
            lost(now, "no answer within 10 s");
    }

    // The socket's events (revents of its pollfd, 0 when it was not polled).
    void handle(short revents, clock::time_point now) {
        // Nothing is open to serve while waiting; run() makes the next attempt.
        if (state_ == state::waiting) return;
        int rc = MOSQ_ERR_SUCCESS;
        // Each step runs only if those before it succeeded, so rc keeps the first failure. The
        // read comes first and may call on_connect() or on_message() before it returns.
        if (revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT)) rc = mosquitto_loop_write(mosq_, 1);
        // Runs even when revents is 0: this is where the library sends its keepalive pings and
        // notices a missing reply.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
        // The library can have closed the socket without returning an error, so a missing
        // descriptor counts as a lost connection.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) < 0) rc = MOSQ_ERR_CONN_LOST;
        if (rc != MOSQ_ERR_SUCCESS) lost(now, reason(rc));
    }

    // While waiting the descriptor is -1, which poll ignores, so the caller can add the entry on
    // every pass. POLLOUT is asked for only when there is something to write: an idle socket is
    // nearly always writable and would wake the loop without end.
    pollfd poll_entry() const {
        const int fd = state_ == state::waiting ? -1 : mosquitto_socket(mosq_);
        short events = POLLIN;
        if (mosquitto_want_write(mosq_)) events |= POLLOUT;
        return {fd, events, 0};
    }

    clock::time_point next_wakeup() const {
        if (state_ == state::waiting) return retry_at_;
        if (state_ == state::connecting) return connect_deadline_;
        // At most a second passes before handle() gets to call mosquitto_loop_misc again.
        return clock::now() + 1s; // keepalive
    }

    // Sends what is queued and waits until the broker has acknowledged it,
    // for at most timeout: a DISCONNECT while the broker still owes
    // acknowledgements makes it see a lost connection and send the will.
    void flush(clock::duration timeout) {
        // The deadline is fixed once, so steady traffic cannot extend it. Each poll waits up to
        // 100 ms, so the return can come about that much late. An error merely ends the wait, with
        // no call to lost(), so no reconnect is scheduled.
        const auto deadline = clock::now() + timeout;
        while (up() && (mosquitto_want_write(mosq_) || io_.queued() > 0) &&
               clock::now() < deadline) {
            const short events = POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0);
            pollfd p{mosquitto_socket(mosq_), events, 0};
            if (p.fd < 0) break;
            const int ready = poll(&p, 1, 100);
            if (ready < 0 && errno == EINTR) continue; // a second stop waits for the flush too
            if (ready < 0) break;
            int rc = MOSQ_ERR_SUCCESS;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 1);
            if (rc == MOSQ_ERR_SUCCESS && (p.revents & POLLOUT))
                rc = mosquitto_loop_write(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS) break;
        }
    }

    // An orderly DISCONNECT makes the broker discard the will, so whatever subscribers should
    // still see must be published and flushed before it.
    void disconnect() {
        if (up()) mosquitto_disconnect(mosq_);
    }

  private:
    // waiting: no connection, next attempt at retry_at_. connecting: attempt under way, until
    // on_connect() accepts it or connect_deadline_ passes. up: accepted by the broker. lost()
    // leads back to waiting from either of the others.
    enum class state { waiting, connecting, up };

    void on_connect(int rc) {
        if (rc != 0) {
            // Followed by an error from the read, which reports it.
            refused_ = without_stop(mosquitto_connack_string(rc));
            // In MQTT 3.1.1, 4 means a bad user name or password and 5 means not authorised.
            if (rc == 4 || rc == 5) refused_ += "; check username and password_file";
            return;
        }
        state_ = state::up;
        // Reset only on acceptance: a broker that takes the TCP connection but refuses the login
        // still meets growing waits.
        backoff_ = 1s;
        io_.log("broker " + conf_.broker.host + ":" + std::to_string(conf_.broker.port) +
                " connected");
        // Repeated on every connect, because the client uses a clean session and the broker
        // forgets its subscriptions when the connection ends.
        for (const std::string &topic : bridge_.subscriptions())
            mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
        bridge_.connected(clock::now());
    }

    // The payload is not NUL-terminated, hence the explicit length, and the view is valid only
    // during this call since the library frees the message afterwards. The retain flag tells the
    // bridge a stored message from a fresh one.
    void on_message(const mosquitto_message *m) {
        const std::string_view payload(static_cast<const char *>(m->payload),
                                       static_cast<size_t>(m->payloadlen));
        bridge_.message(m->topic, payload, m->retain, clock::now());
    }

    // A recorded refusal replaces the plainer read error that follows it. The bridge hears of the
    // loss only if the link was up, so each disconnected() answers an earlier connected().
    void lost(clock::time_point now, const std::string &why) {
        const std::string where = conf_.broker.host + ":" + std::to_string(conf_.broker.port);
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(backoff_).count();
        std::string reason = refused_.empty() ? why : refused_;
        if (!detail_.empty()) reason += " (" + detail_ + ")";
        detail_.clear();
        if (state_ == state::up) {
            bridge_.disconnected();
            io_.error("broker " + where + ": connection lost: " + reason + "; reconnecting in " +
                      std::to_string(secs) + " s");
        } else {
            io_.error("broker " + where + ": " + reason + "; retrying in " + std::to_string(secs) +
                      " s");
        }
        refused_.clear();
        state_ = state::waiting;
        retry_at_ = now + backoff_;
        // Doubled after the message and retry_at_ have used the old value, so both agree. After 32
        // s comes 64, cut to 60. The type is spelled out because the two arguments have different
        // duration types.
        backoff_ = std::min<clock::duration>(backoff_ * 2, 60s);
    }

    const vekmqtt_conf &conf_;
    mosquitto *mosq_;
    vekmqtt_bridge &bridge_;
    io &io_;
    state state_ = state::waiting;
    bool first_ = true;
    std::string refused_, detail_;
    clock::duration backoff_ = 1s;
    clock::time_point retry_at_{};
    clock::time_point connect_deadline_{};
};

// The bridge as the frame runs it: the broker's client set up for a check
// too, since what it refuses the start would.
class bridge_program final : public vekpoll_program {
  public:
    // Taken down in reverse order of use: link_ refers to bridge_ and out_, and out_ uses mosq_.
    // Left to the members' own destructors, they would outlive the client. The tests cover an exit
    // before or during prepare().
    ~bridge_program() override {
        link_.reset();
        bridge_.reset();
        out_.reset();
        if (mosq_) mosquitto_destroy(mosq_);
        if (lib_) mosquitto_lib_cleanup();
    }

    // Must come before prepare(), which reads conf_ and hands out references to it.
    bool load(const std::string &path, vekerr *err) override {
        return vekmqtt_conf_load(path, &conf_, err);
    }
    const vekpoll_conf &conf() const override { return conf_; }

    // Sets the client up without contacting the broker; the first connect is made by
    // broker_link::run(). Will, login and TLS are set here because they must be in place before
    // that connect.
    int prepare(vekpoll_udp &udp, bool) override {
        mosquitto_lib_init();
        lib_ = true;
        // The true asks for a clean session. The user data stays null until broker_link sets it.
        mosq_ = mosquitto_new(conf_.broker.client_id.c_str(), true, nullptr);
        if (!mosq_) {
            fprintf(stderr, "vekmqtt: mosquitto_new: %s\n", strerror(errno));
            return VEKPOLL_EXIT_SYSTEM;
        }
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // Orders and states are small packets: without it, Nagle's algorithm and
        // the broker's delayed acknowledgement hold each back some 40 ms.
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);

        out_.emplace(mosq_, udp);
        bridge_.emplace(conf_, *out_);
        // The bridge names the topic, so it has to exist by now. The will is retained, so a client
        // that subscribes after a crash still reads "offline"; 7 is the length of that word.
        const std::string will = bridge_->will_topic();
        if (const int rc = mosquitto_will_set(mosq_, will.c_str(), 7, "offline", 1, true);
            rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "vekmqtt: topic_prefix: %s is no topic for the will: %s\n",
                    will.c_str(), mosquitto_strerror(rc));
            return VEKPOLL_EXIT_CONF;
        }
        if (!conf_.broker.username.empty()) {
            const int rc = mosquitto_username_pw_set(
                mosq_, conf_.broker.username.c_str(),
                conf_.broker.password.empty() ? nullptr : conf_.broker.password.c_str());
            if (rc != MOSQ_ERR_SUCCESS) {
                fprintf(stderr, "vekmqtt: broker.username: %s\n", mosquitto_strerror(rc));
                return VEKPOLL_EXIT_CONF;
            }
        }
        if (!conf_.broker.ca_file.empty()) {
            // Only the CA file is given, so the broker's certificate is checked against it and the
            // client presents none of its own.
            const int rc = mosquitto_tls_set(mosq_, conf_.broker.ca_file.c_str(), nullptr, nullptr,
                                             nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                fprintf(stderr, "vekmqtt: broker.ca_file %s: %s\n", conf_.broker.ca_file.c_str(),
                        mosquitto_strerror(rc));
                return VEKPOLL_EXIT_CONF;
            }
        }
        return VEKPOLL_GO_ON;
    }

    int start() override {
        // pass(), events() and stop() dereference link_, so this has to run before them.
        link_.emplace(conf_, mosq_, *bridge_, *out_);
        return VEKPOLL_GO_ON;
    }

    void started() override {
        printf("vekmqtt: daemons: %zu; broker %s:%u\n", conf_.daemons.size(),
               conf_.broker.host.c_str(), static_cast<unsigned>(conf_.broker.port));
    }

    // The link runs first, so the bridge already knows of a loss found in this pass. Wake time and
    // poll entry are taken last, because both runs can move the deadlines and the bridge can queue
    // output that needs POLLOUT.
    bool pass(clock::time_point now, std::vector<pollfd> &fds, clock::time_point *wake) override {
        link_->run(now);
        bridge_->run(now);
        *wake = std::min(bridge_->next_wakeup(), link_->next_wakeup());
        fds.push_back(link_->poll_entry());
        return true;
    }

    void datagram(const char *data, size_t len, clock::time_point now, size_t sender) override {
        bridge_->datagram(data, len, now, sender);
    }

    void events(const pollfd *fds, size_t, bool ready, clock::time_point now) override {
        // Called without readiness too, with no events, so that the library's periodic work still
        // gets done.
        link_->handle(ready ? fds[0].revents : short{0}, now);
    }

    // The order matters: the bridge publishes its last messages, flush() waits up to 2 s for their
    // acknowledgements, and only then does the DISCONNECT go out. With no signal or no connection
    // there is no farewell.
    void stop(int signal) override {
        if (signal && link_->up()) {
            bridge_->stopping();
            link_->flush(2s);
            link_->disconnect();
        }
    }

  private:
    vekmqtt_conf conf_;
    bool lib_ = false;
    mosquitto *mosq_ = nullptr;
    // Optional because they can be built only once mosq_ exists, and so that the destructor can
    // end them before it.
    std::optional<io> out_;
    std::optional<vekmqtt_bridge> bridge_;
    std::optional<broker_link> link_;
};

} // namespace

int main(int argc, char **argv) {
    bridge_program program;
    return vekpoll_frame_main(argc, argv, {"vekmqtt", USAGE, "/etc/vekctrl/vekmqtt.toml", {}},
                              program);
}
