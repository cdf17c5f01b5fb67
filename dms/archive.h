// Opening and locking an archive: one descriptor for its whole handling.
//
// An archive is opened once, read-only, and that descriptor carries its lock
// and every read of it. Where it must be written, a second descriptor is
// opened read-write by name and proven to be the same file before anything
// is written, so an archive swapped for another in between is never touched.
#pragma once

#include <sys/stat.h>

#include "dms/io.h"

// Opens the archive at path for reading without blocking on a FIFO and
// without it becoming a controlling terminal. Only a regular file or a
// directory is taken; anything else is refused. Reports a failure as
// "Failed to open file PATH: REASON" on standard error and gives an invalid
// Fd.
Fd open_archive(const char *path);

// flock(fd, operation), waiting for a lock that another run holds. Returns
// 0, or the error number.
int lock_archive(int fd, int operation);

// True when the error of lock_archive means that the file system takes no
// locks at all.
bool locks_unsupported(int error);

// True when a and b describe the same file (device and inode).
inline bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the descriptors a and b are open on the same file.
bool same_file(int a, int b);

// The text given when the file found under an archive's name is no longer
// the one that was checked.
inline constexpr char kNotTheCheckedFile[] = "Not the file that was checked";

// Opens the archive at path read-write for writing into the file open at
// first (which must not be locked a second time through it). Returns an
// invalid Fd with errno set, or with errno 0 when path names another file.
Fd open_same_for_writing(const char *path, int first);
