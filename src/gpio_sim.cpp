// The simulated backend: pins in the shared file of simbank.h. After
// initialise every call only touches the mapped memory.
#include "gpio_backend.h"
#include "simbank.h"

#include <cstdio>
#include <string>

namespace {

// pigpio's results for a bad GPIO number, mode, pull or level.
constexpr int BAD_GPIO = -3;
constexpr int BAD_VALUE = -4;

sim_bank bank;

int sim_initialise() {
    std::string err;
    if (!bank.open(sim_file_path(), err)) {
        fprintf(stderr, "vekctrl: sim: %s\n", err.c_str());
        return -1;
    }
    return 0;
}

int sim_set_mode(unsigned gpio, unsigned mode) {
    if (gpio >= SIM_GPIOS) return BAD_GPIO;
    if (mode > 1) return BAD_VALUE;
    bank.set(gpio, &sim_pin::mode, static_cast<uint8_t>(mode));
    return 0;
}

int sim_set_pull_up_down(unsigned gpio, unsigned pud) {
    if (gpio >= SIM_GPIOS) return BAD_GPIO;
    if (pud > 2) return BAD_VALUE;
    bank.set(gpio, &sim_pin::pull, static_cast<uint8_t>(pud));
    return 0;
}

int sim_read(unsigned gpio) {
    if (gpio >= SIM_GPIOS) return BAD_GPIO;
    return bank.read(gpio);
}

int sim_write(unsigned gpio, unsigned level) {
    if (gpio >= SIM_GPIOS) return BAD_GPIO;
    if (level > 1) return BAD_VALUE;
    // As on the chip, writing a pin makes it an output.
    bank.set(gpio, &sim_pin::mode, 1);
    bank.set(gpio, &sim_pin::level, static_cast<uint8_t>(level));
    return 0;
}

void sim_terminate() {
    bank.close();
}

} // namespace

const gpio_backend gpio_sim_backend = {
    "sim", sim_initialise, sim_set_mode, sim_set_pull_up_down, sim_read, sim_write, sim_terminate,
};
