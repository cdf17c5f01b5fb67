// Description display: the text of a description record on standard output
// and in "file_id.diz".
#pragma once

#include <string_view>

#include "dms/check.h"
#include "runtime/options.h"
#include "runtime/result.h"

// Shows the description record desc of the archive open at fd (path names
// it in reports): reads its data, once, from where the check found it, and
// writes it to "file_id.diz" in the current directory and to standard
// output, or, under --json (options), hands it to the message sink alone, for
// the report. A record whose mode is not 0 shows nothing (the sink is told
// it is packed). A record longer than kDescLimit (runtime/settings.h) is
// shown up to it, then reported with report_desc_cut: kFailed. kOk when
// shown; a failure otherwise, after saying why.
Result print_desc(int fd, const char *path, const FoundRecord &desc, const Options &options);

// Writes the bytes of a description to "file_id.diz" in the current
// directory and to standard output, as print_desc shows one: "Can't open
// output!" on standard output when the file cannot be opened (nothing is
// written then), "Failed to write file_id.diz: REASON" and "Failed to write
// to standard output: REASON" on standard error when a write fails. True
// when both were written. print_desc hands it to the message sink
// (MessageSink::save_description), which calls it at once, or has it called
// where the names' outputs are written in their order (--jobs).
bool save_description_file(std::string_view bytes);
