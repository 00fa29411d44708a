#include "vekconf.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// A value as it can be shown in one line of an error: bounded, no control bytes.
std::string shown(const char *text) {
    std::string s(std::string_view(text).substr(0, 80));
    for (char &c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f) c = '?';
    }
    if (strlen(text) > 80) s += "...";
    return s;
}

// Any text, the empty one included.
template <std::string vekconf::*field>
bool parse_text(const char *, const char *text, vekconf *conf, vekerr *) {
    conf->*field = text;
    return true;
}

// A file name: set means a file, so set but empty is a mistake.
template <std::optional<std::string> vekconf::*field>
bool parse_path(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // An empty value gets this far because refuses_empty keeps vekconf_load from swapping it for
    // the fallback.
    if (*text == '\0') return vekerr_set(err, "%s is set but empty", name);
    conf->*field = text;
    return true;
}

// A dotted IPv4 address, all four parts in decimal.
template <in_addr vekconf::*field>
bool parse_address(const char *name, const char *text, vekconf *conf, vekerr *err) {
    in_addr a{};
    // inet_pton returns 1 only for a complete dotted address, so host names, short forms such as
    // 10.1 and trailing characters are refused.
    if (inet_pton(AF_INET, text, &a) != 1)
        return vekerr_set(err, "%s='%s': not an IPv4 address (a.b.c.d)", name, shown(text).c_str());
    conf->*field = a;
    return true;
}

// One of two words: the first sets the flag false, the second true.
template <bool vekconf::*field>
bool parse_keep_low(const char *name, const char *text, vekconf *conf, vekerr *err) {
    if (strcmp(text, "keep") != 0 && strcmp(text, "low") != 0)
        return vekerr_set(err, "%s='%s': neither keep nor low", name, shown(text).c_str());
    // The check above leaves just two possible words, so anything that is not low is keep here.
    conf->*field = strcmp(text, "low") == 0;
    return true;
}

// A command line, split at blanks, run without a shell.
template <vekspawn_cmd vekconf::*field>
bool parse_command(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // The split writes straight into the record. When it fails, whatever it left there is dropped,
    // because vekconf_load parses into a local copy.
    if (!vekspawn_split(text, &(conf->*field)))
        return vekerr_set(err, "%s='%s': not a command of 1 to %d words in at most %d bytes", name,
                          shown(text).c_str(), VEKSPAWN_WORDS_MAX, VEKSPAWN_TEXT_MAX);
    return true;
}

} // namespace

const vekconf_setting vekconf_settings[] = {
    {"VEKCTRL_GPIO", "", "the first of gpiod, pigpio and sim in this build",
     "GPIO backend: gpiod, pigpio or sim", parse_text<&vekconf::gpio>},
    {"VEKCTRL_GPIOCHIP", "", "the Pi's chip by label, else /dev/gpiochip0",
     "gpiod: the chip, a device path or a label", parse_text<&vekconf::gpiochip>},
    {"VEKCTRL_SIM_FILE", "vekctrl-gpio.sim", "vekctrl-gpio.sim in the working directory",
     "sim: the file of the simulated bank", parse_text<&vekconf::sim_file>},
    {"VEKCTRL_KEY_FILE", nullptr, "the built-in key, etc/vekctrl.key",
     "the key file (hash table and multiplier)", parse_path<&vekconf::key_file>},
    {"VEKCTRL_INITIAL_PEER", "192.168.0.255", "192.168.0.255",
     "where a reply would go before any datagram was received (the daemon never sends before "
     "it has received a request)",
     parse_address<&vekconf::initial_peer>},
    {"VEKCTRL_STOP_OUTPUTS", "keep", "keep",
     "what the outputs do when the daemon stops: keep their levels, or low: driven low first",
     parse_keep_low<&vekconf::stop_outputs_low>},
    {"VEKCTRL_REBOOT_COMMAND", "sudo shutdown -r now", "sudo shutdown -r now",
     "what REBOOT runs before the daemon stops: split at blanks, run without a shell, waited for",
     parse_command<&vekconf::reboot_command>},
};
// Computed here because the header declares the array without a size, so sizeof cannot be applied
// to it elsewhere.
const size_t vekconf_setting_count = sizeof vekconf_settings / sizeof vekconf_settings[0];

bool vekconf_load(vekconf *conf, vekerr *err, const char *only) {
    vekconf c;
    for (const vekconf_setting &s : vekconf_settings) {
        const char *value = only && strcmp(only, s.name) != 0 ? nullptr : getenv(s.name);
        if (!value) value = s.fallback;
        if (value && !s.parse(s.name, value, &c, err)) return false;
    }
    *conf = c;
    return true;
}
