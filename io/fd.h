// File descriptors, buffers, and whole reads and writes.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/types.h>

// Owns one open file descriptor. The destructor closes it quietly as a
// backstop; paths that must know whether the close worked call close().
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; returns 0, or -1 with errno set.
  int close();

 private:
  int fd_ = -1;
};

// Makes a system call again for as long as a signal interrupts it (it fails
// with EINTR), and gives its last result. Every call that may be interrupted
// goes through here.
template <typename Call>
auto retry_on_eintr(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

// Opens path with open(2) flags (and mode when creating), close-on-exec.
Fd open_file(const char *path, int flags, mode_t mode = 0);

// The same for path relative to the directory open at dir (or AT_FDCWD).
Fd open_file_at(int dir, const char *path, int flags, mode_t mode = 0);

// A buffer of bytes read from a file, such as a record's data. It is never zero-filled, so a forged huge length
// costs only the pages that a read actually fills.
using Buffer = std::unique_ptr<std::uint8_t[]>;

// Allocates count bytes without initialising them; empty on failure. A count
// of 0 gives a valid buffer.
Buffer alloc_buffer(std::size_t count);

// Reads until count bytes have arrived or end of file, across partial reads,
// EINTR and counts beyond what one read call takes. Returns the number of
// bytes read, or -1 on a read error (errno kept; bytes read before the error
// are lost to the caller's count).
ssize_t read_full(int fd, void *buf, std::size_t count);

// Writes all count bytes across partial writes and EINTR. Returns the number
// of bytes written, which is less than count only after an error (errno kept).
std::size_t write_full(int fd, const void *buf, std::size_t count);
