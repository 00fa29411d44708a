// Reading a key file: plain text, '#' comments, then 257 integers in C
// notation (decimal or 0x hex): the multiplier, then table entries 0 to 255.
#pragma once

#include "vekhash.h"

#include <cstddef>

// Reads path into key. On failure returns false, leaves key alone and puts a
// one-line message in err that names the file (and the line, where one is to
// blame) and shows no more of the key than the offending token. A file that
// others than its owner and group may read or write is refused.
bool vekkey_load(const char *path, vekhash_key *key, char *err, size_t errlen);

// The key of VEKCTRL_KEY_FILE when it is set, else the built-in key.
bool vekkey_load_env(vekhash_key *key, char *err, size_t errlen);
