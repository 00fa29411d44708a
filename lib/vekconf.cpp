/*
 * Builds the configuration record from environment variables, or refuses with a one-line error.
 * vekconf_load walks the table of settings from top to bottom and hands each value, or its
 * fallback text, to the parser named in that row. The parsers share the record being filled: the
 * ones for buttons, pulses, interlock groups, active-low devices and start-up look names up in the
 * device table stored by an earlier row, and the start-up parser also reads pulses and groups, so
 * row order is part of the logic. List parsers collect into local arrays and copy them into the
 * record once the whole text has passed. Before the walk, names with the settings' prefix that
 * match no row are refused with the closest real name.
 */
#include "vekconf.h"

#include "vektext.h"
#include "vekwire.h" // its name rule, inline: vekconf never links vekwire

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

// POSIX leaves this declaration to the program. refuse_unknown_names needs the whole list of
// variables, which getenv cannot give.
extern char **environ;

namespace {

// A value as it can be shown in one line of an error: bounded, escaped.
std::string shown(const char *text) {
    return vektext_escaped(text, 80);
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
    // An unset variable with a null fallback does not get here at all, so the optional stays
    // without a value. That keeps "not given" apart from "given but empty", which is refused.
    if (*text == '\0') return vekerr_set(err, "%s is set but empty", name);
    conf->*field = text;
    return true;
}

// A file name that must not be empty.
template <std::string vekconf::*field>
bool parse_nonempty(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // Of the settings that use this parser, an empty VEKCTRL_STATE_FILE arrives here and is
    // refused, while an empty VEKCTRL_REPLAY_FILE has already been replaced by its fallback in
    // vekconf_load. refuses_empty makes the difference.
    if (*text == '\0') return vekerr_set(err, "%s is set but empty", name);
    conf->*field = text;
    return true;
}

// A dotted IPv4 address, all four parts in decimal.
template <in_addr vekconf::*field>
bool parse_address(const char *name, const char *text, vekconf *conf, vekerr *err) {
    in_addr a{};
    // inet_pton takes the full four-part form alone: 10.1, which inet_aton would accept, is
    // refused here. Host names are refused too.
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
    conf->*field = strcmp(text, "low") == 0;
    return true;
}

// A command line, split at blanks, run without a shell.
template <vekspawn_cmd vekconf::*field>
bool parse_command(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // The words go straight into the record, before it is known whether the split succeeds. That
    // does no harm because vekconf_load passes its record on only after all parsers have
    // succeeded.
    if (!vekspawn_split(text, &(conf->*field)))
        return vekerr_set(err, "%s='%s': not a command of 1 to %d words in at most %d bytes", name,
                          shown(text).c_str(), VEKSPAWN_WORDS_MAX, VEKSPAWN_TEXT_MAX);
    return true;
}

// Device names of the table (the one read before), comma-separated (blanks
// around a name allowed), or "all"; empty for none. Bit i stands for device i.
template <uint32_t vekconf::*field>
bool parse_devices(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // Bit i is made by shifting a 32-bit one by i, which is defined only for i below 32. A larger
    // table would need a wider field in the record as well.
    static_assert(VEK_DEVICES_MAX <= 32, "a device is one bit");
    const vektable &table = conf->devices;
    const std::string_view blanks = " \t";
    uint32_t bits = 0;
    std::string_view rest = text;
    // Cuts blanks from both ends. For a text of blanks alone find_first_not_of gives npos, which
    // min turns into the full length, so nothing is left; find_last_not_of then gives npos, and
    // adding 1 wraps to 0, which yields an empty view.
    const auto trimmed = [&](std::string_view v) {
        v.remove_prefix(std::min(v.find_first_not_of(blanks), v.size()));
        return v.substr(0, v.find_last_not_of(blanks) + 1);
    };
    if (trimmed(rest) == "all") {
        // With 4 devices this is 16 - 1 = 15, bits 0 to 3. A full table of 32 is handled apart
        // because shifting a 32-bit value by 32 is undefined.
        conf->*field = table.count == 32 ? ~uint32_t{0} : (uint32_t{1} << table.count) - 1;
        return true;
    }
    // A blank text skips the loop and stores no bits. Otherwise a pass runs after each comma too,
    // even when nothing follows it: "OUT1," gives a second, empty word, which matches no device
    // and is refused.
    for (bool more = !trimmed(rest).empty(); more;) {
        const size_t comma = rest.find(',');
        const std::string_view word = trimmed(rest.substr(0, comma));
        more = comma != std::string_view::npos;
        if (more) rest.remove_prefix(comma + 1);
        int i = 0;
        while (i < table.count && word != table.devices[i].name) ++i;
        if (i == table.count) {
            // The error lists the names of the table in force, which may come from VEKCTRL_DEVICES
            // and not from the defaults.
            std::string known;
            for (const vektable_device &d : table)
                known += std::string(known.empty() ? "" : ", ") + d.name;
            return vekerr_set(err, "%s='%s': unknown device '%s' (devices: %s, or all)", name,
                              shown(text).c_str(), shown(std::string(word).c_str()).c_str(),
                              known.c_str());
        }
        // Naming a device twice sets the same bit again, so repeats are accepted here, unlike in
        // the pulse, button and interlock lists.
        bits |= uint32_t{1} << i;
    }
    conf->*field = bits;
    return true;
}

// A decimal number from 0 to most, digits only.
bool decimal(std::string_view text, uint32_t most, uint32_t *out) {
    uint64_t v = 0;
    // Ten digits are enough for any 32-bit number, and the largest ten-digit value, 9999999999,
    // fits v without overflow, so the range can be tested once at the end. Leading zeros count
    // towards the ten. An empty text is refused, and out is written only on success.
    if (text.empty() || text.size() > 10) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > most) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The parts of text between separators; an empty text has one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    // "a,,b" gives "a", "" and "b", and "a," gives "a" and "". Empty parts are kept so that the
    // callers refuse a stray comma or colon instead of passing over it. The parts are views into
    // text and hold no copy, so text must outlive them.
    for (size_t at = 0;;) {
        const size_t next = text.find(separator, at);
        parts.push_back(text.substr(at, next == std::string_view::npos ? next : next - at));
        if (next == std::string_view::npos) return parts;
        at = next + 1;
    }
}

// A refused entry of a list setting: the setting, the entry and why.
bool refuse_entry(vekerr *err, const char *name, std::string_view entry, const char *why) {
    return vekerr_set(err, "%s: entry '%s': %s", name, shown(std::string(entry).c_str()).c_str(),
                      why);
}

// The highest GPIO number a table may name; the GPIO layer refuses one its
// chip does not have.
constexpr uint32_t GPIO_MOST = 1023;

// NAME:OUTPUT[:FEEDBACK[:INDICATOR]],... with - for a pin the device lacks.
bool parse_table(const char *name, const char *text, vekconf *conf, vekerr *err) {
    if (*text == '\0') return vekerr_set(err, "%s is set but empty", name);
    // The table is built in a local copy, so a refused entry leaves conf->devices as it was.
    vektable t{};
    bool used[GPIO_MOST + 1] = {};
    for (const std::string_view entry : split(text, ',')) {
        // Tested before the entry is read, because the new record is written at index t.count,
        // which must stay below VEK_DEVICES_MAX.
        if (t.count == VEK_DEVICES_MAX) {
            char why[64];
            snprintf(why, sizeof why, "more than %d devices", VEK_DEVICES_MAX);
            return refuse_entry(err, name, entry, why);
        }
        const std::vector<std::string_view> f = split(entry, ':');
        if (f.size() < 2 || f.size() > 4)
            return refuse_entry(err, name, entry, "not NAME:OUTPUT[:FEEDBACK[:INDICATOR]]");
        const std::string_view dev = f[0];
        // The wire's rule for a name, and stricter: what the record holds, and
        // only characters that every peer (MQTT topics, JSON) takes as they are.
        if (dev.empty() || vekwire_name_check(dev, VEKTABLE_NAME_MAX) != vekwire_name_fault::none ||
            dev.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                std::string_view::npos)
            return refuse_entry(err, name, entry, "a name is 1 to 32 letters, digits or _");
        if (dev == VEKWIRE_GLOBAL)
            return refuse_entry(err, name, entry, "global names the daemon itself");
        // The record is filled in the first free slot but does not count as part of the table
        // until ++t.count at the end of the pass. The search for a second device of that name
        // therefore compares it with the earlier devices and not with itself.
        vektable_device &d = t.devices[t.count];
        // The name check above has bounded the length by VEKTABLE_NAME_MAX, and this copy relies
        // on it. A view has no terminating NUL, so one is added.
        memcpy(d.name, dev.data(), dev.size());
        d.name[dev.size()] = '\0';
        if (t.find(d.name) != -1)
            return refuse_entry(err, name, entry, "a second device of that name");
        // Pins 0, 2 and 3 from the fields; pin 1 is never used.
        const int pin_of_field[] = {0, 2, 3};
        // All pins start as absent, so a field left out at the end means the same as a "-": OUT1:4
        // and OUT1:4:-:- give the same device.
        for (int j = 0; j < VEK_PINS; ++j) {
            d.io_type[j] = IO_NONE;
            d.io_gpio[j] = 0;
        }
        // No output: a sensor, which its feedback input makes.
        if (f[1] == "-" && (f.size() < 3 || f[2] == "-"))
            return refuse_entry(err, name, entry,
                                "a device without an output needs a feedback input");
        // For OUT1:4:20:8, field 1 puts GPIO 4 on pin 0 as an output, field 2 puts GPIO 20 on pin
        // 2 as an input, and field 3 puts GPIO 8 on pin 3 as an output.
        for (size_t k = 1; k < f.size(); ++k) {
            if (f[k] == "-") continue;
            uint32_t gpio = 0;
            if (!decimal(f[k], GPIO_MOST, &gpio))
                return refuse_entry(err, name, entry,
                                    k == 1 ? "the output is a GPIO number from 0 to 1023, or - "
                                             "for a sensor"
                                           : "a pin is a GPIO number from 0 to 1023, or -");
            // One array serves the whole table, so a GPIO cannot be shared between two devices,
            // nor between two pins of one device.
            if (used[gpio]) return refuse_entry(err, name, entry, "a GPIO used a second time");
            used[gpio] = true;
            const int j = pin_of_field[k - 1];
            d.io_type[j] = j == 2 ? IO_INPUT : IO_OUTPUT;
            d.io_gpio[j] = static_cast<int32_t>(gpio);
        }
        ++t.count;
    }
    conf->devices = t;
    return true;
}

// NAME:GPIO:MODE,... : a device of the table with an output, a GPIO no other
// pin uses, a mode's word. The GPIO goes to the table as the device's pin
// VEK_PIN_BUTTON, an input.
bool parse_buttons(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // Needs the table that parse_table or the record's defaults have put in place. It changes a
    // copy, and table and modes are stored together at the end, so a button pin is not stored
    // without its mode.
    vektable t = conf->devices;
    uint8_t mode[VEK_DEVICES_MAX] = {};
    bool used[GPIO_MOST + 1] = {};
    // Old button pins are cleared first. Otherwise the next loop would mark their GPIOs as taken,
    // and a list that names them again would be refused.
    for (vektable_device &d : t.devices) {
        d.io_type[VEK_PIN_BUTTON] = IO_NONE;
        d.io_gpio[VEK_PIN_BUTTON] = 0;
    }
    // The GPIOs in use are worked out again from the table, since parse_table's own array is gone
    // by now and a default table did not pass through it.
    for (const vektable_device &d : t)
        for (int j = 0; j < VEK_PINS; ++j)
            if (d.io_type[j] != IO_NONE) used[d.io_gpio[j]] = true;
    if (*text != '\0') {
        for (const std::string_view entry : split(text, ',')) {
            const std::vector<std::string_view> f = split(entry, ':');
            // A wrong number of fields and an unknown name both end as -1 and share one message.
            // f[0] is copied into a string because find takes a NUL-terminated name and a view has
            // none.
            const int i = f.size() == 3 ? t.find(std::string(f[0]).c_str()) : -1;
            if (i < 0)
                return refuse_entry(err, name, entry,
                                    "not NAME:GPIO:MODE for a device of the table");
            vektable_device &d = t.devices[i];
            if (d.io_type[VEK_PIN_SWITCHED] == IO_NONE)
                return refuse_entry(err, name, entry, "a sensor has no output to switch");
            // Mode 0 stands for no button, so a nonzero mode also shows that an earlier entry has
            // named this device.
            if (mode[i]) return refuse_entry(err, name, entry, "a second button for that device");
            uint32_t gpio = 0;
            if (!decimal(f[1], GPIO_MOST, &gpio))
                return refuse_entry(err, name, entry, "the button is a GPIO number from 0 to 1023");
            if (used[gpio]) return refuse_entry(err, name, entry, "a GPIO used a second time");
            used[gpio] = true;
            // The search starts at VEKCONF_BUTTON_TOGGLE and so passes over the empty word in
            // front of it. An entry with an empty mode, such as LAMP:17:, matches nothing, keeps
            // mode 0 and is refused below.
            for (uint8_t m = VEKCONF_BUTTON_TOGGLE; m <= VEKCONF_BUTTON_OFF; ++m)
                if (f[2] == vekconf_button_words[m]) mode[i] = m;
            if (!mode[i])
                return refuse_entry(err, name, entry, "MODE is toggle, flip, follow, on or off");
            d.io_type[VEK_PIN_BUTTON] = IO_INPUT;
            d.io_gpio[VEK_PIN_BUTTON] = static_cast<int32_t>(gpio);
        }
    }
    conf->devices = t;
    memcpy(conf->button, mode, sizeof mode);
    return true;
}

// NAME:MS,... for devices of the table, MS from 50 to 3600000.
bool parse_pulse(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // 0 means no pulse. As 50 is the least value accepted, a nonzero entry also shows that the
    // device was already named.
    uint32_t ms[VEK_DEVICES_MAX] = {};
    if (*text != '\0') {
        for (const std::string_view entry : split(text, ',')) {
            // The entry is cut at its first colon, and the whole remainder must be digits, so
            // OUT1:500:2 fails as a number. The name is looked up in the table read before.
            const size_t colon = entry.find(':');
            const int i = colon == std::string_view::npos
                              ? -1
                              : conf->devices.find(std::string(entry.substr(0, colon)).c_str());
            if (i < 0)
                return refuse_entry(err, name, entry, "not NAME:MS for a device of the table");
            if (ms[i]) return refuse_entry(err, name, entry, "a second pulse for that device");
            if (!decimal(entry.substr(colon + 1), 3600000, &ms[i]) || ms[i] < 50)
                return refuse_entry(err, name, entry, "MS is a number from 50 to 3600000");
        }
    }
    memcpy(conf->pulse_ms, ms, sizeof ms);
    return true;
}

// NAME+NAME[+NAME...],... : groups of at least two devices, each device in one.
bool parse_interlock(const char *name, const char *text, vekconf *conf, vekerr *err) {
    int32_t group[VEK_DEVICES_MAX] = {};
    if (*text != '\0') {
        // Groups are numbered from 1 in the order given, and 0 is left for devices in no group:
        // OUT1+OUT2,OUT3+OUT4 stores 1, 1, 2, 2.
        int32_t n = 0;
        for (const std::string_view entry : split(text, ',')) {
            ++n;
            const std::vector<std::string_view> members = split(entry, '+');
            if (members.size() < 2)
                return refuse_entry(err, name, entry, "a group is NAME+NAME[+NAME...]");
            for (const std::string_view m : members) {
                const int i = conf->devices.find(std::string(m).c_str());
                if (i < 0) return refuse_entry(err, name, entry, "names no device of the table");
                // The current number means the name was repeated within this entry; another
                // nonzero number means an earlier group has it. In OUT1+OUT2,OUT2+OUT3 the second
                // OUT2 carries 1 while n is 2, so the message is the one about at most one group.
                if (group[i] == n) {
                    const std::string why = "names " + std::string(m) + " twice";
                    return refuse_entry(err, name, entry, why.c_str());
                }
                if (group[i])
                    return refuse_entry(err, name, entry, "a device is in at most one group");
                group[i] = n;
            }
        }
    }
    memcpy(conf->interlock, group, sizeof group);
    return true;
}

// A whole number from least to most in decimal, into field.
template <uint32_t vekconf::*field, uint32_t least, uint32_t most>
bool parse_number(const char *name, const char *text, vekconf *conf, vekerr *err) {
    uint32_t v = 0;
    // The upper bound is tested inside decimal, the lower one here. With a least of 0, as for the
    // dead time, the second test refuses nothing.
    if (!decimal(text, most, &v) || v < least)
        return vekerr_set(err, "%s='%s': not a number from %u to %u", name, shown(text).c_str(),
                          static_cast<unsigned>(least), static_cast<unsigned>(most));
    conf->*field = v;
    return true;
}

// off (the default), or seconds from 1 to 86400.
bool parse_watchdog(const char *name, const char *text, vekconf *conf, vekerr *err) {
    uint32_t v = 0;
    // The word off leaves v at 0, the stored value for no watchdog. The digit 0 is refused, so
    // switching it off takes the word itself.
    if (strcmp(text, "off") != 0 && (!decimal(text, 86400, &v) || v < 1))
        return vekerr_set(err, "%s='%s': neither off nor a number from 1 to 86400", name,
                          shown(text).c_str());
    conf->watchdog_s = v;
    return true;
}

// A start word: off, on or restore.
bool start_word(std::string_view word, uint8_t *out) {
    // The position of a word is the value stored, so this order must stay that of vekconf_start.
    const std::string_view words[] = {"off", "on", "restore"}; // by vekconf_start
    for (uint8_t k = 0; k < 3; ++k) {
        if (word != words[k]) continue;
        *out = k;
        return true;
    }
    return false;
}

// WORD[,NAME:WORD...]: the default (off when only exceptions are given),
// then devices that start otherwise. A sensor has no output to start; a
// pulsed device never starts on by itself, nor two of an interlock group.
bool parse_start(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // Reads the table, the pulses and the interlock groups from the record, so their settings must
    // have been parsed before this one.
    const vektable &table = conf->devices;
    uint8_t start[VEK_DEVICES_MAX] = {};
    bool given[VEK_DEVICES_MAX] = {};
    const std::vector<std::string_view> entries = split(text, ',');
    size_t first = 0;
    // split gives at least one part, so entries[0] exists even for an empty text. A first entry
    // without a colon is the default for all devices; with one, the list holds exceptions alone
    // and the others stay off.
    if (entries[0].find(':') == std::string_view::npos) {
        uint8_t all = VEKCONF_START_OFF;
        if (!start_word(entries[0], &all))
            return vekerr_set(err, "%s='%s': not off, on or restore, then NAME:WORD,...", name,
                              shown(text).c_str());
        // The default passes over sensors silently, so a plain "on" works with a table that has
        // some. Naming a sensor in an exception is refused further down.
        for (int i = 0; i < table.count; ++i)
            if (table.devices[i].io_type[VEK_PIN_SWITCHED] != IO_NONE) start[i] = all;
        first = 1;
    }
    for (size_t k = first; k < entries.size(); ++k) {
        const std::string_view entry = entries[k];
        const size_t colon = entry.find(':');
        const int i = colon == std::string_view::npos
                          ? -1
                          : table.find(std::string(entry.substr(0, colon)).c_str());
        if (i < 0)
            return refuse_entry(err, name, entry,
                                "not NAME:WORD for a device of the table (only the first entry "
                                "is a plain default)");
        // The value in start cannot tell an exception from the default already written there,
        // hence the separate flags.
        if (given[i]) return refuse_entry(err, name, entry, "a second entry for that device");
        given[i] = true;
        if (!start_word(entry.substr(colon + 1), &start[i]))
            return refuse_entry(err, name, entry, "WORD is off, on or restore");
        if (table.devices[i].io_type[VEK_PIN_SWITCHED] == IO_NONE)
            return refuse_entry(err, name, entry, "a sensor has no output to start");
    }
    // The rules are tested after all exceptions are in, since an exception may lift what the
    // default would break: with LAMP pulsed, "on" is refused but "on,LAMP:off" passes.
    bool restore = false;
    for (int i = 0; i < table.count; ++i) {
        restore = restore || start[i] == VEKCONF_START_RESTORE;
        // The pulse and interlock tests below apply to the word on alone. A device set to restore
        // passes them, as the state it will get is not known here.
        if (start[i] != VEKCONF_START_ON) continue;
        if (conf->pulse_ms[i])
            return vekerr_set(err, "%s: %s is pulsed (VEKCTRL_PULSE) and never starts on", name,
                              table.devices[i].name);
        // Devices in no group all carry 0, so without the test of interlock[i] two of them would
        // look like members of one group. Looking back at k below i covers each pair once.
        for (int k = 0; k < i && conf->interlock[i]; ++k)
            if (start[k] == VEKCONF_START_ON && conf->interlock[k] == conf->interlock[i])
                return vekerr_set(err, "%s: %s and %s of one interlock group would both start on",
                                  name, table.devices[k].name, table.devices[i].name);
    }
    memcpy(conf->start, start, sizeof start);
    // True as soon as one device uses restore, whether through the default or an exception.
    conf->start_restore = restore;
    return true;
}

// The two words are matched exactly, in lower case; anything else is refused and not read as the
// default.
bool parse_loop(const char *name, const char *text, vekconf *conf, vekerr *err) {
    if (strcmp(text, "busy") == 0)
        conf->loop = VEKCONF_LOOP_BUSY;
    else if (strcmp(text, "event") == 0)
        conf->loop = VEKCONF_LOOP_EVENT;
    else
        return vekerr_set(err, "%s='%s': not busy or event", name, shown(text).c_str());
    return true;
}

// Whole milliseconds from 1 to 60000, in decimal.
bool parse_sweep(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // The loop stops as soon as v passes 60000, so a long row of digits cannot overflow. For
    // 600000 it takes all six digits and fails on the range; for 6000000 a digit is left over as
    // well. An empty text leaves p at its start.
    unsigned long v = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9' && v <= 60000) v = v * 10 + static_cast<unsigned>(*p++ - '0');
    if (p == text || *p || v < 1 || v > 60000)
        return vekerr_set(err, "%s='%s': not a number of milliseconds from 1 to 60000", name,
                          shown(text).c_str());
    conf->sweep_ms = static_cast<unsigned>(v);
    return true;
}

// The same, for a setting whose absence means none.
template <std::optional<in_addr> vekconf::*field>
bool parse_optional_address(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // The parser is not called when the variable is unset or empty, because the fallback is null.
    // The optional then stays without a value, which stands for every address.
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1)
        return vekerr_set(err, "%s='%s': not an IPv4 address (a.b.c.d)", name, shown(text).c_str());
    conf->*field = a;
    return true;
}

// A network list into an optional filter. The reason vekfilter_parse gives is collected in its own
// record and put behind the setting's name and value, so the error still says which variable to
// correct. On refusal the field is left alone.
template <std::optional<vekfilter> vekconf::*field>
bool parse_networks(const char *name, const char *text, vekconf *conf, vekerr *err) {
    vekfilter f;
    vekerr why;
    if (!vekfilter_parse(text, &f, &why))
        return vekerr_set(err, "%s='%s': %s", name, shown(text).c_str(), why.text);
    conf->*field = f;
    return true;
}

// A count a second, 1 to VEKCONF_MAX_RATE, in decimal.
template <uint32_t vekconf::*field>
bool parse_rate(const char *name, const char *text, vekconf *conf, vekerr *err) {
    constexpr uint32_t most = VEKCONF_MAX_RATE;
    uint32_t n = 0;
    const char *p = text;
    // Counting stops once n has passed the limit, so a long row of digits is refused without being
    // read to its end. The tests after it catch an empty text, a trailing character, zero and a
    // number too large.
    for (; *p >= '0' && *p <= '9' && n <= most; ++p) n = n * 10 + static_cast<uint32_t>(*p - '0');
    if (p == text || *p != '\0' || n < 1 || n > most) {
        return vekerr_set(err, "%s='%s': not a number from 1 to %u", name, shown(text).c_str(),
                          static_cast<unsigned>(most));
    }
    conf->*field = n;
    return true;
}

// Both words are checked before the flag is written, so a misspelt word is refused instead of
// counting as full.
bool parse_console(const char *name, const char *text, vekconf *conf, vekerr *err) {
    if (strcmp(text, "full") != 0 && strcmp(text, "brief") != 0)
        return vekerr_set(err, "%s='%s': neither full nor brief", name, shown(text).c_str());
    conf->console_brief = strcmp(text, "brief") == 0;
    return true;
}

// Takes exactly on or off, in lower case. Forms such as 1, yes or ON are refused, and the flag
// then keeps its value.
template <bool vekconf::*field>
bool parse_switch(const char *name, const char *text, vekconf *conf, vekerr *err) {
    if (strcmp(text, "on") == 0) {
        conf->*field = true;
    } else if (strcmp(text, "off") == 0) {
        conf->*field = false;
    } else {
        return vekerr_set(err, "%s='%s': neither on nor off", name, shown(text).c_str());
    }
    return true;
}

// The name orders are sent to: the wire's rule for a name, as long as the
// record holds.
bool parse_server(const char *name, const char *text, vekconf *conf, vekerr *err) {
    // The length fault has a message of its own that does not repeat the name. Of the other
    // faults, a hyphen is named as such and whatever remains is reported as white space, so a new
    // kind of fault would need its own words here.
    const vekwire_name_fault fault = vekwire_name_check(text, VEKCONF_SERVER_MAX);
    if (fault == vekwire_name_fault::too_long)
        return vekerr_set(err, "%s: longer than %d characters", name, VEKCONF_SERVER_MAX);
    if (fault != vekwire_name_fault::none)
        return vekerr_set(err, "%s='%s': holds %s: orders could never reach it", name,
                          shown(text).c_str(),
                          fault == vekwire_name_fault::hyphen ? "a hyphen" : "white space");
    conf->server = text;
    return true;
}

// Notes that the setting was given at all. Its default depends on the kind of key, so an explicit
// off must be told apart from no setting; with a null fallback this function does not run for an
// unset variable, and the mark stays as the record had it.
bool parse_guard(const char *name, const char *text, vekconf *conf, vekerr *err) {
    conf->replay_guard_set = true;
    return parse_switch<&vekconf::replay_guard>(name, text, conf, err);
}

} // namespace

// Indexed by button mode, with the empty word for no button. parse_buttons stores the index of the
// word it matches, so the order must stay in step with the VEKCONF_BUTTON values.
const char *const vekconf_button_words[] = {"", "toggle", "flip", "follow", "on", "off"};

// Rows are parsed in this order: the devices must come before the rows that name them, and pulses
// and interlock before VEKCTRL_START. The second column is the text parsed when a variable is
// unset. A null there means no parser runs and the record keeps its initial value; an empty text
// is parsed like any other, so that row's parser must accept it, or loading would fail with
// nothing set. The third column describes the default in words, so a changed fallback needs a
// change there too.
const vekconf_setting vekconf_settings[] = {
    {"VEKCTRL_SERVER", "main", "main",
     "the server name when no argument gives one: the second part of every order's address",
     parse_server},
    {"VEKCTRL_GPIO", "", "the first of gpiod, pigpio and sim in this build",
     "GPIO backend: gpiod, pigpio or sim", parse_text<&vekconf::gpio>},
    {"VEKCTRL_GPIOCHIP", "", "the Pi's chip by label, else /dev/gpiochip0",
     "gpiod: the chip, a device path or a label", parse_text<&vekconf::gpiochip>},
    {"VEKCTRL_SIM_FILE", "vekctrl-gpio.sim", "vekctrl-gpio.sim in the working directory",
     "sim: the file of the simulated bank", parse_text<&vekconf::sim_file>},
    {"VEKCTRL_KEY_FILE", nullptr, "the built-in key, etc/vekctrl.key",
     "the key file: a MAC key (hmac-sha256 secret) or a hash table and multiplier",
     parse_path<&vekconf::key_file>},
    {"VEKCTRL_INITIAL_PEER", "192.168.0.255", "192.168.0.255",
     "where a reply would go before any datagram was received (the daemon never sends before "
     "it has received a request)",
     parse_address<&vekconf::initial_peer>},
    {"VEKCTRL_STOP_OUTPUTS", "keep", "keep",
     "what the outputs do when the daemon stops: keep their levels, or low: driven off first "
     "(a low pin; a high one when active low)",
     parse_keep_low<&vekconf::stop_outputs_low>},
    {"VEKCTRL_REBOOT_COMMAND", "sudo shutdown -r now", "sudo shutdown -r now",
     "what REBOOT runs before the daemon stops: split at blanks, run without a shell, waited for",
     parse_command<&vekconf::reboot_command>},
    {"VEKCTRL_DEVICES", nullptr, "OUT1:4:20:8,OUT2:5:21:9,OUT3:6:22:10,OUT4:7:23:11",
     "the device table: NAME:OUTPUT[:FEEDBACK[:INDICATOR]],... with GPIO numbers, - for a pin "
     "the device does not have (no output but a feedback input: a sensor); at most 32 devices",
     parse_table},
    {"VEKCTRL_ACTIVE_LOW", "", "none",
     "devices whose switched output is active low (a low pin is on): names such as OUT1,OUT3, "
     "or all",
     parse_devices<&vekconf::active_low>},
    {"VEKCTRL_INDICATOR_ACTIVE_LOW", "", "none",
     "devices whose indicator output is active low, in the same form",
     parse_devices<&vekconf::indicator_active_low>},
    {"VEKCTRL_PULSE", "", "none",
     "devices whose output goes off again MS ms after an ON: NAME:MS,... (MS from 50 to "
     "3600000)",
     parse_pulse},
    {"VEKCTRL_INTERLOCK", "", "none",
     "groups of devices of which at most one is on: NAME+NAME[+NAME...],...", parse_interlock},
    {"VEKCTRL_INTERLOCK_MS", "0", "0",
     "the dead time in ms (0 to 10000): every output of an interlock group stays off at least "
     "this long after the last one went off, however it went off (OFF, pulse end, watchdog, an "
     "ON of another, start-up)",
     parse_number<&vekconf::interlock_ms, 0, 10000>},
    {"VEKCTRL_WATCHDOG", nullptr, "off",
     "seconds (1 to 86400) without an order that sets a state (ON, OFF, TOGGLE, ON for a time; "
     "not PING, STATE or DEVICES) after which every switched output goes off",
     parse_watchdog},
    {"VEKCTRL_BUTTONS", "", "none",
     "local buttons and switches, each on an input GPIO (active low, pull-up): NAME:GPIO:MODE,... "
     "with MODE toggle (a press toggles), flip (every change toggles), follow (the output is the "
     "switch), on or off (a press switches so)",
     parse_buttons},
    {"VEKCTRL_START", "off", "off",
     "the switched outputs at start-up: off, on, or restore (each as last commanded, kept in the "
     "state file), then exceptions NAME:WORD,... (off,LAMP:restore)",
     parse_start},
    {"VEKCTRL_STATE_FILE", "vekctrl.state", "vekctrl.state in the working directory",
     "restore: the file that keeps the commanded states", parse_nonempty<&vekconf::state_file>},
    {"VEKCTRL_LOOP", "busy", "busy",
     "busy: the loop polls without pause, one core at 100 %; event: it sleeps until a datagram, "
     "an input's edge or a debounce deadline",
     parse_loop},
    {"VEKCTRL_SWEEP_MS", "250", "250",
     "event: the interval in ms at which every input is read even without an edge (for kernels "
     "that report none)",
     parse_sweep},
    {"VEKCTRL_LISTEN", nullptr, "every address",
     "the one local IPv4 address to take datagrams on, e.g. 127.0.0.1",
     parse_optional_address<&vekconf::listen>},
    {"VEKCTRL_ALLOW", nullptr, "every sender",
     "the networks whose datagrams are taken, as 192.168.1.0/24[,...]; the others are dropped "
     "unseen",
     parse_networks<&vekconf::allow>},
    {"VEKCTRL_FAIL_LIMIT", nullptr, "no limit",
     "at most N datagrams a second that fail the hash test are examined; past it, datagrams are "
     "dropped unexamined",
     parse_rate<&vekconf::fail_limit>},
    {"VEKCTRL_REPLAY_GUARD", nullptr, "on with a MAC key, else off",
     "on: a repeat of a request accepted within its time window is answered with the first "
     "reply and not carried out again, also after a restart",
     parse_guard},
    {"VEKCTRL_REPLAY_FILE", "vekctrl.replay", "vekctrl.replay in the working directory",
     "the replay guard's records, kept across restarts", parse_nonempty<&vekconf::replay_file>},
    {"VEKCTRL_CONSOLE", "full", "full",
     "the console's account of each datagram: full (the datagram, its fields and the reply), or "
     "brief: one line (the sender, the order, and the result or why it was refused)",
     parse_console},
};
// Taken from the array itself, so a new row is counted without further change.
const size_t vekconf_setting_count = sizeof vekconf_settings / sizeof vekconf_settings[0];

namespace {
// For these names vekconf_load passes an empty value on to the parser instead of taking the
// fallback. A name added here needs a parser that refuses an empty text, as parse_path,
// parse_nonempty and parse_table do.
bool refuses_empty(const char *name) {
    for (const char *n : {"VEKCTRL_KEY_FILE", "VEKCTRL_STATE_FILE", "VEKCTRL_DEVICES"})
        if (strcmp(n, name) == 0) return true;
    return false;
}

// The edit distance of a and b: insertions, deletions and changes of one
// character each.
size_t distance(std::string_view a, std::string_view b) {
    // One row of the usual table is kept: after pass i, row[j] is the distance from the first i
    // characters of a to the first j of b. For ABC and AC the row goes 0 1 2, then 1 0 1, then 2 1
    // 1, then 3 2 1, and the last cell, 1, is the one deletion.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j < row.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The value up and to the left is overwritten as the row is updated in place, so it is
        // carried along in a variable. Added to 0 or 1, it is the cost of keeping or changing a
        // character.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A name of our prefix (in any case) that is no setting: a misspelt setting
// would otherwise be ignored, and its default (every relay the other way
// round, say) taken without a word.
bool refuse_unknown_names(vekerr *err) {
    constexpr std::string_view prefix = "VEKCTRL_";
    // environ itself can be null, for instance after clearenv, so the pointer is tested before it
    // is followed.
    for (char **e = environ; e && *e; ++e) {
        const std::string_view entry = *e;
        const std::string name(entry.substr(0, entry.find('=')));
        // Long enough for any setting and the mistakes near one.
        std::string upper = name.substr(0, 64);
        // toupper is defined for unsigned char values and EOF, so a byte above 127 in a name must
        // not reach it as a negative char.
        for (char &ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        if (!std::string_view(upper).starts_with(prefix)) continue;
        const vekconf_setting *closest = nullptr;
        size_t best = SIZE_MAX;
        for (const vekconf_setting &s : vekconf_settings) {
            // Zero is kept for an exact match, case included. vekctrl_gpio has distance 0 from
            // VEKCTRL_GPIO once in capitals, but the added 1 makes it count as unknown, and it is
            // refused with the right spelling as the hint. getenv would not have found it under
            // that name.
            const size_t d = name == s.name ? 0 : distance(upper, s.name) + 1;
            // On equal distances the earlier row stays, so the hint depends on the table's order.
            if (d < best) {
                best = d;
                closest = &s;
            }
        }
        if (best == 0) continue;
        return vekerr_set(err, "%s is not a setting; the closest is %s (vekctrl --help lists them)",
                          shown(name.c_str()).c_str(), closest->name);
    }
    return true;
}

} // namespace

// Loads all settings, or with only set, just that one from the environment. In the second case
// unknown names are not looked for, so a misspelt variable elsewhere does not stop the call.
// Parsing goes into a local record and ends at the first error, so on failure *conf is unchanged
// and err holds one message.
bool vekconf_load(vekconf *conf, vekerr *err, const char *only) {
    if (!only && !refuse_unknown_names(err)) return false;
    vekconf c;
    for (const vekconf_setting &s : vekconf_settings) {
        // The other settings count as unset and still go through their fallbacks. A device list
        // loaded alone is therefore checked against the default table and not against
        // VEKCTRL_DEVICES.
        const char *value = only && strcmp(only, s.name) != 0 ? nullptr : getenv(s.name);
        // An empty value is an unset one, as the settings file says, but for
        // the names of the key and state files and the device table: empty
        // there is a mistake (an empty key name never means the built-in key).
        if (!value || (*value == '\0' && !refuses_empty(s.name))) value = s.fallback;
        if (value && !s.parse(s.name, value, &c, err)) return false;
    }
    *conf = c;
    return true;
}
