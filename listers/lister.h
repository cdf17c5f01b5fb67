// External listers: the table of extractors by file-name suffix, and the
// runner that relays what the matching extractor prints.
//
// dizscan cannot read LHA, LZH or ZIP archives itself. For those it starts
// the real extractor through the shell with the archive's name in the
// environment variable FILENAME, and copies the extractor's standard output
// to its own, byte for byte. The name never enters the command line: the
// line refers to it only as "${FILENAME}" or "$FILENAME", in double quotes,
// so the shell hands it over as exactly one argument and runs nothing in it.
#pragma once

#include <string>

// One table entry: a file-name suffix, then the words of the command line
// (the program, up to four arguments, and a null end mark). Room for seven
// strings in all.
struct ListerEntry {
  const char *suffix;
  const char *words[6];
};

// The extractors, tried in this order: ".lha", ".zip", ".lzh". An entry
// whose suffix is null ends the table.
extern const ListerEntry format[];

// The command line of an entry: each word followed by two spaces, so the line
// ends in two spaces. Empty only when memory ran out.
std::string build_command(const ListerEntry &entry);

// The value FILENAME gets for entry's command to read the file name (a name
// that the existence test found): "./" goes before a name that begins with
// '-', so the extractor cannot take it for an option, and for unzip the
// characters it would read as a pattern are escaped (see lister.cpp). Empty
// only when memory ran out.
std::string filename_value(const ListerEntry &entry, const char *name);

// Tries every entry of format in order. For an entry whose suffix ends name
// (ignoring case) it sets FILENAME, starts the command, relays its standard
// output to standard output (whatever -s says) as it arrives, and waits for
// it to end. The extractor's exit status is not looked at, and nothing is
// printed when it cannot be started or fails; its own diagnostics reach
// standard error directly. A name that matches no entry prints nothing. Only
// a failed write to standard output is reported, with the system error report
// "Failed to write to standard output", and marks the run failed.
void list_file(const char *name);
