// The two loops side by side in one run, beside two UDP echo servers that
// bound what a daemon on this machine can do: a bare busy-polling one, and
// one that also appends request and reply to a file with one write each
// (the floor for a daemon that logs every pair). Then each loop's known peer
// under a flood of forged datagrams (a wrong hash, from another address, as
// fast as one process sends them) with VEKCTRL_FAIL_LIMIT=10: its round
// trips' p50 and the share answered. Figures and ratios only.
//   tests/netns-run build/test/bench/bench_loop [IDLE_SECONDS]
// With VEKBENCH_BEFORE naming another build's vekctrl, its event loop is one
// more subject, so that a change is measured beside the build before it.
// Every subject binds UDP port 1962 in turn, so run it in a network
// namespace of its own.
#include "harness.h"
#include "simbank.h"
#include "vekerr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <new>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace sys;
using steady = std::chrono::steady_clock;

namespace {

constexpr int ROUND_TRIPS = 3000;
constexpr int IN_FLIGHT = 32;
constexpr int THROUGHPUT_REQUESTS = 20000;
constexpr int DEBOUNCES = 10;
constexpr int ROUNDS = 5;

// An echo server in a child process: busy-polls its socket and sends every
// datagram back; with a log, first appends the request and then the reply,
// one write each, as the daemon's log has them.
int start_echo(const std::string &log_path) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(VEKWIRE_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(1);
    const int log =
        log_path.empty() ? -1 : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    char buf[VEKWIRE_BUF_SIZE + 1];
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf, VEKWIRE_BUF_SIZE, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n <= 0) continue;
        buf[n] = '\n';
        if (log >= 0 && write(log, buf, static_cast<size_t>(n) + 1) < 0) _exit(1);
        sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), len);
        if (log >= 0 && write(log, buf, static_cast<size_t>(n) + 1) < 0) _exit(1);
    }
}

// A forger in a child process: sends datagram from 127.0.0.9 to the daemon
// as fast as it can until killed, counting them in *sent (shared memory).
int start_flood(const std::string &datagram, std::atomic<long> *sent) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000009);
    to.sin_port = htons(VEKWIRE_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) _exit(1);
    for (;;) {
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to);
        sent->fetch_add(1, std::memory_order_relaxed);
    }
}

void stop_child(int pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The subject's port answers.
bool answers(peer &p, const std::string &datagram) {
    for (int i = 0; i < 200; ++i) {
        p.send(datagram);
        if (p.recv(20ms)) {
            while (p.recv(20ms)) {
            }
            return true;
        }
    }
    return false;
}

// Round trips one at a time, then a stream with IN_FLIGHT outstanding,
// pooled over the rounds.
struct figures {
    std::vector<double> us;
    double stream_seconds = 0;
    int streamed = 0;
    int lost = 0;
    int asked = 0; // round trips tried

    double at(double q) const {
        std::vector<double> sorted = us;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[static_cast<size_t>(q * (sorted.size() - 1))];
    }
    double per_second() const { return stream_seconds > 0 ? streamed / stream_seconds : 0; }
};

// One round's share: round trips, then the stream, on requests from *next on.
void measure(peer &p, const std::vector<std::string> &requests, size_t *next, figures *f,
             bool stream = true) {
    for (int i = 0; i < ROUND_TRIPS / ROUNDS; ++i) {
        const auto start = steady::now();
        p.send(requests[(*next)++ % requests.size()]);
        ++f->asked;
        // Under a flood a lost one is given up sooner: a peer would send again.
        if (!p.recv(stream ? milliseconds(1000) : milliseconds(200))) {
            ++f->lost;
            continue;
        }
        f->us.push_back(std::chrono::duration<double, std::micro>(steady::now() - start).count());
    }

    if (!stream) return;
    const int count = THROUGHPUT_REQUESTS / ROUNDS;
    const auto start = steady::now();
    int sent = 0, received = 0;
    for (; sent < IN_FLIGHT; ++sent) p.send(requests[(*next)++ % requests.size()]);
    while (received < count) {
        if (!p.recv(1s)) ++f->lost; // lost: keep IN_FLIGHT outstanding all the same
        ++received;
        if (sent < count) {
            p.send(requests[(*next)++ % requests.size()]);
            ++sent;
        }
    }
    f->stream_seconds += std::chrono::duration<double>(steady::now() - start).count();
    f->streamed += count;
}

// The processor time a process has used, in seconds, from its CPU clock
// (nanoseconds; /proc's utime and stime count only whole ticks).
double cpu_seconds(int pid) {
    clockid_t id;
    timespec ts{};
    if (clock_getcpuclockid(pid, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Feedback change to indicator change, each way DEBOUNCES times: median and
// worst in ms, measured by a peer of the bank that polls the indicator.
std::pair<double, double> debounce_ms(const temp_dir &dir) {
    simbank bank;
    vekerr err;
    if (!bank.open(dir.file("vekctrl-gpio.sim").c_str(), &err)) return {0, 0};
    std::vector<double> ms;
    for (int i = 0; i < 2 * DEBOUNCES; ++i) {
        const int want = i % 2 == 0 ? 1 : 0; // the indicator follows an active-low feedback
        std::this_thread::sleep_for(20ms);
        const auto start = steady::now();
        bank.drive(20, want ? SIMBANK_LOW : SIMBANK_FLOAT);
        while (bank.read(8) != want) {
            if (steady::now() - start > 2s) break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(steady::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

struct subject {
    const char *name;
    const char *loop; // a daemon's VEKCTRL_LOOP, or null for an echo server
    bool logging;     // an echo server's log
    figures f;
    bool flood = false; // round trips only, under a forged flood, VEKCTRL_FAIL_LIMIT=10
    double flood_per_second = 0;
    double idle_cpu_percent = -1;
    std::pair<double, double> debounce{-1, -1};
    long rss = -1;
    const char *program = "vekctrl"; // or a build's path, from VEKBENCH_BEFORE
};

void print(const subject &s) {
    if (s.flood) {
        printf("%-13s p50 %5.1f us  p99 %6.1f us  answered %.4f  (%d of %d) under %.0f forged "
               "datagrams/s\n",
               s.name, s.f.at(0.5), s.f.at(0.99),
               s.f.asked ? 1.0 - static_cast<double>(s.f.lost) / s.f.asked : 0,
               s.f.asked - s.f.lost, s.f.asked, s.flood_per_second);
        return;
    }
    printf("%-13s p50 %5.1f us  p99 %6.1f us  %7.0f requests/s", s.name, s.f.at(0.5), s.f.at(0.99),
           s.f.per_second());
    if (s.f.lost) printf("  %d lost", s.f.lost);
    if (s.idle_cpu_percent >= 0) printf("  idle CPU %.3f %%", s.idle_cpu_percent);
    if (s.debounce.first >= 0)
        printf("  debounce %.2f ms (worst %.2f)", s.debounce.first, s.debounce.second);
    if (s.rss >= 0) printf("  RSS %ld KiB", s.rss);
    printf("\n");
}

// One round of subject s: started afresh, measured, stopped. The first round
// of a daemon also takes its idle CPU, debounce latency and memory.
bool run_round(subject &s, bool first, int idle_seconds, const std::vector<std::string> &requests,
               size_t *next) {
    temp_dir dir;
    peer p;
    if (!s.loop) {
        const int pid = start_echo(s.logging ? dir.file("echo.txt") : "");
        const bool up = answers(p, requests[0]);
        if (up) measure(p, requests, next, &s.f);
        stop_child(pid);
        if (!up) fprintf(stderr, "bench_loop: the echo server does not answer\n");
        return up;
    }
    sim_set(dir, 20, 1); // feedback inactive until the debounce figure
    std::vector<std::string> env = {std::string("VEKCTRL_LOOP=") + s.loop};
    if (s.flood) env.emplace_back("VEKCTRL_FAIL_LIMIT=10");
    server d(dir, {}, env, s.program);
    // Known to the daemon from here on: the first request is valid.
    if (!d.wait_ready() || !answers(p, requests[0])) {
        fprintf(stderr, "bench_loop: the daemon did not start\n%s", d.err().c_str());
        return false;
    }
    if (s.flood) {
        auto *sent = static_cast<std::atomic<long> *>(mmap(nullptr, sizeof(std::atomic<long>),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (sent == MAP_FAILED) return false;
        new (sent) std::atomic<long>(0);
        std::string forged = requests[0];
        forged.back() = forged.back() == '0' ? '1' : '0';
        const int pid = start_flood(forged, sent);
        std::this_thread::sleep_for(50ms); // the flood under way
        const long sent_before = sent->load();
        const auto start = steady::now();
        measure(p, requests, next, &s.f, false);
        const double seconds = std::chrono::duration<double>(steady::now() - start).count();
        s.flood_per_second += (static_cast<double>(sent->load() - sent_before) / seconds) / ROUNDS;
        stop_child(pid);
        munmap(sent, sizeof(std::atomic<long>));
        return true;
    }
    if (first) {
        const double before = cpu_seconds(d.pid());
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        s.idle_cpu_percent = (cpu_seconds(d.pid()) - before) * 100.0 / idle_seconds;
        s.debounce = debounce_ms(dir);
    }
    measure(p, requests, next, &s.f);
    if (first) s.rss = memory_kib(d.pid());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const int idle_seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    // Distinct requests (their ticks differ), enough for every round.
    std::vector<std::string> requests;
    requests.reserve(ROUND_TRIPS + THROUGHPUT_REQUESTS + 8 * IN_FLIGHT);
    for (size_t i = 0; i < requests.capacity(); ++i)
        requests.push_back(request("main", "OUT1", "PING", 0, "bench"));

    subject subjects[] = {
        {"bare echo", nullptr, false, {}},        {"logging echo", nullptr, true, {}},
        {"busy loop", "busy", false, {}},         {"event loop", "event", false, {}},
        {"busy, flood", "busy", false, {}, true}, {"event, flood", "event", false, {}, true},
        {"event before", "event", false, {}},
    };
    const char *before = getenv("VEKBENCH_BEFORE");
    if (before) subjects[6].program = before;
    // Rounds take the subjects in turn, so that a change in the machine's
    // load falls on all of them alike.
    size_t next = 0;
    for (int round = 0; round < ROUNDS; ++round)
        for (subject &s : subjects)
            if ((before || &s != &subjects[6]) &&
                !run_round(s, round == 0 && !s.flood, idle_seconds, requests, &next))
                return 1;

    printf("%d round trips one at a time, %d requests with %d in flight, in %d rounds taking "
           "the subjects in turn; idle CPU over %d s\n",
           ROUND_TRIPS, THROUGHPUT_REQUESTS, IN_FLIGHT, ROUNDS, idle_seconds);
    for (const subject &s : subjects)
        if (before || &s != &subjects[6]) print(s);
    const figures &bare = subjects[0].f, &logging = subjects[1].f, &busy = subjects[2].f,
                  &event = subjects[3].f;
    printf("busy p50 / logging echo p50      %.2f\n", busy.at(0.5) / logging.at(0.5));
    printf("event p50 / busy p50             %.2f  (target <= 1.3)\n",
           event.at(0.5) / busy.at(0.5));
    printf("busy throughput / bare echo      %.2f\n", busy.per_second() / bare.per_second());
    printf("busy throughput / logging echo   %.2f  (target >= 0.9)\n",
           busy.per_second() / logging.per_second());
    printf("event throughput / logging echo  %.2f  (target >= 1.0)\n",
           event.per_second() / logging.per_second());
    printf("event throughput / bare echo     %.2f  (target >= 0.8)\n",
           event.per_second() / bare.per_second());
    printf("event p50 / bare echo p50        %.2f  (target <= 1.05)\n",
           event.at(0.5) / bare.at(0.5));
    printf("busy p50 under flood / busy p50  %.2f\n", subjects[4].f.at(0.5) / busy.at(0.5));
    printf("event p50 under flood / event p50 %.2f\n", subjects[5].f.at(0.5) / event.at(0.5));
    if (before)
        printf("before p50 / bare echo p50       %.2f\n", subjects[6].f.at(0.5) / bare.at(0.5));
    return 0;
}
