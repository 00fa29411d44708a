// Counts the gpiod backend's ioctls per refresh pass on the VM's simulated
// chip: a steady pass, and a pass that switches one output; then changes the
// pull of one held input both ways and reads it (the request reconfigured
// whole). Run by init.sh before the daemon starts; prints one line,
// "passes: steady S, switching W, pull R" (ioctls per pass; R the two
// readings, "01" when the pull took), or "passes: error ..." and exits 1.
#include "gpio.h"
#include "gpio_backend.h"
#include "vekconf.h"
#include "vekctrl.h"
#include "vekerr.h"

#include <cstdio>

int main() {
    vekconf conf;
    vekerr err;
    if (!vekconf_load(&conf, &err)) {
        printf("passes: error %s\n", err.text);
        return 1;
    }
    conf.gpio = "gpiod";
    if (gpio_initialise(conf, &err) < 0) {
        printf("passes: error %s\n", err.text);
        return 1;
    }
    static ctrl_state cs{};
    vek_fill_devices(&cs, vektable_default);
    vek_configure_pins(&cs, vekconf{});

    constexpr int PASSES = 1000;
    unsigned long before = gpio_gpiod_ioctls();
    for (int i = 0; i < PASSES; ++i) vek_update_gpio_states(&cs);
    const double steady = static_cast<double>(gpio_gpiod_ioctls() - before) / PASSES;

    cs.devices[0].io_state[0] = 1;
    before = gpio_gpiod_ioctls();
    vek_update_gpio_states(&cs);
    const unsigned long switching = gpio_gpiod_ioctls() - before;
    // The simulator pulls the inputs down; only the daemon's pull-up lifts them.
    const bool down = gpio_set_pull_up_down(20, GPIO_PUD_DOWN) == 0;
    const int low = gpio_read(20);
    const bool up = gpio_set_pull_up_down(20, GPIO_PUD_UP) == 0;
    const int high = gpio_read(20);
    printf("passes: steady %g, switching %lu, pull %s%d%d\n", steady, switching,
           down && up ? "" : "(refused) ", low, high);
    gpio_terminate();
    return 0;
}
