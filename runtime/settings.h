// The process-wide settings.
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
