// The daemon's settings: read from the environment once at start-up, then
// the one record every later step takes its settings from; and the usage
// text that lists them.
#pragma once

#include "vekconf.h"

// Reads the settings, which it returns; ends the process with status 1 on a
// bad one.
const vekconf &veksettings_load();
// Whether the replay guard is on: as set, else with a MAC key (mac_key),
// since a replay is then the one forgery left.
bool veksettings_replay_guard(const vekconf &conf, bool mac_key);
// The settings start-up read. Before veksettings_load (in unit tests) a
// record with every setting unset: no backend, no key file, no reboot
// command, no active-low pin, outputs kept at a stop.
const vekconf &veksettings();
// The usage text of --help, every setting with its meaning and default, on
// standard output.
void veksettings_usage();
