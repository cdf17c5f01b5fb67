// Reading a file front to back through one fixed buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include "dms/io.h"

// Hands out the bytes of an open file in order, reading it in large chunks,
// so that a walk over many small records costs a few read calls instead of
// two per record. Requests of a whole chunk or more go straight from the file
// into the caller's buffer. Memory stays at one chunk whatever the file
// holds; the chunk is never zero-filled.
class ReadAhead {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;
  // Here the kernel copied file data into a chunk aligned to a cache line
  // three times faster than into one at malloc's 16-byte alignment.
  static constexpr std::size_t kAlign = 64;

  // Reads fd from its current offset, which the caller leaves alone from
  // then on. Without memory for the chunk every request goes to the file.
  explicit ReadAhead(int fd);

  // As read_full: count bytes, fewer at end of file, or -1 on a read error
  // (errno kept; bytes taken before the error are lost to the caller).
  ssize_t read(void *buf, std::size_t count);

  // False when fd is a regular file that ends before count more bytes, so
  // that a read of count would come up short. True otherwise, and always for
  // files whose size is not known.
  bool holds(std::uint64_t count) const;

  // File offset of the next byte read() hands out.
  std::uint64_t offset() const { return offset_; }

 private:
  int fd_;
  Buffer storage_;                  // the chunk and room to align it
  std::uint8_t *chunk_ = nullptr;  // aligned to kAlign within storage_
  std::size_t pos_ = 0;       // next byte of the chunk to hand out
  std::size_t end_ = 0;       // bytes of the chunk that hold file data
  std::uint64_t offset_ = 0;  // file offset of the next byte handed out
  bool sized_ = false;        // a regular file, whose size_ was taken at the start
  std::uint64_t size_ = 0;
};
