#include "vekconsole.h"

#include "vektext.h"
#include "vekthread.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

static_assert((VEKCONSOLE_RING_SIZE & (VEKCONSOLE_RING_SIZE - 1)) == 0);
static_assert(VEKCONSOLE_RING_SIZE > VEKCONSOLE_STAGE_SIZE + 128);

// The loop's side: the datagram being accounted for.
char stage[VEKCONSOLE_STAGE_SIZE];
size_t staged = 0;
uint64_t dropped = 0;         // lines dropped, ever
uint64_t dropped_unshown = 0; // of those, not yet reported on the console

// Between the loop (producer) and the writer (consumer): byte counts that only
// grow; a count modulo the ring size is a position in the ring.
char ring[VEKCONSOLE_RING_SIZE];
std::atomic<size_t> head{0}; // written by the loop: bytes committed
std::atomic<size_t> tail{0}; // written by the writer: bytes written (or discarded)
std::atomic<bool> writer_idle{false};
std::atomic<bool> stopping{false};
std::atomic<bool> reader_gone{false};
std::atomic<uint32_t> wakeups{0};
std::atomic<bool> writer_alive{false}; // also a writer left behind by a stop

// The text of the time shown last, again for the same time: the orders of
// one second share it. Forgotten at each start, after which the zone stays.
time_t shown_time = 0;
char shown[64];
size_t shown_len = 0;

vekthread writer;
pid_t owner = 0; // the process that started the writer: a forked child has none
int out_fd = -1;

void wake_writer() {
    wakeups.fetch_add(1);
    wakeups.notify_one();
}

// Waits until the loop commits or asks the writer to stop. For a while after
// its last write the writer looks again every 200 us without being woken, so
// that the commits of a stream of datagrams cost the loop no system call;
// then it sleeps until woken, and an idle daemon costs nothing.
void wait_for_work(size_t t) {
    const timespec step{0, 200000};
    for (int looks = 0; looks < 100; ++looks) {
        nanosleep(&step, nullptr);
        if (head.load() != t || stopping.load()) return;
    }
    writer_idle.store(true);
    const uint32_t seen = wakeups.load();
    // The loop stores head before it reads writer_idle, and the writer stores
    // writer_idle before it reads head: one of the two sees the other.
    if (head.load() == t && !stopping.load()) wakeups.wait(seen);
    writer_idle.store(false);
}

void *write_loop(void *) {
    for (;;) {
        const size_t t = tail.load(std::memory_order_relaxed);
        const size_t h = head.load(std::memory_order_acquire);
        if (t == h) {
            if (stopping.load()) {
                writer_alive.store(false);
                return nullptr;
            }
            wait_for_work(t);
            continue;
        }
        if (reader_gone.load(std::memory_order_relaxed)) {
            tail.store(h, std::memory_order_release);
            continue;
        }
        const size_t at = t % VEKCONSOLE_RING_SIZE;
        const size_t n = h - t;
        iovec iov[2];
        int parts = 1;
        iov[0].iov_base = ring + at;
        iov[0].iov_len = n;
        if (at + n > VEKCONSOLE_RING_SIZE) {
            iov[0].iov_len = VEKCONSOLE_RING_SIZE - at;
            iov[1].iov_base = ring;
            iov[1].iov_len = n - iov[0].iov_len;
            parts = 2;
        }
        const ssize_t w = writev(out_fd, iov, parts);
        if (w > 0) {
            tail.store(t + static_cast<size_t>(w), std::memory_order_release);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone else made the descriptor non-blocking: wait here, not in the loop.
            pollfd p{out_fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            // The reader is gone (EPIPE) or the descriptor is unusable: what
            // comes from now on is discarded, and the daemon goes on.
            reader_gone.store(true, std::memory_order_relaxed);
        }
    }
}

size_t count_lines(const char *data, size_t n) {
    size_t lines = 0;
    for (const char *p = data, *end = data + n;
         (p = static_cast<const char *>(memchr(p, '\n', end - p))); ++p)
        ++lines;
    return lines;
}

// Copies n bytes into the ring at byte count h.
void ring_put(size_t h, const char *data, size_t n) {
    const size_t at = h % VEKCONSOLE_RING_SIZE;
    const size_t first = n < VEKCONSOLE_RING_SIZE - at ? n : VEKCONSOLE_RING_SIZE - at;
    memcpy(ring + at, data, first);
    memcpy(ring, data + first, n - first);
}

const char DAY[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char MONTH[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes value in decimal at out, at least width characters, padded with pad.
char *put_decimal(char *out, long value, int width, char pad) {
    char digits[24];
    int n = 0;
    unsigned long v = value < 0 ? 0ul - static_cast<unsigned long>(value) : value;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    if (value < 0) digits[n++] = '-';
    for (int i = n; i < width; ++i) *out++ = pad;
    while (n) *out++ = digits[--n];
    return out;
}

// A fatal exit ends the process mid-datagram: its account still goes out.
void flush_at_exit() {
    vekconsole_flush(1000);
}

} // namespace

bool vekconsole_start(int fd) {
    static bool at_exit = false;
    if (!at_exit) at_exit = atexit(flush_at_exit) == 0;
    // A writer left stuck on an earlier reader must be gone before the ring is reused.
    for (int i = 0; writer_alive.load(); ++i) {
        if (i == 1000) {
            errno = EBUSY;
            return false;
        }
        usleep(1000);
    }
    out_fd = fd;
    owner = getpid();
    shown_len = 0;
    head.store(0);
    tail.store(0);
    staged = 0;
    stopping.store(false);
    reader_gone.store(false);
    writer_alive.store(true);
    if (vekthread_start(&writer, write_loop, nullptr)) return true;
    writer_alive.store(false);
    return false;
}

void vekconsole_stop(int timeout_ms) {
    const bool drained = vekconsole_flush(timeout_ms);
    if (!writer.running) return;
    stopping.store(true);
    wake_writer();
    vekthread_end(&writer, drained);
}

void vekconsole_write(const char *data, size_t n) {
    while (n) {
        if (staged == sizeof stage) vekconsole_commit();
        const size_t k = n < sizeof stage - staged ? n : sizeof stage - staged;
        memcpy(stage + staged, data, k);
        staged += k;
        data += k;
        n -= k;
    }
}

void vekconsole_text(const char *text) {
    vekconsole_write(text, strlen(text));
}

void vekconsole_line(const char *text) {
    vekconsole_text(text);
    vekconsole_write("\n", 1);
}

void vekconsole_net(const char *text) {
    for (;;) {
        // Printable bytes are copied as they are looked at, in one pass; a
        // control byte is escaped alone.
        char *const out = stage + staged;
        const size_t room = sizeof stage - staged;
        size_t k = 0;
        for (; k < room; ++k) {
            const auto c = static_cast<unsigned char>(text[k]);
            if (c == '\0' || !vektext_plain(c)) break;
            out[k] = static_cast<char>(c);
        }
        staged += k;
        text += k;
        if (*text == '\0') return;
        if (sizeof stage - staged < 4) vekconsole_commit();
        if (!vektext_plain(static_cast<unsigned char>(*text)))
            staged += vektext_escape(stage + staged, 4, text);
    }
}

void vekconsole_net_line(const char *text) {
    vekconsole_net(text);
    vekconsole_write("\n", 1);
}

void vekconsole_hex8(uint32_t value) {
    static constexpr char HEX[] = "0123456789abcdef";
    char out[8];
    for (int i = 7; i >= 0; --i, value >>= 4) out[i] = HEX[value & 15];
    vekconsole_write(out, sizeof out);
}

void vekconsole_int(long value) {
    char out[24];
    vekconsole_write(out, static_cast<size_t>(put_decimal(out, value, 0, ' ') - out));
}

void vekconsole_ctime(time_t t) {
    if (shown_len && t == shown_time) {
        vekconsole_write(shown, shown_len);
        return;
    }
    // localtime_r, unlike ctime, does not look at the zone file again each time.
    tm when;
    if (!localtime_r(&t, &when) || when.tm_wday < 0 || when.tm_wday > 6 || when.tm_mon < 0 ||
        when.tm_mon > 11) {
        vekconsole_write("\n", 1);
        return;
    }
    // asctime's layout: "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n"
    char out[64];
    char *p = out;
    memcpy(p, DAY[when.tm_wday], 3);
    p[3] = ' ';
    memcpy(p + 4, MONTH[when.tm_mon], 3);
    p = put_decimal(p + 7, when.tm_mday, 3, ' ');
    *p++ = ' ';
    p = put_decimal(p, when.tm_hour, 2, '0');
    *p++ = ':';
    p = put_decimal(p, when.tm_min, 2, '0');
    *p++ = ':';
    p = put_decimal(p, when.tm_sec, 2, '0');
    *p++ = ' ';
    p = put_decimal(p, static_cast<long>(when.tm_year) + 1900, 0, ' ');
    *p++ = '\n';
    shown_time = t;
    shown_len = static_cast<size_t>(p - out);
    memcpy(shown, out, shown_len);
    vekconsole_write(out, shown_len);
}

void vekconsole_printf(const char *format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) vekconsole_write(line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

void vekconsole_commit() {
    if (staged == 0) return;
    const size_t h = head.load(std::memory_order_relaxed);
    const size_t room = VEKCONSOLE_RING_SIZE - (h - tail.load(std::memory_order_acquire));
    char report[128];
    size_t report_len = 0;
    if (dropped_unshown) {
        const int n = snprintf(report, sizeof report,
                               " *** console: %llu lines dropped, standard output was not read\n",
                               static_cast<unsigned long long>(dropped_unshown));
        report_len = n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (staged + report_len > room) {
        const size_t lines = count_lines(stage, staged);
        dropped += lines;
        dropped_unshown += lines;
        staged = 0;
        return;
    }
    ring_put(h, report, report_len);
    ring_put(h + report_len, stage, staged);
    dropped_unshown = 0;
    head.store(h + report_len + staged);
    staged = 0;
    if (writer_idle.load()) wake_writer();
}

bool vekconsole_flush(int timeout_ms) {
    if (writer.running && getpid() != owner) return false;
    vekconsole_commit();
    const size_t h = head.load();
    if (!writer.running) return tail.load() >= h;
    return vekthread_wait(timeout_ms, [h] { return tail.load() >= h; });
}

uint64_t vekconsole_dropped_lines() {
    return dropped;
}
