// The daemon's settings: read from the environment once at start-up, then
// the one record every later step takes its settings from; and the usage
// text that lists them.
#pragma once

#include "vekconf.h"

// Reads the settings; ends the process with status 1 on a bad one.
void veksettings_load();
// A MAC key is in use: a replay is then the one forgery left, so the replay
// guard is on unless set off.
void veksettings_mac_key();
// The settings start-up read. Before veksettings_load (in unit tests) a
// record with every setting unset: no backend, no key file, no reboot
// command, no active-low pin, outputs kept at a stop.
const vekconf &veksettings();
// The usage text of --help, every setting with its meaning and default, on
// standard output.
void veksettings_usage();
