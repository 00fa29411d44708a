// What the handling of one received datagram costs, from its echo to the
// reply text, with the console and the log on /dev/null.
//   bench_request [--benchmark_filter=...]   (figures only, no pass or fail)
#include "started_record.h"
#include "vekctrl.h"
#include "vekhash.h"
#include "vekwire.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include <benchmark/benchmark.h>

namespace {

ctrl_state cs{};

// A PING to the first device stamped now, with its hash; with a wrong hash when asked.
std::string ping(bool wrong_hash = false) {
    char buf[VEKWIRE_BUF_SIZE];
    vekwire_format_request(buf, VEKWIRE_BUF_SIZE, "bench", "main", vekwire_devices[0],
                           VEKWIRE_CMD_PING, static_cast<uint32_t>(time(nullptr)), 0x1a);
    std::string request = buf;
    if (wrong_hash) request.back() = request.back() == '0' ? '1' : '0';
    return request;
}

// Times handle on a fresh copy of request each round, as the loop's buffer
// holds a fresh datagram each time.
template <typename F>
void on_copies(benchmark::State &state, const std::string &request, F handle) {
    char buf[VEKWIRE_BUF_SIZE];
    for (auto _ : state) {
        memcpy(buf, request.c_str(), request.size() + 1);
        benchmark::DoNotOptimize(handle(buf));
    }
}

void accepted_ping(benchmark::State &state) {
    on_copies(state, ping(), [](char *buf) { return vek_handle_datagram(&cs, buf); });
}
BENCHMARK(accepted_ping);

void rejected_hash(benchmark::State &state) {
    on_copies(state, ping(true), [](char *buf) { return vek_handle_datagram(&cs, buf); });
}
BENCHMARK(rejected_hash);

void hash_test(benchmark::State &state) {
    on_copies(state, ping(), vekhash_test);
}
BENCHMARK(hash_test);

} // namespace

int main(int argc, char **argv) {
    FILE *null = fopen("/dev/null", "w");
    if (!null || !freopen("/dev/null", "w", stdout)) return 1;
    vektest_started_record(&cs, "main", null);
    benchmark::Initialize(&argc, argv);
    // The figures go to standard error, since standard output is the console.
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
