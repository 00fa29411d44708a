// Keys as values, and reading a key file: plain text, '#' comments, then 257
// integers in C notation (decimal or 0x hex): the multiplier, then table
// entries 0 to 255.
#pragma once

#include "vekhash.h"

#include <cstdint>

struct vekconf;
struct vekerr;

// What seals and verifies a datagram. Every holder (the daemon's record,
// each of the bridge's daemons, vekctl) owns its own and hands it to
// vekhash_seal, vekhash_verify and the vekwire functions; nothing keeps one
// aside.
enum class vekkey_kind : uint8_t { table };
struct vekkey {
    vekkey_kind kind;
    vekhash_key table; // kind table
};

// The built-in key, as a vekkey.
extern const vekkey vekkey_builtin;

// Reads path into key. On failure returns false, leaves key alone and puts a
// one-line message in err that names the file (and the line, where one is to
// blame) and shows no more of the key than the offending token. Anything but
// a regular file is refused (opened without waiting, so a FIFO cannot stall
// it), and so is a file that others than its owner and group may read or write.
bool vekkey_load(const char *path, vekkey *key, vekerr *err);

// The key of conf's key file (VEKCTRL_KEY_FILE) when it names one, else the
// built-in key.
bool vekkey_load_conf(const vekconf &conf, vekkey *key, vekerr *err);

// True when key is the public built-in one, from a file or not.
bool vekkey_is_builtin(const vekkey &key);
