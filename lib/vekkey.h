// Keys as values, and key files in both directions. Both kinds are plain text with '#'
// comments and blank lines: a table key is 257 integers in C notation
// (decimal or 0x hex), the multiplier, then table entries 0 to 255; a MAC key
// is one line "hmac-sha256 HEX", HEX 64 lowercase hexadecimal digits.
#pragma once

#include "vekhash.h"

#include <cstdint>
#include <string>
#include <string_view>

struct vekconf;
struct vekerr;

// What seals and verifies a datagram. Every holder (the daemon's record,
// each of the bridge's daemons, vekctl) owns its own and hands it to
// vekhash_seal, vekhash_verify and the vekwire functions; nothing keeps one
// aside.
enum class vekkey_kind : uint8_t { table, mac };
enum { VEKKEY_SECRET_SIZE = 32 };
struct vekkey {
    vekkey_kind kind;
    vekhash_key table;                  // kind table
    uint8_t secret[VEKKEY_SECRET_SIZE]; // kind mac: the HMAC-SHA-256 secret
    // kind mac: HMAC-SHA-256's state after the secret, so that a tag costs
    // the hash of its bytes and no more; made by vekkey_mac.
    alignas(8) uint8_t mac_state[208];
};

// The MAC key of secret (VEKKEY_SECRET_SIZE bytes).
vekkey vekkey_mac(const uint8_t *secret);

// The built-in key, as a vekkey.
extern const vekkey vekkey_builtin;

// Reads path into key, of the kind its content says (its first word
// hmac-sha256: a MAC key). On failure returns false, leaves key alone and
// puts a one-line message in err that names the file (and the line, where one
// is to blame); it shows no more of a table key than the offending token and
// nothing of a secret. Anything but
// a regular file is refused (opened without waiting, so a FIFO cannot stall
// it), and so is a file that others than its owner and group may read or write.
bool vekkey_load(const char *path, vekkey *key, vekerr *err);
// The same reading of a key file's text, named path in messages.
bool vekkey_parse(const char *path, std::string_view text, vekkey *key, vekerr *err);

// The key of conf's key file (VEKCTRL_KEY_FILE) when it names one, else the
// built-in key.
bool vekkey_load_conf(const vekconf &conf, vekkey *key, vekerr *err);

// A fresh key of kind from the kernel's random bytes: a MAC key's secret, or a
// table key's odd multiplier (its low byte neither 1 nor 255, which would
// barely mix the table's indices) and 256 distinct entries. False, with the
// reason in err, when there are no random bytes.
bool vekkey_generate(vekkey_kind kind, vekkey *key, vekerr *err);
// The text of a key file holding key, after a comment that says what it
// holds and how to keep it; vekkey_parse reads it back as key. It holds the
// secret: the caller wipes it.
std::string vekkey_format(const vekkey &key);

// True when key is the public built-in one, from a file or not.
bool vekkey_is_builtin(const vekkey &key);
