// The process-wide settings and the run's exit status.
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
// any file failed.
extern int exit_status;

// Marks the run as failed (exit status 1).
inline void note_failure() { exit_status = 1; }
