// What the settings add to switching a device's output beyond the pins: a
// pulse (the output goes off by itself), interlock groups with a dead time,
// and the watchdog. Its state lives in the controller record; times are
// microseconds of vekclock_monotonic_us.
#pragma once

#include "vektable.h"

#include <cstdint>

struct ctrl_state;
struct vekconf;

enum { VEKSWITCH_NONE = 0, VEKSWITCH_PULSE = 1, VEKSWITCH_DEAD = 2 };
inline constexpr int64_t VEKSWITCH_NEVER = INT64_MAX;

struct vekswitch_rule {
    uint32_t pulse_ms; // 0: no pulse
    int32_t group;     // interlock group, 1 and up; 0 none
    int32_t timer;     // VEKSWITCH_NONE, or what runs out at due_us
    int64_t due_us;
};

struct vekswitch_state {
    vekswitch_rule rules[VEK_DEVICES_MAX]; // by device index
    // By group: when the dead time after its last output switched off ends.
    int64_t group_free_us[VEK_DEVICES_MAX + 1];
    uint32_t interlock_ms;
    uint32_t watchdog_s;     // 0: no watchdog
    int64_t watchdog_due_us; // VEKSWITCH_NEVER: not armed
    // The earliest due time of all, VEKSWITCH_NEVER when nothing is due, so
    // that a pass looks at the clock only when something may be.
    int64_t next_due_us;
};

// The rule of a restart for the switched outputs' states a state file held
// (state[i] for device i of conf's table, 0 off or 1 on): a pulsed output
// starts off; of an interlock group only the first on in the table is on,
// once the dead time after the others has passed (its bit set in *waiting),
// with a line on standard error for each of the others. state is left as the
// file is then to hold; true when that differs from what it held.
bool vekswitch_restore(const vekconf &conf, int32_t *state, uint32_t *waiting);
// No rules, nothing due.
void vekswitch_clear(ctrl_state *cs);
// Takes the rules of conf for the record's table; the watchdog is armed.
void vekswitch_setup(ctrl_state *cs, const vekconf &conf, int64_t now);
// The dead time of a group: every output of it stays off that long after
// the last went off, whatever switched it off (an OFF, a pulse's end, the
// watchdog, an ON of another), counted from the pass that wrote it, and from
// start-up.
// An ON of device i: the others of its group go off at once; its output
// goes on now, or once the group's dead time has passed.
void vekswitch_on(ctrl_state *cs, int i, int64_t now);
// An OFF of device i, which ends its pulse or its wait.
void vekswitch_off(ctrl_state *cs, int i);
// Device i is commanded on: its output is, or goes on after the dead time.
bool vekswitch_commanded(const ctrl_state *cs, int i);
// Bit i set when device i is commanded on.
uint32_t vekswitch_commanded_mask(const ctrl_state *cs);
// An accepted request: the watchdog is armed anew.
void vekswitch_accepted(ctrl_state *cs, int64_t now);
// Carries out what is due at now, with a console line for each pulse's end
// and for the watchdog. True when it did anything: outputs and the state
// file are then to be brought in line.
bool vekswitch_run(ctrl_state *cs, int64_t now);
// The longest wait in microseconds (at most us) before something is due.
int vekswitch_wait_us(const ctrl_state *cs, int64_t now, int us);
