// Random bytes from the kernel, for keys, the replay guard's hash key and
// the request ticks. Never from the clock: a failure is reported, and the
// caller stops.
#pragma once

#include "vekerr.h"

#include <cstddef>

// Fills buf with n bytes of getrandom(2), or of /dev/urandom where the kernel
// lacks getrandom. False, with one line in err, when neither gives them.
bool vekrandom_bytes(void *buf, size_t n, vekerr *err);
