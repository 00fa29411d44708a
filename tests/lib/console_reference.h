// The console dump as the daemon first wrote it, a printf per line and ctime,
// kept as the reference that today's dump must match byte for byte, and as
// the baseline of the console benchmark.
#pragma once

#include "vekctrl.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

inline void vektest_reference_dump(FILE *out, const ctrl_state *cs) {
    const time_t t = cs->time;
    const char *when = ctime(&t);
    fprintf(out, "name = (%s)\n", cs->name);
    fprintf(out, "s_addr = (%s)\n", cs->s_addr);
    fprintf(out, "s_time = (%s)\n", cs->s_time);
    fprintf(out, "from_name = (%s)\n", cs->from_name);
    fprintf(out, "to_name = (%s)\n", cs->to_name);
    fprintf(out, "device = (%s)\n", cs->device);
    fprintf(out, "command = (%s)\n", cs->command);
    fprintf(out, "protocol = (%s)\n", cs->protocol);
    fprintf(out, "stime = (%s) time = (%08x) %s", cs->stime,
            static_cast<unsigned>(static_cast<uint32_t>(cs->time)), when ? when : "\n");
    fprintf(out, "stick = (%s) tick = (%08x)\n", cs->stick, static_cast<unsigned>(cs->tick));
    fprintf(out, "state = (%s)\n", cs->state);
    fprintf(out, "code = (%s)\n", cs->code);
}
