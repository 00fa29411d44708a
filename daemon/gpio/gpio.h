// The GPIO layer: the six calls the controller makes, with the meaning of
// pigpio's gpioInitialise, gpioSetMode, gpioSetPullUpDown, gpioRead,
// gpioWrite and gpioTerminate, and three of our own that let a backend do
// the same work with fewer system calls. GPIO numbers are Broadcom numbers.
#pragma once

#include "vekerr.h"

#include <cstdint>

struct vekconf;
struct vektable;

enum { GPIO_MODE_INPUT = 0, GPIO_MODE_OUTPUT = 1 };
enum { GPIO_PUD_OFF = 0, GPIO_PUD_DOWN = 1, GPIO_PUD_UP = 2 };

enum { GPIO_INIT_FAILED = -1, GPIO_INIT_LACKS = -2 };
// Why no backend started, beside its cause: when VEKCTRL_GPIO chose none,
// the line that says which was tried and what else there is (else empty);
// the line that names the backend that failed ("pigpio initialization
// failed"; "GPIO initialization failed" for an unknown name).
struct gpio_failure {
    vekerr chosen{};
    vekerr summary{};
};
// Chooses the backend conf names (VEKCTRL_GPIO; unset: the first of gpiod,
// pigpio and sim in this build), starts it, and checks that it has every
// GPIO of conf's device table. 0 when it does. GPIO_INIT_FAILED when the
// backend did not start: its cause in err ("gpiod: cannot open ..."), the
// rest in *failure when given. GPIO_INIT_LACKS, with the line naming the
// device and its GPIO in err, when the backend lacks a GPIO of the table:
// then no pin was touched and the backend is stopped again.
int gpio_initialise(const vekconf &conf, vekerr *err, gpio_failure *failure = nullptr);
// After a hardware backend started for table (not the default one): true,
// with one line in warning, when the table uses a pin that another of the
// Pi's interfaces has (I2C, SPI0, the UART, the HAT's ID EEPROM).
bool gpio_keep_free(const vektable &table, vekerr *warning);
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
// A line the controller will use: its mode, pull and (an output) first level.
struct gpio_line {
    unsigned gpio;
    unsigned mode;
    unsigned pud;
    unsigned level;
};
// Names every line before the six calls configure them, so that a backend
// can hold them together (gpiod: one request). The calls that follow keep
// their meaning. 0, or negative when the lines cannot be had together.
int gpio_claim(const gpio_line *lines, unsigned count);

// Brackets one refresh pass: in between, a backend may answer gpio_read from
// one read of every input and write the outputs whose level changed at the
// end, all at once.
void gpio_pass_begin();
void gpio_pass_end();

// The descriptor that becomes readable when an input may have changed, or
// -1 when the backend has none (the inputs must then be polled).
int gpio_event_fd();
// Takes what made the descriptor readable; the GPIO numbers (bit n for GPIO
// n) that saw an edge since the last call, as far as the backend knows.
uint64_t gpio_event_take();
