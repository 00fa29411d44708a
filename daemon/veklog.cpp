#include "veklog.h"

#include "vekconsole.h"
#include "vekfd.h"
#include "vektext.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr char LOG_WARNING[] = "  ***WARNING: Printing Logfile to stdout";

// One line: a line end left by a torn line, the body escaped (at most four
// bytes per byte of a 2047-byte datagram), its own line end.
char line[1 + 4 * 2047 + 1];

void report_failure(const veklog *log, ssize_t written, size_t n, int error) {
    if (written < 0)
        fprintf(stderr, " *** ERROR writing the log %s: %s; lines are lost until it works again\n",
                log->path, strerror(error));
    else
        fprintf(stderr,
                " *** ERROR writing the log %s: %zd of %zu bytes written; lines are lost until it "
                "works again\n",
                log->path, written, n);
}

} // namespace

void veklog_open(veklog *log, const char *path, bool truncate) {
    log->path = path;
    // A link is never followed, and nothing but a regular file is written or
    // emptied: a FIFO would stall the loop, a link lead the log (and
    // DELETE_LOG's truncation) to another file. O_NONBLOCK only makes the
    // open of a FIFO fail at once; a regular file ignores it.
    const int flags =
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    vekfd fd(open(path, flags, 0640));
    const char *refused = nullptr;
    struct stat st;
    if (!fd && errno == ELOOP)
        refused = "a symbolic link";
    else if (!fd && errno == ENXIO)
        // NOLINTNEXTLINE(bugprone-branch-clone): a FIFO's answer, the same refusal as fstat's
        refused = "not a regular file";
    else if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
        refused = "not a regular file";
    else if (fd && truncate && ftruncate(fd.get(), 0) != 0)
        fd.reset();
    if (refused) {
        fprintf(stderr, " *** ERROR the log %s is %s: refused\n", path, refused);
        fd.reset();
    }
    log->fd = std::move(fd);
    if (!log->fd) vekconsole_line(LOG_WARNING);
}

void veklog_reopen(veklog *log, bool truncate) {
    veklog_close(log);
    veklog_open(log, log->path, truncate);
}

void veklog_close(veklog *log) {
    log->fd.reset();
}

void veklog_line(veklog *log, const char *text) {
    if (!log->fd) {
        vekconsole_net_line(text);
        return;
    }
    size_t n = 0;
    if (log->torn) line[n++] = '\n';
    const char *p = text;
    n += vektext_escape(line + n, sizeof line - 1 - n, p);
    line[n++] = '\n';

    ssize_t w;
    do w = write(log->fd.get(), line, n);
    while (w < 0 && errno == EINTR);
    if (w == static_cast<ssize_t>(n)) {
        log->torn = false;
        if (log->failing) {
            fprintf(stderr, " *** the log %s is written again; %llu lines were lost\n", log->path,
                    static_cast<unsigned long long>(log->lost));
            log->failing = false;
            log->lost = 0;
        }
        return;
    }
    const int error = errno;
    if (!log->failing) report_failure(log, w, n, error);
    log->failing = true;
    ++log->lost;
    if (w > 0) {
        // Cut the torn line off again, so that no line is glued to it; when
        // that fails, the next line starts with a line end of its own.
        const off_t end = lseek(log->fd.get(), 0, SEEK_CUR);
        log->torn = end < w || ftruncate(log->fd.get(), end - w) != 0;
    }
}
