// Runs one part of dizscan on an archive without the check that the binary
// makes first, so that a test can see what that part alone does with a
// forged record length under an address-space limit:
//
//   alloc_driver show ARCHIVE    shows the first record as a description
//   alloc_driver strip ARCHIVE   strips banners from the archive, which
//                                must start with a banner record
//
// The exit status is the run's, or 2 when the archive's first record header
// cannot be read.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "dms/display.h"
#include "dms/format.h"
#include "dms/strip.h"
#include "io/fd.h"
#include "io/open.h"
#include "runtime/report.h"
#include "runtime/result.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  Result result;
  if (std::strcmp(argv[1], "strip") == 0) {
    LockWaits waits(argv[2]);
    const InputFile archive = open_input(argv[2], Purpose::kChange, waits);
    if (!archive.valid()) return 2;
    // The archives of the tests start with a banner.
    BannerTally banners;
    banners.take(kBannerTrack);
    result = strip_me_first(argv[2], archive, banners, waits);
  } else if (std::strcmp(argv[1], "show") == 0) {
    // The display is handed the first record as the check would hand over
    // a description record it found.
    const Fd fd = open_file(argv[2], O_RDONLY);
    const auto first = static_cast<off_t>(kFirstTrackOffset);
    FoundRecord desc{.offset = kFirstTrackOffset};
    if (!fd.valid() || lseek(fd.get(), first, SEEK_SET) != first ||
        read_full(fd.get(), desc.header.bytes.data(), kTrackHeaderSize) != static_cast<ssize_t>(kTrackHeaderSize))
      return 2;
    result = print_desc(fd.get(), argv[2], desc, Options{});
  } else {
    return 2;
  }
  return flush_stdout() && !is_failure(result) ? 0 : 1;
}
