// What one refresh pass costs on the simulated bank with the real clocks:
// a steady pass, and a pass with every input's debounce running.
//   bench_refresh [--benchmark_filter=...]   (figures only, no pass or fail)
// pass_table/4 and pass_table/32 compare tables of 4 and 32 devices,
// pass_board/4 and pass_board/32 the same with buttons and sensors.
#include "gpio.h"
#include "vekclock.h"
#include "vekconf.h"
#include "vekctrl.h"
#include "vekerr.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

ctrl_state cs{};

void pass_steady(benchmark::State &state) {
    for (auto _ : state) vek_update_gpio_states(&cs);
}
BENCHMARK(pass_steady);

// The feedback inputs read active against a state of 0, with an interval
// that never runs out: every pass reads the debounce clock (once, for all four).
void pass_debouncing(benchmark::State &state) {
    // The record owns its log's descriptor: what changes is saved, not the record.
    std::vector<io_device> saved(vekctrl_devices(&cs).begin(), vekctrl_devices(&cs).end());
    for (io_device &d : vekctrl_devices(&cs)) {
        d.io_state[2] = 0;
        d.io_debounce[2] = 1e9;
    }
    for (const unsigned g : {20u, 21u, 22u, 23u}) gpio_set_pull_up_down(g, GPIO_PUD_DOWN);
    for (auto _ : state) vek_update_gpio_states(&cs);
    for (const unsigned g : {20u, 21u, 22u, 23u}) gpio_set_pull_up_down(g, GPIO_PUD_UP);
    std::copy(saved.begin(), saved.end(), vekctrl_devices(&cs).begin());
}
BENCHMARK(pass_debouncing);

// The pass over tables of 4 and of 32 devices of the default devices' shape
// (output, feedback, indicator), their GPIOs the default table's again and
// again: the pass must grow no more than linearly with the table, so the
// time per device (ns_per_device) should stay the same.
void pass_table(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    vektable table{};
    table.count = n;
    for (int i = 0; i < n; ++i) {
        table.devices[i] = vektable_default.devices[i % vektable_default.count];
        snprintf(table.devices[i].name, sizeof table.devices[i].name, "D%d", i);
    }
    static ctrl_state big{};
    vek_fill_devices(&big, table);
    vek_configure_pins(&big, vekconf{});
    for (auto _ : state) vek_update_gpio_states(&big);
    state.counters["ns_per_device"] = benchmark::Counter(
        n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(pass_table)->Arg(4)->Arg(32);

// Boards of 4 and of 32 devices with buttons and sensors: every other device
// a switch with a button in flip mode (output, button, feedback, indicator),
// the others sensors (feedback, indicator). The pass must stay linear in
// pins, so the time per pin (ns_per_pin) should stay the same.
void pass_board(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    vektable table{};
    vekconf conf;
    table.count = n;
    int pins = 0;
    for (int i = 0; i < n; ++i) {
        vektable_device &d = table.devices[i];
        d = vektable_default.devices[i % vektable_default.count];
        snprintf(d.name, sizeof d.name, "D%d", i);
        if (i % 2 == 0) {
            d.io_type[VEK_PIN_BUTTON] = IO_INPUT;
            d.io_gpio[VEK_PIN_BUTTON] = 24 + i % 4;
            conf.button[i] = VEKCONF_BUTTON_FLIP;
        } else {
            d.io_type[VEK_PIN_SWITCHED] = IO_NONE;
        }
        for (const int32_t type : d.io_type) pins += type != IO_NONE;
    }
    static ctrl_state big{};
    vek_fill_devices(&big, table);
    vek_configure_pins(&big, conf);
    for (auto _ : state) vek_update_gpio_states(&big);
    state.counters["ns_per_pin"] = benchmark::Counter(
        pins, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(pass_board)->Arg(4)->Arg(32);

// The clock seam against the C library's clock, for comparison.
void clock_direct(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(clock());
}
BENCHMARK(clock_direct);

void clock_through_seam(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(vekclock_clock());
}
BENCHMARK(clock_through_seam);

} // namespace

int main(int argc, char **argv) {
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vekctrl-bench-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        fprintf(stderr, "bench_refresh: %s: %s\n", path.c_str(), strerror(errno));
        return 1;
    }
    close(fd);
    vekconf conf;
    conf.gpio = "sim";
    conf.sim_file = path;
    vekerr err;
    if (gpio_initialise(conf, &err) < 0) {
        fprintf(stderr, "bench_refresh: %s\n", err.text);
        unlink(path.c_str());
        return 1;
    }
    vek_fill_devices(&cs, vektable_default);
    vek_configure_pins(&cs, vekconf{});

    benchmark::Initialize(&argc, argv);
    const bool bad_args = benchmark::ReportUnrecognizedArguments(argc, argv);
    if (!bad_args) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    gpio_terminate();
    unlink(path.c_str());
    return bad_args ? 2 : 0;
}
