#include "vekbutton.h"

#include "vekclock.h"
#include "vekconf.h"
#include "vekconsole.h"
#include "vekctrl.h"
#include "veklog.h"
#include "vekswitch.h"

#include <algorithm>
#include <cstdio>

namespace {

// The order as the wire writes its command word.
const char *command_word(vekwire_order o) {
    switch (o) {
    case vekwire_order::on:
        return VEKWIRE_CMD_ON;
    case vekwire_order::off:
        return VEKWIRE_CMD_OFF;
    default:
        return VEKWIRE_CMD_TOGGLE;
    }
}

// One line in the log and one on the console: "vekctrl button
// GPIO17-SERVER-DEVICE-COMMAND STATE TIME-", shaped as the log's requests and
// replies, its code word "button" that neither ever has.
void report(ctrl_state *cs, int i, vekwire_order o) {
    const io_device &d = cs->devices[i];
    char line[64 + sizeof cs->name + sizeof d.name];
    const char *state = vekswitch_commanded(cs, i) ? VEKWIRE_ON : VEKWIRE_OFF;
    snprintf(line, sizeof line, "%s button GPIO%d-%s-%s-%s %s %08x-", VEKWIRE_PROTOCOL,
             static_cast<int>(d.io_gpio[VEK_PIN_BUTTON]), cs->name, d.name, command_word(o), state,
             static_cast<unsigned>(vekclock_time(nullptr)));
    veklog_line(&cs->log_file, line);
    if (cs->console_brief)
        vekconsole_printf("button GPIO%d-%s-%s-%s: %s %s\n",
                          static_cast<int>(d.io_gpio[VEK_PIN_BUTTON]), cs->name, d.name,
                          command_word(o), VEKWIRE_DONE, state);
    else
        vekconsole_printf("%s\n", line);
}

} // namespace

vekwire_order vekbutton_order(uint8_t mode, bool active) {
    switch (mode) {
    case VEKCONF_BUTTON_TOGGLE:
        return active ? vekwire_order::toggle : vekwire_order::other;
    case VEKCONF_BUTTON_FLIP:
        return vekwire_order::toggle;
    case VEKCONF_BUTTON_FOLLOW:
        return active ? vekwire_order::on : vekwire_order::off;
    case VEKCONF_BUTTON_ON:
        return active ? vekwire_order::on : vekwire_order::other;
    case VEKCONF_BUTTON_OFF:
        return active ? vekwire_order::off : vekwire_order::other;
    default:
        return vekwire_order::other;
    }
}

bool vekbutton_run(ctrl_state *cs) {
    bool changed = false;
    int64_t now = VEKSWITCH_NEVER;
    for (int i = 0; i < cs->device_count; ++i) {
        io_device &d = cs->devices[i];
        if (!d.button || d.io_state[VEK_PIN_BUTTON] == d.button_seen) continue;
        d.button_seen = d.io_state[VEK_PIN_BUTTON];
        const vekwire_order o = vekbutton_order(d.button, d.button_seen == 1);
        if (o == vekwire_order::other) continue;
        if (now == VEKSWITCH_NEVER) now = vekclock_monotonic_us();
        const uint32_t commanded = vekswitch_commanded_mask(cs);
        const uint32_t filed = vekswitch_filed_mask(cs);
        // The rules of an order over the wire, but for the watchdog: a press
        // does not feed it, and it leaves what a button switched last.
        vekswitch_order(cs, i, {o, 0}, now);
        cs->sw.local |= uint32_t{1} << i;
        // An ON that ends an ON for a time changes only what the file keeps.
        changed = changed || vekswitch_filed_mask(cs) != filed;
        // A press that changes nothing (ON to an output on) is no switching.
        if (vekswitch_commanded_mask(cs) == commanded) continue;
        changed = true;
        report(cs, i, o);
    }
    // The outputs follow in the next pass, which must come at once.
    if (changed) cs->sw.next_due_us = std::min(cs->sw.next_due_us, now);
    return changed;
}
