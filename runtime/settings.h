// The process-wide settings.
//
// The settings are set by the option parser before the first file is handled
// and only read after that.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/config.h"

// Program messages: standard output, or standard error with -s.
extern FILE *text;
// -a: ask for a description when an archive has none.
extern int ask_for_desc;
// -r: rewrite archives without their banner records.
extern int strip_banners;
// -t: test only; the first DMS archive's verdict is the exit status.
extern int test_only;
// --json: one JSON object per name on standard output, messages on standard
// error; under -t every name is tested whole.
extern int json_report;
// --charset=NAME: the character set descriptions are decoded from in the
// report; null for the default of each format.
extern const char *desc_charset;

// The most that is shown of one archive's description, on standard output
// and in file_id.diz alike, from whichever reader or extractor: a build
// setting (DIZSCAN_DESC_LIMIT), 1 MiB unless set otherwise. A FILE_ID.DIZ is
// by custom 10 lines of 45 characters, so every real one fits; the bound
// keeps a small archive that expands to a huge description from filling the
// disk. report_desc_cut (runtime/report.h) says when it cut one short.
inline constexpr std::size_t kDescLimit = DIZSCAN_DESC_LIMIT_BYTES;
