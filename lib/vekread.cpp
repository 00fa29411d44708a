/*
 * Opens a file, checks it, then reads it whole into a string. The checks use fstat on the open
 * descriptor, and text is left untouched until they pass.
 */
#include "vekread.h"

#include "vekfd.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool vekread_file(const char *path, size_t max_size, vekread_access access, std::string *text,
                  vekerr *err) {
    // Without O_NONBLOCK a FIFO would stall the open until a writer came.
    const vekfd file(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return vekerr_set(err, "%s: cannot open: %s", path, std::strerror(errno));
    const int fd = file.get();

    struct stat st;
    if (fstat(fd, &st) != 0)
        return vekerr_set(err, "%s: cannot stat: %s", path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return vekerr_set(err, "%s: not a regular file", path);
    // Only the bits for others count: mode 0640 passes, 0644 is refused.
    if (access == vekread_access::secret && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        return vekerr_set(err, "%s: readable or writable by others (mode %04o); chmod o-rw it",
                          path, static_cast<unsigned>(st.st_mode & 07777));
    }

    text->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return vekerr_set(err, "%s: cannot read: %s", path, std::strerror(errno));
        if (n == 0) return true;
        text->append(buf, static_cast<size_t>(n));
        // Checked after each append, so exactly max_size bytes pass and text overshoots by at most
        // one buffer of 4096. The size from fstat is not used, as a file may grow while it is
        // read.
        if (text->size() > max_size)
            return vekerr_set(err, "%s: larger than %zu bytes", path, max_size);
    }
}
