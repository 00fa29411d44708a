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
constexpr size_t LINE_MAX = 1 + 4 * 2047 + 1;
char line[LINE_MAX];

// A batch's staged lines, after a line end left by a torn line: a burst of
// orders of the usual size (about 60 bytes a line) fits many times over,
// and a line that would not fit has those before it written first.
char staged[64 * 1024];
size_t staged_bytes = 0;
uint64_t staged_lines = 0;
static_assert(sizeof staged >= 2 * LINE_MAX);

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
    veklog_flush(log);
    log->fd.reset();
}

namespace {

// Writes the n bytes of text, lines of them (the first after the line end
// of a torn line, when one is left), with one write. A short write keeps
// the lines it wrote whole and cuts the torn one off again.
void write_lines(veklog *log, const char *text, size_t n, uint64_t lines) {
    ssize_t w;
    do w = write(log->fd.get(), text, n);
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
    if (w <= 0) {
        log->lost += lines;
        return;
    }
    // The lines ended within what was written stay; a torn line's own line
    // end in front is no line of the batch.
    const size_t first = log->torn ? 1 : 0;
    size_t kept = 0;
    uint64_t whole = 0;
    for (size_t i = 0; i < static_cast<size_t>(w); ++i) {
        if (text[i] != '\n') continue;
        kept = i + 1;
        if (i >= first) ++whole;
    }
    log->lost += lines - whole;
    const auto cut = static_cast<off_t>(static_cast<size_t>(w) - kept);
    if (cut == 0) {
        log->torn = false;
        return;
    }
    // Cut the torn line off again, so that no line is glued to it; when
    // that fails, the next line starts with a line end of its own.
    const off_t end = lseek(log->fd.get(), 0, SEEK_CUR);
    log->torn = end < cut || ftruncate(log->fd.get(), end - cut) != 0;
}

} // namespace

void veklog_line(veklog *log, const char *text) {
    if (!log->fd) {
        vekconsole_net_line(text);
        return;
    }
    if (log->batching) {
        if (staged_bytes + LINE_MAX > sizeof staged) veklog_flush(log);
        if (staged_bytes == 0 && log->torn) staged[staged_bytes++] = '\n';
        const char *p = text;
        staged_bytes += vektext_escape(staged + staged_bytes, LINE_MAX - 2, p);
        staged[staged_bytes++] = '\n';
        ++staged_lines;
        return;
    }
    size_t n = 0;
    if (log->torn) line[n++] = '\n';
    const char *p = text;
    n += vektext_escape(line + n, sizeof line - 1 - n, p);
    line[n++] = '\n';
    write_lines(log, line, n, 1);
}

void veklog_flush(veklog *log) {
    if (staged_lines == 0) return;
    if (log->fd) write_lines(log, staged, staged_bytes, staged_lines);
    staged_bytes = 0;
    staged_lines = 0;
}
