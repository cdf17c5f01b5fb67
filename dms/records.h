// The walk over an archive's records, front to back: the one place that
// reads track headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "dms/format.h"
#include "io/fd.h"
#include "io/read_ahead.h"

// Reads the records of the archive open at fd, from its current offset start
// (a record's header, or the signature for a reader that starts with the
// disk header), through one read-ahead chunk. Each record comes in two
// steps: next() reads its header, then data() hands out its data where it
// lies in the chunk, in pieces of at most the chunk's size, or skip() moves
// past it. Memory stays at the chunk whatever length a header claims, and
// data longer than the chunk that would run past the end of a regular file
// is not read at all, so a forged length costs neither memory nor the
// reading of what the file holds.
class RecordReader {
 public:
  // Why the walk stopped.
  enum class Stop {
    kNone,       // it has not
    kEnd,        // fewer than 20 bytes were left for a header: the clean end
    kShortData,  // the file ended inside the record's data
    kReadError,  // a read (or, for skip, a seek) failed; error() has its errno
  };

  RecordReader(int fd, std::uint64_t start);

  // The signature and disk header come through the same chunk: as
  // ReadAhead::read.
  ssize_t read(void *buf, std::size_t count) { return input_.read(buf, count); }

  // Reads the next record's header into header; false when the walk
  // stopped (kEnd or kReadError). The record before must have been handed
  // out whole by data() or passed by skip().
  bool next(TrackHeader &header);

  // The next piece of the data of the record whose header next() gave,
  // valid until the next call: all of it when it fits in the chunk, else
  // one piece of at most the chunk's size after another, in order, until
  // data_left() is 0. A record of no data gives one empty piece. False when
  // the walk stopped (kShortData or kReadError); a record too long for the
  // rest of a regular file stops with kShortData before any of it is read.
  bool data(std::span<const std::uint8_t> &piece);

  // How many bytes of the record's data data() has still to hand out.
  std::uint32_t data_left() const { return left_; }

  // Moves past the rest of the data of the record whose header next() gave
  // without reading it, even past the end of the file; false on a failed
  // seek (kReadError).
  bool skip();

  Stop stop() const { return stop_; }
  int error() const { return error_; }
  // File offset of the header next() gave last.
  std::uint64_t record_offset() const { return record_offset_; }
  // File offset of the next byte to be read: after a record, where the next
  // one starts.
  std::uint64_t offset() const { return input_.offset(); }

 private:
  // Pieces when the read-ahead has no chunk of its own.
  static constexpr std::size_t kSpare = 4096;

  bool stopped(Stop why);

  ReadAhead input_;
  std::uint32_t left_ = 0;    // data of the current record not handed out yet
  bool started_ = false;      // data() has handed out a piece of it
  std::uint64_t record_offset_ = 0;
  Stop stop_ = Stop::kNone;
  int error_ = 0;
  std::uint8_t spare_[kSpare];  // used only without a chunk
};
