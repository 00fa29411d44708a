// What the settings add to switching a device's output beyond the pins: a
// pulse (the output goes off by itself), ON for a time, interlock groups
// with a dead time, and the watchdog; and the one place where an order
// sets a device's state. Its state lives in the controller record; times
// are microseconds of vekclock_monotonic_us.
#pragma once

#include "vektable.h"
#include "vekwire.h"

#include <cstdint>

struct ctrl_state;
struct vekconf;

// VEKSWITCH_FOR: the output is on for a time (ON:N) and goes off at due_us.
enum { VEKSWITCH_NONE = 0, VEKSWITCH_PULSE = 1, VEKSWITCH_DEAD = 2, VEKSWITCH_FOR = 3 };
inline constexpr int64_t VEKSWITCH_NEVER = INT64_MAX;

struct vekswitch_rule {
    uint32_t pulse_ms; // 0: no pulse
    int32_t group;     // interlock group, 1 and up; 0 none
    int32_t timer;     // VEKSWITCH_NONE, or what runs out at due_us
    int64_t due_us;
    uint32_t for_s; // ON for a time: its seconds (also while it waits); 0 none
};

struct vekswitch_state {
    vekswitch_rule rules[VEK_DEVICES_MAX]; // by device index
    // By group: when the dead time after its last output switched off ends.
    int64_t group_free_us[VEK_DEVICES_MAX + 1];
    uint32_t interlock_ms;
    uint32_t watchdog_s;     // 0: no watchdog
    int64_t watchdog_due_us; // VEKSWITCH_NEVER: not armed
    // Bit i: device i's last order came from its local button (vekbutton),
    // which the watchdog leaves: it means the controller is gone, not the
    // one at the wall switch.
    uint32_t local;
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
// An order that sets the state of device i, carried out with every rule:
// ON (a pulsed device's pulse starts; a running ON for a time ends, the
// output staying on), OFF, TOGGLE (OFF when commanded on, else ON), ON:N
// (on for order.seconds, in place of a pulse; again restarts it), the
// interlock and its dead time as for ON. Returns the state the reply says
// (VEKWIRE_ON or VEKWIRE_OFF), or null when the order sets no state of
// that device: any other order, any order to a sensor (an input and no
// output), TOGGLE or ON:N to a device without an output. It neither feeds
// the watchdog nor tells the state file: the caller does both. The device
// is then no longer one its button switched last (vekswitch_state::local);
// a button's caller sets that again.
const char *vekswitch_order(ctrl_state *cs, int i, vekwire_device_order order, int64_t now);
// Device i is commanded on: its output is, or goes on after the dead time.
bool vekswitch_commanded(const ctrl_state *cs, int i);
// Bit i set when device i is commanded on.
uint32_t vekswitch_commanded_mask(const ctrl_state *cs);
// What the state file keeps of device i: commanded on, and not for a time
// (a device on for a time starts off after a restart).
bool vekswitch_filed(const ctrl_state *cs, int i);
// Bit i set when vekswitch_filed of device i.
uint32_t vekswitch_filed_mask(const ctrl_state *cs);
// The seconds, rounded up, before a timer switches device i's output off
// (ON for a time, a pulse, also while it waits out a dead time first); 0
// when none will, at most VEKWIRE_FOR_MAX.
uint32_t vekswitch_left_s(const ctrl_state *cs, int i, int64_t now);
// A carried-out order that set a state: the watchdog is armed anew.
void vekswitch_feed(ctrl_state *cs, int64_t now);
// Carries out what is due at now, with a console line for each pulse's
// end, each ON for a time's end and for the watchdog. True when it did
// anything: outputs and the state file are then to be brought in line.
bool vekswitch_run(ctrl_state *cs, int64_t now);
// The longest wait in microseconds (at most us) before something is due.
int vekswitch_wait_us(const ctrl_state *cs, int64_t now, int us);
