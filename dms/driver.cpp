#include "dms/driver.h"

#include <cerrno>
#include <cstdlib>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dms/archive.h"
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

namespace {

// Under -a, once the description has been typed: takes the exclusive lock on
// the archive's first descriptor and makes sure that the archive under its
// name is still the file that was checked, of the same size and still
// without a description record, so that two runs never both append. False
// after saying why nothing is appended.
bool ready_to_append(int archive, const char *path, const struct stat &checked, off_t records_end) {
  if (const int error = lock_archive(archive, LOCK_EX); error != 0) {
    errno = error;
    sys_errorf("Cannot lock %s; nothing was appended", path);
    return false;
  }
  struct stat now, named;
  const bool same = fstat(archive, &now) == 0 && stat(path, &named) == 0 && same_inode(now, checked) &&
                    same_inode(named, checked) && now.st_size == checked.st_size;
  if (same) {
    const ScanResult scan = scan_for_desc(archive, path, kFirstTrackOffset);
    if (scan.end == ScanEnd::kNone && scan.records_end == records_end) return true;
    if (scan.end == ScanEnd::kFailed) return false;
  }
  err_msg("%s changed while the description was entered; nothing was appended.\r\n", path);
  return false;
}

}  // namespace

void dms_file(const char *path) {
  const Fd archive = open_archive(path);
  if (!archive.valid()) {
    if (test_only) std::exit(1);
    note_failure();
    return;
  }
  // Stripping holds the archive exclusively from before its check to after
  // its last write; everything else holds it shared, so that no run reads an
  // archive while another rewrites it. A run waits for a lock that another
  // holds. Where the file system takes no locks, only reading goes on.
  const bool rewrite = strip_banners && !test_only;
  if (const int error = lock_archive(archive.get(), rewrite ? LOCK_EX : LOCK_SH); error != 0 && rewrite) {
    errno = error;
    sys_errorf("Cannot lock %s; it is left as it was", path);
    note_failure();
    return;
  }

  const CheckResult check = check_archive(archive.get());
  if (!check.good) {
    if (test_only) std::exit(1);
    note_failure();
    return;
  }
  if (test_only) std::exit(0);
  // Under -r banner stripping takes the archive over: no scan, no display and
  // no description entry.
  if (strip_banners) {
    strip_me_first(path, archive.get());
    return;
  }

  // Under -a the archive must be writable before anything is shown.
  Fd writable;
  struct stat checked {};
  if (ask_for_desc) {
    writable = open_same_for_writing(path, archive.get());
    if (!writable.valid()) {
      if (errno != 0)
        sys_error("Failed to open: ");
      else
        err_msg("Failed to open: : %s\n", kNotTheCheckedFile);
      note_failure();
      return;
    }
    if (fstat(archive.get(), &checked) != 0) {
      sys_error("Failed to open: ");
      note_failure();
      return;
    }
  }

  const ScanResult scan = scan_for_desc(archive.get(), path, check.scan_from);
  switch (scan.end) {
    case ScanEnd::kDescription:
      print_desc(archive.get());
      break;
    case ScanEnd::kNone:
      // The archive has no description record; under -a it gets one, placed
      // after its last whole record. Nobody waits for a person: the lock is
      // let go while the text is typed and taken again to append it.
      if (!ask_for_desc) break;
      lock_archive(archive.get(), LOCK_UN);
      write_desc(writable.get(), path, scan.records_end,
                 [&] { return ready_to_append(archive.get(), path, checked, scan.records_end); });
      break;
    case ScanEnd::kFailed:
      note_failure();
      break;
  }
}
