// vekmqtt: a bridge between an MQTT broker (Home Assistant, Node-RED, ...)
// and vekctrl daemons. One thread, one poll: the broker's socket and one UDP
// socket, with every wait bounded by the next deadline.
#include "vekmqtt_bridge.h"
#include "vekmqtt_conf.h"
#include "vekpoll_stop.h"
#include "vekpoll_udp.h"
#include "vekversion.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <mosquitto.h>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// EXIT_CONF also covers bad arguments and a CA file that the TLS setup refuses; EXIT_SYSTEM also
// covers a failed mosquitto_new, client setup or ppoll.
enum exit_status { EXIT_DONE = 0, EXIT_SYSTEM = 1, EXIT_CONF = 2 };

constexpr char USAGE[] = R"(NAME
    vekmqtt - Home Assistant / MQTT bridge for vekctrl daemons

SYNOPSIS
    vekmqtt [--config FILE] [--check]
    vekmqtt --help | --version

DESCRIPTION
    Makes the devices of one or more vekctrl daemons MQTT switches: orders
    from <prefix>/<server>/<device>/set (ON or OFF) go to the daemon, and its
    replies to PING, sent after each order and every poll interval, are
    published retained on .../state and .../feedback; <prefix>/<server>/
    availability says whether the daemon answers. Home Assistant finds the
    switches through its MQTT discovery. See docs/mqtt.md.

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
class io final : public vekmqtt_io {
  public:
    io(mosquitto *mosq, vekpoll_udp &udp) : mosq_(mosq), udp_(udp) {}

    // Publishes at QoS 1, so that the broker acknowledges each message and the publish callback
    // can count it down again through acked.
    void publish(const std::string &topic, const std::string &payload, bool retain) override {
        const int rc =
            mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 1, retain);
        // Only accepted publishes are counted, because a refused one gets no acknowledgement:
        // three accepted and one refused add 3 to unacked_, and flush waits for those three.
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
    void acked() { unacked_ = unacked_ > 0 ? unacked_ - 1 : 0; }

    void send(size_t daemon, const char *datagram, size_t len) override {
        udp_.send(daemon, datagram, len);
    }
    uint32_t wall_time() override { return vekpoll_udp::wall_time(); }
    bool random(uint32_t *tick, vekerr *err) override { return vekpoll_udp::random(tick, err); }

    void log(const std::string &line) override {
        printf("%s\n", line.c_str());
        fflush(stdout);
    }

    void error(const std::string &line) override { udp_.error(line); }

  private:
    mosquitto *mosq_;
    vekpoll_udp &udp_;
    size_t unacked_ = 0;
};

// Takes off one closing full stop, since lost puts more text behind the reason: "The connection
// was lost." is followed by "; reconnecting in 1 s".
std::string without_stop(std::string text) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// For MOSQ_ERR_ERRNO the cause is in errno, so this must be called right after the failing library
// call, before anything else can change errno.
std::string reason(int rc) {
    return rc == MOSQ_ERR_ERRNO ? strerror(errno) : without_stop(mosquitto_strerror(rc));
}

// The broker connection: connect without blocking, and after a failure or
// a lost connection try again after 1, 2, 4 ... up to 60 seconds.
class broker_link {
  public:
    broker_link(const vekmqtt_conf &conf, mosquitto *mosq, vekmqtt_bridge &bridge, io &out)
        : conf_(conf), mosq_(mosq), bridge_(bridge), io_(out) {
        // The callbacks below are lambdas without captures, as a C library needs, and get this
        // pointer back as self. The link must therefore stay at its address for as long as the
        // client calls back.
        mosquitto_user_data_set(mosq, this);
        // The library's own error lines (OpenSSL's reasons, for one) go
        // into the next message about the connection.
        mosquitto_log_callback_set(mosq, [](mosquitto *, void *self, int level, const char *text) {
            auto *link = static_cast<broker_link *>(self);
            // The size is tested before the text is added, so detail_ can end up longer than 300
            // by one line; after that, further lines are dropped until lost clears it.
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

    bool up() const { return state_ == state::up; }

    // Connects when it is time; ends a connect that takes too long.
    void run(clock::time_point now) {
        // retry_at_ starts at the clock's epoch, so the first call connects at once; later calls
        // wait for the time that lost has set.
        if (state_ == state::waiting && now >= retry_at_) {
            const std::string where = conf_.broker.host + ":" + std::to_string(conf_.broker.port);
            refused_.clear();
            // The first connect gives the library host, port and keepalive; it keeps them, and
            // mosquitto_reconnect_async uses them again.
            const int rc = first_
                               ? mosquitto_connect_async(mosq_, conf_.broker.host.c_str(),
                                                         conf_.broker.port, conf_.broker.keepalive)
                               : mosquitto_reconnect_async(mosq_);
            first_ = false;
            // A connect that fails at once takes the same path as one that fails later, so it too
            // is reported and waits out the backoff.
            if (rc != MOSQ_ERR_SUCCESS) {
                lost(now, reason(rc));
                return;
            }
            state_ = state::connecting;
            // The deadline covers the broker's answer as well as the TCP connection, because only
            // on_connect moves the state to up. A broker that accepts the socket and then says
            // nothing is given up after 10 s.
            connect_deadline_ = now + 10s;
        }
        if (state_ == state::connecting && now >= connect_deadline_)
            lost(now, "no answer within 10 s");
    }

    // The socket's events (revents of its pollfd, 0 when it was not polled).
    void handle(short revents, clock::time_point now) {
        if (state_ == state::waiting) return;
        int rc = MOSQ_ERR_SUCCESS;
        // A hangup or socket error is left to the read, which returns the error code that lost
        // then reports. The connect, message and publish callbacks run from within this call, so
        // state_ may have changed when it returns.
        if (revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && (revents & POLLOUT)) rc = mosquitto_loop_write(mosq_, 1);
        // Called even when no event came, since this is where the library sends its keepalive
        // pings and notices that an answer to one is overdue.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
        // The library can close its socket and still return success; without this test the link
        // would stay up with nothing to poll.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) < 0) rc = MOSQ_ERR_CONN_LOST;
        if (rc != MOSQ_ERR_SUCCESS) lost(now, reason(rc));
    }

    // While waiting the descriptor is -1, which poll skips, leaving revents at 0. POLLOUT is asked
    // for only when output is pending: an idle socket is nearly always writable and would make the
    // main loop spin.
    pollfd poll_entry() const {
        const int fd = state_ == state::waiting ? -1 : mosquitto_socket(mosq_);
        short events = POLLIN;
        if (mosquitto_want_write(mosq_)) events |= POLLOUT;
        return {fd, events, 0};
    }

    clock::time_point next_wakeup() const {
        if (state_ == state::waiting) return retry_at_;
        if (state_ == state::connecting) return connect_deadline_;
        return clock::now() + 1s; // keepalive
    }

    // Sends what is queued and waits until the broker has acknowledged it,
    // for at most timeout: a DISCONNECT while the broker still owes
    // acknowledgements makes it see a lost connection and send the will.
    void flush(clock::duration timeout) {
        const auto deadline = clock::now() + timeout;
        while (up() && (mosquitto_want_write(mosq_) || io_.queued() > 0) &&
               clock::now() < deadline) {
            const short events = POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0);
            pollfd p{mosquitto_socket(mosq_), events, 0};
            if (p.fd < 0 || poll(&p, 1, 100) < 0) break;
            int rc = MOSQ_ERR_SUCCESS;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(mosq_, 1);
            if (rc == MOSQ_ERR_SUCCESS && (p.revents & POLLOUT))
                rc = mosquitto_loop_write(mosq_, 1);
            if (rc != MOSQ_ERR_SUCCESS) break;
        }
    }

    // A DISCONNECT tells the broker to discard the will, so the offline messages must have been
    // sent before; call flush first.
    void disconnect() {
        if (up()) mosquitto_disconnect(mosq_);
    }

  private:
    // waiting has no connection and lasts until retry_at_; connecting lasts until the broker
    // accepts or connect_deadline_ passes; up lasts until lost.
    enum class state { waiting, connecting, up };

    void on_connect(int rc) {
        if (rc != 0) {
            // Followed by an error from the read, which reports it.
            refused_ = without_stop(mosquitto_connack_string(rc));
            if (rc == 4 || rc == 5) refused_ += "; check username and password_file";
            return;
        }
        state_ = state::up;
        backoff_ = 1s;
        io_.log("broker " + conf_.broker.host + ":" + std::to_string(conf_.broker.port) +
                " connected");
        for (const std::string &topic : bridge_.subscriptions())
            mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
        bridge_.connected(clock::now());
    }

    void on_message(const mosquitto_message *m) {
        // The payload is not terminated by a zero byte, so its length has to go with it. The
        // library owns the message and frees it after the callback; the views must not be kept.
        const std::string_view payload(static_cast<const char *>(m->payload),
                                       static_cast<size_t>(m->payloadlen));
        bridge_.message(m->topic, payload, m->retain, clock::now());
    }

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

int run(const std::string &conf_path, bool check_only) {
    vekmqtt_conf conf;
    vekerr err;
    if (!vekmqtt_conf_load(conf_path, &conf, &err)) {
        fprintf(stderr, "vekmqtt: %s\n", err.text);
        return EXIT_CONF;
    }
    if (check_only) vekpoll_conf_warn(conf, "vekmqtt");
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // The client is set up for a check too: what it refuses, the start would.
    mosquitto_lib_init();
    struct lib_cleanup {
        ~lib_cleanup() { mosquitto_lib_cleanup(); }
    } cleanup;
    mosquitto *mosq = mosquitto_new(conf.broker.client_id.c_str(), true, nullptr);
    if (!mosq) {
        fprintf(stderr, "vekmqtt: mosquitto_new: %s\n", strerror(errno));
        return EXIT_SYSTEM;
    }
    struct mosq_owner {
        mosquitto *m;
        ~mosq_owner() { mosquitto_destroy(m); }
    } owner{mosq};
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Orders and states are small packets: without it, Nagle's algorithm and
    // the broker's delayed acknowledgement hold each back some 40 ms.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);

    vekpoll_udp udp(conf, "vekmqtt");
    io out(mosq, udp);
    vekmqtt_bridge bridge(conf, out);
    const std::string will = bridge.will_topic();
    if (const int rc = mosquitto_will_set(mosq, will.c_str(), 7, "offline", 1, true);
        rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "vekmqtt: topic_prefix: %s is no topic for the will: %s\n", will.c_str(),
                mosquitto_strerror(rc));
        return EXIT_CONF;
    }
    if (!conf.broker.username.empty()) {
        const int rc = mosquitto_username_pw_set(
            mosq, conf.broker.username.c_str(),
            conf.broker.password.empty() ? nullptr : conf.broker.password.c_str());
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "vekmqtt: broker.username: %s\n", mosquitto_strerror(rc));
            return EXIT_CONF;
        }
    }
    if (!conf.broker.ca_file.empty()) {
        const int rc = mosquitto_tls_set(mosq, conf.broker.ca_file.c_str(), nullptr, nullptr,
                                         nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            fprintf(stderr, "vekmqtt: broker.ca_file %s: %s\n", conf.broker.ca_file.c_str(),
                    mosquitto_strerror(rc));
            return EXIT_CONF;
        }
    }
    if (check_only) {
        printf("%s: good; daemons: %zu\n", conf_path.c_str(), conf.daemons.size());
        return EXIT_DONE;
    }
    if (!udp.open(&err)) {
        fprintf(stderr, "vekmqtt: %s\n", err.text);
        return EXIT_SYSTEM;
    }
    broker_link link(conf, mosq, bridge, out);

    const sigset_t waiting = vekpoll_stop_install();

    printf("vekmqtt: daemons: %zu; broker %s:%u\n", conf.daemons.size(), conf.broker.host.c_str(),
           static_cast<unsigned>(conf.broker.port));
    while (!vekpoll_stop_signal) {
        auto now = clock::now();
        link.run(now);
        bridge.run(now);
        const auto wake = std::min(bridge.next_wakeup(), link.next_wakeup());
        const auto left = std::max<clock::duration>(wake - clock::now(), clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd fds[2] = {{udp.fd(), POLLIN, 0}, link.poll_entry()};
        const int ready = ppoll(fds, 2, &ts, &waiting);
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "vekmqtt: poll: %s\n", strerror(errno));
            return EXIT_SYSTEM;
        }
        now = clock::now();
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            // Every datagram waiting, so a burst of replies is taken at once.
            udp.receive([&](const char *data, size_t len, size_t sender) {
                bridge.datagram(data, len, now, sender);
            });
        }
        link.handle(ready > 0 ? fds[1].revents : 0, now);
    }

    printf("vekmqtt: stopping (signal %d)\n", static_cast<int>(vekpoll_stop_signal));
    if (link.up()) {
        bridge.stopping();
        link.flush(2s);
        link.disconnect();
    }
    return EXIT_DONE;
}

constexpr option long_options[] = {{"config", required_argument, nullptr, 256},
                                   {"check", no_argument, nullptr, 257},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, 258},
                                   {nullptr, 0, nullptr, 0}};

// Whether arg names option id whole: getopt_long also takes abbreviations
// and letters grouped after -h, which were never this program's.
bool whole_name(const char *arg, int id) {
    if (std::strncmp(arg, "--", 2) != 0) return std::strcmp(arg, "-h") == 0;
    // The name ends at "=", so "--config=x" gives "config" and passes, while "--conf", which
    // getopt_long also takes as 256, gives "conf" and is refused.
    const std::string_view name(arg + 2, std::strcspn(arg + 2, "="));
    for (const option &o : long_options)
        if (o.name && o.val == id) return name == o.name;
    return false;
}

} // namespace

// getopt_long in order ("-" first: an argument that is no option comes back
// where it stands, so it is refused before a later option is taken); "--"
// ends the options.
int main(int argc, char **argv) {
    std::string conf_path = "/etc/vekctrl/vekmqtt.toml";
    bool check_only = false;
    opterr = 0; // our own messages
    for (;;) {
        const int at = optind; // the argument looked at, whatever getopt_long takes
        const int id = getopt_long(argc, argv, "-:h", long_options, nullptr);
        if (id == -1) break;
        if (id == ':') {
            fprintf(stderr, "vekmqtt: --config: needs a file\n");
            return EXIT_CONF;
        }
        if (id == 1 || id == '?' || !whole_name(argv[at], id)) {
            fprintf(stderr, "vekmqtt: %s: unknown argument (see vekmqtt --help)\n", argv[at]);
            return EXIT_CONF;
        }
        if (id == 'h') {
            fputs(USAGE, stdout);
            return EXIT_DONE;
        }
        if (id == 258) {
            printf("vekmqtt %s\n", VEKCTRL_VERSION);
            return EXIT_DONE;
        }
        if (id == 256) conf_path = optarg;
        if (id == 257) check_only = true;
    }
    if (optind < argc) {
        fprintf(stderr, "vekmqtt: %s: unknown argument (see vekmqtt --help)\n", argv[optind]);
        return EXIT_CONF;
    }
    return run(conf_path, check_only);
}
