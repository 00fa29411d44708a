// A controller record as start-up leaves it, built without a socket, the GPIO
// library or a log file, for tests and fuzz targets of the parser and the
// dispatch step.
#pragma once

#include "vekctrl.h"
#include "vekwire.h"

#include <cstdio>
#include <cstring>

// Start-up's device table with every output off and every feedback input at
// feedback (1: active); log_fd is the log file (vekctrl.txt when reopened),
// -1 for the console.
inline void vektest_started_record(ctrl_state *cs, const char *name, int log_fd = -1,
                                   int feedback = 1) {
    // log_fd may be the descriptor the record holds already: it stays open.
    (void)cs->log_file.fd.release();
    *cs = ctrl_state{};
    snprintf(cs->name, sizeof cs->name, "%s", name);
    snprintf(cs->state, sizeof cs->state, "%s", VEKWIRE_UNK);
    snprintf(cs->reply_code, sizeof cs->reply_code, "%s", VEKWIRE_UNK);
    vek_fill_devices(cs);
    for (io_device &d : vekctrl_devices(cs)) {
        for (int j = 0; j < VEK_PINS; ++j) d.io_debounce[j] = 0.05;
        d.io_state[2] = d.io_level[2] = feedback;
    }
    cs->log_file.fd.reset(log_fd);
    cs->log_file.path = "vekctrl.txt";
}
