#include "dms/driver.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "dms/check.h"
#include "dms/desc.h"
#include "dms/display.h"
#include "dms/format.h"
#include "dms/io.h"
#include "dms/strip.h"
#include "runtime/report.h"
#include "runtime/settings.h"

ScanResult scan_for_desc(int fd, const char *path, std::uint64_t from) {
  const auto start = static_cast<off_t>(from);
  if (lseek(fd, start, SEEK_SET) != start) {
    msg_sys_error("  Failed to seek in file %s?! (Even though it tested OK.)\r\n", path);
    return {};
  }
  // Where the record about to be read begins: after the last whole record
  // once the walk has reached the end.
  off_t record_start = start;
  for (;;) {
    const ssize_t n = read_full(fd, t_Track.bytes.data(), kTrackHeaderSize);
    if (n < 0) {
      sys_error("read: ");
      return {};
    }
    if (n < static_cast<ssize_t>(kTrackHeaderSize)) return {ScanEnd::kNone, record_start};
    if (t_Track.id() != kTrackIdTR) {
      msg("   Corrupt DMS file!\r\n");
      return {};
    }
    if (t_Track.number() == kDescTrack) return {ScanEnd::kDescription, record_start};
    record_start = lseek(fd, static_cast<off_t>(t_Track.length()), SEEK_CUR);
    if (record_start < 0) {
      sys_error("   Could not seek past track data!");
      return {};
    }
  }
}

void dms_file(const char *path) {
  const CheckResult check = check_path(path);
  if (!check.good) {
    if (test_only) std::exit(1);
    note_failure();
    return;
  }
  if (test_only) std::exit(0);
  // Under -r banner stripping takes the archive over: no scan, no display and
  // no description entry.
  if (strip_banners) {
    strip_me_first(path);
    return;
  }

  const Fd fd = open_file(path, ask_for_desc ? O_RDWR : O_RDONLY);
  if (!fd.valid()) {
    sys_error("Failed to open: ");
    note_failure();
    return;
  }
  const ScanResult scan = scan_for_desc(fd.get(), path, check.scan_from);
  switch (scan.end) {
    case ScanEnd::kDescription:
      print_desc(fd.get());
      break;
    case ScanEnd::kNone:
      // The archive has no description record; under -a it gets one, placed
      // after its last whole record.
      if (ask_for_desc) write_desc(fd.get(), path, scan.records_end);
      break;
    case ScanEnd::kFailed:
      note_failure();
      break;
  }
}
