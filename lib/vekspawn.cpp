/*
 * Splits a command line into words and later runs it without a shell, waiting for its end.
 * vekspawn_split must succeed first: it turns the blanks in the record into NULs and notes where
 * each word starts, and vekspawn_run makes argv from those offsets.
 */
#include "vekspawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

bool vekspawn_split(const char *text, vekspawn_cmd *cmd) {
    if (strlen(text) > VEKSPAWN_TEXT_MAX) return false;
    memcpy(cmd->text, text, strlen(text) + 1);
    cmd->words = 0;
    for (char *p = cmd->text; *p;) {
        if (*p == ' ' || *p == '\t') {
            *p++ = '\0';
            continue;
        }
        if (cmd->words == VEKSPAWN_WORDS_MAX) return false;
        // Offsets are at most 254, so an unsigned char holds them; " ls -l" gives 1 and 4.
        cmd->word[cmd->words++] = static_cast<unsigned char>(p - cmd->text);
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    return cmd->words > 0;
}

int vekspawn_run(const vekspawn_cmd *cmd) {
    // A record that vekspawn_split never filled has no program to run.
    if (cmd->words <= 0) {
        errno = EINVAL;
        return -1;
    }
    char text[sizeof cmd->text];
    memcpy(text, cmd->text, sizeof text);
    char *argv[VEKSPAWN_WORDS_MAX + 1];
    for (int i = 0; i < cmd->words; ++i) argv[i] = text + cmd->word[i];
    argv[cmd->words] = nullptr;
    // The daemon ignores SIGPIPE and handles SIGTERM, SIGINT and SIGHUP; the
    // command gets every signal at its default and none blocked.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t defaults, none;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be reset by name.
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    const int error = posix_spawnp(&pid, argv[0], nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        // posix_spawnp returns its error rather than setting errno.
        errno = error;
        return -1;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // Without WUNTRACED waitpid reports only a child that has ended, so one that did not exit was
    // killed: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
