/*
 * Owns POSIX descriptors and moves whole buffers through them, continuing after partial transfers.
 * Descriptors are opened with O_CLOEXEC, so an exec does not pass them on. Failure shows
 * differently by direction: read_full gives -1, write_full a count below the one asked.
 */
#include "io/fd.h"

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
  // Not repeated on EINTR: Linux has freed the number by then, and another thread may already hold
  // it.
  int fd = release();
  return ::close(fd);
}

Fd open_file(const char *path, int flags, mode_t mode) {
  return Fd(retry_on_eintr([&] { return ::open(path, flags | O_CLOEXEC, mode); }));
}

Fd open_file_at(int dir, const char *path, int flags, mode_t mode) {
  return Fd(retry_on_eintr([&] { return ::openat(dir, path, flags | O_CLOEXEC, mode); }));
}

Buffer alloc_buffer(std::size_t count) {
  // Null when memory runs out, not an exception; the bytes start uninitialized.
  return Buffer(new (std::nothrow) std::uint8_t[count]);
}

ssize_t read_full(int fd, void *buf, std::size_t count) {
  auto *p = static_cast<std::uint8_t *>(buf);
  std::size_t done = 0;
  while (done < count) {
    std::size_t want = count - done;
    if (want > kMaxChunk) want = kMaxChunk;
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, p + done, want); });
    if (n < 0) return -1;
    // End of file gives a short count, not an error.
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
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, p + done, want); });
    if (n < 0) break;
    if (n == 0) {
      // A write that returns 0 sets no errno, so the short count gets a reason here.
      errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}
