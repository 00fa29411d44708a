/*
 * Seals and verifies message texts in place, with either a 16-bit table hash or an HMAC-SHA-256
 * tag cut to 32 digits. vekhash_seal and vekhash_verify choose by the key's kind; the plain
 * vekhash functions use the built-in table key. Both kinds leave surrounding white space out of
 * the computation and cut the trailing part from the buffer. Verifying finds the digits from the
 * end, cuts them off and recomputes them over what is left, so the caller's text is changed even
 * when the check fails.
 */
#include "vekhash.h"

#include "vekchar.h"
#include "vekkey.h"

#include <cstring>

#include <sodium.h>

// clang-format off
const vekhash_key vekhash_builtin_key =
#include "vekhash_key.inc"
;
// clang-format on

const uint32_t *const default_hash_table = vekhash_builtin_key.table;

namespace {

int table_hash(uint32_t multiplier, const uint32_t *table, char *text, char *out) {
    if (text == nullptr || out == nullptr) return HASH_MISSING;

    out[0] = '\0';
    // Byte values, whatever the signedness of char: the daemon and its peers
    // must agree on x86 and ARM alike.
    auto *first = reinterpret_cast<unsigned char *>(text);
    while (vek_is_space(*first)) ++first;
    if (*first == '\0') return HASH_SHORT;

    // At least one character is not white space here, so the loop below stops by itself and needs
    // no bound.
    unsigned char *end = first + std::strlen(reinterpret_cast<char *>(first));
    while (vek_is_space(end[-1])) --end;
    *end = '\0';

    // Unsigned arithmetic wraps modulo 2^32, which keeps the low 8 bits exact.
    uint32_t h = 0;
    // k starts at the first character's value and rises by one a character, so place counts as
    // well as value. "AA" with multiplier m picks entries 65 + 65m and 65 + 66m, modulo 256;
    // without k, two equal characters would cancel out in the XOR.
    uint32_t k = *first;
    for (const unsigned char *p = first; p != end; ++p, ++k) {
        h ^= table[(*p + k * multiplier) & 0xffu] & 0xffffu;
    }

    static const char digits[] = "0123456789abcdef";
    // Filled from the right, as the low four bits come off first: 0x1a2b gives "1a2b", and small
    // values keep their leading zeros.
    for (int i = 3; i >= 0; --i) {
        out[i] = digits[h & 0xfu];
        h >>= 4;
    }
    out[4] = '\0';
    return HASH_OK;
}

int table_append(const vekhash_key &key, char *text, int32_t capacity) {
    // Checked before the subtraction below, which would wrap for a smaller capacity. A capacity of
    // 20 takes 15 characters, 4 digits and the NUL.
    if (text == nullptr || capacity <= 4) return HASH_MISSING;
    // Untrimmed length: trailing white space must fit too, though it goes.
    if (std::strlen(text) > static_cast<size_t>(capacity) - 5) return HASH_SHORT;

    char hash[5];
    const int r = vekhash_key_hash(key, text, hash);
    if (r != HASH_OK) return HASH_INNER + r;
    // The length is taken again because hashing has cut the trailing white space: the digits
    // follow the last covered character directly.
    std::memcpy(text + std::strlen(text), hash, sizeof hash);
    return HASH_OK;
}

int table_test(const vekhash_key &key, char *text) {
    if (text == nullptr) return HASH_MISSING;
    const size_t len = std::strlen(text);
    if (len <= 4) return HASH_SHORT;

    // Whatever follows the last hexadecimal digit (a line end, say) is dropped.
    size_t last = len - 1;
    while (last > 0 && !vek_is_xdigit(static_cast<unsigned char>(text[last]))) --last;
    // At least one character must stand before the four digits. "body12ab\r\n" has its last digit
    // at index 7, so the hash starts at 4 and "body" remains.
    if (last <= 3) return HASH_NO_ROOM;

    // Copied out first, since ending the body overwrites the first digit with a NUL.
    char received[5];
    char *start = text + last - 3;
    std::memcpy(received, start, 4);
    received[4] = '\0';
    *start = '\0';
    for (int i = 0; i < 4; ++i) {
        if (!vek_is_xdigit(static_cast<unsigned char>(received[i]))) return HASH_NOT_HEX;
    }

    char computed[5];
    const int r = vekhash_key_hash(key, text, computed);
    if (r != HASH_OK) return HASH_INNER + r;
    // Characters are compared, and the computed digits are lowercase, so a hash sent in capitals
    // does not match.
    return std::memcmp(computed, received, 4) == 0 ? HASH_OK : HASH_MISMATCH;
}

constexpr int TAG_DIGITS = 32;
// key_tag copies mac_state byte for byte into libsodium's state, so a libsodium whose sizes differ
// must fail the build here.
static_assert(VEKKEY_SECRET_SIZE == crypto_auth_hmacsha256_KEYBYTES);
static_assert(sizeof(crypto_auth_hmacsha256_state) == sizeof vekkey::mac_state);
static_assert(alignof(crypto_auth_hmacsha256_state) <= alignof(vekkey));

// The tag of [data, data + len) from the key's state after its secret.
void key_tag(const vekkey &key, const char *data, size_t len, char *out) {
    // Works on a copy, so the key stays unchanged and serves the next message without hashing the
    // secret again.
    crypto_auth_hmacsha256_state state;
    std::memcpy(&state, key.mac_state, sizeof state);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(data), len);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < TAG_DIGITS / 2; ++i) {
        out[2 * i] = digits[mac[i] >> 4];
        out[2 * i + 1] = digits[mac[i] & 0xfu];
    }
    out[TAG_DIGITS] = '\0';
    // The state derives from the secret. sodium_memzero is used because a compiler may drop a
    // plain memset of a variable that is not read again.
    sodium_memzero(&state, sizeof state);
    sodium_memzero(mac, sizeof mac);
}

// vekhash's trimming: the covered bytes' start, the text cut after them;
// nullptr when nothing but white space is there.
char *trim(char *text) {
    // The view is read-only, so its offset is applied to text to get a pointer that can be written
    // through.
    const std::string_view covered = vekhash_covered(text);
    if (covered.empty()) return nullptr;
    char *first = text + (covered.data() - text);
    first[covered.size()] = '\0';
    return first;
}

int mac_append(const vekkey &key, char *text, int32_t capacity) {
    if (text == nullptr || capacity <= TAG_DIGITS) return HASH_MISSING;
    // A capacity of 64 takes 31 characters, 32 digits and the NUL. White space that trim will
    // remove still counts.
    if (std::strlen(text) > static_cast<size_t>(capacity) - TAG_DIGITS - 1) return HASH_SHORT;
    char *first = trim(text);
    if (first == nullptr) return HASH_INNER + HASH_SHORT;
    const size_t len = std::strlen(first);
    key_tag(key, first, len, first + len);
    return HASH_OK;
}

int mac_test(const vekkey &key, char *text) {
    if (text == nullptr) return HASH_MISSING;
    const size_t len = std::strlen(text);
    if (len <= TAG_DIGITS) return HASH_SHORT;

    size_t last = len - 1;
    while (last > 0 && !vek_is_xdigit(static_cast<unsigned char>(text[last]))) --last;
    if (last <= TAG_DIGITS - 1) return HASH_NO_ROOM;

    // Holds no NUL, so it is read by its length only.
    char received[TAG_DIGITS];
    char *start = text + last - (TAG_DIGITS - 1);
    std::memcpy(received, start, TAG_DIGITS);
    *start = '\0';
    for (char c : received) {
        if (!vek_is_xdigit(static_cast<unsigned char>(c))) return HASH_NOT_HEX;
    }

    const char *first = trim(text);
    // Digits with nothing but white space before them give 12, as in table_test.
    if (first == nullptr) return HASH_INNER + HASH_SHORT;
    char computed[TAG_DIGITS + 1];
    key_tag(key, first, std::strlen(first), computed);
    // In constant time: how many digits matched must not show in the timing.
    return sodium_memcmp(computed, received, TAG_DIGITS) == 0 ? HASH_OK : HASH_MISMATCH;
}

} // namespace

// Starts from the secret itself, of any length, where key_tag resumes from a stored state. out
// must hold 33 bytes.
void vekhash_mac(const uint8_t *secret, size_t secret_len, const char *data, size_t len,
                 char *out) {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, secret, secret_len);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char *>(data), len);
    crypto_auth_hmacsha256_final(&state, mac);
    sodium_memzero(&state, sizeof state);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < TAG_DIGITS / 2; ++i) {
        out[2 * i] = digits[mac[i] >> 4];
        out[2 * i + 1] = digits[mac[i] & 0xfu];
    }
    out[TAG_DIGITS] = '\0';
    sodium_memzero(mac, sizeof mac);
}

// A table given here replaces only the table; the multiplier stays the built-in one.
int vekhash(char *text, char *out, const uint32_t *table) {
    return table_hash(vekhash_builtin_key.multiplier, table ? table : default_hash_table, text,
                      out);
}

int vekhash_append(char *text, int32_t capacity) {
    return table_append(vekhash_builtin_key, text, capacity);
}

int vekhash_test(char *text) {
    return table_test(vekhash_builtin_key, text);
}

int vekhash_key_hash(const vekhash_key &key, char *text, char *out) {
    return table_hash(key.multiplier, key.table, text, out);
}

int vekhash_seal(const vekkey &key, char *text, int32_t capacity) {
    if (key.kind == vekkey_kind::mac) return mac_append(key, text, capacity);
    return table_append(key.table, text, capacity);
}

int vekhash_verify(const vekkey &key, char *text) {
    if (key.kind == vekkey_kind::mac) return mac_test(key, text);
    return table_test(key.table, text);
}

int vekhash_digits(const vekkey &key) {
    return key.kind == vekkey_kind::mac ? TAG_DIGITS : 4;
}

// Must trim exactly as table_hash does, or texts that hash alike would show different parts. "  on
// 1\r\n" gives "on 1". The view points into text and copies nothing, so it lasts only as long as
// that buffer.
std::string_view vekhash_covered(const char *text) {
    const auto *first = reinterpret_cast<const unsigned char *>(text);
    while (vek_is_space(*first)) ++first;
    const unsigned char *end = first + std::strlen(reinterpret_cast<const char *>(first));
    while (end != first && vek_is_space(end[-1])) --end;
    return {reinterpret_cast<const char *>(first), static_cast<size_t>(end - first)};
}
