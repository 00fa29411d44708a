// A controller record as start-up leaves it, built without a socket, the GPIO
// library or a log file, for tests and fuzz targets of the parser and the
// dispatch step.
#pragma once

#include "vekctrl.h"
#include "vekwire.h"

#include <cstdio>
#include <cstring>

// The default device table with every output off and every feedback input at
// feedback (1: active); log is the log stream.
inline void vektest_started_record(ctrl_state *cs, const char *name, FILE *log, int feedback = 1) {
    static const int32_t gpio[VEK_DEVICES][VEK_PINS] = {
        {4, 0, 20, 8}, {5, 0, 21, 9}, {6, 0, 22, 10}, {7, 0, 23, 11}};
    memset(cs, 0, sizeof *cs);
    snprintf(cs->name, sizeof cs->name, "%s", name);
    snprintf(cs->state, sizeof cs->state, "%s", VEK_UNK);
    snprintf(cs->reply_code, sizeof cs->reply_code, "%s", VEK_UNK);
    for (int i = 0; i < VEK_DEVICES; ++i) {
        io_device &d = cs->devices[i];
        snprintf(d.name, sizeof d.name, "OUT%d", i + 1);
        d.enabled = 1;
        const int32_t types[VEK_PINS] = {IO_OUTPUT, IO_NONE, IO_INPUT, IO_OUTPUT};
        for (int j = 0; j < VEK_PINS; ++j) {
            d.io_type[j] = types[j];
            d.io_gpio[j] = gpio[i][j];
            d.io_debounce[j] = 0.05;
        }
        d.io_state[2] = d.io_level[2] = feedback;
    }
    cs->log_file = log;
}
