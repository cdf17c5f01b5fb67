// Runs one part of dizscan on an archive without the check that the binary
// makes first, so that a test can make that part's own allocation of a
// record's data fail under an address-space limit:
//
//   alloc_driver show ARCHIVE    shows the first record as a description
//   alloc_driver strip ARCHIVE   strips banners from the archive
//
// The exit status is the run's, or 2 when the archive's first record header
// cannot be read.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "dms/display.h"
#include "dms/format.h"
#include "dms/io.h"
#include "dms/strip.h"
#include "runtime/report.h"
#include "runtime/settings.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  if (std::strcmp(argv[1], "strip") == 0) {
    const Fd fd = open_file(argv[2], O_RDONLY);
    if (!fd.valid()) return 2;
    strip_me_first(argv[2], fd.get());
  } else if (std::strcmp(argv[1], "show") == 0) {
    // The display expects the record's header in t_Track and the file at its
    // data, as the scan leaves them.
    const Fd fd = open_file(argv[2], O_RDONLY);
    const auto first = static_cast<off_t>(kFirstTrackOffset);
    if (!fd.valid() || lseek(fd.get(), first, SEEK_SET) != first ||
        read_full(fd.get(), t_Track.bytes.data(), kTrackHeaderSize) != static_cast<ssize_t>(kTrackHeaderSize))
      return 2;
    print_desc(fd.get());
  } else {
    return 2;
  }
  flush_stdout();
  return exit_status;
}
