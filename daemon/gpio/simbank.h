// The simulated GPIO bank: 54 pins kept in a memory-mapped file, so that the
// daemon and veksim (the outside world) can share them while both run.
#pragma once

#include "vekfd.h"

#include <cstdint>
#include <string>

struct vekerr;

enum { SIMBANK_GPIOS = 54 };
enum simbank_drive : uint8_t { SIMBANK_FLOAT = 0, SIMBANK_LOW = 1, SIMBANK_HIGH = 2 };

// One pin as stored in the file. Each field is one byte, read and written
// atomically, so concurrent users never see a torn value.
struct simbank_pin {
    uint8_t used;  // touched by the daemon or veksim since the file was made
    uint8_t mode;  // 0 input, 1 output
    uint8_t pull;  // 0 off, 1 down, 2 up
    uint8_t drive; // what the outside world connects: simbank_drive
    uint8_t level; // the level the pin drives as an output
};

class simbank {
  public:
    simbank() = default;
    simbank(const simbank &) = delete;
    simbank &operator=(const simbank &) = delete;
    ~simbank() { close(); }

    // Maps path, creating it when missing. On failure returns false with a
    // one-line reason naming the file in err.
    bool open(const char *path, vekerr *err);
    void close();
    bool is_open() const { return pins_ != nullptr; }

    uint8_t get(unsigned gpio, uint8_t simbank_pin::*field) const;
    void set(unsigned gpio, uint8_t simbank_pin::*field, uint8_t value);
    // What a read of the pin gives: an output its driven level; an input the
    // outside drive, or else its pull (up 1, down or off 0).
    int read(unsigned gpio) const;

    // The outside world's change: sets what drives gpio, then wakes a daemon
    // that listens (a byte into the FIFO beside the file, PATH.wake; nothing
    // when no daemon listens).
    void drive(unsigned gpio, simbank_drive drive);
    // The daemon's side: makes the FIFO when missing and opens it; its
    // descriptor becomes readable after a drive. False, with the reason in
    // err, when that fails.
    bool listen(vekerr *err);
    int wake_fd() const { return wake_.get(); }
    // Empties the FIFO, so that its descriptor waits for the next drive.
    void drain();

  private:
    void *map_ = nullptr;
    simbank_pin *pins_ = nullptr;
    std::string wake_path_;
    vekfd wake_;
};
