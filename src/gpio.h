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

// Active-low pins (relay boards that switch on a low input): for such a GPIO
// gpio_write, gpio_read and gpio_set_output take and give the logical level,
// the pin's the other one. Nothing above this layer sees the pin's level.
// Set before the pin is configured; gpio_terminate makes every pin active high.
void gpio_set_active_low(unsigned gpio, bool active_low);
// Makes gpio an output that drives level from its first moment, as
// gpio_set_mode(gpio, GPIO_MODE_OUTPUT) does for a low pin: a high pin is
// written before its mode is set (the write latches the level, and a gpiod
// line is requested at it), so it never shows low.
int gpio_set_output(unsigned gpio, unsigned level);
