// The one owner of a file descriptor in our own layers and tools.
#pragma once

#include <unistd.h>
#include <utility>

class vekfd {
  public:
    vekfd() = default;
    explicit vekfd(int fd) : fd_(fd) {}
    vekfd(vekfd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    vekfd &operator=(vekfd &&other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    vekfd(const vekfd &) = delete;
    vekfd &operator=(const vekfd &) = delete;
    ~vekfd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the descriptor held and takes fd. close is not retried on
    // EINTR: on Linux the descriptor is gone either way, and a retry could
    // close one another thread has just been given.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};
