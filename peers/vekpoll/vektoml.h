// Reading the peers' TOML files (vekmqtt's, vekweb's): the file read whole
// and bounded, typed values with checks, and one line for any fault that
// names the file, the line and the key.
#pragma once

#include "vekerr.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <toml++/toml.h>
#include <vector>

// One fault: the line to blame and the message. Thrown by the readers below
// and caught by vektoml_load, so that every check is one line.
struct vektoml_error {
    uint32_t line;
    std::string text;
};

[[noreturn, gnu::format(printf, 3, 4)]] void vektoml_fail(uint32_t line, const std::string &key,
                                                          const char *fmt, ...);

// A value as it can be shown in a message: bounded, printable.
std::string vektoml_shown(std::string_view s);

uint32_t vektoml_line(const toml::node &n);

// A table of the file with the path of its key, for messages.
struct vektoml_section {
    const toml::table &table;
    std::string key; // "" for the top level
    uint32_t line;

    std::string name(std::string_view k) const;
    // Refuses keys that are not in known: a typo would otherwise be ignored.
    void only(const std::vector<std::string_view> &known) const;
    const toml::node *find(std::string_view k) const { return table.get(k); }
    // The line of key k where the file holds it, else the table's own line.
    uint32_t line_for(std::string_view k) const;
    std::optional<std::string> text(std::string_view k) const;
    std::string required_text(std::string_view k) const;
    std::optional<bool> boolean(std::string_view k) const;
    std::optional<int64_t> integer(std::string_view k, int64_t min, int64_t max) const;
    // Seconds, whole or with a fraction, as milliseconds.
    std::optional<std::chrono::milliseconds> seconds(std::string_view k, double min,
                                                     double max) const;
    vektoml_section sub(std::string_view k, bool required) const;
};

// Names that go into the daemon's address and into topics: the wire's rule
// for a name (vekwire_name_check), and letters, digits and '_' only, 1 to
// VEKTOML_NAME_MAX of them.
enum { VEKTOML_NAME_MAX = 64 };
void vektoml_check_name(const std::string &value, const std::string &key, uint32_t line);
// A name to show: 1 to 128 characters, no control character.
void vektoml_check_friendly(const std::string &value, const std::string &key, uint32_t line);

// The first line of a secret file (a password, a password's hash), which
// must not be readable or writable by others. Its content is never part of
// a message.
std::string vektoml_read_secret(const std::string &path, const std::string &key, uint32_t line);

// Reads the file at path (at most 1 MiB), parses it and hands the top level
// to read. On a fault returns false with one line in err.
bool vektoml_load(const std::string &path, const std::function<void(const vektoml_section &)> &read,
                  vekerr *err);
// The same for text, named path in messages.
bool vektoml_parse(std::string_view text, const std::string &path,
                   const std::function<void(const vektoml_section &)> &read, vekerr *err);
