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
// disk header), through one read-ahead chunk. Each record
// comes in two steps: next() reads its header, then data() hands out its data
// where it lies in the chunk, or skip() moves past it. Data longer than the
// chunk is read into a buffer of its own, allocated without zero-filling and
// released at the next record; a length that runs past the end of a regular
// file is never read, so a forged length cannot pull the file into memory.
class RecordReader {
 public:
  // Why the walk stopped.
  enum class Stop {
    kNone,       // it has not
    kEnd,        // fewer than 20 bytes were left for a header: the clean end
    kShortData,  // the file ended inside the record's data
    kReadError,  // a read (or, for skip, a seek) failed; error() has its errno
    kNoMemory,   // no buffer for data longer than the chunk
  };

  RecordReader(int fd, std::uint64_t start);

  // The signature and disk header come through the same chunk: as
  // ReadAhead::read.
  ssize_t read(void *buf, std::size_t count) { return input_.read(buf, count); }

  // Reads the next record's header into header; false when the walk
  // stopped (kEnd or kReadError).
  bool next(TrackHeader &header);

  // The data of the record whose header next() gave, valid until the next
  // call; false when the walk stopped (kShortData, kReadError or kNoMemory).
  bool data(std::span<const std::uint8_t> &bytes);

  // Moves past the data of the record whose header next() gave without
  // reading it, even past the end of the file; false on a failed seek
  // (kReadError).
  bool skip();

  Stop stop() const { return stop_; }
  int error() const { return error_; }
  // File offset of the header next() gave last.
  std::uint64_t record_offset() const { return record_offset_; }
  // File offset of the next byte to be read: after a record, where the next
  // one starts.
  std::uint64_t offset() const { return input_.offset(); }

 private:
  bool stopped(Stop why);

  ReadAhead input_;
  Buffer own_;  // data longer than the chunk
  std::uint32_t length_ = 0;
  std::uint64_t record_offset_ = 0;
  Stop stop_ = Stop::kNone;
  int error_ = 0;
};
