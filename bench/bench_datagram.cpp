// The request path on its own without Google Benchmark, so that it runs
// under qemu-user in the cross builds too (the Pi Zero's figure): a datagram
// down the daemon's road as the event loop takes it (echo and console
// account staged and committed, the log's lines staged and written once a
// batch of 32), console and log on /dev/null. Cases: an accepted PING with
// the full console, the same with the brief one, a wrong hash.
//   bench_datagram [COUNT [CASE]]   (figures only, no pass or fail)
// With CASE (accepted, brief, wrong) only that case runs COUNT times, for an
// instruction count by difference of two counts, e.g.
//   qemu-arm -cpu arm1176 -singlestep -d exec,nochain bench_datagram 1000 accepted
#include "started_record.h"
#include "vekconsole.h"
#include "vekctrl.h"
#include "vekwire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

ctrl_state cs{};
constexpr int BATCH = 32;

// The log batched as the event loop has it, where this build batches it.
template <typename L> void batch_log(L &log) {
    if constexpr (requires { log.batching; }) log.batching = true;
}
template <typename L> void end_batch(L &log) {
    if constexpr (requires { log.batching; }) veklog_flush(&log);
}

std::string ping(uint32_t tick, bool wrong_hash) {
    char buf[VEKWIRE_BUF_SIZE];
    vekwire_format_request(vekkey_builtin, buf, VEKWIRE_BUF_SIZE, "bench", "main",
                           vektable_default.devices[0].name, VEKWIRE_CMD_PING,
                           static_cast<uint32_t>(time(nullptr)), tick);
    std::string request = buf;
    if (wrong_hash) request.back() = request.back() == '0' ? '1' : '0';
    return request;
}

// Nanoseconds a datagram over count datagrams, each a fresh copy, as the
// loop handles them.
double run(const std::string &request, int count) {
    char buf[VEKWIRE_BUF_SIZE];
    const auto start = steady::now();
    for (int i = 0; i < count; ++i) {
        memcpy(buf, request.c_str(), request.size() + 1);
        if (vek_handle_datagram(&cs, buf) == VEK_ANSWER) veklog_line(&cs.log_file, buf);
        vekconsole_commit();
        if (i % BATCH == BATCH - 1) end_batch(cs.log_file);
    }
    end_batch(cs.log_file);
    return std::chrono::duration<double, std::nano>(steady::now() - start).count() / count;
}

struct bench_case {
    const char *name;
    bool brief;
    bool wrong_hash;
};
constexpr bench_case CASES[] = {
    {"accepted", false, false},
    {"brief", true, false},
    {"wrong", false, true},
};

double run_case(const bench_case &c, int count) {
    cs.console_brief = c.brief;
    return run(ping(0x1a, c.wrong_hash), count);
}

} // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::max(1, atoi(argv[1])) : 20000;
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || !vekconsole_start(null)) return 1;
    vektest_started_record(&cs, "main", null);
    batch_log(cs.log_file);
    tzset();
    if (argc > 2) {
        for (const bench_case &c : CASES)
            if (strcmp(argv[2], c.name) == 0) {
                run_case(c, count);
                vekconsole_stop(1000);
                return 0;
            }
        fprintf(stderr, "bench_datagram: no case %s\n", argv[2]);
        return 2;
    }
    // Medians of 7 rounds that take the cases in turn.
    constexpr int ROUNDS = 7;
    std::vector<double> ns[std::size(CASES)];
    for (int r = 0; r < ROUNDS; ++r)
        for (size_t k = 0; k < std::size(CASES); ++k) ns[k].push_back(run_case(CASES[k], count));
    vekconsole_stop(1000);
    for (size_t k = 0; k < std::size(CASES); ++k) {
        std::sort(ns[k].begin(), ns[k].end());
        printf("%-9s %8.0f ns a datagram (median of %d rounds of %d)\n", CASES[k].name,
               ns[k][ROUNDS / 2], ROUNDS, count);
    }
    return 0;
}
