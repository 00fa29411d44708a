#include "vekhash.h"

#include "vekchar.h"

#include <cstring>

// clang-format off
const vekhash_key vekhash_builtin_key =
#include "vekhash_key.inc"
;

namespace {

// The key in use: the built-in one until start-up sets the key file's.
vekhash_key active =
#include "vekhash_key.inc"
;

} // namespace
// clang-format on

const uint32_t *const default_hash_table = active.table;

void vekhash_set_key(const vekhash_key &key) {
    active = key;
}

int vekhash(char *text, char *out, const uint32_t *table) {
    if (text == nullptr || out == nullptr) return HASH_MISSING;
    if (table == nullptr) table = active.table;
    const uint32_t multiplier = active.multiplier;

    out[0] = '\0';
    // Byte values, whatever the signedness of char: the daemon and its peers
    // must agree on x86 and ARM alike.
    auto *first = reinterpret_cast<unsigned char *>(text);
    while (vek_is_space(*first)) ++first;
    if (*first == '\0') return HASH_SHORT;

    unsigned char *end = first + std::strlen(reinterpret_cast<char *>(first));
    while (vek_is_space(end[-1])) --end;
    *end = '\0';

    // Unsigned arithmetic wraps modulo 2^32, which keeps the low 8 bits exact.
    uint32_t h = 0;
    uint32_t k = *first;
    for (const unsigned char *p = first; p != end; ++p, ++k) {
        h ^= table[(*p + k * multiplier) & 0xffu] & 0xffffu;
    }

    static const char digits[] = "0123456789abcdef";
    for (int i = 3; i >= 0; --i) {
        out[i] = digits[h & 0xfu];
        h >>= 4;
    }
    out[4] = '\0';
    return HASH_OK;
}

int vekhash_append(char *text, int32_t capacity) {
    if (text == nullptr || capacity <= 4) return HASH_MISSING;
    // Untrimmed length: trailing white space must fit too, though it goes.
    if (std::strlen(text) > static_cast<size_t>(capacity) - 5) return HASH_SHORT;

    char hash[5];
    const int r = vekhash(text, hash, nullptr);
    if (r != HASH_OK) return HASH_INNER + r;
    std::memcpy(text + std::strlen(text), hash, sizeof hash);
    return HASH_OK;
}

int vekhash_test(char *text) {
    if (text == nullptr) return HASH_MISSING;
    const size_t len = std::strlen(text);
    if (len <= 4) return HASH_SHORT;

    // Whatever follows the last hexadecimal digit (a line end, say) is dropped.
    size_t last = len - 1;
    while (last > 0 && !vek_is_xdigit(static_cast<unsigned char>(text[last]))) --last;
    if (last <= 3) return HASH_NO_ROOM;

    char received[5];
    char *start = text + last - 3;
    std::memcpy(received, start, 4);
    received[4] = '\0';
    *start = '\0';
    for (int i = 0; i < 4; ++i) {
        if (!vek_is_xdigit(static_cast<unsigned char>(received[i]))) return HASH_NOT_HEX;
    }

    char computed[5];
    const int r = vekhash(text, computed, nullptr);
    if (r != HASH_OK) return HASH_INNER + r;
    return std::memcmp(computed, received, 4) == 0 ? HASH_OK : HASH_MISMATCH;
}

// Leaves text unchanged and returns a view into it, valid only as long as that buffer is. For
// white space alone the view is empty, which is why the backward loop also stops at first.
std::string_view vekhash_covered(const char *text) {
    const auto *first = reinterpret_cast<const unsigned char *>(text);
    while (vek_is_space(*first)) ++first;
    const unsigned char *end = first + std::strlen(reinterpret_cast<const char *>(first));
    while (end != first && vek_is_space(end[-1])) --end;
    return {reinterpret_cast<const char *>(first), static_cast<size_t>(end - first)};
}
