// DMS archive check: every CRC of an archive, front to back.
#pragma once

#include <cstdint>
#include <optional>

#include "dms/banners.h"
#include "dms/format.h"
#include "runtime/result.h"

// A record as the check met it: where its header starts, and the header.
struct FoundRecord {
  std::uint64_t offset = 0;
  TrackHeader header{};
};

// What a check found. For an archive that verified: kOk with its first
// description record, or kNoDescription; where its last whole record ends;
// and its banners. Otherwise why not, after the check said so: kDamaged or
// kUnreadable (a read failed).
struct CheckResult {
  Result verdict = Result::kDamaged;
  std::optional<FoundRecord> desc;
  std::uint64_t records_end = 0;
  BannerTally banners;

  bool good() const { return verdict == Result::kOk || verdict == Result::kNoDescription; }
};

// Verifies the archive open at fd, read from its current offset, which must
// be the archive's start (offset 0): signature, disk header CRC, and every record's
// header and data CRC, until fewer than 20 bytes are left. A record's data is
// checked in pieces of the read-ahead chunk, so memory stays the same
// whatever length a header claims. Prints why when it fails. Leaves fd's
// offset wherever the walk stopped. t_Disk is left holding the disk header,
// and t_Track the header of the last record met.
CheckResult check_archive(int fd);

// Opens the archive at path for reading as runtime/io_report.h's
// open_reported does and verifies it as check_archive does: 1 when it
// verifies, 0 otherwise, after printing why.
int check_dms(const char *path);
