#include "gpio.h"

#include "gpio_backend.h"
#include "vekconf.h"
#include "vekerr.h"
#include "vektable.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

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

const char *const known[] = {"gpiod", "pigpio", "sim"};

const gpio_backend *active = &none;

// Bit n: GPIO n is active low. GPIOs from 64 on are never inverted, and the
// backend refuses them anyway.
uint64_t active_low = 0;

unsigned pin_level(unsigned gpio, unsigned level) {
    return gpio < 64 && (active_low >> gpio & 1) && level <= 1 ? 1 - level : level;
}

const gpio_backend *named(const char *want, vekerr *err) {
    for (const gpio_backend *b : built)
        if (strcmp(b->name, want) == 0) return b;
    for (const char *k : known) {
        if (strcmp(k, want) == 0) {
            vekerr_set(err, "GPIO backend '%s' is not in this build", want);
            return nullptr;
        }
    }
    vekerr_set(err, "unknown GPIO backend '%s' in VEKCTRL_GPIO (gpiod, pigpio or sim)", want);
    return nullptr;
}

// The role of pin j of a device, as the table's fields name them.
const char *role(int j) {
    return j == 0 ? "output" : j == 1 ? "button" : j == 2 ? "feedback" : "indicator";
}

// Every GPIO of the table on the backend's chip; false, with the first one
// that is not, when one is not. A backend that knows its GPIOs only once
// started says 0 before.
bool has_table(const gpio_backend &b, const vektable &table, bool started, vekerr *err) {
    if (!b.gpios) return true;
    const char *chip = b.name;
    const unsigned count = b.gpios(&chip);
    if (count == 0 && !started) return true;
    for (const vektable_device &d : table)
        for (int j = 0; j < VEK_PINS; ++j) {
            if (d.io_type[j] == IO_NONE || static_cast<unsigned>(d.io_gpio[j]) < count) continue;
            char has[32] = "none";
            if (count) snprintf(has, sizeof has, "GPIO 0 to %u", count - 1);
            return vekerr_set(
                err, "VEKCTRL_DEVICES: %s's %s is GPIO %d, which %s does not have (it has %s)",
                d.name, role(j), d.io_gpio[j], chip, has);
        }
    return true;
}

// Starts b for the table: GPIO_INIT_LACKS, before any pin is touched, when
// b lacks one of its GPIOs.
int start(const gpio_backend &b, const vekconf &conf, vekerr *err) {
    if (!has_table(b, conf.devices, false, err)) return GPIO_INIT_LACKS;
    if (b.initialise(conf, err) < 0) return GPIO_INIT_FAILED;
    if (!has_table(b, conf.devices, true, err)) {
        b.terminate();
        return GPIO_INIT_LACKS;
    }
    return 0;
}

} // namespace

int gpio_initialise(const vekconf &conf, vekerr *err, gpio_failure *failure) {
    gpio_failure ignored;
    gpio_failure &f = failure ? *failure : ignored;
    f = {};
    const char *want = conf.gpio.c_str();
    const gpio_backend *b = *want ? named(want, err) : built[0];
    if (!b) {
        const bool is_known = std::any_of(std::begin(known), std::end(known),
                                          [want](const char *k) { return strcmp(k, want) == 0; });
        vekerr_set(&f.summary, "%s initialization failed", is_known ? want : "GPIO");
        return GPIO_INIT_FAILED;
    }
    const int r = start(*b, conf, err);
    if (r == 0) active = b;
    if (r != GPIO_INIT_FAILED) return r;
    // The backend that failed by its name: pigpio's failure keeps the line
    // pigpio's users know, "pigpio initialization failed".
    vekerr_set(&f.summary, "%s initialization failed", b->name);
    if (!*want) {
        std::string others;
        for (const gpio_backend *o : built)
            if (o != b) others += std::string(others.empty() ? "" : ", ") + o->name;
        vekerr_set(&f.chosen,
                   "VEKCTRL_GPIO is not set, so only %s, this build's first backend, was tried "
                   "(VEKCTRL_GPIO names another: %s)",
                   b->name, others.c_str());
    }
    return GPIO_INIT_FAILED;
}

namespace {

// What else uses a Raspberry Pi's GPIO, or null (docs/gpio.md: pins to keep
// free).
const char *pi_use(int gpio) {
    switch (gpio) {
    case 0:
    case 1:
        return "the HAT's ID EEPROM";
    case 2:
    case 3:
        return "I2C";
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
        return "SPI0";
    case 14:
    case 15:
        return "the UART";
    default:
        return nullptr;
    }
}

bool is_default(const vektable &t) {
    const vektable &d = vektable_default;
    if (t.count != d.count) return false;
    for (int i = 0; i < t.count; ++i)
        if (strcmp(t.devices[i].name, d.devices[i].name) != 0 ||
            memcmp(t.devices[i].io_type, d.devices[i].io_type, sizeof d.devices[i].io_type) != 0 ||
            memcmp(t.devices[i].io_gpio, d.devices[i].io_gpio, sizeof d.devices[i].io_gpio) != 0)
            return false;
    return true;
}

} // namespace

bool gpio_keep_free(const vektable &table, vekerr *warning) {
    if (active == &gpio_sim_backend || active == &none || is_default(table)) return false;
    std::string pins;
    for (const vektable_device &d : table)
        for (int j = 0; j < VEK_PINS; ++j)
            if (const char *use = d.io_type[j] == IO_NONE ? nullptr : pi_use(d.io_gpio[j]))
                pins += std::string(pins.empty() ? "" : ", ") + "GPIO " +
                        std::to_string(d.io_gpio[j]) + " (" + d.name + "'s " + role(j) + ", " +
                        use + ")";
    if (pins.empty()) return false;
    vekerr_set(warning,
               "on a Raspberry Pi, keep the pins of other interfaces free (docs/gpio.md): %s",
               pins.c_str());
    return true;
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
