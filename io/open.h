// Opening the files dizscan reads and changes, locking them, and proving
// that two descriptors lead to one file.
//
// A file that others may have planted under a name is opened without
// blocking: a FIFO never waits for its other end, a terminal never becomes
// the controlling one, and only a regular file (or, where the caller takes
// one, a directory) is kept.
#pragma once

#include <sys/stat.h>

#include "io/fd.h"

// What open_input does with a directory found under the name.
enum class Directories {
  kTake,    // keep it open: the reads that follow fail on it
  kRefuse,  // refuse it, as "Is a directory"
};

// Opens path read-only for one name's handling. Anything but a regular file
// (and a directory, under Directories::kTake) is refused. A failure is
// reported as "Failed to open file PATH: REASON" ("Not a regular file" for
// a FIFO, socket or device) on standard error, and gives an invalid Fd.
Fd open_input(const char *path, Directories directories);

// flock(fd, operation), waiting for a lock that another run holds. Returns
// 0, or the error number.
int lock_file(int fd, int operation);

// True when a and b describe the same file (device and inode).
inline bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the descriptors a and b are open on the same file.
bool same_file(int a, int b);

// The text given when the file found under a name is no longer the one that
// was opened first.
inline constexpr char kNotTheCheckedFile[] = "Not the file that was checked";

// Opens path read-write (without blocking, as open_input) for writing into
// the file open at first, which must not be locked a second time through
// it. Returns an invalid Fd with errno set, or with errno 0 when path names
// another file.
Fd open_same_for_writing(const char *path, int first);
