// The simulated backend: pins in the shared file of simbank.h. After
// initialise every call only touches the mapped memory.
#include "gpio_backend.h"
#include "simbank.h"
#include "vekconf.h"
#include "vekerr.h"

namespace {

// pigpio's results for a bad GPIO number, mode, pull or level.
constexpr int BAD_GPIO = -3;
constexpr int BAD_VALUE = -4;

simbank bank;

int gpio_sim_initialise(const vekconf &conf, vekerr *err) {
    vekerr why;
    if (!bank.open(conf.sim_file.c_str(), &why)) {
        vekerr_set(err, "sim: %s", why.text);
        return -1;
    }
    if (conf.loop == VEKCONF_LOOP_EVENT && !bank.listen(&why)) {
        vekerr_set(err, "sim: %s", why.text);
        bank.close();
        return -1;
    }
    return 0;
}

int gpio_sim_set_mode(unsigned gpio, unsigned mode) {
    if (gpio >= SIMBANK_GPIOS) return BAD_GPIO;
    if (mode > 1) return BAD_VALUE;
    bank.set(gpio, &simbank_pin::mode, static_cast<uint8_t>(mode));
    return 0;
}

int gpio_sim_set_pull_up_down(unsigned gpio, unsigned pud) {
    if (gpio >= SIMBANK_GPIOS) return BAD_GPIO;
    if (pud > 2) return BAD_VALUE;
    bank.set(gpio, &simbank_pin::pull, static_cast<uint8_t>(pud));
    return 0;
}

int gpio_sim_read(unsigned gpio) {
    if (gpio >= SIMBANK_GPIOS) return BAD_GPIO;
    return bank.read(gpio);
}

int gpio_sim_write(unsigned gpio, unsigned level) {
    if (gpio >= SIMBANK_GPIOS) return BAD_GPIO;
    if (level > 1) return BAD_VALUE;
    // As on the chip, writing a pin makes it an output; the level goes first,
    // so that a pin made an output by its first write reads no other level.
    bank.set(gpio, &simbank_pin::level, static_cast<uint8_t>(level));
    bank.set(gpio, &simbank_pin::mode, 1);
    return 0;
}

void gpio_sim_terminate() {
    bank.close();
}

unsigned gpio_sim_gpios(const char **chip) {
    *chip = "the simulated bank";
    return SIMBANK_GPIOS;
}

int gpio_sim_event_fd() {
    return bank.wake_fd();
}

// A wake-up says only that some pin may have changed, not which.
uint64_t gpio_sim_event_take() {
    bank.drain();
    return 0;
}

} // namespace

const gpio_backend gpio_sim_backend = {
    .name = "sim",
    .initialise = gpio_sim_initialise,
    .set_mode = gpio_sim_set_mode,
    .set_pull_up_down = gpio_sim_set_pull_up_down,
    .read = gpio_sim_read,
    .write = gpio_sim_write,
    .terminate = gpio_sim_terminate,
    .gpios = gpio_sim_gpios,
    .event_fd = gpio_sim_event_fd,
    .event_take = gpio_sim_event_take,
};
