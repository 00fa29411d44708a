// What the handling of one received datagram costs, from its echo to the
// reply text, with the console and the log on /dev/null; and the console's
// share of an accepted datagram beside the printf per line it replaced.
//   bench_request [--benchmark_filter=...]   (figures only, no pass or fail)
#include "console_reference.h"
#include "started_record.h"
#include "vekconsole.h"
#include "vekctrl.h"
#include "vekhash.h"
#include "vekwire.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <map>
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

// The console account of one accepted PING: echo, dump, " OK", reply.
struct accepted_account {
    std::string request = ping();
    std::string reply;
    accepted_account() {
        char buf[VEKWIRE_BUF_SIZE];
        memcpy(buf, request.c_str(), request.size() + 1);
        vek_handle_datagram(&cs, buf);
        vekconsole_commit();
        reply = buf;
    }
};

// As the daemon first wrote it: puts and a printf per line to a fully
// buffered standard output, ctime for the date.
void console_printf_per_line(benchmark::State &state) {
    const accepted_account a;
    for (auto _ : state) {
        puts(a.request.c_str());
        vektest_reference_dump(stdout, &cs);
        puts(" OK");
        puts(a.reply.c_str());
    }
    fflush(stdout);
}
BENCHMARK(console_printf_per_line);

// As it writes it now: staged without printf, escaped, one commit to the
// writer thread.
void console_staged(benchmark::State &state) {
    const accepted_account a;
    for (auto _ : state) {
        vekconsole_net_line(a.request.c_str());
        vek_dump_request(&cs);
        vekconsole_line(" OK");
        vekconsole_net_line(a.reply.c_str());
        vekconsole_commit();
    }
    vekconsole_flush(1000);
}
BENCHMARK(console_staged);

// Keeps each run's time per iteration, to print the ratios side by side.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // The median when repetitions are asked for, else the one run.
        for (const Run &r : runs)
            if (r.aggregate_name.empty() || r.aggregate_name == "median")
                ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

} // namespace

int main(int argc, char **argv) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || !freopen("/dev/null", "w", stdout) || !vekconsole_start(null)) return 1;
    vektest_started_record(&cs, "main", null);
    benchmark::Initialize(&argc, argv);
    // The figures go to standard error, since standard output is the console.
    ratio_reporter reporter;
    reporter.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto &ns = reporter.ns;
    if (ns.count("console_printf_per_line") && ns.count("console_staged") &&
        ns.count("accepted_ping"))
        fprintf(stderr,
                "console of an accepted datagram: %.0f ns staged vs %.0f ns printf per line "
                "(%.2fx); that is %.0f %% of the %.0f ns of its whole handling\n",
                ns.at("console_staged"), ns.at("console_printf_per_line"),
                ns.at("console_staged") / ns.at("console_printf_per_line"),
                100 * ns.at("console_staged") / ns.at("accepted_ping"), ns.at("accepted_ping"));
    vekconsole_stop(1000);
    return 0;
}
