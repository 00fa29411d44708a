// The peers in front of many daemons, side by side in one run: vekweb with
// 50 event streams open (the time from an order to its change in every
// stream), vekweb's memory, and vekweb and vekmqtt each polling 1, 100 and
// 1,000 daemons of 4 devices every second (their CPU use and the time from
// an order to its state); and vekweb under a flood of wrong logins (the time
// other requests take meanwhile). The daemons are UDP peers of this program
// on 127.1.x.y port 1962 that answer like the daemon does. Figures only.
//   tests/netns-run build/test/bench/bench_web [ORDERS [BEFORE_BIN_DIR]]
// BEFORE_BIN_DIR: another build's programs (build/base/bin), whose peers
// play each fleet just before this build's. It listens on 127.0.0.1 (ports
// 8080, 1883) and 127.1.x.y, so run it in a network namespace of its own.
#include "harness.h"
#include "vekkey.h"
#include "vekwire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#ifdef VEK_HAVE_MOSQUITTO
#include <mosquitto.h>
#endif

using namespace sys;
using steady = std::chrono::steady_clock;

namespace {

// A name's index is its place among a daemon's four entries in states_. The count 4 is also
// written out in the fake_daemons constructor and in serve, so a change to this list has to be
// made there too.
constexpr const char *devices[] = {"OUT1", "OUT2", "OUT3", "OUT4"};

// Daemon i's address, port 1962 on each as on a real fleet: 127.1.x.y, clear
// of 127.0.0.x, where vekweb, the broker and the clients are.
in_addr_t daemon_address(int i) {
    return htonl((127u << 24) | (1u << 16) | static_cast<unsigned>(i / 200) << 8 |
                 static_cast<unsigned>(1 + i % 200));
}

std::string daemon_host(int i) {
    in_addr a{daemon_address(i)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// n daemons: each answers PING, STATE, ON and OFF with "done STATE",
// keeping its outputs' states, and DEVICES with its table of four; a few threads, each with an
// epoll over its share, so that a thousand are answered as fast as the peer asks.
class fake_daemons {
  public:
    explicit fake_daemons(int n) : states_(static_cast<size_t>(n) * 4) {
        const int threads = std::min(n, 4);
        for (int t = 0; t < threads; ++t) polls_.push_back(epoll_create1(EPOLL_CLOEXEC));
        for (int i = 0; i < n; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(VEKWIRE_PORT);
            a.sin_addr.s_addr = daemon_address(i);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                throw std::runtime_error("bind: " + std::string(strerror(errno)));
            fds_.push_back(fd);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = static_cast<uint32_t>(i);
            epoll_ctl(polls_[static_cast<size_t>(i % threads)], EPOLL_CTL_ADD, fd, &e);
        }
        for (const int p : polls_) threads_.emplace_back([this, p] { serve(p); });
    }
    ~fake_daemons() {
        stop_ = true;
        for (std::thread &t : threads_) t.join();
        for (const int fd : fds_) close(fd);
        for (const int p : polls_) close(p);
    }

  private:
    void serve(int poll_fd) {
        epoll_event ready[64];
        while (!stop_) {
            const int n = epoll_wait(poll_fd, ready, 64, 50);
            for (int k = 0; k < n; ++k) {
                const size_t i = ready[k].data.u32;
                char buf[VEKWIRE_BUF_SIZE];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t got;
                while ((got = recvfrom(fds_[i], buf, VEKWIRE_RECV_MAX, 0,
                                       reinterpret_cast<sockaddr *>(&from), &len)) > 0) {
                    answer(i, buf, static_cast<size_t>(got), from, len);
                    len = sizeof from;
                }
            }
        }
    }

    void answer(size_t i, const char *buf, size_t n, const sockaddr_in &from, socklen_t len) {
        vekwire_request q;
        if (!vekwire_parse_request(vekkey_builtin, buf, n, &q)) return;
        char reply[VEKWIRE_BUF_SIZE];
        if (strcmp(q.device, VEKWIRE_GLOBAL) == 0) {
            if (strcmp(q.command, VEKWIRE_CMD_DEVICES) != 0 ||
                !vekwire_format_reply(vekkey_builtin, reply, sizeof reply, VEKWIRE_PROTOCOL, "done",
                                      q.s_addr,
                                      "1/"
                                      "1;OUT1:switch,feedback;OUT2:switch,feedback;OUT3:switch,"
                                      "feedback;OUT4:switch,feedback",
                                      q.s_time))
                return;
            sendto(fds_[i], reply, strlen(reply), 0, reinterpret_cast<const sockaddr *>(&from),
                   len);
            return;
        }
        size_t dev = 0;
        while (dev < 4 && strcmp(devices[dev], q.device) != 0) ++dev;
        if (dev == 4) return;
        std::atomic<bool> &state = states_[i * 4 + dev]; // one thread a daemon
        if (strcmp(q.command, "ON") == 0) state = true;
        if (strcmp(q.command, "OFF") == 0) state = false;
        if (!vekwire_format_reply(vekkey_builtin, reply, sizeof reply, VEKWIRE_PROTOCOL, "done",
                                  q.s_addr, state ? "ON" : "OFF", q.s_time))
            return;
        sendto(fds_[i], reply, strlen(reply), 0, reinterpret_cast<const sockaddr *>(&from), len);
    }

    std::vector<int> fds_, polls_;
    std::vector<std::atomic<bool>> states_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::string daemon_tables(int n) {
    std::string t;
    for (int i = 0; i < n; ++i)
        t += "[[daemon]]\nserver = \"d" + std::to_string(i) + "\"\nhost = \"" + daemon_host(i) +
             "\"\n";
    return t;
}

// The floor of polling n daemons: this thread sends each daemon's four
// PINGs every second in groups (the peers' are of 128, one every 20 ms) and
// reads the replies, the datagrams formatted beforehand, over 10 s: the
// kernel's part of a peer's CPU alone. % of one core.
double floor_cpu_percent(int daemons, size_t group) {
    fake_daemons fakes(daemons);
    const vekfd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int room = 4 << 20; // every reply of a round, as far as rmem_max allows
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    struct request {
        sockaddr_in to;
        char text[VEKWIRE_BUF_SIZE];
    };
    std::vector<request> requests(static_cast<size_t>(daemons) * 4);
    for (size_t i = 0; i < requests.size(); ++i) {
        request &r = requests[i];
        r.to.sin_family = AF_INET;
        r.to.sin_port = htons(VEKWIRE_PORT);
        r.to.sin_addr.s_addr = daemon_address(static_cast<int>(i / 4));
        const std::string server = "d" + std::to_string(i / 4);
        vekwire_format_request(vekkey_builtin, r.text, sizeof r.text, "floor", server.c_str(),
                               devices[i % 4], "PING", static_cast<uint32_t>(time(nullptr)),
                               static_cast<uint32_t>(i));
    }
    const size_t groups = (requests.size() + group - 1) / group;
    const auto gap = std::min<steady::duration>(1s / static_cast<long>(groups), 20ms);
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    const auto t0 = steady::now();
    for (int second = 0; second < 10; ++second) {
        for (size_t g = 0; g < groups; ++g) {
            std::this_thread::sleep_until(t0 + second * 1s + static_cast<long>(g) * gap);
            const size_t end = std::min(requests.size(), (g + 1) * group);
            for (size_t i = g * group; i < end; ++i)
                sendto(fd.get(), requests[i].text, strlen(requests[i].text), 0,
                       reinterpret_cast<const sockaddr *>(&requests[i].to), sizeof requests[i].to);
            for (size_t got = 0; got < end - g * group;) {
                pollfd p{fd.get(), POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) break;
                char buf[VEKWIRE_BUF_SIZE];
                while (recv(fd.get(), buf, sizeof buf, 0) > 0) ++got;
            }
        }
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    const double cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) +
                       static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
    return 100 * cpu / std::chrono::duration<double>(steady::now() - t0).count();
}

// The datagrams the kernel of this network namespace dropped so far for a
// full receive buffer (Udp RcvbufErrors): the played daemons get four
// requests at a time each, so these are the peer's.
long udp_dropped() {
    std::ifstream f("/proc/net/snmp");
    std::string names, values;
    while (std::getline(f, names) && names.rfind("Udp: ", 0) != 0) {
    }
    std::getline(f, values);
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
        if (name == "RcvbufErrors") return std::stol(value);
    return -1;
}

// How long a peer takes after its start to have polled n daemons: the polls
// of a fleet are spread over a second.
std::chrono::milliseconds settle(int n) {
    return n > 100 ? 3000ms : 1500ms;
}

// utime + stime of a process, in seconds.
double cpu_seconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field of the stat line is the program's name in parentheses, which may itself
    // hold blanks or parentheses. Cutting after the last ')' and its blank leaves field 3 first,
    // so i counts in the numbering of proc(5), where 14 is utime and 15 is stime.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor time pid takes while the peer only polls, over 10 s: % of one core.
double idle_cpu_percent(int pid) {
    const double cpu0 = cpu_seconds(pid);
    const auto t0 = steady::now();
    std::this_thread::sleep_for(10s);
    // The elapsed time is measured because a sleep may overrun. 0.25 s of processor time over 10 s
    // gives 2.5 %; with 100 clock ticks a second, one tick gives 0.1 %, the smallest step this can
    // show.
    const double secs = std::chrono::duration<double>(steady::now() - t0).count();
    return 100 * (cpu_seconds(pid) - cpu0) / secs;
}

// An order to vekweb; the reply is read and dropped.
void web_order(const std::string &server, const char *device, bool on) {
    // The raw string ends after the opening quote of the value, so the body is {"state":"ON"} or
    // {"state":"OFF"}.
    const std::string body = std::string(R"({"state":")") + (on ? "ON" : "OFF") + "\"}";
    const std::string req = "POST /api/daemons/" + server + "/" + device +
                            " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: http://127.0.0.1:8080"
                            "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    const vekfd fd = tcp_connect(8080);
    // Without a connection the order is silently dropped; it shows up later, when wait_all runs
    // into its deadline.
    if (!fd) return;
    (void)!write(fd.get(), req.data(), req.size());
    char buf[1024];
    // Connection: close makes the server end the connection after its reply, which ends this loop.
    // The caller starts looking at the streams only then, so its times include the whole POST
    // exchange.
    while (read(fd.get(), buf, sizeof buf) > 0) {
    }
}

// A connection to vekweb from 127.0.0.n: vekweb takes at most 16 from one
// client.
vekfd connect_from(unsigned n) {
    vekfd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + n);
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return {};
    a.sin_port = htons(8080);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return {};
    return fd;
}

// Open event streams of vekweb, ten from each address: what each has
// received since the last mark.
class streams {
  public:
    explicit streams(int n) {
        for (int i = 0; i < n; ++i) {
            const int fd = connect_from(2 + static_cast<unsigned>(i) / 10).release();
            const std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";
            (void)!write(fd, req.data(), req.size());
            fds_.push_back({fd, POLLIN, 0});
        }
        text_.resize(fds_.size());
    }
    ~streams() {
        for (const pollfd &p : fds_) close(p.fd);
    }
    void mark() {
        for (std::string &t : text_) t.clear();
    }
    // Waits until every stream has received text since the mark; the time
    // each first held it, or nothing at the deadline.
    std::vector<double> wait_all(const std::string &text, steady::time_point since,
                                 std::chrono::milliseconds timeout = 5s) {
        return wait_all([&](const std::string &t) { return t.find(text) != std::string::npos; },
                        since, timeout);
    }
    // The same for a test of what a stream has received.
    template <class Seen>
    std::vector<double> wait_all(const Seen &seen, steady::time_point since,
                                 std::chrono::milliseconds timeout = 5s) {
        std::vector<double> ms(fds_.size(), -1);
        size_t done = 0;
        const auto deadline = steady::now() + timeout;
        while (done < fds_.size() && steady::now() < deadline) {
            if (poll(fds_.data(), fds_.size(), 20) <= 0) continue;
            const auto now = steady::now();
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (!(fds_[i].revents & POLLIN)) continue;
                char buf[8192];
                const ssize_t n = read(fds_[i].fd, buf, sizeof buf);
                if (n <= 0) continue;
                text_[i].append(buf, static_cast<size_t>(n));
                if (ms[i] < 0 && seen(text_[i])) {
                    ms[i] = std::chrono::duration<double, std::milli>(now - since).count();
                    ++done;
                }
            }
        }
        return done == fds_.size() ? ms : std::vector<double>{};
    }

  private:
    std::vector<pollfd> fds_;
    std::vector<std::string> text_;
};

// Whether text holds device's object with state (the keys come in any
// order, and a build may have others between them).
bool device_state_in(const std::string &text, const char *device, const char *state) {
    const std::string name = std::string("\"name\":\"") + device + "\"";
    const std::string want = std::string("\"state\":\"") + state + "\"";
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const size_t open = text.rfind('{', at), close = text.find('}', at);
        if (open == std::string::npos || close == std::string::npos) continue;
        const size_t s = text.find(want, open);
        if (s < close) return true;
    }
    return false;
}

struct figures {
    double median, p99;
};

figures spread(std::vector<double> v) {
    if (v.empty()) return {-1, -1};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1))]};
}

// vekweb with n daemons: order-to-state (in one stream, or in each of
// n_streams), CPU over a quiet stretch, memory.
struct web_result {
    figures one_stream, every_stream, each_stream;
    double cpu_percent;
    long rss;
    long dropped;
};

bool run_web(int daemons, int n_streams, int orders, web_result *out,
             const std::string &program = "vekweb") {
    fake_daemons fakes(daemons);
    const long dropped = udp_dropped();
    temp_dir dir;
    write_file(dir.file("vekweb.toml"), "poll_interval = 1\ntimeout = 0.5\n[web]\nlisten = "
                                        "\"127.0.0.1\"\n" +
                                            daemon_tables(daemons));
    server web(dir, {"--config", dir.file("vekweb.toml")}, {}, program.c_str());
    for (int i = 0; i < 200 && !tcp_connect(8080); ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(settle(daemons)); // every daemon polled
    streams s(n_streams);
    const std::string target = "d" + std::to_string(daemons - 1);
    // The stream's start read to its end, as a page does: a stream that
    // stops reading is ended once its backlog is full.
    s.wait_all("\"server\":\"" + target + "\"", steady::now());
    std::vector<double> worst, each;
    for (int i = 0; i < orders; ++i) {
        const bool on = i % 2 == 0;
        s.mark();
        const auto t0 = steady::now();
        web_order(target, "OUT2", on);
        const std::vector<double> ms = s.wait_all(
            [&](const std::string &t) { return device_state_in(t, "OUT2", on ? "ON" : "OFF"); },
            t0);
        if (ms.empty()) {
            fprintf(stderr, "bench_web: order %d: not every stream saw it\n", i);
            continue;
        }
        worst.push_back(*std::max_element(ms.begin(), ms.end()));
        each.insert(each.end(), ms.begin(), ms.end());
    }
    out->cpu_percent = idle_cpu_percent(web.pid());
    out->every_stream = spread(worst);
    out->each_stream = spread(each);
    out->rss = memory_kib(web.pid());
    out->dropped = udp_dropped() - dropped;
    if (!web.running()) {
        fprintf(stderr, "bench_web: vekweb ended: %s\n", web.err().c_str());
        return false;
    }
    return true;
}

// One request on a connection of its own from 127.0.0.from, read to its
// end: its status and milliseconds.
std::pair<int, double> timed_request(const std::string &req, unsigned from) {
    const auto t0 = steady::now();
    const vekfd fd = connect_from(from);
    std::string reply;
    if (fd) {
        (void)!write(fd.get(), req.data(), req.size());
        char buf[2048];
        for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0;)
            reply.append(buf, static_cast<size_t>(n));
    }
    const int status = reply.rfind("HTTP/1.1 ", 0) == 0 ? atoi(reply.c_str() + 9) : 0;
    return {status, std::chrono::duration<double, std::milli>(steady::now() - t0).count()};
}

// vekweb with a password under guessers, each guess from a fresh address:
// the time GET /api/session takes meanwhile (and before, for comparison),
// and how the guesses were answered.
struct flood_result {
    figures quiet, flooded;
    double checked_per_s, refused_per_s;
};

bool run_login_flood(int guessers, std::chrono::seconds length, flood_result *out) {
    fake_daemons fakes(1);
    temp_dir dir;
    const run_result h =
        run_host({"sh", "-c", "echo 'the right one' | " + shell_bin("vekweb") + " --hash-password"},
                 dir.path());
    if (h.status != 0) return false;
    write_file(dir.file("password"), h.out, 0600);
    write_file(dir.file("vekweb.toml"), "poll_interval = 1\ntimeout = 0.5\n[web]\nlisten = "
                                        "\"127.0.0.1\"\npassword_file = \"" +
                                            dir.file("password") + "\"\n" + daemon_tables(1));
    server web(dir, {"--config", dir.file("vekweb.toml")}, {}, "vekweb");
    for (int i = 0; i < 200 && !tcp_connect(8080); ++i) std::this_thread::sleep_for(20ms);
    const std::string session = "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
                                "Connection: close\r\n\r\n";
    const std::string body = R"({"password":"a guess"})";
    const std::string guess = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nOrigin: "
                              "http://127.0.0.1:8080\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto sample = [&](std::chrono::seconds span) {
        std::vector<double> ms;
        for (const auto end = steady::now() + span; steady::now() < end;) {
            ms.push_back(timed_request(session, 1).second);
            std::this_thread::sleep_for(20ms);
        }
        return spread(ms);
    };
    out->quiet = sample(2s);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> next{0}, checked{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < guessers; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                const unsigned n = next++;
                const int status =
                    timed_request(guess, 2 + n % 250 + 256 * (1 + n / 250 % 200)).first;
                if (status == 401) ++checked;
                if (status == 503 || status == 429) ++refused;
            }
        });
    out->flooded = sample(length);
    stop = true;
    for (std::thread &t : threads) t.join();
    const double secs = static_cast<double>(length.count());
    out->checked_per_s = checked / secs;
    out->refused_per_s = refused / secs;
    return web.running();
}

#ifdef VEK_HAVE_MOSQUITTO
// vekmqtt with n daemons behind a real broker: order-to-state and CPU.
struct mqtt_result {
    figures latency;
    double cpu_percent;
    long rss;
    long dropped;
};

bool run_mqtt(int daemons, int orders, mqtt_result *out, const std::string &program = "vekmqtt") {
    fake_daemons fakes(daemons);
    const long dropped = udp_dropped();
    temp_dir broker_dir, dir;
    write_file(broker_dir.file("m.conf"),
               "persistence false\nuser root\nlistener 1883 127.0.0.1\nallow_anonymous true\n"
               "set_tcp_nodelay true\n");
    server broker(broker_dir, {"-c", broker_dir.file("m.conf")}, {}, MOSQUITTO_BIN);
    for (int i = 0; i < 200 && !tcp_connect(1883); ++i) std::this_thread::sleep_for(20ms);
    write_file(dir.file("vekmqtt.toml"), "poll_interval = 1\ntimeout = 0.5\n[broker]\nhost = "
                                         "\"127.0.0.1\"\n" +
                                             daemon_tables(daemons));
    server bridge(dir, {"--config", dir.file("vekmqtt.toml")}, {}, program.c_str());

    struct seen {
        std::mutex m;
        std::condition_variable cv;
        std::string last;
        uint64_t count = 0;
    } st;
    const std::string target = "d" + std::to_string(daemons - 1);
    const std::string state_topic = "vekctrl/" + target + "/OUT2/state";
    mosquitto_lib_init();
    mosquitto *m = mosquitto_new(nullptr, true, &st);
    // Without it, Nagle's algorithm holds the small orders back (40 ms and more).
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(m, [](mosquitto *, void *self, const mosquitto_message *msg) {
        auto *s = static_cast<seen *>(self);
        std::lock_guard<std::mutex> lock(s->m);
        s->last.assign(static_cast<const char *>(msg->payload),
                       static_cast<size_t>(msg->payloadlen));
        ++s->count;
        s->cv.notify_all();
    });
    if (mosquitto_connect(m, "127.0.0.1", 1883, 60) != MOSQ_ERR_SUCCESS) return false;
    mosquitto_subscribe(m, nullptr, state_topic.c_str(), 1);
    mosquitto_loop_start(m);
    std::this_thread::sleep_for(500ms + settle(daemons)); // polled, and discovery published
    std::vector<double> ms;
    for (int i = 0; i < orders; ++i) {
        const char *want = i % 2 == 0 ? "ON" : "OFF";
        std::unique_lock<std::mutex> lock(st.m);
        const uint64_t before = st.count;
        const auto t0 = steady::now();
        lock.unlock();
        mosquitto_publish(m, nullptr, ("vekctrl/" + target + "/OUT2/set").c_str(),
                          static_cast<int>(strlen(want)), want, 1, false);
        lock.lock();
        if (st.cv.wait_for(lock, 5s, [&] { return st.count > before && st.last == want; }))
            ms.push_back(std::chrono::duration<double, std::milli>(steady::now() - t0).count());
        else
            fprintf(stderr, "bench_web: vekmqtt order %d: no state\n", i);
    }
    out->cpu_percent = idle_cpu_percent(bridge.pid());
    out->latency = spread(ms);
    out->rss = memory_kib(bridge.pid());
    out->dropped = udp_dropped() - dropped;
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return bridge.running();
}
#endif

// The fleets played: 1, 100 and 1,000 daemons.
constexpr int fleets[] = {1, 100, 1000};

// dropped: replies the peer's full receive buffer refused meanwhile.
void print_line(const char *build, int daemons, const figures &f, double cpu, long rss,
                long dropped) {
    printf("%s%4d daemon%s: order to state median %.2f ms, 99%% %.2f ms; CPU %.2f %%; RSS %ld KiB; "
           "replies dropped %ld\n",
           build, daemons, daemons == 1 ? " " : "s", f.median, f.p99, cpu, rss, dropped);
}

void print_ratios(const char *build, const double *median) {
    printf("%sratio to 1 daemon: latency median 100: %.2f, 1000: %.2f\n", build,
           median[1] / median[0], median[2] / median[0]);
}

} // namespace

int main(int argc, char **argv) {
    const int orders = argc > 1 ? std::max(10, atoi(argv[1])) : 40;
    // Another build's bin directory: its peers run each fleet just before
    // this build's, for figures side by side.
    const std::string before = argc > 2 ? argv[2] : "";
    // A thousand daemons' sockets, and the streams.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4096) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const char *tag_before = before.empty() ? "" : "before: ";
    const char *tag_after = before.empty() ? "" : "after:  ";
    printf("== vekweb, %d orders, each to the last daemon's OUT2; daemons poll every 1 s\n",
           orders);
    web_result web_before[3]{}, web_after[3]{}, fifty{};
    for (size_t k = 0; k < 3; ++k) {
        if (!before.empty() && !run_web(fleets[k], 1, orders, &web_before[k], before + "/vekweb"))
            return 1;
        if (!run_web(fleets[k], 1, orders, &web_after[k])) return 1;
    }
    if (!run_web(1, 50, orders, &fifty)) return 1;
    double med_before[3], med_after[3];
    for (size_t k = 0; k < 3; ++k) {
        const web_result &a = web_after[k], &b = web_before[k];
        if (!before.empty())
            print_line(tag_before, fleets[k], b.every_stream, b.cpu_percent, b.rss, b.dropped);
        print_line(tag_after, fleets[k], a.every_stream, a.cpu_percent, a.rss, a.dropped);
        med_before[k] = b.every_stream.median;
        med_after[k] = a.every_stream.median;
    }
    printf("50 streams, 1 daemon: order to every stream median %.2f ms, 99%% %.2f ms "
           "(each stream: median %.2f ms, 99%% %.2f ms); RSS %ld KiB\n",
           fifty.every_stream.median, fifty.every_stream.p99, fifty.each_stream.median,
           fifty.each_stream.p99, fifty.rss);
    if (!before.empty()) print_ratios(tag_before, med_before);
    print_ratios(tag_after, med_after);
    printf("(CPU: 1 daemon is below the clock tick's 0.1 %% when it shows 0)\n");
    printf("floor: the datagrams of 1000 daemons' polls alone, sent and received by one "
           "thread: CPU %.2f %% in groups of 128, %.2f %% all at once\n",
           floor_cpu_percent(1000, 128), floor_cpu_percent(1000, 4000));
    flood_result flood{};
    if (!run_login_flood(20, 5s, &flood)) return 1;
    printf("login flood, 20 guessers from fresh addresses for 5 s: GET /api/session median "
           "%.2f ms, 99%% %.2f ms (without the flood: %.2f ms, %.2f ms); guesses checked "
           "%.0f/s, refused at once %.0f/s\n",
           flood.flooded.median, flood.flooded.p99, flood.quiet.median, flood.quiet.p99,
           flood.checked_per_s, flood.refused_per_s);
#ifdef VEK_HAVE_MOSQUITTO
    printf("== vekmqtt, %d orders through mosquitto, each to the last daemon's OUT2\n", orders);
    mqtt_result mqtt_before[3]{}, mqtt_after[3]{};
    for (size_t k = 0; k < 3; ++k) {
        if (!before.empty() && !run_mqtt(fleets[k], orders, &mqtt_before[k], before + "/vekmqtt"))
            return 1;
        if (!run_mqtt(fleets[k], orders, &mqtt_after[k])) return 1;
    }
    for (size_t k = 0; k < 3; ++k) {
        const mqtt_result &a = mqtt_after[k], &b = mqtt_before[k];
        if (!before.empty())
            print_line(tag_before, fleets[k], b.latency, b.cpu_percent, b.rss, b.dropped);
        print_line(tag_after, fleets[k], a.latency, a.cpu_percent, a.rss, a.dropped);
        med_before[k] = b.latency.median;
        med_after[k] = a.latency.median;
    }
    if (!before.empty()) print_ratios(tag_before, med_before);
    print_ratios(tag_after, med_after);
#endif
    return 0;
}
