// A command run without a shell: its words split at blanks once, at start-up,
// into fixed storage; run and waited for.
#pragma once

enum { VEKSPAWN_TEXT_MAX = 255, VEKSPAWN_WORDS_MAX = 16 };

// Offsets rather than pointers, so that a copy stays whole.
struct vekspawn_cmd {
    char text[VEKSPAWN_TEXT_MAX + 1];       // the words, each ended by a NUL
    unsigned char word[VEKSPAWN_WORDS_MAX]; // where each word starts in text
    int words;
};

// Splits text at blanks (spaces and tabs) into cmd. False when it has no word,
// more than VEKSPAWN_WORDS_MAX words or more than VEKSPAWN_TEXT_MAX bytes.
bool vekspawn_split(const char *text, vekspawn_cmd *cmd);
// The first word: the program.
inline const char *vekspawn_program(const vekspawn_cmd *cmd) {
    return cmd->text + cmd->word[0];
}
// Runs cmd, the program looked up in PATH, with the daemon's signals at their
// defaults, and waits for it. Its exit status, 128 + the signal that ended it,
// or -1 with errno set when it could not be started.
int vekspawn_run(const vekspawn_cmd *cmd);
