/*
 * Serves sequential reads of a descriptor from one aligned chunk. pos_ and end_ bound the bytes
 * not yet handed out; when they meet, read() refills the chunk or, for a large remainder, reads
 * straight into the caller's memory. offset_ counts bytes delivered rather than fetched, and
 * holds() measures from it.
 */
#include "dms/read_ahead.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// One read call, retried on EINTR.
ssize_t read_once(int fd, void *buf, std::size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The size of fd when it is a regular file.
bool regular_size(int fd, std::uint64_t &size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace

ReadAhead::ReadAhead(int fd) : fd_(fd), storage_(alloc_buffer(kChunk + kAlign)) {
  if (storage_) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
    // The outer modulo gives an aligned address a shift of 0; one 16 bytes past a boundary moves
    // up 48, within the kAlign spare bytes.
    chunk_ = storage_.get() + ((kAlign - address % kAlign) % kAlign);
  }
  const off_t start = lseek(fd, 0, SEEK_CUR);
  if (start > 0) offset_ = static_cast<std::uint64_t>(start);
  sized_ = regular_size(fd, size_);
}

ssize_t ReadAhead::read(void *buf, std::size_t count) {
  auto *out = static_cast<std::uint8_t *>(buf);
  std::size_t done = 0;
  while (done < count) {
    if (pos_ == end_) {
      const std::size_t want = count - done;
      // Tested once the chunk is drained, so buffered bytes go out before later ones from the
      // file.
      if (!chunk_ || want >= kChunk) {
        const ssize_t n = read_full(fd_, out + done, want);
        if (n < 0) return -1;
        offset_ += static_cast<std::uint64_t>(n);
        return static_cast<ssize_t>(done + static_cast<std::size_t>(n));
      }
      const ssize_t n = read_once(fd_, chunk_, kChunk);
      if (n < 0) return -1;
      if (n == 0) break;
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t take = end_ - pos_;
    if (take > count - done) take = count - done;
    std::memcpy(out + done, chunk_ + pos_, take);
    pos_ += take;
    done += take;
    offset_ += take;
  }
  return static_cast<ssize_t>(done);
}

bool ReadAhead::holds(std::uint64_t count) const {
  // The size taken at the start is enough for a yes; a no needs a fresh fstat.
  if (!sized_ || offset_ + count <= size_) return true;
  // The file may have grown since the start; only its present size counts.
  std::uint64_t now = 0;
  return !regular_size(fd_, now) || offset_ + count <= now;
}
