/*
 * Walks records by a countdown: next() sets left_ from a header's length, data() lowers it piece
 * by piece and skip() clears it. The next header is read wherever the input then stands, so left_
 * must be 0 first, or data would pass for a header.
 */
#include "dms/records.h"

#include <cerrno>

RecordReader::RecordReader(int fd, std::uint64_t start) : input_(fd, start) {}

bool RecordReader::stopped(Stop why) {
  stop_ = why;
  // Only a failed read or seek sets errno, so other stops record 0.
  error_ = why == Stop::kReadError ? errno : 0;
  return false;
}

bool RecordReader::next(TrackHeader &header) {
  record_offset_ = input_.offset();
  const ssize_t n = input_.read(header.bytes.data(), kTrackHeaderSize);
  if (n < 0) return stopped(Stop::kReadError);
  if (n < static_cast<ssize_t>(kTrackHeaderSize)) return stopped(Stop::kEnd);
  left_ = header.length();
  started_ = false;
  return true;
}

bool RecordReader::data(std::span<const std::uint8_t> &piece) {
  const std::size_t most = input_.max_take() != 0 ? input_.max_take() : kSpare;
  // Data that takes more than one piece is not read at all where the file
  // cannot hold it.
  if (!started_ && left_ > most && !input_.holds(left_)) return stopped(Stop::kShortData);
  started_ = true;
  // Without a chunk, 10000 bytes come as 4096, 4096 and 1808.
  const std::size_t count = left_ < most ? left_ : most;
  const std::uint8_t *bytes = spare_;
  ssize_t got;
  if (input_.max_take() != 0) {
    const ReadAhead::Taken taken = input_.take(count);
    bytes = taken.bytes;
    got = taken.got;
  } else {
    got = input_.read(spare_, count);
  }
  if (got < 0) return stopped(Stop::kReadError);
  // An empty record passes, as 0 equals 0.
  if (got != static_cast<ssize_t>(count)) return stopped(Stop::kShortData);
  left_ -= static_cast<std::uint32_t>(count);
  piece = {bytes, count};
  return true;
}

bool RecordReader::skip() {
  const std::uint32_t count = left_;
  left_ = 0;
  return input_.skip(count) || stopped(Stop::kReadError);
}
