// The steps the daemon adds to its stop sequence (the socket closed, the GPIO
// released, the log closed), and the REBOOT order's command.
#pragma once

#include "vektable.h"

struct vekspawn_cmd;

// Waits for the state file's last save (at most 5 s); one line on standard
// error when the file may not hold the last commanded states.
void vekstop_state_file();
// Drives every output pin of table, the one the record was filled from, low
// (logical off), for VEKCTRL_STOP_OUTPUTS=low.
void vekstop_outputs_low(const vektable &table);
// Writes the console out, waiting at most 1 s for its reader.
void vekstop_console();
// The REBOOT order: the state file's last save waited for and the replay
// guard's records written to the disk, then the command run; its failure is said on standard error
// and changes nothing, since the daemon stops either way.
void vekstop_reboot(const vekspawn_cmd &reboot);
// The signal that stops the daemon, as the console names it.
const char *vekstop_signal_name(int signo);
