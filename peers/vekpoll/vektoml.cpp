/*
 * Reads a TOML file and gives typed, range-checked access to its keys, with each refusal naming
 * the line and the full key. vektoml_load reads the text and vektoml_parse hands the root section
 * to the caller's reader, which fetches values and descends through sub. A getter that refuses a
 * value throws through vektoml_fail, and vektoml_parse turns that into false with err set. An
 * absent optional key is an empty optional, so the default stays with the caller.
 */
#include "vektoml.h"

#include "vekread.h"
#include "vektext.h"
#include "vekwire.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t max_conf_size = 1 << 20;
constexpr size_t max_secret_size = 4096;

} // namespace

// Does not return: callers use the checked value right after it without a branch of their own. A
// message beyond 511 bytes is cut, the key before it is not.
void vektoml_fail(uint32_t line, const std::string &key, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw vektoml_error{line, key + ": " + buf};
}

uint32_t vektoml_line(const toml::node &n) {
    return n.source().begin.line;
}

std::string vektoml_shown(std::string_view s) {
    return vektext_escaped(s, 60);
}

// The key in section "a.b" named "c" reads "a.b.c"; at the top level, where key is empty, it is
// just "c".
std::string vektoml_section::name(std::string_view k) const {
    return key.empty() ? std::string(k) : key + "." + std::string(k);
}

// Checks this level only, so each nested table needs a call of its own.
void vektoml_section::only(const std::vector<std::string_view> &known) const {
    for (const auto &[k, v] : table) {
        if (std::find(known.begin(), known.end(), k.str()) == known.end())
            vektoml_fail(vektoml_line(v), name(k.str()), "unknown key");
    }
}

uint32_t vektoml_section::line_for(std::string_view k) const {
    const toml::node *n = find(k);
    return n ? vektoml_line(*n) : line;
}

std::optional<std::string> vektoml_section::text(std::string_view k) const {
    const toml::node *n = find(k);
    if (!n) return std::nullopt;
    if (!n->is_string()) vektoml_fail(vektoml_line(*n), name(k), "must be a string");
    return std::string(n->as_string()->get());
}

// An empty string counts as present; only an absent key is refused, at the section's line since it
// has none itself.
std::string vektoml_section::required_text(std::string_view k) const {
    auto t = text(k);
    if (!t) vektoml_fail(line, name(k), "missing");
    return *t;
}

std::optional<bool> vektoml_section::boolean(std::string_view k) const {
    const toml::node *n = find(k);
    if (!n) return std::nullopt;
    if (!n->is_boolean()) vektoml_fail(vektoml_line(*n), name(k), "must be true or false");
    return n->as_boolean()->get();
}

// Both bounds are allowed values. A float is refused even when whole, such as 5.0.
std::optional<int64_t> vektoml_section::integer(std::string_view k, int64_t min,
                                                int64_t max) const {
    const toml::node *n = find(k);
    if (!n) return std::nullopt;
    if (!n->is_integer()) vektoml_fail(vektoml_line(*n), name(k), "must be an integer");
    const int64_t v = n->as_integer()->get();
    if (v < min || v > max)
        vektoml_fail(vektoml_line(*n), name(k), "%lld is not from %lld to %lld",
                     static_cast<long long>(v), static_cast<long long>(min),
                     static_cast<long long>(max));
    return v;
}

std::optional<std::chrono::milliseconds> vektoml_section::seconds(std::string_view k, double min,
                                                                  double max) const {
    const toml::node *n = find(k);
    if (!n) return std::nullopt;
    double v = 0;
    if (n->is_integer())
        v = static_cast<double>(n->as_integer()->get());
    else if (n->is_floating_point())
        v = n->as_floating_point()->get();
    else
        vektoml_fail(vektoml_line(*n), name(k), "must be a number of seconds");
    // Written as a negation so that TOML's nan, which fails both comparisons, is refused too.
    if (!(v >= min && v <= max))
        vektoml_fail(vektoml_line(*n), name(k), "is not from %g to %g s", min, max);
    // To the nearest millisecond: 2.5 gives 2500, 0.0004 gives 0.
    return std::chrono::milliseconds(std::llround(v * 1000));
}

vektoml_section vektoml_section::sub(std::string_view k, bool required) const {
    const toml::node *n = find(k);
    if (!n) {
        if (required) vektoml_fail(line, name(k), "missing");
        // Stands in for an absent optional table, so lookups in it find nothing; static, so it
        // outlives this call.
        static const toml::table empty;
        return {empty, name(k), line};
    }
    if (!n->is_table()) vektoml_fail(vektoml_line(*n), name(k), "must be a table");
    return {*n->as_table(), name(k), vektoml_line(*n)};
}

void vektoml_check_name(const std::string &value, const std::string &key, uint32_t line) {
    const vekwire_name_fault fault = vekwire_name_check(value, VEKTOML_NAME_MAX);
    if (value.empty() || fault == vekwire_name_fault::too_long)
        vektoml_fail(line, key, "'%s' must have 1 to %d characters", vektoml_shown(value).c_str(),
                     int(VEKTOML_NAME_MAX));
    // Stricter than the wire (which the letters imply): a name goes into MQTT
    // topics and the page's element ids as it is.
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Plain ranges do not depend on the locale, and the bytes of a UTF-8 letter such as "é"
        // fall outside them.
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            vektoml_fail(line, key, "'%s' may hold only letters, digits and '_'",
                         vektoml_shown(value).c_str());
    }
}

void vektoml_check_friendly(const std::string &value, const std::string &key, uint32_t line) {
    // The size is in bytes: 65 letters of two bytes each make 130 and are refused.
    if (value.empty() || value.size() > 128)
        vektoml_fail(line, key, "must have 1 to 128 characters");
    for (const char ch : value) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // refused as control characters.
        if (static_cast<unsigned char>(ch) < 0x20)
            vektoml_fail(line, key, "holds a control character");
    }
}

std::string vektoml_read_secret(const std::string &path, const std::string &key, uint32_t line) {
    std::string text;
    vekerr err;
    if (!vekread_file(path.c_str(), max_secret_size, vekread_access::secret, &text, &err))
        vektoml_fail(line, key, "%s", err.text);
    // Without a line end, find gives npos and the whole text is kept. "abc\r\nnote" becomes "abc";
    // spaces stay part of the secret.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) vektoml_fail(line, key, "%s: the first line is empty", path.c_str());
    return text;
}

bool vektoml_load(const std::string &path, const std::function<void(const vektoml_section &)> &read,
                  vekerr *err) {
    std::string text;
    if (!vekread_file(path.c_str(), max_conf_size, vekread_access::any, &text, err)) return false;
    return vektoml_parse(text, path, read, err);
}

// A refusal may come halfway through read, so after false the caller must not use what read has
// stored so far.
bool vektoml_parse(std::string_view text, const std::string &path,
                   const std::function<void(const vektoml_section &)> &read, vekerr *err) {
    try {
        const toml::table root = toml::parse(text, path);
        // Called inside the try so that its refusals are caught below. root's nodes are gone when
        // the block ends: read must copy the values it keeps.
        read(vektoml_section{root, "", 1});
        return true;
    } catch (const toml::parse_error &e) {
        // toml++ quotes the file's text as it is, a line end too.
        const std::string what = vektext_escaped(e.description());
        return vekerr_set(err, "%s:%u: %s", path.c_str(), e.source().begin.line, what.c_str());
    } catch (const vektoml_error &e) {
        // A refusal may quote a value of the file (a path) as it is.
        return vekerr_set(err, "%s:%u: %s", path.c_str(), e.line, vektext_escaped(e.text).c_str());
    }
}
