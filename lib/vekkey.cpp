/*
 * Turns key files into keys and keys back into file text, and makes fresh ones. vekkey_load reads
 * the file and hands its text to vekkey_parse, where the first word outside comments chooses
 * between parse_mac and parse_key; refuse_near_mac stops misspelt MAC lines before the table
 * reading sees them. The parsers work on locals and write their result only on success, so a
 * failed load leaves the caller's key as it was. Arrays that held a MAC secret are wiped with
 * sodium_memzero, which, unlike a plain memset, the compiler does not drop.
 */
#include "vekkey.h"

#include "vekchar.h"
#include "vekconf.h"
#include "vekerr.h"
#include "vekrandom.h"
#include "vekread.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

// clang-format off
const vekkey vekkey_builtin = {vekkey_kind::table,
#include "vekhash_key.inc"
, {}, {}};
// clang-format on

vekkey vekkey_mac(const uint8_t *secret) {
    vekkey k{};
    k.kind = vekkey_kind::mac;
    std::memcpy(k.secret, secret, sizeof k.secret);
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, secret, VEKKEY_SECRET_SIZE);
    // The state must fit mac_state: libsodium's is two SHA-256 states of 104 bytes each (32 of
    // hash words, 8 of count, 64 of block), 208 in all.
    std::memcpy(k.mac_state, &state, sizeof state);
    sodium_memzero(&state, sizeof state);
    return k;
}

namespace {

constexpr int KEY_NUMBERS = 257;
// Far more than any key file with comments needs; stops a runaway read.
constexpr size_t MAX_FILE_SIZE = 1 << 20;

enum class number_error { none, not_number, leading_zero };

// Decimal or 0x hexadecimal, as C writes them; octal and suffixes are refused
// so that every reader of the file sees the same values. Saturates at
// UINT64_MAX, which every caller refuses.
number_error parse_number(std::string_view tok, uint64_t *value) {
    uint64_t v = 0;
    auto add = [&v](unsigned base, unsigned digit) {
        // Tested before multiplying, so that nothing wraps. In decimal, 1844674407370955161 still
        // takes a 5, which gives UINT64_MAX itself, but a 6 saturates; from then on v is above the
        // bound for each further digit and stays there.
        v = v > (UINT64_MAX - digit) / base ? UINT64_MAX : v * base + digit;
    };
    // A bare "0x" has size 2 and falls to the decimal branch, which refuses its x, as it does a
    // sign.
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
        // Checked after the digits, so "08z" is reported as no integer and "010" as a leading
        // zero; a lone "0" passes.
        if (tok.size() > 1 && tok[0] == '0') return number_error::leading_zero;
    }
    *value = v;
    return number_error::none;
}

// "1st", "2nd", "3rd", "4th", ..., "11th", "12th", "13th", "21st", ...
const char *ordinal_suffix(int n) {
    // The teens go first, or 11 would get "st"; modulo 100 covers 111 to 113 and 211 to 213 too.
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

// Reads the numbers in one pass over text. count is how many have been accepted and also says what
// the next one means: at 0 the multiplier, at 1 to 256 table entries 0 to 255. The layout in lines
// has no meaning; lines are counted for the messages alone.
bool parse_key(const char *path, std::string_view text, vekhash_key *key, vekerr *err) {
    vekhash_key k{};
    // Set together with each table entry, so it may be read only for entries before the current
    // one.
    int line_of[256];
    int count = 0;
    int line = 1;
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            ++i;
        } else if (vek_is_space(c)) {
            ++i;
        } else if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else {
            // A token ends at '#' as well as at a blank: "0x1f#note" is 0x1f and a comment.
            const size_t start = i;
            while (i < text.size() && text[i] != '#' &&
                   !vek_is_space(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
            const std::string_view tok = text.substr(start, i - start);
            // Tested before anything is stored: a 258th number would be entry 256, past the end of
            // both table and line_of.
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
                // Entries must be distinct. Comparing each with those before it takes at most 256
                // * 255 / 2 = 32640 steps for a full table.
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

constexpr std::string_view MAC_WORD = "hmac-sha256";

// The words of one line, its comment cut off.
std::vector<std::string_view> words_of(std::string_view line) {
    // Without a '#' find gives npos, and substr keeps the whole line. The words are views into the
    // caller's text and must not outlive it.
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        if (vek_is_space(static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        const size_t start = i;
        while (i < line.size() && !vek_is_space(static_cast<unsigned char>(line[i]))) ++i;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The file's first word outside comments: it tells the kind of key.
std::string_view first_word(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        // When the last line has no newline, min turns npos into the end of text; pos then becomes
        // size + 1 and the loop ends.
        const size_t eol = std::min(text.find('\n', pos), text.size());
        const auto words = words_of(text.substr(pos, eol - pos));
        if (!words.empty()) return words[0];
        pos = eol + 1;
    }
    // No word at all: vekkey_parse then takes the table reading, which reports 0 numbers.
    return {};
}

// One line "hmac-sha256 HEX" among comments and blank lines. No message
// shows any of the secret: a near miss is still most of one.
bool parse_mac(const char *path, std::string_view text, uint8_t *secret, vekerr *err) {
    // The first word of text must be hmac-sha256, as vekkey_parse has checked; so one line at
    // least is decoded, and s is set, before the copy at the end.
    uint8_t s[VEKKEY_SECRET_SIZE];
    bool seen = false;
    int line = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t eol = std::min(text.find('\n', pos), text.size());
        const auto words = words_of(text.substr(pos, eol - pos));
        pos = eol + 1;
        ++line;
        if (words.empty()) continue;
        // Catches a second MAC line as well as other text. s may hold the decoded secret by now,
        // hence the wipe; the returns further down are reached only while seen is false, before s
        // is filled.
        if (seen || words[0] != MAC_WORD) {
            sodium_memzero(s, sizeof s);
            return vekerr_set(err,
                              "%s:%d: more after the hmac-sha256 line; a MAC key file holds that "
                              "line and comments only",
                              path, line);
        }
        if (words.size() == 1)
            return vekerr_set(err, "%s:%d: no secret after hmac-sha256", path, line);
        if (words.size() > 2)
            return vekerr_set(err, "%s:%d: more than one word after hmac-sha256", path, line);
        const std::string_view hex = words[1];
        const bool digits = std::all_of(hex.begin(), hex.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
        if (hex.size() != 2 * VEKKEY_SECRET_SIZE || !digits) {
            return vekerr_set(err,
                              "%s:%d: the secret is not %d lowercase hexadecimal digits (%d bytes)",
                              path, line, 2 * VEKKEY_SECRET_SIZE, int{VEKKEY_SECRET_SIZE});
        }
        for (int i = 0; i < VEKKEY_SECRET_SIZE; ++i) {
            // Two digits make a byte, high half first: "a3" gives 10 << 4 | 3 = 0xa3. The length
            // check above keeps the last index, 63, inside hex.
            s[i] =
                static_cast<uint8_t>(vek_xdigit_value(static_cast<unsigned char>(hex[2 * i])) << 4 |
                                     vek_xdigit_value(static_cast<unsigned char>(hex[2 * i + 1])));
        }
        seen = true;
    }
    std::memcpy(secret, s, sizeof s);
    sodium_memzero(s, sizeof s);
    return true;
}

// Whether word begins with prefix, letters in either case.
bool starts_nocase(std::string_view word, std::string_view prefix) {
    // The size test goes first because std::equal reads as many characters of word as prefix has.
    // Only word is lowered, so prefix must be in lowercase already.
    return word.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), word.begin(), [](char p, char w) {
               return p == static_cast<char>(tolower(static_cast<unsigned char>(w)));
           });
}

// A first word meant to begin a MAC key line that does not (a byte-order
// mark before it, capitals, no blank after it): false, with what the line
// must be, where the table key's reading would say that its 1st number is
// not an integer. Shows nothing of the word: the secret may be glued on.
bool refuse_near_mac(const char *path, std::string_view text, std::string_view word, vekerr *err) {
    if (word.empty()) return true;
    const int line = 1 + static_cast<int>(std::count(text.data(), word.data(), '\n'));
    constexpr const char *MUST =
        "a MAC key line is hmac-sha256 in lowercase, a blank, then the secret's 64 lowercase "
        "hexadecimal digits";
    if (word.starts_with("\xef\xbb\xbf"))
        return vekerr_set(err, "%s:%d: a UTF-8 byte-order mark, which a key file must not hold; %s",
                          path, line, MUST);
    if (!starts_nocase(word, "hmac")) return true;
    // From least to most alike: "hmac-md5" lacks the prefix, "hmac-sha256ab" is longer than the
    // word, and "HMAC-SHA256" has the right length, so that only case is left to differ. The exact
    // word does not get here, as vekkey_parse tests for it first.
    const char *what = !starts_nocase(word, MAC_WORD)  ? "not hmac-sha256"
                       : word.size() > MAC_WORD.size() ? "no blank after hmac-sha256"
                                                       : "hmac-sha256 not in lowercase";
    return vekerr_set(err, "%s:%d: %s; %s", path, line, what, MUST);
}

} // namespace

bool vekkey_load(const char *path, vekkey *key, vekerr *err) {
    if (path == nullptr || key == nullptr) return vekerr_set(err, "vekkey_load: no file or key");
    std::string text;
    if (!vekread_file(path, MAX_FILE_SIZE, vekread_access::secret, &text, err)) return false;
    const bool ok = vekkey_parse(path, text, key, err);
    // Wiped whether or not the parse worked, but only after it, since its words are views into
    // text.
    sodium_memzero(text.data(), text.size());
    return ok;
}

bool vekkey_parse(const char *path, std::string_view text, vekkey *key, vekerr *err) {
    bool ok;
    const std::string_view word = first_word(text);
    if (word != MAC_WORD && !refuse_near_mac(path, text, word, err)) return false;
    if (word == MAC_WORD) {
        uint8_t secret[VEKKEY_SECRET_SIZE];
        ok = parse_mac(path, text, secret, err);
        if (ok) *key = vekkey_mac(secret);
        sodium_memzero(secret, sizeof secret);
    } else {
        vekhash_key table;
        ok = parse_key(path, text, &table, err);
        if (ok) {
            key->kind = vekkey_kind::table;
            key->table = table;
        }
    }
    return ok;
}

bool vekkey_is_builtin(const vekkey &key) {
    // Compares values, not where the key came from: a file that lists the built-in numbers counts
    // as built in. A MAC key does not, whatever its table member holds.
    return key.kind == vekkey_kind::table &&
           key.table.multiplier == vekhash_builtin_key.multiplier &&
           memcmp(key.table.table, vekhash_builtin_key.table, sizeof key.table.table) == 0;
}

bool vekkey_load_conf(const vekconf &conf, vekkey *key, vekerr *err) {
    if (key == nullptr) return vekerr_set(err, "vekkey_load_conf: no key");
    // Only a setting without a key file gives the built-in key; a named file that fails to load is
    // an error, with no falling back.
    if (!conf.key_file) {
        *key = vekkey_builtin;
        return true;
    }
    return vekkey_load(conf.key_file->c_str(), key, err);
}

// Builds the key from locals and assigns it last, so key is untouched when random bytes cannot be
// had.
bool vekkey_generate(vekkey_kind kind, vekkey *key, vekerr *err) {
    if (key == nullptr) return vekerr_set(err, "vekkey_generate: no key");
    if (kind == vekkey_kind::mac) {
        uint8_t secret[VEKKEY_SECRET_SIZE];
        if (!vekrandom_bytes(secret, sizeof secret, err)) return false;
        *key = vekkey_mac(secret);
        sodium_memzero(secret, sizeof secret);
        return true;
    }
    vekkey k{};
    k.kind = vekkey_kind::table;
    // Only the low 8 bits take part; odd, so that k * multiplier runs
    // through every table index.
    uint32_t m = 1;
    // m starts at 1 just to enter the loop. Of the 128 odd low bytes two are drawn again: times 1
    // leaves the indices in order, and times 255, modulo 256, only reverses them (1 gives 255, 2
    // gives 254).
    while ((m & 0xff) == 1 || (m & 0xff) == 0xff) {
        if (!vekrandom_bytes(&m, sizeof m, err)) return false;
        m |= 1;
    }
    k.table.multiplier = m;
    // n advances only when v is new, so a repeat is drawn again; at most 255 of 65536 values are
    // taken, which keeps that rare. parse_key refuses repeated entries, so a key with one could
    // not be read back from its file.
    for (int n = 0; n < 256;) {
        uint16_t v;
        if (!vekrandom_bytes(&v, sizeof v, err)) return false;
        if (std::find(k.table.table, k.table.table + n, v) == k.table.table + n)
            k.table.table[n++] = v;
    }
    *key = k;
    return true;
}

std::string vekkey_format(const vekkey &key) {
    const bool mac = key.kind == vekkey_kind::mac;
    std::string text;
    // The longest text, a table key's, is about 2500 characters; whatever is added to it must stay
    // within this reserve.
    text.reserve(4096); // never moved: no copy of the secret is left behind
    text += mac ? "# vekctrl MAC key made by vekctl keygen --mac: an HMAC-SHA-256 secret.\n"
                : "# vekctrl hash key made by vekctl keygen: the multiplier, then hash "
                  "table\n# entries 0 to 255.\n";
    text += "# Keep it secret, and give this same file to the daemon and to every peer\n"
            "# (VEKCTRL_KEY_FILE, or vekctl --key). They refuse it while others may\n"
            "# read it: chmod 600 FILE, or chgrp vekctrl FILE and chmod 640 FILE.\n\n";
    char buf[64];
    if (mac) {
        text += MAC_WORD;
        text += ' ';
        for (const uint8_t b : key.secret) {
            // The width of 2 keeps leading zeros, so 32 bytes give the 64 digits that parse_mac
            // wants: 10 becomes "0a".
            snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(b));
            text += buf;
        }
        text += '\n';
        sodium_memzero(buf, sizeof buf);
        return text;
    }
    // The 0x lets the padding zeros through, as parse_number refuses leading zeros in decimal
    // only.
    snprintf(buf, sizeof buf, "0x%08x  # multiplier\n\n",
             static_cast<unsigned>(key.table.multiplier));
    text += buf;
    for (int i = 0; i < 256; i += 8) {
        for (int j = i; j < i + 8; ++j) {
            snprintf(buf, sizeof buf, "0x%04x ", static_cast<unsigned>(key.table.table[j]));
            text += buf;
        }
        snprintf(buf, sizeof buf, " # %d-%d\n", i, i + 7);
        text += buf;
    }
    sodium_memzero(buf, sizeof buf);
    return text;
}
