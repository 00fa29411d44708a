// A controller record as start-up leaves it, built without a socket, the GPIO
// library or a log file, for tests and fuzz targets of the parser and the
// dispatch step.
#pragma once

#include "vekctrl.h"
#include "vekwire.h"

#include <cstdio>
#include <cstring>

// Start-up's device table with every output off and every feedback input at
// feedback (1: active); log is the log stream.
inline void vektest_started_record(ctrl_state *cs, const char *name, FILE *log, int feedback = 1) {
    memset(cs, 0, sizeof *cs);
    snprintf(cs->name, sizeof cs->name, "%s", name);
    snprintf(cs->state, sizeof cs->state, "%s", VEKWIRE_UNK);
    snprintf(cs->reply_code, sizeof cs->reply_code, "%s", VEKWIRE_UNK);
    vek_fill_devices(cs);
    for (io_device &d : cs->devices) {
        for (int j = 0; j < VEK_PINS; ++j) d.io_debounce[j] = 0.05;
        d.io_state[2] = d.io_level[2] = feedback;
    }
    cs->log_file = log;
}
