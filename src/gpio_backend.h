// One GPIO backend: the six calls of gpio.h. gpio.cpp picks one at
// gpio_initialise and forwards every later call to it.
#pragma once

struct vekconf;
struct vekerr;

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
};

// For tests only: makes b the backend every later call goes to, as if
// gpio_initialise had chosen and started it; nullptr goes back to none.
void gpio_use_backend(const gpio_backend *b);

extern const gpio_backend gpio_sim_backend;
#ifdef VEKCTRL_HAVE_GPIOD
extern const gpio_backend gpio_gpiod_backend;
#endif
#ifdef VEKCTRL_HAVE_PIGPIO
extern const gpio_backend gpio_pigpio_backend;
#endif
