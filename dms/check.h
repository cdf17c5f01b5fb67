// DMS archive check: every CRC of an archive, front to back.
#pragma once

#include <cstdint>

// The verdict of a check and where the scan for the description starts: the
// header of the first description record the check met or, without one, the
// end of its walk (after the last whole record). For an archive that
// verified, that is where a scan from the first record would arrive.
struct CheckResult {
  bool good = false;
  std::uint64_t scan_from = 0;
};

// Verifies the archive open at fd, read from its current offset, which must
// be the archive's start: signature, disk header CRC, and every record's
// header and data CRC, until fewer than 20 bytes are left. Prints why when it
// fails. Leaves fd's offset wherever the walk stopped.
CheckResult check_archive(int fd);

// Opens the archive at path as open_archive does and verifies it as
// check_archive does; a failed open is reported and gives a bad verdict.
CheckResult check_path(const char *path);

// check_path's verdict: 1 when the archive at path verifies, 0 otherwise,
// after printing why.
int check_dms(const char *path);
