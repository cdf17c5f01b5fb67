// Process-wide settings, the message stream and the reporting helpers.
//
// The settings are set by the option parser before the first file is handled
// and only read after that.
#pragma once

#include <cstdio>

// Program messages: standard output, or standard error with -s.
extern FILE *text;
// -a: ask for a description when an archive has none.
extern int ask_for_desc;
// -r: rewrite archives without their banner records.
extern int strip_banners;
// -t: test only; the first DMS archive's verdict is the exit status.
extern int test_only;

// Exit status of an ordinary run: 0, or 1 once any named file was missing or
// any DMS archive failed.
extern int exit_status;

// Writes a printf-style message to text.
[[gnu::format(printf, 1, 2)]] void msg(const char *format, ...);

// Writes a printf-style message to standard error.
[[gnu::format(printf, 1, 2)]] void err_msg(const char *format, ...);

// System error report on standard error, as perror prints it: the prefix, a
// colon and a space, the text for the current errno, and a newline; with an
// empty prefix only the text and the newline. errno is read on entry.
void sys_error(const char *prefix);

// Marks the run as failed (exit status 1).
inline void note_failure() { exit_status = 1; }

// Flushes standard output. Returns 1 when that worked; otherwise prints the
// system error report "Failed to write to standard output", marks the run
// failed and returns 0.
int flush_stdout();
