// The daemon's default device table: each device's name and the type and
// Broadcom GPIO number of its four pins. Start-up fills the record from it;
// vekctl, the test harness and the tests take devices and pins from it too.
#pragma once

#include "vekwire.h"

#include <cstdint>

enum { IO_INPUT = 0, IO_OUTPUT = 1, IO_NONE = 2 };
enum { VEK_PINS = 4 };

struct vektable_device {
    const char *name;
    int32_t io_type[VEK_PINS];
    int32_t io_gpio[VEK_PINS];
};

// Pin 0 switched output, 1 none, 2 feedback input, 3 indicator output.
inline constexpr vektable_device vektable_defaults[] = {
    {vekwire_devices[0], {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {4, 0, 20, 8}},
    {vekwire_devices[1], {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {5, 0, 21, 9}},
    {vekwire_devices[2], {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {6, 0, 22, 10}},
    {vekwire_devices[3], {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {7, 0, 23, 11}},
};
enum { VEK_DEVICES = sizeof vektable_defaults / sizeof vektable_defaults[0] };
static_assert(VEK_DEVICES == VEKWIRE_DEVICE_COUNT, "the wire names every device of the table");
