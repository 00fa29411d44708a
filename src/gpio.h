// The GPIO layer: the six calls the controller makes, with the meaning of
// pigpio's gpioInitialise, gpioSetMode, gpioSetPullUpDown, gpioRead,
// gpioWrite and gpioTerminate. GPIO numbers are Broadcom numbers.
#pragma once

struct vekconf;
struct vekerr;

enum { GPIO_MODE_INPUT = 0, GPIO_MODE_OUTPUT = 1 };
enum { GPIO_PUD_OFF = 0, GPIO_PUD_DOWN = 1, GPIO_PUD_UP = 2 };

// Chooses the backend conf names (VEKCTRL_GPIO; default: the best hardware
// backend of this build) and starts it. Negative on failure, with the cause
// in err.
int gpio_initialise(const vekconf &conf, vekerr *err);
int gpio_set_mode(unsigned gpio, unsigned mode);
int gpio_set_pull_up_down(unsigned gpio, unsigned pud);
// 0 or 1, or negative when the pin cannot be read.
int gpio_read(unsigned gpio);
int gpio_write(unsigned gpio, unsigned level);
void gpio_terminate();
