// Banner stripping (-r): rewrites an archive in place without its banners.
#pragma once

#include "dms/banners.h"
#include "io/open.h"
#include "runtime/io_report.h"
#include "runtime/result.h"

// Rebuilds the archive at path, which has just passed the check on its
// reading descriptor archive.read (held with an exclusive lock, and read
// again here), where the check met the banners counted in met, in a
// temporary file: the signature, the unchanged disk header, the last track-0
// record that came before the first ordinary track, and every record 1 to
// 99, each byte for byte and in order. Banner records (0xFFFF), every other
// track-0 record and the records 100 to 65534 are dropped.
//
// Only when a banner or a second track-0 record was met is the archive
// overwritten from offset 0 with that content and cut to its length, so it
// keeps its inode, links, owner and mode; without one (by met) nothing is
// opened for writing and no temporary file is made. Then prints "Stripped
// %d head, %d tail and %d track banners\n" on standard output, rewritten or
// not.
//
// Gives kOk once the summary is printed. Every failure prints its report,
// prints no summary and gives kFailed; the archive is left as it was, except when the copy back itself
// fails: then the temporary file, which holds the whole stripped archive, is
// kept and named in the report.
//
// The archive is written through a descriptor of its own, opened through
// the O_PATH descriptor it was found by, so it is the checked file whatever
// has happened to the name since. A signal that ends the run during the walk
// ends it with the archive untouched and the temporary file removed; during
// the copy back every signal that can be held is held until the archive is
// whole and the temporary file gone.
//
// A lease on the archive is waited for through locks as the archive is
// opened for writing; one given up gives kLocked.
Result strip_me_first(const char *path, const InputFile &archive, const BannerTally &met, LockWaits &locks);
