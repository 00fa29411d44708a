#include "vekreplay.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

namespace {

constexpr uint32_t BUCKETS = 2 * VEKREPLAY_RECORDS; // chains stay short

struct record {
    uint64_t hash;
    int64_t keep_until;    // wall clock, seconds
    int64_t keep_until_ns; // monotonic clock
    uint32_t off;          // of the body in the arena; its reply follows it
    uint32_t next;         // the next record of its bucket, plus one; 0 ends the chain
    uint16_t body_len;
    uint16_t reply_len;
};

// Records and arena are both rings in order of admission, so the record
// forgotten first is always the one whose bytes start the used part.
struct store {
    record records[VEKREPLAY_RECORDS];
    uint32_t buckets[BUCKETS]; // first record of the chain, plus one; 0: none
    char arena[VEKREPLAY_ARENA];
};
// Mapped once, by the first vekreplay_init: a daemon without the guard does not
// carry its 4.8 MiB, and pages are only backed as they are used.
store *mem;
record *records;
uint32_t *buckets;
char *arena;

uint8_t key[16];
uint32_t oldest;
uint32_t count;
uint32_t arena_head; // where the next record's bytes go
record *pending;     // admitted last as NEW, waiting for its reply

uint64_t rotl(uint64_t x, int b) {
    return x << b | x >> (64 - b);
}

uint64_t load64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void sip_round(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) {
    v0 += v1;
    v1 = rotl(v1, 13) ^ v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotl(v1, 17) ^ v2;
    v2 = rotl(v2, 32);
}

uint32_t *chain_of(uint64_t hash) {
    return &buckets[hash & (BUCKETS - 1)];
}

void forget_oldest() {
    const uint32_t link = oldest + 1;
    for (uint32_t *p = chain_of(records[oldest].hash); *p != 0; p = &records[*p - 1].next) {
        if (*p == link) {
            *p = records[oldest].next;
            break;
        }
    }
    if (pending == &records[oldest]) pending = nullptr;
    oldest = (oldest + 1) % VEKREPLAY_RECORDS;
    --count;
}

// Where n bytes fit after the newest record, or -1. The used part is
// [tail, head) or, wrapped, [tail, end) and [0, head); head never reaches
// tail from below, so head == tail only ever means empty.
int64_t arena_room(uint32_t n) {
    const int64_t none = -1;
    if (count == 0) return n <= VEKREPLAY_ARENA ? 0 : none;
    const uint32_t tail = records[oldest].off;
    if (arena_head > tail) {
        if (VEKREPLAY_ARENA - arena_head >= n) return arena_head;
        return n < tail ? 0 : none;
    }
    return arena_head + n < tail ? int64_t{arena_head} : none;
}

} // namespace

uint64_t vekreplay_siphash(const uint8_t k[16], const void *data, size_t len) {
    const auto *in = static_cast<const uint8_t *>(data);
    const uint64_t k0 = load64(k);
    const uint64_t k1 = load64(k + 8);
    uint64_t v0 = 0x736f6d6570736575 ^ k0;
    uint64_t v1 = 0x646f72616e646f6d ^ k1;
    uint64_t v2 = 0x6c7967656e657261 ^ k0;
    uint64_t v3 = 0x7465646279746573 ^ k1;
    const size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        const uint64_t m = load64(in + i);
        v3 ^= m;
        sip_round(v0, v1, v2, v3);
        sip_round(v0, v1, v2, v3);
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(len) << 56;
    for (size_t j = 0; j < len % 8; ++j) last |= static_cast<uint64_t>(in[whole + j]) << (8 * j);
    v3 ^= last;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

bool vekreplay_init(const uint8_t k[16]) {
    if (!mem) {
        void *m = mmap(nullptr, sizeof(store), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (m == MAP_FAILED) return false;
        mem = static_cast<store *>(m);
        records = mem->records;
        buckets = mem->buckets;
        arena = mem->arena;
    }
    memcpy(key, k, sizeof key);
    memset(buckets, 0, sizeof mem->buckets);
    oldest = count = arena_head = 0;
    pending = nullptr;
    return true;
}

vekreplay_verdict vekreplay_admit(const char *body, size_t len, int64_t keep_until,
                                  vekreplay_now now, const char **reply, size_t *reply_len) {
    pending = nullptr;
    while (count > 0 && records[oldest].keep_until < now.wall &&
           records[oldest].keep_until_ns < now.monotonic_ns)
        forget_oldest();
    if (len == 0 || len > VEKREPLAY_BODY_MAX) return VEKREPLAY_FULL;

    const uint64_t hash = vekreplay_siphash(key, body, len);
    uint32_t *chain = chain_of(hash);
    for (uint32_t link = *chain; link != 0; link = records[link - 1].next) {
        const record &r = records[link - 1];
        // The keyed hash only finds candidates; the bytes decide. A record
        // past its time is still the body's: one body, one record.
        if (r.hash == hash && r.body_len == len && memcmp(arena + r.off, body, len) == 0) {
            *reply = arena + r.off + len;
            *reply_len = r.reply_len;
            return VEKREPLAY_REPEAT;
        }
    }

    if (count == VEKREPLAY_RECORDS) return VEKREPLAY_FULL;
    const int64_t off = arena_room(static_cast<uint32_t>(len + VEKREPLAY_REPLY_MAX));
    if (off < 0) return VEKREPLAY_FULL;

    const uint32_t i = (oldest + count) % VEKREPLAY_RECORDS;
    record &r = records[i];
    // As long again on the monotonic clock; bounded (to 136 years), so that
    // no pair of clock readings overflows.
    constexpr int64_t LONGEST = int64_t{1} << 32;
    const int64_t left = std::clamp(keep_until - now.wall, -LONGEST, LONGEST);
    r = record{.hash = hash,
               .keep_until = keep_until,
               .keep_until_ns = now.monotonic_ns + left * 1'000'000'000,
               .off = static_cast<uint32_t>(off),
               .next = *chain,
               .body_len = static_cast<uint16_t>(len),
               .reply_len = 0};
    *chain = i + 1;
    ++count;
    memcpy(arena + r.off, body, len);
    // Room for the longest reply now; vekreplay_set_reply gives back the rest.
    arena_head = r.off + static_cast<uint32_t>(len + VEKREPLAY_REPLY_MAX);
    pending = &r;
    return VEKREPLAY_NEW;
}

void vekreplay_set_reply(const char *reply, size_t len) {
    if (!pending) return;
    if (len > VEKREPLAY_REPLY_MAX) len = VEKREPLAY_REPLY_MAX;
    memcpy(arena + pending->off + pending->body_len, reply, len);
    pending->reply_len = static_cast<uint16_t>(len);
    arena_head = pending->off + pending->body_len + static_cast<uint32_t>(len);
    pending = nullptr;
}

size_t vekreplay_count() {
    return count;
}
