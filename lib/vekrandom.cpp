/*
 * Calls getrandom until the buffer is full; where the kernel lacks that call, /dev/urandom
 * supplies what is still missing, since p and n carry over from the first loop to the second.
 */
#include "vekrandom.h"

#include "vekfd.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

bool vekrandom_bytes(void *buf, size_t n, vekerr *err) {
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        const ssize_t got = getrandom(p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == ENOSYS) break;
        if (got < 0) return vekerr_set(err, "getrandom: %s", std::strerror(errno));
        p += got;
        n -= static_cast<size_t>(got);
    }
    if (n == 0) return true;
    const vekfd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return vekerr_set(err, "/dev/urandom: %s", std::strerror(errno));
    while (n > 0) {
        const ssize_t got = read(fd.get(), p, n);
        if (got < 0 && errno == EINTR) continue;
        // End of file is reported as EIO, because read sets no errno when it returns 0.
        if (got <= 0)
            return vekerr_set(err, "/dev/urandom: %s", std::strerror(got < 0 ? errno : EIO));
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}
