// What every part shares beside the options of a run (runtime/options.h):
// the stream program messages go to and the bound on a description.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/config.h"

// Program messages: standard output, or standard error with -s or --json.
// Unlike the options it stays one stream for the whole process instead of
// being handed down: it is the report layer's output (runtime/report.h
// writes the text channel of every sink to it), not a mode that any part
// decides by, and every message helper, wherever it is called from, would
// need it otherwise. The option parser sets it as it reads the options, so
// that the usage text of -h goes where the options before it said.
extern FILE *text;

// The most that is shown of one archive's description, on standard output
// and in file_id.diz alike, from whichever reader or extractor: a build
// setting (DIZSCAN_DESC_LIMIT), 1 MiB unless set otherwise. A FILE_ID.DIZ is
// by custom 10 lines of 45 characters, so every real one fits; the bound
// keeps a small archive that expands to a huge description from filling the
// disk. report_desc_cut (runtime/report.h) says when it cut one short.
inline constexpr std::size_t kDescLimit = DIZSCAN_DESC_LIMIT_BYTES;
