#include "vekswitch.h"

#include "vekconf.h"
#include "vekconsole.h"
#include "vekctrl.h"

#include <algorithm>
#include <cstdio>

namespace {

// A group's dead time starts with the pass that writes its last output off:
// until that pass has run, its end is not known.
constexpr int64_t SETTLING = INT64_MIN;

void plan(vekswitch_state &sw, int count) {
    int64_t next = sw.watchdog_s ? sw.watchdog_due_us : VEKSWITCH_NEVER;
    for (int i = 0; i < count; ++i)
        if (sw.rules[i].timer != VEKSWITCH_NONE) next = std::min(next, sw.rules[i].due_us);
    // The pass after the one that writes a group off learns its dead time.
    for (const int64_t free : sw.group_free_us)
        if (free == SETTLING) next = SETTLING;
    sw.next_due_us = next;
}

// Device i on, its time or its pulse started.
void switch_on(ctrl_state *cs, int i, int64_t now) {
    vekswitch_rule &r = cs->sw.rules[i];
    cs->devices[i].io_state[VEK_PIN_SWITCHED] = 1;
    if (r.for_s) {
        r.timer = VEKSWITCH_FOR;
        r.due_us = now + int64_t{r.for_s} * 1000000;
        return;
    }
    r.timer = r.pulse_ms ? VEKSWITCH_PULSE : VEKSWITCH_NONE;
    r.due_us = now + int64_t{r.pulse_ms} * 1000;
}

// Device i off, its pulse or its wait ended. Whatever switched it off, when
// it was on its group's dead time starts again: in a group at most one is
// on, so it was the last.
void switch_off(vekswitch_state &sw, io_device &d, int i) {
    vekswitch_rule &r = sw.rules[i];
    if (r.group && d.io_state[VEK_PIN_SWITCHED] != 0) sw.group_free_us[r.group] = SETTLING;
    d.io_state[VEK_PIN_SWITCHED] = 0;
    r.timer = VEKSWITCH_NONE;
    r.for_s = 0;
}

// Microseconds as whole seconds, rounded up.
uint32_t seconds_up(int64_t us) {
    if (us <= 0) return 0;
    return static_cast<uint32_t>(std::min<int64_t>((us + 999999) / 1000000, VEKWIRE_FOR_MAX));
}

} // namespace

bool vekswitch_restore(const vekconf &conf, int32_t *state, uint32_t *waiting) {
    const vektable &table = conf.devices;
    bool changed = false;
    for (int i = 0; i < table.count; ++i) {
        if (!state[i]) continue;
        int winner = -1;
        for (int k = 0; k < i && conf.interlock[i]; ++k)
            if (state[k] && conf.interlock[k] == conf.interlock[i]) winner = k;
        if (winner >= 0) {
            *waiting |= uint32_t{1} << winner;
            fprintf(stderr,
                    "vekctrl: state file: %s starts off, since %s of its interlock group is on\n",
                    table.devices[i].name, table.devices[winner].name);
        }
        if (winner >= 0 || conf.pulse_ms[i]) {
            state[i] = 0;
            changed = true;
        }
    }
    return changed;
}

void vekswitch_clear(ctrl_state *cs) {
    cs->sw = {};
    cs->sw.watchdog_due_us = cs->sw.next_due_us = VEKSWITCH_NEVER;
}

void vekswitch_setup(ctrl_state *cs, const vekconf &conf, int64_t now) {
    vekswitch_state &sw = cs->sw;
    vekswitch_clear(cs);
    for (int i = 0; i < cs->device_count; ++i) {
        sw.rules[i].pulse_ms = conf.pulse_ms[i];
        sw.rules[i].group = conf.interlock[i];
    }
    // Start-up counts as the moment every output went off: it has just made
    // them, and a daemon before may have switched one off a moment earlier.
    for (int64_t &t : sw.group_free_us) t = now + int64_t{conf.interlock_ms} * 1000;
    sw.interlock_ms = conf.interlock_ms;
    sw.watchdog_s = conf.watchdog_s;
    sw.watchdog_due_us = VEKSWITCH_NEVER;
    vekswitch_feed(cs, now);
    plan(sw, cs->device_count);
}

void vekswitch_on(ctrl_state *cs, int i, int64_t now) {
    vekswitch_state &sw = cs->sw;
    vekswitch_rule &r = sw.rules[i];
    if (r.group) {
        for (int k = 0; k < cs->device_count; ++k)
            if (k != i && sw.rules[k].group == r.group) switch_off(sw, cs->devices[k], k);
        // Even with no dead time the output goes on a pass later than the
        // last went off, never in the same pass.
        const int64_t free = sw.group_free_us[r.group];
        if (cs->devices[i].io_state[VEK_PIN_SWITCHED] == 0 && (free == SETTLING || now < free)) {
            r.timer = VEKSWITCH_DEAD;
            r.due_us = free;
            plan(sw, cs->device_count);
            return;
        }
    }
    switch_on(cs, i, now);
    plan(sw, cs->device_count);
}

void vekswitch_off(ctrl_state *cs, int i) {
    switch_off(cs->sw, cs->devices[i], i);
    plan(cs->sw, cs->device_count);
}

const char *vekswitch_order(ctrl_state *cs, int i, vekwire_device_order order, int64_t now) {
    io_device &d = cs->devices[i];
    vekswitch_rule &r = cs->sw.rules[i];
    const bool output = d.io_type[VEK_PIN_SWITCHED] == IO_OUTPUT;
    if (vekctrl_is_sensor(d)) return nullptr;
    cs->sw.local &= ~(uint32_t{1} << i);
    if (order.order == vekwire_order::toggle) {
        if (!output) return nullptr;
        order.order = vekswitch_commanded(cs, i) ? vekwire_order::off : vekwire_order::on;
    }
    switch (order.order) {
    case vekwire_order::on:
        r.for_s = 0;
        if (r.pulse_ms || r.group || r.timer != VEKSWITCH_NONE)
            vekswitch_on(cs, i, now);
        else
            d.io_state[VEK_PIN_SWITCHED] = 1;
        return VEKWIRE_ON;
    case vekwire_order::on_for:
        if (!output) return nullptr;
        // Again while on: the time starts anew with this order's seconds.
        r.for_s = order.seconds;
        vekswitch_on(cs, i, now);
        return VEKWIRE_ON;
    case vekwire_order::off:
        if (r.group || r.timer != VEKSWITCH_NONE)
            vekswitch_off(cs, i);
        else
            d.io_state[VEK_PIN_SWITCHED] = 0;
        return VEKWIRE_OFF;
    default:
        return nullptr;
    }
}

bool vekswitch_commanded(const ctrl_state *cs, int i) {
    return cs->devices[i].io_state[VEK_PIN_SWITCHED] != 0 ||
           cs->sw.rules[i].timer == VEKSWITCH_DEAD;
}

uint32_t vekswitch_commanded_mask(const ctrl_state *cs) {
    uint32_t mask = 0;
    for (int i = 0; i < cs->device_count; ++i)
        if (vekswitch_commanded(cs, i)) mask |= uint32_t{1} << i;
    return mask;
}

bool vekswitch_filed(const ctrl_state *cs, int i) {
    return vekswitch_commanded(cs, i) && cs->sw.rules[i].for_s == 0;
}

uint32_t vekswitch_filed_mask(const ctrl_state *cs) {
    uint32_t mask = 0;
    for (int i = 0; i < cs->device_count; ++i)
        if (vekswitch_filed(cs, i)) mask |= uint32_t{1} << i;
    return mask;
}

uint32_t vekswitch_left_s(const ctrl_state *cs, int i, int64_t now) {
    const vekswitch_rule &r = cs->sw.rules[i];
    switch (r.timer) {
    case VEKSWITCH_PULSE:
    case VEKSWITCH_FOR:
        // Due and not yet carried out: the next pass ends it.
        return std::max<uint32_t>(seconds_up(r.due_us - now), 1);
    case VEKSWITCH_DEAD: {
        const int64_t on_us = r.for_s ? int64_t{r.for_s} * 1000000 : int64_t{r.pulse_ms} * 1000;
        if (!on_us) return 0;
        // While the group settles its dead time is not known yet: it is
        // counted from now.
        const int64_t wait_us = r.due_us == SETTLING ? int64_t{cs->sw.interlock_ms} * 1000
                                                     : std::max<int64_t>(r.due_us - now, 0);
        return seconds_up(wait_us + on_us);
    }
    default:
        return 0;
    }
}

void vekswitch_feed(ctrl_state *cs, int64_t now) {
    vekswitch_state &sw = cs->sw;
    if (sw.watchdog_s == 0) return;
    sw.watchdog_due_us = now + int64_t{sw.watchdog_s} * 1000000;
    sw.next_due_us = std::min(sw.next_due_us, sw.watchdog_due_us);
}

bool vekswitch_run(ctrl_state *cs, int64_t now) {
    vekswitch_state &sw = cs->sw;
    if (now < sw.next_due_us) return false;
    // The passes so far have written the outputs that went off; those that
    // go off below are written by the next.
    for (int64_t &free : sw.group_free_us)
        if (free == SETTLING) free = now + int64_t{sw.interlock_ms} * 1000;
    bool acted = false;
    if (sw.watchdog_s && now >= sw.watchdog_due_us) {
        const uint32_t spared = sw.local & vekswitch_commanded_mask(cs);
        for (int i = 0; i < cs->device_count; ++i)
            if (!(spared >> i & 1)) switch_off(sw, cs->devices[i], i);
        sw.watchdog_due_us = VEKSWITCH_NEVER;
        acted = true;
        vekconsole_printf(
            " *** watchdog: no order that sets a state for %u s, every switched output OFF%s\n",
            static_cast<unsigned>(sw.watchdog_s),
            spared ? " but those a button switched last" : "");
    }
    for (int i = 0; i < cs->device_count; ++i) {
        vekswitch_rule &r = sw.rules[i];
        if (r.timer == VEKSWITCH_DEAD) r.due_us = sw.group_free_us[r.group];
        if (r.timer == VEKSWITCH_NONE || now < r.due_us) continue;
        acted = true;
        if (r.timer == VEKSWITCH_DEAD) {
            switch_on(cs, i, now);
        } else if (r.timer == VEKSWITCH_FOR) {
            const uint32_t for_s = r.for_s;
            switch_off(sw, cs->devices[i], i);
            vekconsole_printf("%s: on for %u s ended, output OFF\n", cs->devices[i].name,
                              static_cast<unsigned>(for_s));
        } else {
            switch_off(sw, cs->devices[i], i);
            vekconsole_printf("%s: pulse of %u ms ended, output OFF\n", cs->devices[i].name,
                              static_cast<unsigned>(r.pulse_ms));
        }
    }
    plan(sw, cs->device_count);
    // The outputs follow in the next pass, which must come at once.
    if (acted) sw.next_due_us = now;
    return acted;
}

int vekswitch_wait_us(const ctrl_state *cs, int64_t now, int us) {
    const int64_t next = cs->sw.next_due_us;
    if (next <= now) return 0; // SETTLING too, which a difference would overflow
    if (next == VEKSWITCH_NEVER || next - now >= us) return us;
    return static_cast<int>(next - now);
}
