// The archives that dizscan does not read itself: the readers in other
// hands, chosen by the format table's row (formats/table.h). LHA and LZH
// archives are read in process through liblhasa (lha/lha.h); the rest
// through the external extractors of extractors/readers.h, started as
// extractors/run.h starts them.
#pragma once

#include "formats/table.h"
#include "runtime/options.h"
#include "runtime/result.h"

// Reads the archive at name as one of archive_format: checks that the
// programs its reader runs can be run, then opens it once as an archive to
// hand over is (only a regular file; "Failed to open file NAME:
// REASON" and kUnreadable otherwise, as for a DMS archive), finds its
// description and relays it to where the message sink shows descriptions,
// up to kDescLimit bytes; in the report's test mode tests it whole first.
//
// The result is kOk when the description was shown and nothing was found
// wrong, kNoDescription when the archive has none (no plain file named
// FILE_ID.DIZ at its root: a link of that name is none). Otherwise:
// - an extractor that is missing, not executable or a directory: "Cannot
//   run PATH: REASON" on standard error, for the extractors beside unzip
//   with "NAME: PROGRAM, from the Debian package PACKAGE, is needed to read
//   an ARJ archive." (the archive's kind), nothing is started, kFailed;
// - what extractors/run.h's run_command says of a run (the name's time, a
//   description past its bound, a failed write), and the verdict of the
//   extractor's own words: the extractor's diagnostics on its standard
//   error, relayed as they arrive, are the only message; when it wrote
//   nothing there, "PROGRAM ended with status N on NAME" (or "ended by
//   signal N") says how it ended; at most 1,000 lines or 64 KiB are shown
//   for one name, then "NAME: N more lines from PROGRAM were not shown.".
// unzip's statuses map as the README's table says; the other extractors'
// as readers.h's readers say.
// A signal that ends the run while a command runs stops its process group
// first (see runtime/signals.h).
Result list_file(const char *name, const Format &archive_format, const Options &options);
