// One GPIO backend: the calls of gpio.h. gpio.cpp picks one at
// gpio_initialise and forwards every later call to it.
#pragma once

#include <cstdint>

struct vekconf;
struct vekerr;
struct gpio_line;

struct gpio_backend {
    const char *name;
    // Starts the backend with its settings from conf; negative on failure,
    // with the cause (one line, starting with the backend's name) in err.
    int (*initialise)(const vekconf &conf, vekerr *err);
    int (*set_mode)(unsigned gpio, unsigned mode);
    int (*set_pull_up_down)(unsigned gpio, unsigned pud);
    int (*read)(unsigned gpio);
    int (*write)(unsigned gpio, unsigned level);
    void (*terminate)();
    // The GPIOs it has, 0 to gpios() - 1, and in *chip what has them, for
    // a refusal ("the simulated bank"): sim and pigpio know theirs before
    // they start, gpiod once its chip is open (0 before). Null: unchecked.
    unsigned (*gpios)(const char **chip) = nullptr;
    // Optional (null: nothing to do, no events): gpio_claim,
    // gpio_pass_begin and _end, gpio_event_fd and _take.
    int (*claim)(const gpio_line *lines, unsigned count) = nullptr;
    void (*pass_begin)() = nullptr;
    void (*pass_end)() = nullptr;
    int (*event_fd)() = nullptr;
    uint64_t (*event_take)() = nullptr;
};

// For tests only: makes b the backend every later call goes to, as if
// gpio_initialise had chosen and started it; nullptr goes back to none.
void gpio_use_backend(const gpio_backend *b);

extern const gpio_backend gpio_sim_backend;
#ifdef VEKCTRL_HAVE_GPIOD
extern const gpio_backend gpio_gpiod_backend;
// For tests and benchmarks: the ioctls the gpiod backend has made.
unsigned long gpio_gpiod_ioctls();
#endif
#ifdef VEKCTRL_HAVE_PIGPIO
extern const gpio_backend gpio_pigpio_backend;
#endif
