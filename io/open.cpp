#include "io/open.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "runtime/report.h"

namespace {

// Opens path with O_NONBLOCK and O_NOCTTY, then clears O_NONBLOCK again for
// the reads and writes that follow. Invalid, with errno set, on failure.
Fd open_without_blocking(const char *path, int flags) {
  Fd fd = open_file(path, flags | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) return fd;
  const int status = fcntl(fd.get(), F_GETFL);
  if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
  return fd;
}

}  // namespace

Fd open_input(const char *path, Directories directories) {
  Fd fd = open_without_blocking(path, O_RDONLY);
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    sys_errorf("Failed to open file %s", path);
    return {};
  }
  if (S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && directories == Directories::kTake)) {
    message_sink().opened(st);
    return fd;
  }
  if (S_ISDIR(st.st_mode))
    error_reportf(EISDIR, "Failed to open file %s", path);
  else
    err_msg("Failed to open file %s: Not a regular file\n", path);
  return {};
}

int lock_file(int fd, int operation) {
  return retry_on_eintr([&] { return flock(fd, operation); }) == 0 ? 0 : errno;
}

bool same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && same_inode(sa, sb);
}

Fd open_same_for_writing(const char *path, int first) {
  Fd fd = open_without_blocking(path, O_RDWR);
  if (!fd.valid() || same_file(fd.get(), first)) return fd;
  errno = 0;
  return {};
}
