#include "lha/lha.h"

#include <lhasa.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "checksum/crc16.h"
#include "io/fd.h"
#include "runtime/bounds.h"
#include "runtime/ascii.h"
#include "runtime/report.h"
#include "runtime/settings.h"

namespace {

constexpr char kDescription[] = "FILE_ID.DIZ";

// How much of the archive one read fetches, and how much decoded data one
// call of lha_reader_read takes (and one write puts out).
constexpr std::size_t kChunk = 64 * 1024;

// No offset goes past what pread can take.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// offset + count, or kMaxOffset where that would pass it.
std::uint64_t add_capped(std::uint64_t offset, std::uint64_t count) {
  return count > kMaxOffset - offset ? kMaxOffset : offset + count;
}

// The archive as liblhasa's input stream reads it. Reads come from a chunk
// of the file fetched with pread, so that liblhasa's reads of a few bytes at
// a time cost no system call each; skips only move the offset. offset() is
// where liblhasa stands in the file, past everything it has read or
// skipped: just after a header when lha_reader_next_file has returned it.
// A failed read is kept in error() and ends the stream for liblhasa.
class ArchiveSource {
 public:
  ArchiveSource(int fd, Buffer chunk) : fd_(fd), chunk_(std::move(chunk)) {}
  ArchiveSource(const ArchiveSource &) = delete;
  ArchiveSource &operator=(const ArchiveSource &) = delete;

  // False when the chunk could not be allocated.
  bool ready() const { return chunk_ != nullptr; }
  std::uint64_t offset() const { return offset_; }
  int error() const { return error_; }

  // The byte at offset, or -1 past the end of the file or after a failed
  // read. Leaves offset() as it is.
  int byte_at(std::uint64_t offset) {
    if (!holds(offset) && !fetch(offset)) return -1;
    return chunk_[offset - chunk_start_];
  }

  // The callbacks of LHAInputStreamType, with this object as the handle.
  static int read(void *handle, void *buf, std::size_t count) noexcept {
    return static_cast<ArchiveSource *>(handle)->read(static_cast<std::uint8_t *>(buf), count);
  }
  static int skip(void *handle, std::size_t count) noexcept {
    auto &source = *static_cast<ArchiveSource *>(handle);
    if (count > kMaxOffset - source.offset_) return 0;
    source.offset_ += count;
    return 1;
  }

 private:
  bool holds(std::uint64_t offset) const { return offset >= chunk_start_ && offset - chunk_start_ < chunk_size_; }

  // Fetches the chunk that starts at offset; false at the end of the file or
  // after a failed read.
  bool fetch(std::uint64_t offset) {
    if (error_ != 0 || offset >= kMaxOffset) return false;
    const ssize_t got =
        retry_on_eintr([&] { return pread(fd_, chunk_.get(), kChunk, static_cast<off_t>(offset)); });
    if (got < 0) {
      error_ = errno;
      return false;
    }
    chunk_start_ = offset;
    chunk_size_ = static_cast<std::size_t>(got);
    return got > 0;
  }

  // Up to count bytes at the offset, fewer only at the end of the file; -1
  // when a read fails before any byte.
  int read(std::uint8_t *out, std::size_t count) {
    if (count > INT_MAX) count = INT_MAX;
    std::size_t done = 0;
    while (done < count && (holds(offset_) || fetch(offset_))) {
      const std::size_t at = static_cast<std::size_t>(offset_ - chunk_start_);
      const std::size_t piece = std::min(count - done, chunk_size_ - at);
      std::memcpy(out + done, chunk_.get() + at, piece);
      done += piece;
      offset_ += piece;
    }
    if (done == 0 && error_ != 0) return -1;
    return static_cast<int>(done);
  }

  int fd_;
  Buffer chunk_;
  std::uint64_t chunk_start_ = 0;  // file offset of the chunk's first byte
  std::size_t chunk_size_ = 0;     // bytes the chunk holds
  std::uint64_t offset_ = 0;
  int error_ = 0;
};

const LHAInputStreamType kSourceType = {ArchiveSource::read, ArchiveSource::skip, nullptr};

struct StreamFree {
  void operator()(LHAInputStream *stream) const { lha_input_stream_free(stream); }
};
struct ReaderFree {
  void operator()(LHAReader *reader) const { lha_reader_free(reader); }
};

// One walk through an archive: a source, the input stream over it and the
// reader over that, freed in the reverse order. Each walk reads from the
// start of the file. Directories come back once, where they stand in the
// archive.
class Walk {
 public:
  explicit Walk(int fd) : source_(fd, alloc_buffer(kChunk)) {
    if (!source_.ready()) return;
    stream_.reset(lha_input_stream_new(&kSourceType, &source_));
    if (stream_) reader_.reset(lha_reader_new(stream_.get()));
    if (reader_) lha_reader_set_dir_policy(reader_.get(), LHA_READER_DIR_PLAIN);
  }
  // The stream holds the source's address.
  Walk(const Walk &) = delete;
  Walk &operator=(const Walk &) = delete;

  // False when memory ran out for any part.
  bool valid() const { return reader_ != nullptr; }
  LHAReader *reader() const { return reader_.get(); }
  ArchiveSource &source() { return source_; }

 private:
  ArchiveSource source_;
  std::unique_ptr<LHAInputStream, StreamFree> stream_;
  std::unique_ptr<LHAReader, ReaderFree> reader_;
};

// A member header that names the description: at the root, a plain file,
// named FILE_ID.DIZ in any case.
bool is_description(const LHAFileHeader &header) {
  return (header.path == nullptr || header.path[0] == '\0') && header.symlink_target == nullptr &&
         std::strcmp(header.compress_method, LHA_COMPRESS_TYPE_DIR) != 0 && header.filename != nullptr &&
         same_ignoring_case(header.filename, kDescription);
}

Result cannot_read(const char *name, int error) {
  error_reportf(error, "Failed to read %s", name);
  return Result::kUnreadable;
}

Result out_of_memory(const char *name) {
  error_reportf(ENOMEM, "Cannot read %s", name);
  return Result::kFailed;
}

Result damaged_mac_member(const char *name, const std::string &label) {
  err_msg("Damaged %s in %s: CRC error\n", label.c_str(), name);
  return Result::kDamaged;
}

// The verdict on an OS id 'm' member: liblhasa's own check of the member
// whose header is the count-th of the archive and ends at data_offset, on a
// walk of its own.
Result check_on_second_walk(int fd, unsigned count, std::uint64_t data_offset, const char *name,
                            const std::string &label) {
  Walk walk(fd);
  if (!walk.valid()) return out_of_memory(name);
  LHAFileHeader *header = nullptr;
  for (unsigned i = 0; i < count; ++i)
    if ((header = lha_reader_next_file(walk.reader())) == nullptr) break;
  // The header must still be where the first walk found it.
  const bool found = header != nullptr && walk.source().offset() == data_offset;
  const bool intact = found && lha_reader_check(walk.reader(), nullptr, nullptr) != 0;
  if (walk.source().error() != 0) return cannot_read(name, walk.source().error());
  return intact ? Result::kOk : damaged_mac_member(name, label);
}

// What the decoding of one archive may cost: the name's time, and in a
// whole-archive test the bytes decoded over all its members. spent is set
// once a bound stopped the walk, after the report.
struct Budget {
  bool whole;
  std::uint64_t bound;  // bytes a whole test may decode
  std::uint64_t decoded = 0;
  bool spent = false;

  // Counts count bytes decoded; false (once reported) when a bound is past.
  bool take(std::uint64_t count, const char *name) {
    decoded += count;
    if (whole && decoded > bound) {
      report_bytes_spent(name, bound);
    } else if (name_time_spent()) {
      report_time_spent(name, whole);
    } else {
      return true;
    }
    spent = true;
    return false;
  }
};

// The member's name as the archive stores it, its path included.
std::string member_name(const LHAFileHeader &header) {
  std::string member = header.path != nullptr ? header.path : "";
  if (header.filename != nullptr) member += header.filename;
  return member;
}

// Decodes the member whose header the walk has just read as the count-th of
// the archive and judges its length and CRC; the description (label names
// it in reports) is shown as it is decoded, any other member only checked.
Result decode_member(int fd, Walk &walk, const LHAFileHeader &header, unsigned count, const char *name,
                     const std::string &label, bool show, Budget &budget) {
  char method[sizeof header.compress_method];
  std::memcpy(method, header.compress_method, sizeof method);
  method[sizeof method - 1] = '\0';
  if (lha_decoder_for_name(method) == nullptr) {
    err_msg("Cannot decode %s in %s: unknown method %s\n", label.c_str(), name, method);
    return Result::kUntestable;
  }
  // liblhasa may hand out such a member without its MacBinary header, which
  // the length and CRC in the LHA header still cover: its own check judges,
  // on a second walk, once the decoding here has stayed within the bounds.
  const bool mac = header.os_type == LHA_OS_TYPE_MACOS;
  const std::uint64_t data_offset = walk.source().offset();
  const Buffer piece = alloc_buffer(kChunk);
  if (!piece) return out_of_memory(name);
  std::uint64_t length = 0;
  std::uint16_t crc = 0;
  for (;;) {
    const std::size_t got = lha_reader_read(walk.reader(), piece.get(), kChunk);
    if (got == 0) break;
    // No more than the bound is shown of a description.
    const std::size_t room = length < kDescLimit ? static_cast<std::size_t>(kDescLimit - length) : 0;
    const std::size_t shown = got < room ? got : room;
    length += got;
    crc = crc16_update(crc, piece.get(), got);
    if (!budget.take(got, name)) {
      if (show) message_sink().description_member(member_name(header));
      return Result::kUntestable;
    }
    if (show && !show_description(std::string_view(reinterpret_cast<const char *>(piece.get()), shown)))
      return Result::kFailed;
    if (show && shown < got) {
      message_sink().description_member(member_name(header));
      report_desc_cut(name);
      return Result::kFailed;
    }
  }
  if (walk.source().error() != 0) return cannot_read(name, walk.source().error());
  if (show) message_sink().description_member(member_name(header));
  if (mac) return check_on_second_walk(fd, count, data_offset, name, label);
  if (length == header.length && crc == header.crc) return Result::kOk;
  err_msg("Damaged %s in %s: %llu of %zu bytes, CRC error\n", label.c_str(), name,
          static_cast<unsigned long long>(length), header.length);
  return Result::kDamaged;
}

// Walks the archive open at fd. Every member is decoded and checked when
// whole is set, and the walk goes on past a member that fails its check, so
// that damage behind an undecodable member, and the description behind a
// damaged one, are still found; otherwise the walk stops at the
// description, the only one decoded. The description is shown either way.
Result walk_archive(int fd, const char *name, bool whole) {
  // Whatever is pending on standard output goes out first, so that it comes
  // before the description even when both reach one pipe.
  if (!flush_stdout()) return Result::kFailed;
  struct stat st;
  if (fstat(fd, &st) != 0) return cannot_read(name, errno);
  Walk walk(fd);
  if (!walk.valid()) return out_of_memory(name);
  Budget budget{whole, test_bytes_bound(static_cast<std::uint64_t>(st.st_size))};

  // lha_reader_next_file gives NULL at the end of the archive and at a
  // header it cannot read alike. Where the header after the last one read
  // would start tells them apart: the archive ends there, or with a 0 byte.
  unsigned count = 0;
  std::uint64_t next_header = 0;
  bool described = false;
  // The worst verdict on a member so far; a failed read ends the walk at
  // once, since nothing after it can be judged.
  Result verdict = Result::kOk;
  while (LHAFileHeader *header = lha_reader_next_file(walk.reader())) {
    ++count;
    next_header = add_capped(walk.source().offset(), header->compressed_length);
    Result member = Result::kOk;
    if (!described && is_description(*header)) {
      described = true;
      member = decode_member(fd, walk, *header, count, name, kDescription, true, budget);
      if (!whole) return member;
    } else if (whole && header->symlink_target == nullptr &&
               std::strcmp(header->compress_method, LHA_COMPRESS_TYPE_DIR) != 0) {
      member = decode_member(fd, walk, *header, count, name, "member " + member_name(*header), false, budget);
    }
    if (member == Result::kUnreadable) return member;
    verdict = worse(verdict, member);
    // A bound that stopped the walk leaves the rest unjudged.
    if (budget.spent) return verdict;
  }
  ArchiveSource &source = walk.source();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool clean = count > 0 && (next_header == size || (next_header < size && source.byte_at(next_header) == 0));
  if (source.error() != 0) return cannot_read(name, source.error());
  if (!clean) {
    err_msg("%s is not a readable LHA archive (no readable header at offset %llu)\n", name,
            static_cast<unsigned long long>(next_header));
    verdict = worse(verdict, Result::kDamaged);
  }
  if (verdict != Result::kOk) return verdict;
  return described ? Result::kOk : Result::kNoDescription;
}

}  // namespace

Result show_lha_description(int fd, const char *name) { return walk_archive(fd, name, false); }

Result test_lha_archive(int fd, const char *name) { return walk_archive(fd, name, true); }
