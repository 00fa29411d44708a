#include "vekkey.h"

#include "vekchar.h"
#include "vekconf.h"
#include "vekerr.h"
#include "vekread.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The multiplier and the 256 table entries.
constexpr int KEY_NUMBERS = 257;
// Far more than any key file with comments needs; stops a runaway read.
constexpr size_t MAX_FILE_SIZE = 1 << 20;

enum class number_error { none, not_number, leading_zero };

// Decimal or 0x hexadecimal, as C writes them; octal and suffixes are refused
// so that every reader of the file sees the same values. Saturates at
// UINT64_MAX, which every caller refuses.
number_error parse_number(std::string_view tok, uint64_t *value) {
    // Saturation is sticky: once v is UINT64_MAX it exceeds the bound for base 10 and base 16
    // alike, so further digits cannot wrap it back into range. For 0x1f, v goes 1, then 1 * 16 +
    // 15 = 31.
    uint64_t v = 0;
    auto add = [&v](unsigned base, unsigned digit) {
        v = v > (UINT64_MAX - digit) / base ? UINT64_MAX : v * base + digit;
    };
    // A bare "0x" is too short for this branch and fails in the decimal one, at the x.
    if (tok.size() > 2 && tok[0] == '0' && (tok[1] == 'x' || tok[1] == 'X')) {
        for (char ch : tok.substr(2)) {
            const auto c = static_cast<unsigned char>(ch);
            if (!vek_is_xdigit(c)) return number_error::not_number;
            add(16, vek_xdigit_value(c));
        }
    } else {
        for (char ch : tok) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < '0' || c > '9') return number_error::not_number;
            add(10, c - '0');
        }
        // Tested after the digits, so "0a" is reported as no number and "010" as a leading zero. A
        // single "0" is a valid zero.
        if (tok.size() > 1 && tok[0] == '0') return number_error::leading_zero;
    }
    *value = v;
    return number_error::none;
}

// "1st", "2nd", "3rd", "4th", ..., "11th", "12th", "13th", "21st", ...
const char *ordinal_suffix(int n) {
    // The teens go first, on the last two digits: 111 gives 11 and so "th", while 101 gives 1 and
    // falls through to "st".
    if (n % 100 >= 11 && n % 100 <= 13) return "th";
    switch (n % 10) {
    case 1:
        return "st";
    case 2:
        return "nd";
    case 3:
        return "rd";
    default:
        return "th";
    }
}

// Reads numbers separated by white space or comments, however they are spread over lines. count is
// how many have been accepted, so it also tells what the next one is: 0 the multiplier, 1 to 256
// the table entries 0 to 255.
bool parse_key(const char *path, std::string_view text, vekhash_key *key, vekerr *err) {
    vekhash_key k{};
    int line_of[256];
    int count = 0;
    int line = 1;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The line end is tested before white space in general, since it must also advance the
        // line number used in messages.
        if (c == '\n') {
            ++line;
            ++i;
        } else if (vek_is_space(c)) {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else {
            const size_t start = i;
            // A '#' ends a number even without a space before it: "12#x" gives 12, and the comment
            // is skipped on the next round.
            while (i < text.size() && text[i] != '#' &&
                   !vek_is_space(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
            const std::string_view tok = text.substr(start, i - start);
            // Checked before the number is stored: with 257 accepted, the next would be entry 256,
            // past the end of table and line_of.
            if (count == KEY_NUMBERS) {
                return vekerr_set(err, "%s:%d: more than %d numbers", path, line, KEY_NUMBERS);
            }
            // Messages name positions only: a bad token may be a mistyped key value.
            const int nth = count + 1;
            uint64_t v = 0;
            switch (parse_number(tok, &v)) {
            case number_error::none:
                break;
            case number_error::leading_zero:
                return vekerr_set(err,
                                  "%s:%d: the %d%s number has a leading zero (C would read it as "
                                  "octal)",
                                  path, line, nth, ordinal_suffix(nth));
            case number_error::not_number:
                return vekerr_set(err,
                                  "%s:%d: the %d%s number is not an integer (decimal, or "
                                  "hexadecimal with 0x)",
                                  path, line, nth, ordinal_suffix(nth));
            }
            if (count == 0) {
                if (v > UINT32_MAX) {
                    return vekerr_set(err, "%s:%d: the multiplier is 2^32 or more", path, line);
                }
                k.multiplier = static_cast<uint32_t>(v);
            } else {
                const int entry = count - 1;
                if (v > 0xffff) {
                    return vekerr_set(err, "%s:%d: entry %d is 65536 or more", path, line, entry);
                }
                // Table entries must all differ. Only the entries already stored are compared, so
                // line_of[e] is set whenever it is read; 256 entries keep this plain scan cheap.
                for (int e = 0; e < entry; ++e) {
                    if (k.table[e] == v) {
                        return vekerr_set(err, "%s:%d: entry %d repeats entry %d (line %d)", path,
                                          line, entry, e, line_of[e]);
                    }
                }
                k.table[entry] = static_cast<uint32_t>(v);
                line_of[entry] = line;
            }
            ++count;
        }
    }
    if (count != KEY_NUMBERS) {
        return vekerr_set(err, "%s: %d numbers, expected %d", path, count, KEY_NUMBERS);
    }
    *key = k;
    return true;
}

} // namespace

bool vekkey_load(const char *path, vekkey *key, vekerr *err) {
    if (path == nullptr || key == nullptr) return vekerr_set(err, "vekkey_load: no file or key");
    std::string text;
    vekhash_key table;
    if (!vekread_file(path, MAX_FILE_SIZE, vekread_access::secret, &text, err) ||
        !parse_key(path, text, &table, err))
        return false;
    key->kind = vekkey_kind::table;
    key->table = table;
    return true;
}

bool vekkey_is_builtin(const vekkey &key) {
    // The kind is tested first, since table means something only in a table key. The numbers
    // decide, not where they came from: a file that repeats the built-in ones counts as built-in.
    return key.kind == vekkey_kind::table &&
           key.table.multiplier == vekhash_builtin_key.multiplier &&
           memcmp(key.table.table, vekhash_builtin_key.table, sizeof key.table.table) == 0;
}

bool vekkey_load_conf(const vekconf &conf, vekkey *key, vekerr *err) {
    if (key == nullptr) return vekerr_set(err, "vekkey_load_conf: no key");
    if (!conf.key_file) {
        *key = vekkey_builtin;
        return true;
    }
    // A named file that cannot be read or parsed is an error; the built-in key does not step in
    // for it.
    return vekkey_load(conf.key_file->c_str(), key, err);
}
