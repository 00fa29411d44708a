// What the handling of one received datagram costs, from its echo to the
// reply text, with the console and the log on /dev/null; the console's share
// of an accepted datagram beside the printf per line it replaced; what the
// network settings (allow-list, fail limit, replay guard, its records in a
// file in a temporary directory) add when set; and the guard's start-up.
//   bench_request [--benchmark_filter=...]   (figures only, no pass or fail)
#include "console_reference.h"
#include "started_record.h"
#include "temp_files.h"
#include "vekconf.h"
#include "vekconsole.h"
#include "vekctrl.h"
#include "vekgate.h"
#include "vekhash.h"
#include "vekkey.h"
#include "vekreplay.h"
#include "vekwire.h"

#include <arpa/inet.h>
#include <vector>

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

// A MAC key, for its figures beside the table key's.
vekkey mac_key() {
    uint8_t secret[VEKKEY_SECRET_SIZE];
    for (int i = 0; i < VEKKEY_SECRET_SIZE; ++i) secret[i] = static_cast<uint8_t>(i);
    return vekkey_mac(secret);
}

// A PING to the first device stamped now, with its hash; with a wrong hash when asked.
std::string ping(bool wrong_hash = false, uint32_t tick = 0x1a,
                 const vekkey &key = vekkey_builtin) {
    char buf[VEKWIRE_BUF_SIZE];
    vekwire_format_request(key, buf, VEKWIRE_BUF_SIZE, "bench", "main",
                           vektable_default.devices[0].name, VEKWIRE_CMD_PING,
                           static_cast<uint32_t>(time(nullptr)), tick);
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

// The same three with a MAC key in the record.
template <typename F> void with_mac_key(F f) {
    cs.key = mac_key();
    f();
    cs.key = vekkey_builtin;
}
void accepted_ping_mac(benchmark::State &state) {
    with_mac_key([&] {
        on_copies(state, ping(false, 0x1a, cs.key),
                  [](char *buf) { return vek_handle_datagram(&cs, buf); });
    });
}
BENCHMARK(accepted_ping_mac);
void rejected_tag_mac(benchmark::State &state) {
    with_mac_key([&] {
        on_copies(state, ping(true, 0x1a, cs.key),
                  [](char *buf) { return vek_handle_datagram(&cs, buf); });
    });
}
BENCHMARK(rejected_tag_mac);
void tag_test_mac(benchmark::State &state) {
    const vekkey key = mac_key();
    on_copies(state, ping(false, 0x1a, key),
              [&key](char *buf) { return vekhash_verify(key, buf); });
}
BENCHMARK(tag_test_mac);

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

// The loop's sender: 127.0.0.1, as every benchmark sends from.
sockaddr_in from(const char *address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(40000);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}
const sockaddr_in inside = from("127.0.0.1");

// The replay guard's file, in a directory of the benchmark's own.
std::string guard_file;

// The network settings: all at their defaults, or all set; the guard then
// starts empty unless told to take the records its file holds.
void settings(bool set, bool keep_records = false) {
    vekconf conf;
    if (set) {
        vekerr err;
        conf.allow.emplace();
        vekfilter_parse("10.0.0.0/8,192.168.0.0/16,127.0.0.0/8", &*conf.allow, &err);
        conf.fail_limit = 10;
        conf.replay_guard = true;
        conf.replay_file = guard_file;
        if (!keep_records) std::remove(guard_file.c_str());
    }
    vekgate_init(conf, conf.replay_guard);
}

// Accepted PINGs, each with a body of its own (as under the replay guard no
// two are alike), through the whole road the loop takes, sender included.
void accepted(benchmark::State &state, bool set) {
    settings(set);
    std::vector<std::string> requests;
    for (uint32_t tick = 0; tick < 4096; ++tick) requests.push_back(ping(false, tick));
    char buf[VEKWIRE_BUF_SIZE];
    size_t i = 0;
    for (auto _ : state) {
        if (i == requests.size()) {
            // The guard would fill: start it afresh, untimed.
            state.PauseTiming();
            settings(set);
            i = 0;
            state.ResumeTiming();
        }
        memcpy(buf, requests[i].c_str(), requests[i].size() + 1);
        ++i;
        benchmark::DoNotOptimize(vek_handle_datagram(&cs, buf, &inside));
    }
    settings(false);
}
void accepted_ping_defaults(benchmark::State &state) {
    accepted(state, false);
}
BENCHMARK(accepted_ping_defaults);
void accepted_ping_all_set(benchmark::State &state) {
    accepted(state, true);
}
BENCHMARK(accepted_ping_all_set);

// The same PING again and again: answered from the guard after the first.
void repeat_under_guard(benchmark::State &state) {
    settings(true);
    on_copies(state, ping(), [](char *buf) { return vek_handle_datagram(&cs, buf, &inside); });
    settings(false);
}
BENCHMARK(repeat_under_guard);

// A start of the daemon with 16,000 records in the guard's file (a busy
// daemon restarted): the old file read, its records taken, the new file
// allocated, synced and put in its place.
void guard_start_16000_records(benchmark::State &state) {
    settings(true);
    char buf[VEKWIRE_BUF_SIZE];
    for (uint32_t tick = 0; tick < 16000; ++tick) {
        const std::string r = ping(false, 0x10000 + tick);
        memcpy(buf, r.c_str(), r.size() + 1);
        vek_handle_datagram(&cs, buf, &inside);
    }
    for (auto _ : state) settings(true, true);
    state.counters["records"] = static_cast<double>(vekreplay_count());
    settings(false);
}
BENCHMARK(guard_start_16000_records)->Unit(benchmark::kMillisecond)->Iterations(10);

// A flood of wrong hashes: examined at the defaults; under the fail limit,
// once its budget is spent, dropped unexamined.
void wrong_hash_defaults(benchmark::State &state) {
    settings(false);
    on_copies(state, ping(true), [](char *buf) { return vek_handle_datagram(&cs, buf, &inside); });
}
BENCHMARK(wrong_hash_defaults);
void wrong_hash_limit_spent(benchmark::State &state) {
    settings(true);
    on_copies(state, ping(true), [](char *buf) { return vek_handle_datagram(&cs, buf, &inside); });
    settings(false);
}
BENCHMARK(wrong_hash_limit_spent);

// A sender outside VEKCTRL_ALLOW (only an address handed to the filter: the
// record has no socket, so nothing is ever sent).
void not_allowed(benchmark::State &state) {
    settings(true);
    static const sockaddr_in outside = from("172.16.0.1");
    on_copies(state, ping(), [](char *buf) { return vek_handle_datagram(&cs, buf, &outside); });
    settings(false);
}
BENCHMARK(not_allowed);

} // namespace

int main(int argc, char **argv) {
    const int null = open("/dev/null", O_WRONLY);
    if (null < 0 || !freopen("/dev/null", "w", stdout) || !vekconsole_start(null)) return 1;
    vektest_started_record(&cs, "main", null);
    const vektest::temp_dir dir;
    guard_file = dir.file("vekctrl.replay");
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
    if (ns.count("accepted_ping_defaults") && ns.count("accepted_ping_all_set") &&
        ns.count("rejected_hash") && ns.count("wrong_hash_defaults"))
        fprintf(stderr,
                "network settings: an accepted datagram %.0f ns all set vs %.0f ns at the "
                "defaults (%.2fx); a wrong hash %.1f ns at the defaults vs %.1f ns with no "
                "setting looked at (%.2fx)\n",
                ns.at("accepted_ping_all_set"), ns.at("accepted_ping_defaults"),
                ns.at("accepted_ping_all_set") / ns.at("accepted_ping_defaults"),
                ns.at("wrong_hash_defaults"), ns.at("rejected_hash"),
                ns.at("wrong_hash_defaults") / ns.at("rejected_hash"));
    if (ns.count("accepted_ping_mac") && ns.count("accepted_ping") &&
        ns.count("rejected_tag_mac") && ns.count("rejected_hash"))
        fprintf(stderr,
                "MAC key: an accepted PING %.0f ns vs %.0f ns with the table key (%+.0f ns); a "
                "wrong tag %.0f ns vs a wrong table hash %.0f ns; a wrong tag costs %.2f of an "
                "accepted PING\n",
                ns.at("accepted_ping_mac"), ns.at("accepted_ping"),
                ns.at("accepted_ping_mac") - ns.at("accepted_ping"), ns.at("rejected_tag_mac"),
                ns.at("rejected_hash"), ns.at("rejected_tag_mac") / ns.at("accepted_ping_mac"));
    vekconsole_stop(1000);
    return 0;
}
