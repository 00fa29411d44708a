// Reading a small file that a user names (a key, a password, a CA, a
// configuration), with one policy: only a regular file is read, it is opened
// without waiting (a FIFO cannot stall the reader), it is at most a given
// size, and, for a secret, others than its owner and group may neither read
// nor write it. What is checked is the open file, so the file read is the
// file checked; a symbolic link is followed and its target checked.
#pragma once

#include "vekerr.h"

#include <cstddef>
#include <string>

enum class vekread_access {
    any,    // anyone may read it (a CA, a configuration)
    secret, // refused when others may read or write it
};

// Reads path into text (replacing what it held). On failure returns false
// with one line in err that names the file and shows none of its content;
// for a file larger than max_size, text then holds more than max_size bytes.
bool vekread_file(const char *path, size_t max_size, vekread_access access, std::string *text,
                  vekerr *err);
