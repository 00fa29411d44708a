#include "simbank.h"

#include "vekerr.h"
#include "vekfd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr char MAGIC[8] = {'V', 'E', 'K', 'S', 'I', 'M', '0', '1'};

struct simbank_file {
    char magic[8];
    uint32_t count;
    simbank_pin pins[SIMBANK_GPIOS];
};

// The mapping keeps the open file alive, so the lock must be dropped by hand.
class lock_guard {
  public:
    explicit lock_guard(int fd) : fd_(fd) {}
    ~lock_guard() { flock(fd_, LOCK_UN); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;

  private:
    int fd_;
};

// What failed on path, then the system's reason.
bool reason(vekerr *err, const char *path, const char *what) {
    return vekerr_set(err, "%s: %s: %s", path, what, strerror(errno));
}

// A new file: every pin an unused, floating input with its pull off.
bool initialise(int fd) {
    simbank_file blank{};
    memcpy(blank.magic, MAGIC, sizeof MAGIC);
    blank.count = SIMBANK_GPIOS;
    const char *p = reinterpret_cast<const char *>(&blank);
    size_t left = sizeof blank;
    off_t at = 0;
    while (left > 0) {
        const ssize_t n = pwrite(fd, p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        at += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool simbank::open(const char *path, vekerr *err) {
    close();
    // A link is never followed: the file is written through.
    const vekfd fd(::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd && errno == ELOOP) return vekerr_set(err, "%s: a symbolic link, refused", path);
    if (!fd) return reason(err, path, "cannot open");
    // The lock makes creation atomic for a daemon and a veksim starting together.
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return reason(err, path, "cannot lock");
    }
    lock_guard locked(fd.get());
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return reason(err, path, "cannot stat");
    if (!S_ISREG(st.st_mode)) return vekerr_set(err, "%s: not a regular file", path);
    if (st.st_size == 0 && !initialise(fd.get())) return reason(err, path, "cannot write");
    if (st.st_size != 0 && st.st_size != static_cast<off_t>(sizeof(simbank_file))) {
        return vekerr_set(err, "%s: wrong size (%lld bytes, a simulated GPIO file has %zu)", path,
                          static_cast<long long>(st.st_size), sizeof(simbank_file));
    }
    void *map =
        mmap(nullptr, sizeof(simbank_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return reason(err, path, "cannot map");
    auto *file = static_cast<simbank_file *>(map);
    if (memcmp(file->magic, MAGIC, sizeof MAGIC) != 0 || file->count != SIMBANK_GPIOS) {
        munmap(map, sizeof(simbank_file));
        return vekerr_set(err, "%s: not a simulated GPIO file", path);
    }
    map_ = map;
    pins_ = file->pins;
    wake_path_ = std::string(path) + ".wake";
    return true;
}

void simbank::close() {
    if (map_) munmap(map_, sizeof(simbank_file));
    map_ = nullptr;
    pins_ = nullptr;
    wake_.reset();
}

void simbank::drive(unsigned gpio, simbank_drive drive) {
    set(gpio, &simbank_pin::drive, drive);
    if (wake_path_.empty()) return;
    // Without a reader the open fails (ENXIO), and a full FIFO has a wake-up
    // waiting already: either way there is nothing more to do.
    const vekfd fd(::open(wake_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    const char byte = 1;
    while (write(fd.get(), &byte, 1) < 0 && errno == EINTR) {
    }
}

bool simbank::listen(vekerr *err) {
    if (wake_) return true;
    const char *path = wake_path_.c_str();
    if (mkfifo(path, 0600) != 0 && errno != EEXIST) return reason(err, path, "cannot make FIFO");
    // Opened for reading and writing, so it never sees an end of file when
    // the last writer closes it.
    vekfd fd(::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return reason(err, path, "cannot open");
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return reason(err, path, "cannot stat");
    if (!S_ISFIFO(st.st_mode)) return vekerr_set(err, "%s: not a FIFO", path);
    wake_ = std::move(fd);
    return true;
}

void simbank::drain() {
    char bytes[256];
    while (wake_) {
        const ssize_t n = ::read(wake_.get(), bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < static_cast<ssize_t>(sizeof bytes)) break;
    }
}

uint8_t simbank::get(unsigned gpio, uint8_t simbank_pin::*field) const {
    return std::atomic_ref<uint8_t>(pins_[gpio].*field).load(std::memory_order_relaxed);
}

void simbank::set(unsigned gpio, uint8_t simbank_pin::*field, uint8_t value) {
    std::atomic_ref<uint8_t>(pins_[gpio].*field).store(value, std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(pins_[gpio].used).store(1, std::memory_order_relaxed);
}

int simbank::read(unsigned gpio) const {
    if (get(gpio, &simbank_pin::mode) == 1) return get(gpio, &simbank_pin::level);
    switch (get(gpio, &simbank_pin::drive)) {
    case SIMBANK_LOW:
        return 0;
    case SIMBANK_HIGH:
        return 1;
    default:
        return get(gpio, &simbank_pin::pull) == 2 ? 1 : 0;
    }
}
