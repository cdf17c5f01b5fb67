/*
 * Opens files into self-closing descriptors and moves whole buffers through them. Transfers repeat
 * after short or interrupted calls until the count is met, input ends or an error stops them. A
 * failed allocation gives a null buffer instead of an exception.
 */
#include "dms/io.h"

#include <cerrno>
#include <new>

#include <fcntl.h>
#include <unistd.h>

namespace {
// The largest count handed to one read or write call; Linux moves at most
// about 2 GiB per call anyway.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
}  // namespace

Fd &Fd::operator=(Fd &&other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { close(); }

int Fd::close() {
  if (fd_ < 0) return 0;
  // Given up before the call, so that a later close cannot hit a reused number.
  int fd = release();
  return ::close(fd);
}

Fd open_file(const char *path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

Fd open_without_blocking(const char *path, int flags) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer; the flag is cleared
  // below so that later reads wait for data as usual.
  Fd fd = open_file(path, flags | O_NONBLOCK | O_NOCTTY);
  if (!fd.valid()) return fd;
  const int status = fcntl(fd.get(), F_GETFL);
  if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return {};
  return fd;
}

Buffer alloc_buffer(std::size_t count) {
  return Buffer(new (std::nothrow) std::uint8_t[count]);
}

ssize_t read_full(int fd, void *buf, std::size_t count) {
  auto *p = static_cast<std::uint8_t *>(buf);
  std::size_t done = 0;
  while (done < count) {
    std::size_t want = count - done;
    if (want > kMaxChunk) want = kMaxChunk;
    ssize_t n = ::read(fd, p + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error gives -1 even when earlier rounds had read bytes.
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

std::size_t write_full(int fd, const void *buf, std::size_t count) {
  const auto *p = static_cast<const std::uint8_t *>(buf);
  std::size_t done = 0;
  while (done < count) {
    std::size_t want = count - done;
    if (want > kMaxChunk) want = kMaxChunk;
    ssize_t n = ::write(fd, p + done, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // A write that returns 0 sets no errno, so a reason is supplied for the caller's report.
      errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}
