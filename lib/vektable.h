// The device table: each device's name and the type and Broadcom GPIO number
// of its four pins, up to VEK_DEVICES_MAX devices. Start-up fills the record
// from the table the settings hold (the default one unless VEKCTRL_DEVICES
// gives another); vekctl, the test harness and the tests take devices and
// pins from it too.
#pragma once

#include <cstdint>
#include <cstring>

// The word of a request address that names the daemon itself, never a
// device: a wire word, here so that the settings see it too.
inline constexpr char VEKWIRE_GLOBAL[] = "global";

enum { IO_INPUT = 0, IO_OUTPUT = 1, IO_NONE = 2 };
enum { VEK_PINS = 4 };
// The pin roles, each an index into a device's per-pin arrays.
inline constexpr int VEK_PIN_SWITCHED = 0;  // the output ON and OFF switch
inline constexpr int VEK_PIN_UNUSED = 1;    // no pin, unless a button (VEKCTRL_BUTTONS) is there
inline constexpr int VEK_PIN_BUTTON = 1;    // the local button's or switch's input
inline constexpr int VEK_PIN_FEEDBACK = 2;  // the debounced input a command needs active
inline constexpr int VEK_PIN_INDICATOR = 3; // the output that shows the feedback
// A device is one bit of a 32-bit mask (the active-low settings).
enum { VEK_DEVICES_MAX = 32, VEKTABLE_NAME_MAX = 32 };

struct vektable_device {
    char name[VEKTABLE_NAME_MAX + 1];
    int32_t io_type[VEK_PINS];
    int32_t io_gpio[VEK_PINS];
};

struct vektable {
    int count;
    vektable_device devices[VEK_DEVICES_MAX];

    const vektable_device *begin() const { return devices; }
    const vektable_device *end() const { return devices + count; }
    // The index of the device called name, or -1.
    int find(const char *name) const {
        for (int i = 0; i < count; ++i)
            if (strcmp(devices[i].name, name) == 0) return i;
        return -1;
    }
};

inline constexpr vektable vektable_default = {
    4,
    {
        {"OUT1", {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {4, 0, 20, 8}},
        {"OUT2", {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {5, 0, 21, 9}},
        {"OUT3", {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {6, 0, 22, 10}},
        {"OUT4", {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT}, {7, 0, 23, 11}},
    },
};
