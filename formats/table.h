// The formats dizscan reads: one row each, and the one place that knows
// them. Dispatch, the report's "format" and default charset, the rule that
// -t answers for the first DMS archive and the list that --help gives all
// read this table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Who reads a format: dizscan itself, liblhasa in process, or an extractor
// of the lister table (extractors/runner.h).
enum class Reader { kDms, kLha, kExtractor };

// How far into a file its first bytes are looked at: a self-extractor's
// stub comes before its archive.
inline constexpr std::size_t kHeadSize = 256 * 1024;

struct Format {
  const char *name;         // as the report names it
  const char *suffixes[3];  // the name's end, in any case of its letters; null after the last
  // The charset that the report reads the description in by default: that
  // of the machines whose boards passed the format around.
  const char *charset;
  Reader reader;
  const char *kind;  // as messages name an archive of it: "a ZIP archive"
  // Whether head, a file's first bytes (up to kHeadSize), marks an archive
  // of the format at its start or, with anywhere, behind a self-extractor's
  // stub.
  bool (*carries)(std::string_view head, bool anywhere);
  // A name whose suffix is in no row is read by this row when its bytes
  // carry the format anywhere in its head.
  bool read_by_content;
};

// The rows, ended by one whose name is null.
extern const Format kFormats[];

// The row whose suffix ends name (in any case), or null for a name that no
// row takes.
const Format *format_of(const char *name);

// The row that reads a file of no row's suffix whose head carries its
// format (at its start, or behind a stub), or null.
const Format *format_of_content(std::string_view head);

// Another row than named_by whose format head carries at its start, for a
// file that its name's reader found no archive of its kind: null when none
// does.
const Format *format_it_looks_like(std::string_view head, const Format &named_by);

// The suffixes of every row, as --help lists them: "*.dms *.lha ...".
std::string suffix_list();
