// The driver for one ".dms" archive: the check first, then the display,
// description entry or banner stripping.
#pragma once

#include <cstdint>

#include <sys/types.h>

// Checks the archive at path, ends the process in test mode with the verdict
// (0 good, 1 bad), hands it to banner stripping under -r, and otherwise scans
// it for its first description record and shows that; under -a an archive
// without one gets one entered and appended.
void dms_file(const char *path);

// How a scan for the description record ended.
enum class ScanEnd {
  kDescription,  // t_Track holds its header; the file is at its first data byte
  kNone,         // no description record: records_end is where the last whole record ends
  kFailed,       // reported already
};

struct ScanResult {
  ScanEnd end = ScanEnd::kFailed;
  off_t records_end = 0;
};

// Walks the records of the archive open at fd from offset from (a record's
// header) by their headers alone, skipping each record's data, up to the
// first record numbered 80 or the end. A record that is not marked "TR" is
// reported as corruption: the file may have changed since it was checked,
// as an upload still being written does. path names the archive in reports.
ScanResult scan_for_desc(int fd, const char *path, std::uint64_t from);
