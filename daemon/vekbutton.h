// Local buttons and switches (VEKCTRL_BUTTONS): a debounced change of a
// device's button input turned into the order it gives, carried out by the
// rules of an order over the wire, with a line in the log and on the console.
// They need no peer and no network.
#pragma once

#include "vekwire.h"

#include <cstdint>

struct ctrl_state;

// The order that a change of a button's debounced input to active (pressed,
// closed) or inactive gives in mode (a vekconf_button); other: none.
vekwire_order vekbutton_order(uint8_t mode, bool active);
// Carries out the orders of the buttons whose debounced input changed since
// the last call (the clock is read only then), each with a line when it
// switched; true when what the state file keeps changed, so that it learns
// it, and the outputs are then written by the next pass, which it asks to
// come at once.
bool vekbutton_run(ctrl_state *cs);
