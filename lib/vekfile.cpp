/*
 * Opens, creates and syncs what replacing a file whole needs. Writing the new file, syncing it and
 * renaming it are the caller's steps, between vekfile_create and vekfile_sync_directory.
 * Descriptors travel as vekfd, so an early return closes what was opened.
 */
#include "vekfile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

vekfd vekfile_open(const char *path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path, flags, mode);
    while (fd < 0 && errno == EINTR);
    return vekfd(fd);
}

vekfd vekfile_create(const char *temp, int access, mode_t mode, vekerr *err) {
    const int flags = access | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    vekfd fd = vekfile_open(temp, flags, mode);
    if (!fd && errno == EEXIST) {
        struct stat st;
        if (lstat(temp, &st) == 0 && !S_ISREG(st.st_mode)) {
            vekerr_set(err, "%s: not a regular file, left as it is", temp);
            return fd;
        }
        // ENOENT means the stale file has gone meanwhile, which serves as well. The second open
        // keeps O_EXCL, so a name taken again in between fails instead of being opened.
        if (unlink(temp) == 0 || errno == ENOENT) fd = vekfile_open(temp, flags, mode);
    }
    if (!fd) vekerr_set(err, "%s: cannot create: %s", temp, strerror(errno));
    return fd;
}

bool vekfile_sync_directory(const char *path, vekerr *err) {
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    // "state" gives ".", "/state" gives "/" and "/var/lib/state" gives "/var/lib".
    if (!slash)
        snprintf(dir, sizeof dir, ".");
    else if (slash == path)
        snprintf(dir, sizeof dir, "/");
    else
        snprintf(dir, sizeof dir, "%.*s", static_cast<int>(slash - path), path);
    const vekfd d = vekfile_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!d || fsync(d.get()) != 0)
        return vekerr_set(err, "%s: cannot sync the directory: %s", dir, strerror(errno));
    return true;
}
