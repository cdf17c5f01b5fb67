// Reading a file front to back through one fixed buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <sys/types.h>

#include "io/fd.h"

// Hands out the bytes of an open file in order, reading it in large chunks,
// so that a walk over many small records costs a few read calls instead of
// two per record. read() copies bytes out; take() hands out a run of bytes
// where they lie in the chunk, so a record can be checked without a copy.
// Requests to read() of a whole chunk or more go straight from the file into
// the caller's buffer. Memory stays at one chunk whatever the file holds; the
// chunk is never zero-filled.
//
// The chunk's size follows the file's: a regular file with less than kChunk
// bytes from the start gets a chunk of just its size (rounded up to kAlign),
// so that a small archive costs no more memory than it holds and its first
// fill is one read of all of it; one with kBigFile bytes or more gets
// kBigChunk. The chunk's memory is one buffer kept for the whole run and
// lent to one reader at a time, so that checking one archive after another
// neither maps nor faults in a fresh chunk for each.
class ReadAhead {
 public:
  // The chunk of a file below kBigFile, or of one whose size is not known.
  // Each page of a chunk costs a page fault the first time a run touches it:
  // for one process on a floppy-sized archive 128 KiB took 10 % less time
  // than 256 KiB, while over many archives in one run, or a big one, the
  // two were within 3 % of each other.
  static constexpr std::size_t kChunk = 128 * 1024;
  // The chunk of a file with kBigFile bytes or more from the start, where
  // halving the read calls pays for the pages.
  static constexpr std::size_t kBigChunk = 256 * 1024;
  static constexpr std::uint64_t kBigFile = 16 * 1024 * 1024;
  // Here the kernel copied file data into a chunk aligned to a cache line
  // three times faster than into one at malloc's 16-byte alignment. Each
  // byte therefore lies in the chunk at the same offset from a cache line as
  // in the file, so a refill behind moved bytes is aligned as the file is.
  static constexpr std::size_t kAlign = 64;

  // What take() hands out.
  struct Taken {
    // The count bytes asked for, whole in the chunk, when got is count.
    const std::uint8_t *bytes;
    // count; fewer when the file ended first; -1 on a read error (errno
    // kept).
    ssize_t got;
  };

  // The chunk for a regular file with left bytes from the start: kBigChunk
  // from kBigFile on, kChunk below it, or left rounded up to kAlign (kAlign
  // at least) when that is less.
  static std::size_t chunk_for(std::uint64_t left);

  // Reads fd from its current offset, start, which the caller leaves alone
  // from then on. Without memory for the chunk every request goes to the
  // file.
  ReadAhead(int fd, std::uint64_t start);

  // As read_full: count bytes, fewer at end of file, or -1 on a read error
  // (errno kept; bytes taken before the error are lost to the caller).
  ssize_t read(void *buf, std::size_t count);

  // The next count bytes, in place: when the chunk holds fewer of them, the
  // ones it holds are moved to its start and the file is read behind them,
  // so that all count lie whole in the chunk. They stay valid until the next
  // call. count must not exceed max_take(). When fewer than count bytes are
  // left, or a read fails, nothing is handed out.
  Taken take(std::size_t count);

  // Moves past the next count bytes without handing them out: within the
  // chunk, or by seeking the file past them, even past its end (where the
  // next read then finds nothing). False with errno set when the seek fails.
  bool skip(std::uint64_t count);

  // The most take() can hand out at once: the chunk's size (chunk_for the
  // file, or kChunk when its size is not known), or 0 without a chunk.
  std::size_t max_take() const { return chunk_ ? chunk_size_ : 0; }

  // False when fd is a regular file that ends before count more bytes, so
  // that a read of count would come up short. True otherwise, and always for
  // files whose size is not known.
  bool holds(std::uint64_t count) const;

  // File offset of the next byte read() or take() hands out.
  std::uint64_t offset() const { return offset_; }

 private:
  // Room in the chunk: chunk_size_ after a lead of less than kAlign.
  std::size_t room() const { return chunk_size_ + kAlign; }

  // Moves the bytes not yet handed out to the chunk's start, after a lead of
  // less than kAlign that keeps them at their offset from a cache line in the
  // file, and reads behind them until there are count or the file ends.
  // False on a read error.
  bool fill(std::size_t count);

  // Gives the run's kept chunk back, or frees a chunk of a reader's own.
  struct ReturnChunk {
    void operator()(std::uint8_t *storage) const;
  };
  using ChunkStorage = std::unique_ptr<std::uint8_t[], ReturnChunk>;
  static ChunkStorage get_chunk(std::size_t count);

  int fd_;
  std::size_t chunk_size_ = kChunk;
  ChunkStorage storage_;           // the chunk and room to align it
  std::uint8_t *chunk_ = nullptr;  // aligned to kAlign within storage_, room() bytes
  std::size_t pos_ = 0;       // next byte of the chunk to hand out
  std::size_t end_ = 0;       // end of the file data in the chunk
  std::uint64_t offset_ = 0;  // file offset of the next byte handed out
  bool sized_ = false;        // a regular file, whose size_ was taken at the start
  std::uint64_t size_ = 0;
};
