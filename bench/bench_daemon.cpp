// The real daemon on the simulated GPIO, seen from a peer on loopback: round
// trips of PING orders, and the daemon's memory. Figures only.
//   tests/netns-run build/test/bench/bench_daemon [ORDERS]   (each configuration)
// It binds UDP port 1962, so run it in a network namespace of its own.
#include "harness.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

using namespace sys;

namespace {

// A process's resident memory, and its peak as status shows it (which a
// 6.1 kernel updates only now and then).
void print_memory(int pid) {
    printf("daemon resident: %ld kB\n", memory_kib(pid));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) printf("daemon %s\n", line.c_str());
}

// ORDERS PING round trips through a daemon started with env, and its memory
// before and after.
bool run(const char *label, const std::vector<std::string> &env, int orders) {
    printf("== %s\n", label);
    temp_dir dir;
    sim_set(dir, 20, 0);
    server d(dir, {}, env);
    if (!d.wait_ready()) {
        fprintf(stderr, "bench_daemon: the daemon did not start\n%s", d.err().c_str());
        return false;
    }
    print_memory(d.pid());

    peer p;
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(orders));
    int lost = 0;
    for (int i = 0; i < orders; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (order(p, "main", "OUT1", "PING") != "done OFF") ++lost;
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        micros.push_back(took.count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
    printf("%d PING round trips (%d without the expected reply): median %.0f us, "
           "90%% %.0f us, 99%% %.0f us, max %.0f us\n",
           orders, lost, at(0.5), at(0.9), at(0.99), micros.back());
    print_memory(d.pid());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const int orders = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    // The same orders with the network settings at their defaults, then all
    // set: the replay guard then keeps every one of them.
    return run("settings at their defaults", {}, orders) &&
                   run("VEKCTRL_ALLOW, VEKCTRL_FAIL_LIMIT and VEKCTRL_REPLAY_GUARD set",
                       {"VEKCTRL_ALLOW=127.0.0.0/8", "VEKCTRL_FAIL_LIMIT=10",
                        "VEKCTRL_REPLAY_GUARD=on"},
                       orders)
               ? 0
               : 1;
}
