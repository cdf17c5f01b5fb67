// External extractors: the table of extractors by format (formats/table.h), and
// the runner that relays what the matching extractor prints. LHA and LZH
// archives are read in process instead (lha/lha.h).
//
// dizscan cannot read ZIP archives itself. For those it starts the real
// extractor directly, without a shell, and copies the extractor's standard
// output to its own, byte for byte, and its standard error, through a pipe
// of its own so that dizscan knows whether it said anything, to its own
// standard error. dizscan opens the archive itself and hands the open file
// over as descriptor 3, which the extractor is given as "/dev/fd/3" where
// the entry has "$FILENAME", and the environment variable FILENAME says the
// same. So the extractor reads exactly the file that was named, whatever
// its name (given a name it cannot open or read as a ZIP archive, unzip
// would go on to NAME.zip and NAME.ZIP), a FIFO or device is refused
// without being opened, and no name ever reaches the extractor.
//
// The extractor runs in a session of its own, so it has no controlling
// terminal to ask for a password on and its whole process group can be
// stopped, with every signal at its default, none blocked, a CPU time
// limit, dizscan's environment without the variables through which unzip
// takes extra options, and death with dizscan (PR_SET_PDEATHSIG), whatever
// ends dizscan. The runs of one name together get the name's time
// (runtime/bounds.h); past it the group is stopped.
#pragma once

#include <cstdint>
#include <string>

#include "formats/table.h"
#include "runtime/result.h"

// One table entry: the format it reads (its name in formats/table.h), then
// the words of the command (the program, up to four arguments, and a null
// end mark), the exit statuses of the command that are no failure (bit n for
// status n).
struct ListerEntry {
  const char *format;
  const char *words[6];
  std::uint32_t fine_statuses;
};

// The extractors; today only ZIP's. An entry whose format is null ends the
// table.
extern const ListerEntry format[];

// An archive of a format that liblhasa reads (LHA, LZH) is opened as an
// archive to hand over is (see below: only a regular file, "Failed to open file
// NAME: REASON" otherwise, kUnreadable) and read by show_lha_description,
// whose result it gives.
//
// Otherwise finds the entry of format for archive_format, checks that its
// extractor can be run, opens the archive to hand it
// over, starts the command, relays its standard output to standard output
// (whatever -s says), up to kDescLimit bytes, and its standard error to
// standard error as they arrive, and waits for it to end. A name that
// matches no entry prints nothing: kUnsupported.
//
// The result is kOk for an exit status among the entry's fine ones, and
// kNoDescription for unzip's 11 (no member matched). Otherwise:
// - an extractor that is missing, not executable or a directory: "Cannot run
//   PATH: REASON" on standard error, nothing is started, kFailed;
// - an archive that cannot be opened, is no regular file or lies behind a
//   symbolic link owned by another user: the report of
//   runtime/io_report.h's open_reported (as for a DMS archive) on standard
//   error, such as "Failed to open file NAME: REASON"; nothing is started,
//   kUnreadable;
// - a command that cannot be started: "Cannot run PROGRAM: REASON", kFailed;
// - the name's time spent: the group stopped, "NAME: reading the
//   description was stopped after 60 s." (or the test's wording),
//   kUntestable;
// - an exit status that is not among the entry's fine ones: as the table of
//   unzip's statuses in the README says; an end by a signal: kFailed. The extractor's own diagnostics on its standard
//   error, which is relayed to standard error as it arrives, are the only
//   message; when it wrote nothing there, "PROGRAM ended with status N on
//   NAME" (or "ended by signal N") says how it ended, PROGRAM being the
//   last part of its path; of what it says, at most 1,000 lines or 64 KiB
//   are shown for one name, then "NAME: N more lines from PROGRAM were not
//   shown.";
// - a description longer than kDescLimit (runtime/settings.h): what fits
//   is relayed, the command's process group is stopped as below, and
//   report_desc_cut says so: kFailed;
// - a failed write to standard output: the system error report "Failed to
//   write to standard output", and the command's process group is stopped
//   (SIGTERM, then SIGKILL when it has not ended shortly) with no further
//   message, kFailed; likewise a failed read of the command's output,
//   reported as "Failed to read the extractor's output".
// A signal that ends the run while the command runs stops its process group
// the same way first (see runtime/signals.h).
Result list_file(const char *name, const Format &archive_format);
