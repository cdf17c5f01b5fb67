// The formats dizscan reads: one row each, and the one place that knows
// them. Dispatch, the report's "format" and default charset, the rule that
// -t answers for the first DMS archive and the list that --help gives all
// read this table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Who reads a format: dizscan itself, liblhasa in process, or one of the
// external extractors that extractors/runner.h starts: Info-ZIP's unzip,
// unar and lsar (the unar package), 7-Zip's 7zz or libarchive's bsdtar.
enum class Reader { kDms, kLha, kUnzip, kUnar, kSevenZip, kBsdtar };

// How far into a file its first bytes are looked at: a self-extractor's
// stub comes before its archive. The stubs of DOS and Windows
// self-extractors are some tens of KiB (a RAR one is 96.5 KiB, ARJ's
// Linux one 21 KiB); 256 KiB takes every one seen with room to spare and
// keeps the look at a file of no known suffix cheap.
inline constexpr std::size_t kHeadSize = 256 * 1024;

struct Format {
  const char *name;         // as the report names it
  const char *suffixes[8];  // the name's end, in any case of its letters; null after the last
  // The charset that the report reads the description in by default: that
  // of the machines whose boards passed the format around.
  const char *charset;
  Reader reader;
  const char *kind;  // as messages name an archive of it: "a ZIP archive"
  // Where in head, a file's first bytes (up to kHeadSize), an archive of
  // the format starts: at 0 only, or, with anywhere, at the first offset
  // behind a self-extractor's stub; npos when it does not.
  std::size_t (*locate)(std::string_view head, bool anywhere);
  // A name whose suffix is in no row is read by this row when its bytes
  // carry the format, at their start or behind a stub. Formats whose marks
  // are too short to tell them from other bytes go by their names alone.
  bool read_by_content;
  // Whether head marks an archive of the format at its start.
  bool starts(std::string_view head) const { return locate(head, false) == 0; }
};

// The rows, ended by one whose name is null.
extern const Format kFormats[];

// 1 when name is at least as long as suffix and ends in it, ignoring ASCII
// case; else 0.
int cmptail(const char *name, const char *suffix);

// The row whose suffix ends name (in any case), or null for a name that no
// row takes.
const Format *format_of(const char *name);

// The row that reads a file of no row's suffix whose head carries its
// format: one that starts there, else the one that starts first behind a
// stub; null when none does.
const Format *format_of_content(std::string_view head);

// Another row than named_by whose format head carries at its start, for a
// file that its name's reader found no archive of its kind: null when none
// does.
const Format *format_it_looks_like(std::string_view head, const Format &named_by);

// The suffixes of every row, as --help lists them: "*.dms *.lha ...".
std::string suffix_list();
