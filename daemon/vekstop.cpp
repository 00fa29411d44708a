/*
 * Bounds the waits for the state file and the console as the daemon stops, drives outputs low, and
 * runs the reboot command once the records are written out.
 */
#include "vekstop.h"

#include "gpio.h"
#include "vekconsole.h"
#include "vekgate.h"
#include "vekspawn.h"
#include "vekstatefile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr int STATE_FILE_STOP_MS = 5000;
constexpr int CONSOLE_STOP_MS = 1000;

} // namespace

void vekstop_state_file() {
    // False covers both a save still stuck after the wait and a last try that failed. A second
    // call, as after a reboot order, finds no writer and returns true at once.
    if (!vekstatefile_stop(STATE_FILE_STOP_MS))
        fprintf(stderr, "vekctrl: the state file may not hold the last commanded states\n");
}

void vekstop_outputs_low(const vektable &table) {
    // The pins are written directly, leaving the commanded states as they are.
    for (const vektable_device &d : table)
        for (int j = 0; j < VEK_PINS; ++j)
            if (d.io_type[j] == IO_OUTPUT) gpio_write(static_cast<unsigned>(d.io_gpio[j]), 0);
}

void vekstop_console() {
    vekconsole_stop(CONSOLE_STOP_MS);
}

void vekstop_reboot(const vekspawn_cmd &reboot) {
    // The states must be on the disk before the machine goes down, and so
    // must the replay guard's records, this REBOOT's among them.
    vekstop_state_file();
    vekgate_stop();
    // A negative result is reported through errno, a positive one as the command's exit status.
    const int rc = vekspawn_run(&reboot);
    if (rc < 0)
        fprintf(stderr, " *** ERROR reboot command %s: %s\n", vekspawn_program(&reboot),
                strerror(errno));
    else if (rc != 0)
        fprintf(stderr, " *** ERROR reboot command %s: exit status %d\n", vekspawn_program(&reboot),
                rc);
}

const char *vekstop_signal_name(int signo) {
    return signo == SIGINT ? "SIGINT" : signo == SIGTERM ? "SIGTERM" : "a signal";
}
