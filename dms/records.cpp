/*
 * Walks records in two steps that share length_: next() sets it from the header, and data() or
 * skip() uses it to get past the record's bytes. One of those two must therefore run before the
 * following next(), or record data would be read as a header. Failures pass through stopped(),
 * which keeps the reason.
 */
#include "dms/records.h"

#include <cerrno>

RecordReader::RecordReader(int fd, std::uint64_t start) : input_(fd, start) {}

bool RecordReader::stopped(Stop why) {
  stop_ = why;
  // errno is copied at once, before a later call can change it.
  error_ = why == Stop::kReadError ? errno : 0;
  return false;
}

bool RecordReader::next(TrackHeader &header) {
  // Frees the last record's large buffer, so a span into it ends here.
  own_.reset();
  record_offset_ = input_.offset();
  const ssize_t n = input_.read(header.bytes.data(), kTrackHeaderSize);
  if (n < 0) return stopped(Stop::kReadError);
  if (n < static_cast<ssize_t>(kTrackHeaderSize)) return stopped(Stop::kEnd);
  length_ = header.length();
  return true;
}

bool RecordReader::data(std::span<const std::uint8_t> &bytes) {
  if (length_ <= input_.max_take()) {
    const ReadAhead::Taken taken = input_.take(length_);
    if (taken.got < 0) return stopped(Stop::kReadError);
    if (taken.got != static_cast<ssize_t>(length_)) return stopped(Stop::kShortData);
    bytes = {taken.bytes, length_};
    return true;
  }
  own_ = alloc_buffer(length_);
  if (!own_) return stopped(Stop::kNoMemory);
  if (!input_.holds(length_)) return stopped(Stop::kShortData);
  const ssize_t got = input_.read(own_.get(), length_);
  if (got < 0) return stopped(Stop::kReadError);
  if (got != static_cast<ssize_t>(length_)) return stopped(Stop::kShortData);
  bytes = {own_.get(), length_};
  return true;
}

bool RecordReader::skip() { return input_.skip(length_) || stopped(Stop::kReadError); }
