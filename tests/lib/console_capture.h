// The daemon's console on a file in memory, read back by the test.
#pragma once

#include "vekconsole.h"

#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

class console_capture {
  public:
    console_capture() : fd_(memfd_create("console", MFD_CLOEXEC)) {
        if (fd_ < 0 || !vekconsole_start(fd_)) throw std::runtime_error("console_capture");
    }
    ~console_capture() {
        vekconsole_stop(1000);
        close(fd_);
    }
    console_capture(const console_capture &) = delete;
    console_capture &operator=(const console_capture &) = delete;

    // Everything the console has shown since the last take, staged output included.
    std::string take() {
        vekconsole_flush(1000);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = pread(fd_, buf, sizeof buf, read_)) > 0; read_ += n)
            text.append(buf, n);
        return text;
    }

  private:
    int fd_;
    off_t read_ = 0;
};
