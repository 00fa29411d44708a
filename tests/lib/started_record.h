// A controller record as start-up leaves it, built without a socket, the GPIO
// library or a log file, for tests and fuzz targets of the parser and the
// dispatch step.
#pragma once

#include "vekconf.h"
#include "vekctrl.h"

// Start-up's record with every setting unset: the default table, every
// output off and every feedback input at feedback (1: active, as the GPIO
// layer would have read it); log_fd is the log file (vekctrl.txt when
// reopened), -1 for the console.
inline void vektest_started_record(ctrl_state *cs, const char *name, int log_fd = -1,
                                   int feedback = 1) {
    // log_fd may be the descriptor the record holds already: it stays open.
    (void)cs->log_file.fd.release();
    static const vekconf unset;
    vekctrl_record(cs, name, unset);
    for (io_device &d : vekctrl_devices(cs))
        d.io_state[VEK_PIN_FEEDBACK] = d.io_level[VEK_PIN_FEEDBACK] = feedback;
    cs->log_file.fd.reset(log_fd);
}
