// Command line and file dispatch.
#pragma once

#include "formats/table.h"
#include "runtime/options.h"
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
