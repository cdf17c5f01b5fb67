// Command line and file dispatch.
#pragma once

#include "formats/table.h"
#include "runtime/options.h"
#include "runtime/report.h"
#include "runtime/result.h"

// The whole run: reads the options into one Options value, then handles each
// file name in order as they say, and turns what became of them into the
// exit status, which it returns. Only the usage text, --help and --version
// end the process themselves.
int cli_main(int argc, char **argv);

// Prints the usage text on text and ends the process with status 1.
[[noreturn]] void usage(char **argv);

// Dispatches one existing file by its suffix, handled as options say; gives
// what became of it.
Result do_file(const char *name, const Options &options);

// The same, saying in read_as which row of the format table read the file
// (null when none did).
Result do_file(const char *name, const Options &options, const Format *&read_as);

// What became of one name of the command line.
struct NameDone {
  Result result = Result::kFailed;
  bool exists = false;  // the name led to something (the existence test)
  bool written = true;  // under --json: its report's line was written
};

// Handles one name of the command line, its output going to out: in text
// mode every message through out; under --json the messages on to out's
// standard error and the report's line through out.report_line. The same
// for a run in this process and for a worker of --jobs.
NameDone handle_name(const char *name, const Options &options, MessageSink &out);

// Whether the run, in test mode, answers for name and ends after it once
// it exists: a DMS archive by its name, under -t without --json.
bool test_answers_for(const char *name, const Options &options);
