/*
 * Puts one set of GPIO calls in front of interchangeable backends, with callers using logical
 * levels and backends the pins' own. gpio_initialise picks a backend by its configured name and
 * makes it active once it has started; before that, and after gpio_terminate, calls reach an empty
 * backend that answers with an error. The active-low marks are applied at the moment of each call,
 * so they must be set before a pin is claimed or driven.
 */
#include "gpio.h"

#include "gpio_backend.h"
#include "vekconf.h"
#include "vekerr.h"

#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

// pigpio's result for calls made before initialisation.
constexpr int NOT_INITIALISED = -31;

int none_initialise(const vekconf &, vekerr *) {
    return NOT_INITIALISED;
}
int none_set(unsigned, unsigned) {
    return NOT_INITIALISED;
}
int none_read(unsigned) {
    return NOT_INITIALISED;
}
void none_terminate() {}

// The members left out are null, which is how the calls at the end of the file recognise a feature
// the backend lacks.
const gpio_backend none = {
    "none", none_initialise, none_set, none_set, none_read, none_set, none_terminate,
};

// Every backend this build has, best first: the first is the default.
const gpio_backend *const built[] = {
#ifdef VEKCTRL_HAVE_GPIOD
    &gpio_gpiod_backend,
#endif
#ifdef VEKCTRL_HAVE_PIGPIO
    &gpio_pigpio_backend,
#endif
    &gpio_sim_backend,
};

// Lets choose tell a backend left out of this build from a misspelt name.
const char *const known[] = {"gpiod", "pigpio", "sim"};

const gpio_backend *active = &none;

// Bit n: GPIO n is active low. GPIOs from 64 on are never inverted, and the
// backend refuses them anyway.
uint64_t active_low = 0;

// Its own inverse, so it serves reads and writes alike: on an active-low GPIO 1 becomes 0 and 0
// becomes 1. Levels above 1 pass unchanged.
unsigned pin_level(unsigned gpio, unsigned level) {
    return gpio < 64 && (active_low >> gpio & 1) && level <= 1 ? 1 - level : level;
}

const gpio_backend *choose(const char *want, vekerr *err) {
    if (!*want) return built[0];
    for (const gpio_backend *b : built)
        if (strcmp(b->name, want) == 0) return b;
    for (const char *k : known) {
        if (strcmp(k, want) == 0) {
            vekerr_set(err, "GPIO backend '%s' is not in this build", want);
            return nullptr;
        }
    }
    vekerr_set(err, "unknown GPIO backend '%s' in VEKCTRL_GPIO", want);
    return nullptr;
}

} // namespace

int gpio_initialise(const vekconf &conf, vekerr *err) {
    vekerr_set(err, "GPIO backend did not start");
    const gpio_backend *b = choose(conf.gpio.c_str(), err);
    if (!b) return -1;
    const int r = b->initialise(conf, err);
    // A failed start leaves the previous backend active.
    if (r >= 0) active = b;
    return r;
}

void gpio_use_backend(const gpio_backend *b) {
    active = b ? b : &none;
}

int gpio_set_mode(unsigned gpio, unsigned mode) {
    return active->set_mode(gpio, mode);
}
int gpio_set_pull_up_down(unsigned gpio, unsigned pud) {
    return active->set_pull_up_down(gpio, pud);
}
int gpio_read(unsigned gpio) {
    const int r = active->read(gpio);
    return r < 0 ? r : static_cast<int>(pin_level(gpio, static_cast<unsigned>(r)));
}
int gpio_write(unsigned gpio, unsigned level) {
    return active->write(gpio, pin_level(gpio, level));
}

void gpio_set_active_low(unsigned gpio, bool on) {
    if (gpio >= 64) return;
    const uint64_t bit = uint64_t{1} << gpio;
    active_low = on ? active_low | bit : active_low & ~bit;
}

int gpio_set_output(unsigned gpio, unsigned level) {
    const unsigned pin = pin_level(gpio, level);
    // A high pin is written before it becomes an output, so that it does not start low. Level 0 on
    // an active-low GPIO is such a case.
    if (pin == 1) {
        const int r = active->write(gpio, 1);
        if (r < 0) return r;
    }
    return active->set_mode(gpio, GPIO_MODE_OUTPUT);
}

void gpio_terminate() {
    active->terminate();
    active = &none;
    active_low = 0;
}

int gpio_claim(const gpio_line *lines, unsigned count) {
    if (!active->claim) return 0;
    // The backend gets the pins' levels, as every other call gives them.
    gpio_line pins[64];
    // More lines than the local copy holds are refused before anything is copied.
    if (count > std::size(pins)) return -1;
    for (unsigned i = 0; i < count; ++i) {
        pins[i] = lines[i];
        if (lines[i].mode == GPIO_MODE_OUTPUT)
            pins[i].level = pin_level(lines[i].gpio, lines[i].level);
    }
    return active->claim(pins, count);
}
void gpio_pass_begin() {
    if (active->pass_begin) active->pass_begin();
}
void gpio_pass_end() {
    if (active->pass_end) active->pass_end();
}
int gpio_event_fd() {
    return active->event_fd ? active->event_fd() : -1;
}
uint64_t gpio_event_take() {
    return active->event_take ? active->event_take() : 0;
}
