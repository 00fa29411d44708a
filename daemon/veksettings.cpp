/*
 * Holds the daemon's one settings record: start-up fills it once, and later callers read the same
 * object by const reference.
 */
#include "veksettings.h"

#include "vekerr.h"
#include "vekwire.h"

#include <cstdio>
#include <cstdlib>

namespace {

vekconf settings;

} // namespace

const vekconf &veksettings_load() {
    vekerr err;
    if (!vekconf_load(&settings, &err)) {
        fprintf(stderr, "vekctrl: %s\n", err.text);
        exit(1);
    }
    return settings;
}

bool veksettings_replay_guard(const vekconf &conf, bool mac_key) {
    // An explicit setting wins, so the guard can be off even with a MAC key; left unset, the
    // record's own value or the key turns it on.
    return conf.replay_guard_set ? conf.replay_guard : conf.replay_guard || mac_key;
}

const vekconf &veksettings() {
    return settings;
}

void veksettings_usage() {
    printf("usage: vekctrl [SERVER]\n"
           "       vekctrl --help | --version\n"
           "Runs the daemon under the server name SERVER (default main): GPIO outputs\n"
           "switched by hashed orders on UDP port %d. Settings, from the environment:\n",
           VEKWIRE_PORT);
    for (size_t i = 0; i < vekconf_setting_count; ++i) {
        const vekconf_setting &s = vekconf_settings[i];
        printf("  %s\n      %s; default: %s\n", s.name, s.meaning, s.shown_default);
    }
    printf("See vekctrl(8).\n");
}
