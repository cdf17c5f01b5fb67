// The readers of the archives that external extractors read, one a family
// of extractors: each is given the archive opened once (extractors/
// runner.h checks the family's programs first, then opens it), hands it
// over (run.h), finds
// the description in the extractor's listing, shows it, and in the
// report's test mode tests the whole archive first. The verdict is the
// worse of the test's and the description's (runtime/result.h).
#pragma once

#include <cstdint>

#include "formats/table.h"
#include "io/open.h"
#include "runtime/options.h"
#include "runtime/result.h"

// One table entry of the formats read through a fixed command: the format
// it reads (its name in formats/table.h), then the words of the command
// (the program, up to four arguments, and a null end mark), the exit
// statuses of the command that are no failure (bit n for status n).
struct ListerEntry {
  const char *format;
  const char *words[6];
  std::uint32_t fine_statuses;
};

// The ZIP entry, unzip -C -p "$FILENAME" FILE_ID.DIZ. An entry whose format
// is null ends the table.
extern const ListerEntry format[];

// ZIP through unzip.
Result read_zip(const char *name, const InputFile &archive, const Options &options);
// RAR, LZX, ARC and ZOO through unar and lsar.
Result read_unar(const char *name, const InputFile &archive, const Format &row, const Options &options);
// 7z, ARJ and CAB through 7zz.
Result read_7z(const char *name, const InputFile &archive, const Format &row, const Options &options);
// The tar family through bsdtar.
Result read_bsdtar(const char *name, const InputFile &archive, const Options &options);
