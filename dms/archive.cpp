/*
 * Opens an archive, locks its descriptor and can reopen it by name for writing, comparing device
 * and inode numbers to tie both descriptors to one file.
 */
#include "dms/archive.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "runtime/report.h"

Fd open_archive(const char *path) {
  Fd fd = open_without_blocking(path, O_RDONLY);
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    sys_errorf("Failed to open file %s", path);
    return {};
  }
  // A directory goes on to the check, whose first read fails on it.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    err_msg("Failed to open file %s: Not a regular file\n", path);
    return {};
  }
  return fd;
}

int lock_archive(int fd, int operation) {
  while (flock(fd, operation) != 0) {
    // A signal can interrupt the wait, so EINTR tries again; other errors end it.
    if (errno != EINTR) return errno;
  }
  return 0;
}

bool locks_unsupported(int error) { return error == ENOLCK || error == EOPNOTSUPP; }

bool same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && same_inode(sa, sb);
}

Fd open_same_for_writing(const char *path, int first) {
  Fd fd = open_without_blocking(path, O_RDWR);
  if (!fd.valid() || same_file(fd.get(), first)) return fd;
  // Reached on a different file, but also when fstat fails inside same_file.
  errno = 0;
  return {};
}
