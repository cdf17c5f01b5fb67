// The formats dizscan reads: one row each, and the one place that knows
// them. Dispatch, the report's "format" and default charset, the rule that
// -t answers for the first DMS archive and the list that --help gives all
// read this table.
#pragma once

#include <string>

// Who reads a format: dizscan itself, liblhasa in process, or an extractor
// of the lister table (listers/lister.h).
enum class Reader { kDms, kLha, kExtractor };

struct Format {
  const char *name;         // as the report names it
  const char *suffixes[3];  // the name's end, in any case of its letters; null after the last
  // The charset that the report reads the description in by default: that
  // of the machines whose boards passed the format around.
  const char *charset;
  Reader reader;
};

// The rows, ended by one whose name is null.
extern const Format kFormats[];

// The row whose suffix ends name (in any case), or null for a name that no
// row takes.
const Format *format_of(const char *name);

// The suffixes of every row, as --help lists them: "*.dms *.lha ...".
std::string suffix_list();
