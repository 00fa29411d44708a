/*
 * Keeps simulated GPIO pins in a small file that processes map shared, so a value stored by one is
 * seen by the others through memory. Opening creates or checks the file under an exclusive lock
 * and then maps it; later pin access takes no lock and uses relaxed atomic bytes. That access
 * checks neither the pin number nor the mapping, so it needs a successful open first and a gpio
 * below SIM_GPIOS.
 */
#include "simbank.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Eight characters with no terminating zero, so it is copied and compared by size, not as a
// string.
constexpr char MAGIC[8] = {'V', 'E', 'K', 'S', 'I', 'M', '0', '1'};

// The file is this struct's memory image: a change to SIM_GPIOS or to the size of sim_pin makes
// open refuse existing files.
struct sim_file {
    char magic[8];
    uint32_t count;
    sim_pin pins[SIM_GPIOS];
};

class fd_guard {
  public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) ::close(fd_);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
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

// Reads errno, so it must be called before anything else can change it.
std::string reason(const char *path, const char *what) {
    return std::string(path) + ": " + what + ": " + strerror(errno);
}

// A new file: every pin an unused, floating input with its pull off.
bool initialise(int fd) {
    sim_file blank{};
    memcpy(blank.magic, MAGIC, sizeof MAGIC);
    blank.count = SIM_GPIOS;
    const char *p = reinterpret_cast<const char *>(&blank);
    size_t left = sizeof blank;
    off_t at = 0;
    // pwrite may take fewer bytes than asked, so pointer, offset and remainder move together. A
    // result of 0 counts as failure, or the loop might never end.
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

const char *sim_file_path() {
    const char *path = getenv("VEKCTRL_SIM_FILE");
    return path && *path ? path : "vekctrl-gpio.sim";
}

bool sim_bank::open(const char *path, std::string &err) {
    // An earlier mapping is dropped first, so a failed open leaves the bank closed.
    close();
    fd_guard fd(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        err = reason(path, "cannot open");
        return false;
    }
    // The lock makes creation atomic for a daemon and a veksim starting together.
    while (flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            err = reason(path, "cannot lock");
            return false;
        }
    }
    // Declared after fd, so it is destroyed first and unlocks while the descriptor is still open.
    lock_guard locked(fd.get());
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        err = reason(path, "cannot stat");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        err = std::string(path) + ": not a regular file";
        return false;
    }
    if (st.st_size == 0 && !initialise(fd.get())) {
        err = reason(path, "cannot write");
        return false;
    }
    // st dates from before initialise, so a file just filled still shows 0 here and passes. The
    // size is checked before mapping because touching pages past a file's end raises SIGBUS.
    if (st.st_size != 0 && st.st_size != static_cast<off_t>(sizeof(sim_file))) {
        err = std::string(path) + ": wrong size (" + std::to_string(st.st_size) +
              " bytes, a simulated GPIO file has " + std::to_string(sizeof(sim_file)) + ")";
        return false;
    }
    void *map = mmap(nullptr, sizeof(sim_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) {
        err = reason(path, "cannot map");
        return false;
    }
    auto *file = static_cast<sim_file *>(map);
    if (memcmp(file->magic, MAGIC, sizeof MAGIC) != 0 || file->count != SIM_GPIOS) {
        munmap(map, sizeof(sim_file));
        err = std::string(path) + ": not a simulated GPIO file";
        return false;
    }
    map_ = map;
    pins_ = file->pins;
    return true;
}

void sim_bank::close() {
    if (map_) munmap(map_, sizeof(sim_file));
    map_ = nullptr;
    pins_ = nullptr;
}

uint8_t sim_bank::get(unsigned gpio, uint8_t sim_pin::*field) const {
    return std::atomic_ref<uint8_t>(pins_[gpio].*field).load(std::memory_order_relaxed);
}

// The value and the used mark are two separate stores, so another process can see one without the
// other.
void sim_bank::set(unsigned gpio, uint8_t sim_pin::*field, uint8_t value) {
    std::atomic_ref<uint8_t>(pins_[gpio].*field).store(value, std::memory_order_relaxed);
    std::atomic_ref<uint8_t>(pins_[gpio].used).store(1, std::memory_order_relaxed);
}

// An output reads back its own level, whatever drive and pull hold. An input follows drive, and
// with neither SIM_LOW nor SIM_HIGH there its pull decides: 2 reads as 1, while 0 and 1 read as 0.
int sim_bank::read(unsigned gpio) const {
    if (get(gpio, &sim_pin::mode) == 1) return get(gpio, &sim_pin::level);
    switch (get(gpio, &sim_pin::drive)) {
    case SIM_LOW:
        return 0;
    case SIM_HIGH:
        return 1;
    default:
        return get(gpio, &sim_pin::pull) == 2 ? 1 : 0;
    }
}
