// What a key's check costs a datagram, MAC key beside table key, without
// Google Benchmark, so that it runs under qemu-user in the cross builds too
// (qemu-arm -cpu arm1176 -L /usr/arm-linux-gnueabi bench_tag): an accepted
// order's share (its request verified, its reply sealed) and a refused one's
// (a wrong tag or hash verified). Rounds take the two keys in turn.
//   bench_tag [ROUNDS]   (figures only, no pass or fail)
#include "vekhash.h"
#include "vekkey.h"
#include "vekwire.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

volatile int sink;

// Nanoseconds a call of f on a fresh copy of text, over n calls.
template <typename F> double per_call(const char *text, int n, F f) {
    char buf[VEKWIRE_BUF_SIZE];
    const size_t len = strlen(text) + 1;
    const auto start = steady::now();
    for (int i = 0; i < n; ++i) {
        memcpy(buf, text, len);
        sink = f(buf);
    }
    return std::chrono::duration<double, std::nano>(steady::now() - start).count() / n;
}

struct figures {
    double accepted, refused;
};

figures measure(const vekkey &key, int n) {
    char request[VEKWIRE_BUF_SIZE], reply[VEKWIRE_BUF_SIZE];
    vekwire_format_request(key, request, sizeof request, "bench", "main", "OUT1", "PING",
                           0x5f3a1b2c, 0x1a);
    vekwire_format_reply_body(reply, sizeof reply, "vekctrl", "done", "bench-main-OUT1-PING", "OFF",
                              "5f3a1b2c-1a-");
    char wrong[VEKWIRE_BUF_SIZE];
    memcpy(wrong, request, sizeof wrong);
    char &last = wrong[strlen(wrong) - 1];
    last = last == '0' ? '1' : '0';
    const double verify = per_call(request, n, [&](char *b) { return vekhash_verify(key, b); });
    const double seal =
        per_call(reply, n, [&](char *b) { return vekhash_seal(key, b, VEKWIRE_REPLY_CAPACITY); });
    const double refuse = per_call(wrong, n, [&](char *b) { return vekhash_verify(key, b); });
    return {verify + seal, refuse};
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    uint8_t secret[VEKKEY_SECRET_SIZE];
    for (int i = 0; i < VEKKEY_SECRET_SIZE; ++i) secret[i] = static_cast<uint8_t>(i);
    const vekkey mac = vekkey_mac(secret);
    const vekkey &table = vekkey_builtin;
    const int n = 20000;
    std::vector<double> ta, tr, ma, mr;
    for (int r = 0; r < rounds; ++r) {
        const figures t = measure(table, n), m = measure(mac, n);
        ta.push_back(t.accepted);
        tr.push_back(t.refused);
        ma.push_back(m.accepted);
        mr.push_back(m.refused);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    printf("medians of %d rounds of %d calls\n", rounds, n);
    printf("accepted order (verify + seal): table %.0f ns, MAC %.0f ns (%+.0f ns, %.1fx)\n",
           median(ta), median(ma), median(ma) - median(ta), median(ma) / median(ta));
    printf("refused (wrong hash or tag):    table %.0f ns, MAC %.0f ns (%.1fx)\n", median(tr),
           median(mr), median(mr) / median(tr));
    return 0;
}
