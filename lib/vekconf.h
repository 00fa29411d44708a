// Our settings: read once at start-up from the environment (a systemd
// EnvironmentFile serves as the settings file) into one typed record. This is
// the only module that reads the environment.
//
// To add a setting: a field in vekconf, a row in vekconf_settings (name,
// default, meaning, parser) and the same row in the README's settings table;
// a new kind of value needs a parser beside the others in vekconf.cpp.
#pragma once

#include "vekerr.h"
#include "vekfilter.h"
#include "vekspawn.h"
#include "vektable.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>

enum vekconf_loop { VEKCONF_LOOP_BUSY, VEKCONF_LOOP_EVENT };
// VEKCTRL_BUTTONS: what a device's local button or switch does. toggle: a
// press toggles the output; flip: every change of the switch toggles it (two
// places switch one light); follow: the output is the switch's level; on, off:
// a press switches it so.
enum vekconf_button : uint8_t {
    VEKCONF_BUTTON_NONE,
    VEKCONF_BUTTON_TOGGLE,
    VEKCONF_BUTTON_FLIP,
    VEKCONF_BUTTON_FOLLOW,
    VEKCONF_BUTTON_ON,
    VEKCONF_BUTTON_OFF,
};
// The modes' words, by vekconf_button ("" for none), as the setting and the
// device table over the wire write them.
extern const char *const vekconf_button_words[VEKCONF_BUTTON_OFF + 1];
// VEKCTRL_START: a device's switched output at start-up.
enum vekconf_start : uint8_t { VEKCONF_START_OFF, VEKCONF_START_ON, VEKCONF_START_RESTORE };
enum { VEKCONF_SERVER_MAX = 255 };
// The most a rate setting (VEKCTRL_FAIL_LIMIT) takes, a second.
inline constexpr uint32_t VEKCONF_MAX_RATE = 1'000'000;

struct vekconf {
    std::string server = "main";         // VEKCTRL_SERVER: the name when no argument gives one
    std::string gpio;                    // VEKCTRL_GPIO: backend name, "" the build's best
    std::string gpiochip;                // VEKCTRL_GPIOCHIP: path, label, or "" for the Pi's
    std::string sim_file;                // VEKCTRL_SIM_FILE
    std::optional<std::string> key_file; // VEKCTRL_KEY_FILE; none: the built-in key
    vektable devices = vektable_default; // VEKCTRL_DEVICES: the device table
    // VEKCTRL_PULSE: device i's output goes off this many ms after an ON; 0 never.
    uint32_t pulse_ms[VEK_DEVICES_MAX] = {};
    // VEKCTRL_INTERLOCK: device i's interlock group, 1 and up; 0 none.
    int32_t interlock[VEK_DEVICES_MAX] = {};
    uint32_t interlock_ms = 0;     // VEKCTRL_INTERLOCK_MS: the dead time
    uint32_t watchdog_s = 0;       // VEKCTRL_WATCHDOG; 0: off
    in_addr initial_peer{};        // VEKCTRL_INITIAL_PEER
    bool stop_outputs_low = false; // VEKCTRL_STOP_OUTPUTS: low (true) or keep
    vekspawn_cmd reboot_command{}; // VEKCTRL_REBOOT_COMMAND, split into its words
    // VEKCTRL_ACTIVE_LOW, VEKCTRL_INDICATOR_ACTIVE_LOW: bit i for the
    // switched output, or the indicator, of device i of the table.
    uint32_t active_low = 0;
    uint32_t indicator_active_low = 0;
    // VEKCTRL_START: device i's output at start-up; start_restore when one
    // device is restored, so that the state file is read and kept.
    uint8_t start[VEK_DEVICES_MAX] = {};
    bool start_restore = false;
    // VEKCTRL_BUTTONS: device i's button mode, its GPIO the table's pin
    // VEK_PIN_BUTTON.
    uint8_t button[VEK_DEVICES_MAX] = {};
    std::string state_file;                // VEKCTRL_STATE_FILE
    vekconf_loop loop = VEKCONF_LOOP_BUSY; // VEKCTRL_LOOP: busy or event
    unsigned sweep_ms = 250;               // VEKCTRL_SWEEP_MS: the event loop's read of every input
    std::optional<in_addr> listen;         // VEKCTRL_LISTEN; none: every address
    std::optional<vekfilter> allow;        // VEKCTRL_ALLOW; none: every sender
    uint32_t fail_limit = 0;               // VEKCTRL_FAIL_LIMIT; 0: no limit
    bool replay_guard = false;             // VEKCTRL_REPLAY_GUARD
    std::string replay_file;               // VEKCTRL_REPLAY_FILE
    bool console_brief = false;            // VEKCTRL_CONSOLE: brief (true) or full
    bool replay_guard_set = false;         // given on or off; unset: on with a MAC key
};

struct vekconf_setting {
    const char *name;
    // The value taken when the variable is not set, or nullptr when an unset
    // variable leaves the field empty.
    const char *fallback;
    // The default and the meaning as the README's settings table says them.
    const char *shown_default;
    const char *meaning;
    // Stores text (the variable's value, or the fallback) in conf; false,
    // with a line naming the setting and the value in err, when it is bad.
    bool (*parse)(const char *name, const char *text, vekconf *conf, vekerr *err);
};

extern const vekconf_setting vekconf_settings[];
extern const size_t vekconf_setting_count;

// Reads every setting (only the one called only, when that is given) into
// conf, which starts from the defaults. False, with the first bad setting's
// line in err, when a value is bad, or (reading every setting) when the
// environment holds a VEKCTRL_ name that is no setting.
bool vekconf_load(vekconf *conf, vekerr *err, const char *only = nullptr);
