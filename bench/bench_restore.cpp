// VEKCTRL_START=restore: what one save of the state file costs on the disk of
// a directory, and ON/OFF round trips through the real daemon with restore
// beside the same orders with off, measured in one run. Figures only.
//   tests/netns-run build/test/bench/bench_restore [DIRECTORY [ORDERS]]
// DIRECTORY (default: a temporary one) is where the saves are timed; put it
// on the disk in question (an SD card). It binds UDP port 1962.
#include "harness.h"
#include "vekerr.h"
#include "vekstatefile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace sys;
using micros = std::chrono::duration<double, std::micro>;

namespace {

struct spread {
    double p50, p99, max;
};

spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[static_cast<size_t>(q * (v.size() - 1))]; };
    return {at(0.5), at(0.99), v.back()};
}

// ON and OFF in turn on OUT1 (its feedback active), each a change that the
// daemon keeps when restore is set.
spread round_trips(const std::vector<std::string> &env, int orders, bool *ok) {
    temp_dir dir;
    sim_set(dir, 20, 0);
    server d(dir, {}, env);
    *ok = d.wait_ready();
    std::vector<double> took;
    peer p;
    for (int i = 0; *ok && i < orders; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const char *command = i % 2 ? "OFF" : "ON";
        *ok = order(p, "main", "OUT1", command) == std::string("done ") + command;
        took.push_back(micros(std::chrono::steady_clock::now() - start).count());
    }
    return *ok ? spread_of(took) : spread{};
}

} // namespace

int main(int argc, char **argv) {
    const int orders = argc > 2 ? std::max(2, atoi(argv[2])) : 1000;
    temp_dir scratch;
    const std::string where = argc > 1 ? argv[1] : scratch.path();
    const std::string path = where + "/bench.state";

    std::vector<double> saves;
    vekstatefile_states s{};
    for (int i = 0; i < 200; ++i) {
        s.state[0] = i % 2;
        vekerr err{};
        const auto start = std::chrono::steady_clock::now();
        if (!vekstatefile_save(path.c_str(), s, &err)) {
            fprintf(stderr, "bench_restore: %s\n", err.text);
            return 1;
        }
        saves.push_back(micros(std::chrono::steady_clock::now() - start).count());
    }
    unlink(path.c_str());
    const spread save = spread_of(saves);
    printf("state file save (write, fsync, rename, fsync of the directory) in %s: "
           "median %.0f us, 99%% %.0f us, max %.0f us\n",
           where.c_str(), save.p50, save.p99, save.max);

    bool ok_off = false, ok_restore = false;
    const spread off = round_trips({"VEKCTRL_START=off"}, orders, &ok_off);
    const spread restore = round_trips({"VEKCTRL_START=restore"}, orders, &ok_restore);
    if (!ok_off || !ok_restore) {
        fprintf(stderr, "bench_restore: an order went unanswered\n");
        return 1;
    }
    printf("%d ON/OFF round trips, start off:     median %.0f us, 99%% %.0f us, max %.0f us\n",
           orders, off.p50, off.p99, off.max);
    printf("%d ON/OFF round trips, start restore: median %.0f us, 99%% %.0f us, max %.0f us\n",
           orders, restore.p50, restore.p99, restore.max);
    printf("restore / off: median %.2f, 99%% %.2f\n", restore.p50 / off.p50, restore.p99 / off.p99);
    return 0;
}
