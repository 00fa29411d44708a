#include "vekreplay.h"

#include "vekerr.h"
#include "vekfd.h"
#include "vekfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

namespace {

constexpr uint32_t BUCKETS = 2 * VEKREPLAY_RECORDS; // chains stay short

struct record {
    uint64_t hash;         // under this run's key; made again when a file is restored
    int64_t keep_until;    // wall clock, seconds
    int64_t keep_until_ns; // monotonic clock
    uint32_t off;          // of the body in the arena; its reply follows it
    uint32_t next;         // the next record of its bucket, plus one; 0 ends the chain
    uint16_t body_len;
    uint16_t reply_len; // 0: none yet
};

// The version is the last byte: a file of another layout starts afresh.
constexpr char MAGIC[] = "vekctrl replay 1";
constexpr size_t MAGIC_LEN = sizeof MAGIC - 1;

struct header {
    char magic[MAGIC_LEN];
    // The layout, so that a build of other sizes takes nothing from this file.
    uint32_t records, arena, body_max, reply_max;
    // Records forgotten and admitted so far, both wrapping: the oldest is
    // first % VEKREPLAY_RECORDS, the count next - first. Each changes with
    // one store, so a process killed at any point leaves a whole ring.
    uint32_t first;
    uint32_t next;
    int64_t seen_ns; // the monotonic clock at the last admission
    char spare[16];
};

// The file's layout, also the guard's memory. Records and arena are both
// rings in order of admission, so the record forgotten first is always the
// one whose bytes start the used part.
struct image {
    header head;
    record records[VEKREPLAY_RECORDS];
    char arena[VEKREPLAY_ARENA];
};
static_assert(sizeof(header) == 64 && sizeof(record) == 40, "the file's layout");
static_assert(VEKREPLAY_RECORDS % 2 == 0 && (VEKREPLAY_RECORDS & (VEKREPLAY_RECORDS - 1)) == 0,
              "the counters wrap at 2^32, a multiple of the ring");

image *mem; // the open file, mapped shared
header *head;
record *records;
char *arena;
vekfd file; // the open file, for its sync
// Not in the file: the chains are made again under each run's key.
uint32_t *buckets;

uint8_t key[16];
uint32_t arena_head; // where the next record's bytes go
record *pending;     // admitted last as NEW, waiting for its reply

// What is stored before it is stored in the file: the compiler keeps the
// order, and a killed process leaves the stores it made (the page cache is
// the file), so a record is counted only once its bytes are there.
void in_order() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

uint32_t oldest() {
    return head->first % VEKREPLAY_RECORDS;
}
uint32_t count() {
    return head->next - head->first;
}

uint32_t *chain_of(uint64_t hash) {
    return &buckets[hash & (BUCKETS - 1)];
}

void forget_oldest() {
    const uint32_t i = oldest();
    const uint32_t link = i + 1;
    for (uint32_t *p = chain_of(records[i].hash); *p != 0; p = &records[*p - 1].next) {
        if (*p == link) {
            *p = records[i].next;
            break;
        }
    }
    if (pending == &records[i]) pending = nullptr;
    ++head->first;
}

// Where n bytes fit after the newest record, or -1. The used part is
// [tail, head) or, wrapped, [tail, end) and [0, head); head never reaches
// tail from below, so head == tail only ever means empty.
int64_t arena_room(uint32_t n) {
    const int64_t none = -1;
    if (count() == 0) return n <= VEKREPLAY_ARENA ? 0 : none;
    const uint32_t tail = records[oldest()].off;
    if (arena_head > tail) {
        if (VEKREPLAY_ARENA - arena_head >= n) return arena_head;
        return n < tail ? 0 : none;
    }
    return arena_head + n < tail ? int64_t{arena_head} : none;
}

// The record of an equal body, or nullptr. The keyed hash only finds
// candidates; the bytes decide.
record *find(uint64_t hash, const char *body, size_t len) {
    for (uint32_t link = *chain_of(hash); link != 0; link = records[link - 1].next) {
        record &r = records[link - 1];
        if (r.hash == hash && r.body_len == len && memcmp(arena + r.off, body, len) == 0) return &r;
    }
    return nullptr;
}

// Remembers body with room for a reply of up to room bytes after it;
// nullptr when the records or the bytes are all taken.
record *insert(uint64_t hash, const char *body, size_t len, int64_t keep_until,
               int64_t keep_until_ns, uint32_t room) {
    if (count() == VEKREPLAY_RECORDS) return nullptr;
    const int64_t off = arena_room(static_cast<uint32_t>(len) + room);
    if (off < 0) return nullptr;
    const uint32_t i = head->next % VEKREPLAY_RECORDS;
    uint32_t *chain = chain_of(hash);
    record &r = records[i];
    memcpy(arena + off, body, len);
    r = record{.hash = hash,
               .keep_until = keep_until,
               .keep_until_ns = keep_until_ns,
               .off = static_cast<uint32_t>(off),
               .next = *chain,
               .body_len = static_cast<uint16_t>(len),
               .reply_len = 0};
    in_order();
    ++head->next;
    *chain = i + 1;
    arena_head = r.off + static_cast<uint32_t>(len) + room;
    return &r;
}

// The reply of r, in the room insert left after its body.
void store_reply(record *r, const char *reply, size_t len) {
    memcpy(arena + r->off + r->body_len, reply, len);
    in_order();
    r->reply_len = static_cast<uint16_t>(len);
    arena_head = r->off + r->body_len + static_cast<uint32_t>(len);
}

void forget_all(vekreplay_now now) {
    memset(buckets, 0, BUCKETS * sizeof *buckets);
    head->first = head->next = 0;
    head->seen_ns = now.monotonic_ns;
    arena_head = 0;
    pending = nullptr;
}

// As long again on the monotonic clock; bounded (to 136 years), so that
// no pair of clock readings overflows.
constexpr int64_t LONGEST = int64_t{1} << 32;
constexpr int64_t NS = 1'000'000'000;

bool fail(vekerr *err, const char *path, const char *what) {
    return vekerr_set(err, "%s: %s: %s", path, what, strerror(errno));
}

// What path holds, read whole into buf (cap bytes): *size is what was read,
// cap when the file is larger. A missing file reads as none (*size 0,
// *found false). Only the owner's regular file that others may not write is
// read; a link is never followed, a FIFO never waited for.
bool read_old(const char *path, char *buf, size_t cap, size_t *size, bool *found, vekerr *err) {
    *size = 0;
    *found = false;
    const vekfd fd = vekfile_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (!fd && errno == ENOENT) return true;
    if (!fd && errno == ELOOP) return vekerr_set(err, "%s: a symbolic link: refused", path);
    if (!fd) return fail(err, path, "cannot open");
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return fail(err, path, "cannot stat");
    if (!S_ISREG(st.st_mode)) return vekerr_set(err, "%s: not a regular file: refused", path);
    if (st.st_uid != geteuid())
        return vekerr_set(err, "%s: owned by user %u, not by the daemon's: refused", path,
                          static_cast<unsigned>(st.st_uid));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return vekerr_set(err, "%s: others than its owner may write it: refused", path);
    *found = true;
    while (*size < cap) {
        const ssize_t r = pread(fd.get(), buf + *size, cap - *size, static_cast<off_t>(*size));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(err, path, "cannot read");
        if (r == 0) break;
        *size += static_cast<size_t>(r);
    }
    return true;
}

// A new file at temp, sized and allocated for the whole image (so that no
// store into its mapping ever meets a full disk). A stale temporary (a
// regular file) is removed first; anything else there is refused.
vekfd create_file(const char *temp, vekerr *err) {
    vekfd fd = vekfile_create(temp, O_RDWR, 0600, err);
    if (!fd) return fd;
    const int e = posix_fallocate(fd.get(), 0, sizeof(image));
    if (e != 0) {
        errno = e;
        fail(err, temp, "cannot allocate its 4.7 MiB");
        unlink(temp);
        fd.reset();
    }
    return fd;
}

} // namespace

uint64_t vekreplay_siphash(const uint8_t k[16], const void *data, size_t len) {
    static_assert(crypto_shorthash_siphash24_KEYBYTES == 16);
    uint8_t out[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(out, static_cast<const unsigned char *>(data), len, k);
    // The bytes are the hash's little-endian value.
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | out[i];
    return v;
}

namespace {

// A file that does not begin as a guard file does (the version aside): no
// damage the guard's own writes could leave, so someone else's.
bool foreign(const char *img, size_t size) {
    return memcmp(img, MAGIC, std::min(size, MAGIC_LEN - 1)) != 0;
}

// An anonymous mapping of n bytes, gone with its owner.
struct scratch {
    explicit scratch(size_t size) : n(size) {
        void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        p = m == MAP_FAILED ? nullptr : static_cast<char *>(m);
    }
    ~scratch() {
        if (p) munmap(p, n);
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    size_t n;
    char *p;
};

} // namespace

bool vekreplay_open(const char *path, const uint8_t k[16], vekreplay_now now, vekerr *note,
                    vekerr *err) {
    note->text[0] = '\0';
    char temp[PATH_MAX + 8];
    if (strlen(path) >= PATH_MAX - 1 ||
        snprintf(temp, sizeof temp, "%s.tmp", path) >= static_cast<int>(sizeof temp))
        return vekerr_set(err, "%s: name too long", path);
    if (!buckets) {
        void *m = mmap(nullptr, BUCKETS * sizeof *buckets, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) return fail(err, path, "cannot map the guard's index");
        buckets = static_cast<uint32_t *>(m);
    }

    // One byte more than a guard file holds, so that a larger file shows.
    const scratch old(sizeof(image) + 1);
    if (!old.p) return fail(err, path, "cannot map room to read it");
    size_t size = 0;
    bool found = false;
    if (!read_old(path, old.p, old.n, &size, &found, err)) return false;
    if (found && foreign(old.p, size))
        return vekerr_set(err,
                          "%s: not a replay guard file (it does not begin with \"%s\"): refused",
                          path, MAGIC);

    vekfd fd = create_file(temp, err);
    if (!fd) return false;
    void *m = mmap(nullptr, sizeof(image), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (m == MAP_FAILED) {
        fail(err, temp, "cannot map");
        unlink(temp);
        return false;
    }
    if (mem) munmap(mem, sizeof(image));
    mem = static_cast<image *>(m);
    head = &mem->head;
    records = mem->records;
    arena = mem->arena;
    file = std::move(fd);
    memcpy(key, k, sizeof key);
    memcpy(head->magic, MAGIC, MAGIC_LEN);
    head->records = VEKREPLAY_RECORDS;
    head->arena = VEKREPLAY_ARENA;
    head->body_max = VEKREPLAY_BODY_MAX;
    head->reply_max = VEKREPLAY_REPLY_MAX;

    vekerr why{};
    const vekreplay_file judged =
        found ? vekreplay_restore(old.p, size, now, &why) : (forget_all(now), VEKREPLAY_FILE_SOUND);
    // Synced once here, at the start: the file then holds what the old one
    // held, whatever happens to the power before the kernel writes it back.
    if (fsync(file.get()) != 0 || rename(temp, path) != 0) {
        fail(err, path, "cannot put the new file in place");
        unlink(temp);
        return false;
    }
    if (!vekfile_sync_directory(path, err)) return false;
    if (judged == VEKREPLAY_FILE_DAMAGED)
        vekerr_set(note, "%s: damaged (%s): the guard starts with the %u sound records", path,
                   why.text, static_cast<unsigned>(count()));
    return true;
}

vekreplay_file vekreplay_restore(const void *bytes, size_t size, vekreplay_now now, vekerr *why) {
    const auto *img = static_cast<const char *>(bytes);
    forget_all(now);
    if (foreign(img, size)) {
        vekerr_set(why, "it does not begin with \"%s\"", MAGIC);
        return VEKREPLAY_FILE_FOREIGN;
    }
    if (size == 0) {
        vekerr_set(why, "empty");
        return VEKREPLAY_FILE_DAMAGED;
    }
    if (size != sizeof(image)) {
        // A file is read to a byte past a guard file's size, no further.
        if (size < sizeof(image))
            vekerr_set(why, "%zu bytes, not %zu", size, sizeof(image));
        else
            vekerr_set(why, "more than %zu bytes", sizeof(image));
        return VEKREPLAY_FILE_DAMAGED;
    }
    header h;
    memcpy(&h, img, sizeof h);
    if (memcmp(h.magic, MAGIC, MAGIC_LEN) != 0 || h.records != VEKREPLAY_RECORDS ||
        h.arena != VEKREPLAY_ARENA || h.body_max != VEKREPLAY_BODY_MAX ||
        h.reply_max != VEKREPLAY_REPLY_MAX) {
        vekerr_set(why, "laid out for another build");
        return VEKREPLAY_FILE_DAMAGED;
    }
    const uint32_t n = h.next - h.first;
    if (n > VEKREPLAY_RECORDS) {
        vekerr_set(why, "a count of %u records", static_cast<unsigned>(n));
        return VEKREPLAY_FILE_DAMAGED;
    }

    constexpr int64_t MOST_NS = LONGEST * NS;
    uint32_t unsound = 0;
    for (uint32_t k = 0; k < n; ++k) {
        record r;
        memcpy(&r, img + offsetof(image, records) + (h.first + k) % VEKREPLAY_RECORDS * sizeof r,
               sizeof r);
        if (r.body_len == 0 || r.body_len > VEKREPLAY_BODY_MAX ||
            r.reply_len > VEKREPLAY_REPLY_MAX || r.off > VEKREPLAY_ARENA ||
            r.body_len + r.reply_len > VEKREPLAY_ARENA - r.off) {
            ++unsound;
            continue;
        }
        // What it had left on the monotonic clock when the file was last
        // written to: the clock of another boot means nothing here, and the
        // time the daemon was down only makes it longer.
        int64_t left = 0;
        if (r.keep_until_ns > h.seen_ns &&
            __builtin_sub_overflow(r.keep_until_ns, h.seen_ns, &left))
            left = MOST_NS;
        left = std::min(left, MOST_NS);
        if (left == 0 && r.keep_until < now.wall) continue; // past its time on both clocks
        const char *body = img + offsetof(image, arena) + r.off;
        const uint64_t hash = vekreplay_siphash(key, body, r.body_len);
        record *got = find(hash, body, r.body_len) ? nullptr // one body, one record
                                                   : insert(hash, body, r.body_len, r.keep_until,
                                                            now.monotonic_ns + left, r.reply_len);
        if (!got) {
            ++unsound;
            continue;
        }
        store_reply(got, body + r.body_len, r.reply_len);
    }
    if (unsound > 0) {
        vekerr_set(why, "%u of its %u records unsound", static_cast<unsigned>(unsound),
                   static_cast<unsigned>(n));
        return VEKREPLAY_FILE_DAMAGED;
    }
    return VEKREPLAY_FILE_SOUND;
}

vekreplay_verdict vekreplay_admit(const char *body, size_t len, int64_t keep_until,
                                  vekreplay_now now, const char **reply, size_t *reply_len) {
    pending = nullptr;
    head->seen_ns = now.monotonic_ns;
    while (count() > 0 && records[oldest()].keep_until < now.wall &&
           records[oldest()].keep_until_ns < now.monotonic_ns)
        forget_oldest();
    if (len == 0 || len > VEKREPLAY_BODY_MAX) return VEKREPLAY_FULL;

    const uint64_t hash = vekreplay_siphash(key, body, len);
    // A record past its time is still the body's: one body, one record.
    if (const record *r = find(hash, body, len)) {
        *reply = arena + r->off + len;
        *reply_len = r->reply_len;
        return VEKREPLAY_REPEAT;
    }
    const int64_t left = std::clamp(keep_until - now.wall, -LONGEST, LONGEST);
    // Room for the longest reply now; the reply gives back the rest.
    pending =
        insert(hash, body, len, keep_until, now.monotonic_ns + left * NS, VEKREPLAY_REPLY_MAX);
    return pending ? VEKREPLAY_NEW : VEKREPLAY_FULL;
}

void vekreplay_set_reply(const char *reply, size_t len) {
    if (!pending) return;
    store_reply(pending, reply, std::min<size_t>(len, VEKREPLAY_REPLY_MAX));
    pending = nullptr;
}

bool vekreplay_sync() {
    return !file || fdatasync(file.get()) == 0;
}

size_t vekreplay_count() {
    return mem ? count() : 0;
}
