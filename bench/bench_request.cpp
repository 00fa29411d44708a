// What the handling of one received datagram costs, from its echo to the
// reply text, with the console and the log on /dev/null.
//   bench_request [--benchmark_filter=...]   (figures only, no pass or fail)
#include "../tests/started_record.h"
#include "vekctrl.h"
#include "vekhash.h"
#include "vekwire.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

#include <benchmark/benchmark.h>

namespace {

ctrl_state cs{};

// A PING to OUT1 stamped now, with its hash.
void make_ping(char *buf) {
    vek_format_request(buf, VEK_BUF_SIZE, "bench", "main", "OUT1", "PING",
                       static_cast<uint32_t>(time(nullptr)), 0x1a);
    vekhash_append(buf, VEK_BUF_SIZE);
}

void accepted_ping(benchmark::State &state) {
    char request[VEK_BUF_SIZE], buf[VEK_BUF_SIZE];
    make_ping(request);
    const size_t n = strlen(request) + 1;
    for (auto _ : state) {
        memcpy(buf, request, n);
        benchmark::DoNotOptimize(vek_handle_datagram(&cs, buf));
    }
}
BENCHMARK(accepted_ping);

void rejected_hash(benchmark::State &state) {
    char request[VEK_BUF_SIZE], buf[VEK_BUF_SIZE];
    make_ping(request);
    const size_t n = strlen(request);
    request[n - 1] = request[n - 1] == '0' ? '1' : '0';
    for (auto _ : state) {
        memcpy(buf, request, n + 1);
        benchmark::DoNotOptimize(vek_handle_datagram(&cs, buf));
    }
}
BENCHMARK(rejected_hash);

void hash_test(benchmark::State &state) {
    char request[VEK_BUF_SIZE], buf[VEK_BUF_SIZE];
    make_ping(request);
    const size_t n = strlen(request) + 1;
    for (auto _ : state) {
        memcpy(buf, request, n);
        benchmark::DoNotOptimize(vekhash_test(buf));
    }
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
