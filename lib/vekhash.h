// The 16-bit message hash that every datagram carries as its last four
// hexadecimal digits, the table key (table and multiplier) behind it, and the
// sealing and verifying of a datagram with whatever key (vekkey) is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct vekkey;

enum hash_error {
    HASH_OK = 0,
    HASH_MISSING = 1, // text (or output) missing; append: capacity of 4 or less
    HASH_SHORT = 2,   // vekhash: empty or white space only; append: no room; test: 4 chars or fewer
    HASH_NO_ROOM = 3, // test: no hexadecimal digit past the first four characters
    HASH_NOT_HEX = 4, // test: the four characters ending at the last digit are not all digits
    HASH_MISMATCH = 5, // test: computed hash differs from the received one
    HASH_INNER = 10,   // append, test: 10 + the code of the failed vekhash
};

struct vekhash_key {
    uint32_t multiplier;
    uint32_t table[256];
};

// The key built from etc/vekctrl.key at build time.
extern const vekhash_key vekhash_builtin_key;
// The built-in key's table; never written.
extern const uint32_t *const default_hash_table;

// Hash of text into out ("%04x", 5 bytes) with the built-in multiplier and
// table (nullptr: default_hash_table); trims text's trailing white space in place.
int vekhash(char *text, char *out, const uint32_t *table);
// Appends the built-in key's hash to text, a buffer of capacity bytes.
int vekhash_append(char *text, int32_t capacity);
// Verifies and cuts off the built-in key's hash of a received text, leaving the body.
int vekhash_test(char *text);

// vekhash with the table key given, its multiplier and its table.
int vekhash_key_hash(const vekhash_key &key, char *text, char *out);

// vekhash_append and vekhash_test with the key given, whatever its kind:
// the same result codes, the same trimming and the same cut. A MAC key's tag
// takes the hash's place: the first 16 bytes of HMAC-SHA-256 over the bytes
// vekhash_covered names, as 32 lowercase hexadecimal digits; so a capacity
// must exceed 32 (else 1), the text plus 33 must fit (else 2), a received
// text needs more than 32 characters (else 2) and a last hexadecimal digit
// past its 32nd character (else 3), and the 32 characters ending there must
// be hexadecimal digits (else 4). The tag is compared in constant time.
int vekhash_seal(const vekkey &key, char *text, int32_t capacity);
int vekhash_verify(const vekkey &key, char *text);
// The digits that key's hash or tag has: 4 or 32.
int vekhash_digits(const vekkey &key);
// The MAC tag of the bytes [data, data + len) with the secret of secret_len
// bytes (a MAC key's are VEKKEY_SECRET_SIZE), as 32 lowercase hexadecimal
// digits and a NUL (33 bytes) in out.
void vekhash_mac(const uint8_t *secret, size_t secret_len, const char *data, size_t len, char *out);

// The part of text that vekhash covers: from its first to its last character
// that is not white space (empty when there is none). Texts with the same
// part hash alike, so it is the one form of a body: what the replay guard sees.
std::string_view vekhash_covered(const char *text);
