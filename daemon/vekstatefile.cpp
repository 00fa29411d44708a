#include "vekstatefile.h"

#include "vekerr.h"
#include "vekfd.h"
#include "vekfile.h"
#include "vekread.h"
#include "vekthread.h"
#include "vekwire.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Far more than the table's lines need; a larger file is damaged.
constexpr size_t MAX_FILE = 4096;
constexpr char CRC_WORD[] = "crc32 ";
// "crc32 " and eight hexadecimal digits and the newline.
constexpr size_t CRC_LINE = sizeof CRC_WORD - 1 + 8 + 1;

// CRC-32 as zlib and Ethernet compute it (reflected 0xedb88320).
uint32_t crc32_of(const char *p, size_t n) {
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<unsigned char>(p[i]);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool fail(vekerr *err, const char *path, const char *what) {
    return vekerr_set(err, "%s: %s: %s", path, what, strerror(errno));
}

// How long a failed save waits before it is tried again (a full disk may
// get space back at any time), and the steps it looks for news in.
constexpr int RETRY_MS = 1000;
constexpr int RETRY_STEP_MS = 10;

// The writer thread and what it shares with the loop. Made at start-up and
// kept to the end of the process when a save outlives the stop's wait.
struct writer {
    char path[PATH_MAX];
    std::mutex lock;
    std::condition_variable changed;
    vekstatefile_states wanted{}; // the last states handed over
    vekstatefile_states saved{};  // what the file holds
    unsigned long handed = 0;     // puts so far
    unsigned long done = 0;       // puts whose states the writer has dealt with
    bool failed = false;          // the last save failed: it is tried again
    bool stopping = false;
    bool ended = false; // the thread has made its last save
    vekthread thread;

    // Sleeps up to RETRY_MS, less when states are handed over or the stop
    // comes. Not a timed wait: the C++ runtime's read the clock with the
    // 32-bit time calls on 32-bit ARM, which the release binaries must not
    // import.
    void pause(std::unique_lock<std::mutex> &held) {
        for (int waited = 0; waited < RETRY_MS && handed == done && !stopping;
             waited += RETRY_STEP_MS) {
            held.unlock();
            const timespec step{0, RETRY_STEP_MS * 1000000L};
            nanosleep(&step, nullptr);
            held.lock();
        }
    }

    void run() {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            if (failed)
                pause(held);
            else
                changed.wait(held, [this] { return handed != done || stopping; });
            // After the stop's call no more states come: one last try.
            const bool last = stopping;
            if (last && handed == done && !failed) break;
            const unsigned long taken = handed;
            const vekstatefile_states next = wanted;
            held.unlock();
            const bool ok = memcmp(&next, &saved, sizeof next) == 0 || save(next);
            held.lock();
            done = taken;
            failed = !ok;
            if (last) break;
        }
        ended = true;
    }

    // One failure is reported, not each try; the first save after it says
    // that the file is written again.
    bool save(const vekstatefile_states &next) {
        vekerr err;
        if (!vekstatefile_save(path, next, &err)) {
            if (!failed) fprintf(stderr, " *** ERROR state file %s\n", err.text);
            return false;
        }
        if (failed) fprintf(stderr, " *** the state file %s is saved again\n", path);
        saved = next;
        return true;
    }
};

writer *active = nullptr;

} // namespace

size_t vekstatefile_format(const vekstatefile_states &states, char *out, size_t cap) {
    size_t n = 0;
    for (int i = 0; i < states.table->count; ++i) {
        const int w = snprintf(out + n, cap - n, "%s %s\n", states.table->devices[i].name,
                               states.state[i] ? "on" : "off");
        if (w < 0 || static_cast<size_t>(w) >= cap - n) return 0;
        n += static_cast<size_t>(w);
    }
    const int w =
        snprintf(out + n, cap - n, "%s%08x\n", CRC_WORD, static_cast<unsigned>(crc32_of(out, n)));
    if (w < 0 || static_cast<size_t>(w) >= cap - n) return 0;
    return n + static_cast<size_t>(w);
}

bool vekstatefile_parse(const char *text, size_t size, vekstatefile_states *out, vekerr *err) {
    vekstatefile_states got{};
    got.table = out->table;
    const vektable &table = *got.table;
    size_t at = 0;
    const auto take = [&](const char *word) {
        const size_t n = strlen(word);
        if (size - at < n || memcmp(text + at, word, n) != 0) return false;
        at += n;
        return true;
    };
    for (int i = 0; i < table.count; ++i) {
        if (!take(table.devices[i].name) || !take(" "))
            return vekerr_set(err, "line %d is not device %s's", i + 1, table.devices[i].name);
        if (take("on\n"))
            got.state[i] = 1;
        else if (!take("off\n"))
            return vekerr_set(err, "line %d is neither on nor off", i + 1);
    }
    // Whatever the lines say, only text that is exactly what the daemon
    // writes for them passes, checksum included.
    char expected[MAX_FILE];
    const size_t n = vekstatefile_format(got, expected, sizeof expected);
    if (size != n || at + CRC_LINE != n || !take(CRC_WORD))
        return vekerr_set(err, "no checksum line where it belongs");
    if (memcmp(text, expected, n) != 0) return vekerr_set(err, "checksum does not match");
    *out = got;
    return true;
}

bool vekstatefile_load(const char *path, vekstatefile_states *out, vekerr *err) {
    const vektable *table = out->table;
    *out = {};
    out->table = table;
    std::string text;
    if (!vekread_file(path, MAX_FILE, vekread_access::any, &text, err)) {
        if (text.size() > MAX_FILE) return vekerr_set(err, "%s: damaged: too large", path);
        return false;
    }
    vekerr why;
    if (!vekstatefile_parse(text.data(), text.size(), out, &why))
        return vekerr_set(err, "%s: damaged: %s", path, why.text);
    return true;
}

bool vekstatefile_save(const char *path, const vekstatefile_states &states, vekerr *err) {
    char text[MAX_FILE];
    const size_t n = vekstatefile_format(states, text, sizeof text);
    char temp[PATH_MAX + 8];
    if (n == 0 || snprintf(temp, sizeof temp, "%s.tmp", path) >= static_cast<int>(sizeof temp))
        return vekerr_set(err, "%s: name too long", path);

    vekfd fd = vekfile_create(temp, O_WRONLY, 0644, err);
    if (!fd) return false;
    if (!write_all(fd.get(), text, n)) return fail(err, temp, "cannot write");
    if (fsync(fd.get()) != 0) return fail(err, temp, "cannot sync");
    if (::close(fd.release()) != 0) return fail(err, temp, "cannot close");
    if (rename(temp, path) != 0) return fail(err, path, "cannot replace");
    // The rename lasts only once the directory is on the disk too.
    return vekfile_sync_directory(path, err);
}

bool vekstatefile_start(const char *path, const vekstatefile_states &states, vekerr *err) {
    if (active) return vekerr_set(err, "the state file's writer runs already");
    if (strlen(path) >= PATH_MAX) return vekerr_set(err, "%s: name too long", path);
    auto *w = new writer;
    snprintf(w->path, sizeof w->path, "%s", path);
    w->wanted = w->saved = states;
    const auto run = [](void *arg) -> void * {
        static_cast<writer *>(arg)->run();
        return nullptr;
    };
    if (!vekthread_start(&w->thread, run, w)) {
        delete w;
        return vekerr_set(err, "cannot start the state file's writer: %s", strerror(errno));
    }
    active = w;
    return true;
}

void vekstatefile_put(const vekstatefile_states &states) {
    writer *w = active;
    if (!w) return;
    {
        const std::lock_guard<std::mutex> held(w->lock);
        w->wanted = states;
        ++w->handed;
    }
    w->changed.notify_one();
}

bool vekstatefile_stop(int timeout_ms) {
    writer *w = active;
    if (!w) return true;
    active = nullptr;
    {
        const std::lock_guard<std::mutex> held(w->lock);
        w->stopping = true;
    }
    w->changed.notify_all();
    // Nothing handed over is unsaved, or the last try is made: the thread
    // ends at once.
    const bool finished = vekthread_wait(timeout_ms, [w] {
        const std::lock_guard<std::mutex> held(w->lock);
        return w->ended || (w->done == w->handed && !w->failed);
    });
    bool ok;
    {
        const std::lock_guard<std::mutex> held(w->lock);
        ok = finished && !w->failed;
    }
    // A save stuck on the disk: the process ends without it.
    vekthread_end(&w->thread, finished);
    if (finished) delete w;
    return ok;
}
