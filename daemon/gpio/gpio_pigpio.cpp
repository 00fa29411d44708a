// GPIO backend on pigpio's C library (Raspberry Pi 1 to 4). Debian does not
// package pigpio's header, so the six functions used are declared here from
// pigpio's documented C interface; the build links libpigpio.
#include "gpio_backend.h"
#include "vekerr.h"

extern "C" {
// The library's version number, or negative when it cannot start.
int gpioInitialise(void);
int gpioSetMode(unsigned gpio, unsigned mode);
int gpioSetPullUpDown(unsigned gpio, unsigned pud);
int gpioRead(unsigned gpio);
int gpioWrite(unsigned gpio, unsigned level);
void gpioTerminate(void);
}

namespace {

int gpio_pigpio_initialise(const vekconf &, vekerr *err) {
    const int r = gpioInitialise();
    if (r < 0)
        vekerr_set(
            err, "pigpio: gpioInitialise failed (%d); pigpio needs root and no running pigpiod", r);
    return r;
}

// Plain forwarders: the table holds C++ function pointers, the library has C linkage.
int gpio_pigpio_set_mode(unsigned gpio, unsigned mode) {
    return gpioSetMode(gpio, mode);
}
int gpio_pigpio_set_pull_up_down(unsigned gpio, unsigned pud) {
    return gpioSetPullUpDown(gpio, pud);
}
int gpio_pigpio_read(unsigned gpio) {
    return gpioRead(gpio);
}
int gpio_pigpio_write(unsigned gpio, unsigned level) {
    return gpioWrite(gpio, level);
}
void gpio_pigpio_terminate() {
    gpioTerminate();
}
// The GPIOs pigpio's calls take: 0 to 53, the Pi's whole bank.
unsigned gpio_pigpio_gpios(const char **chip) {
    *chip = "pigpio";
    return 54;
}

} // namespace

const gpio_backend gpio_pigpio_backend = {
    .name = "pigpio",
    .initialise = gpio_pigpio_initialise,
    .set_mode = gpio_pigpio_set_mode,
    .set_pull_up_down = gpio_pigpio_set_pull_up_down,
    .read = gpio_pigpio_read,
    .write = gpio_pigpio_write,
    .terminate = gpio_pigpio_terminate,
    .gpios = gpio_pigpio_gpios,
};
