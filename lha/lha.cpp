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

#include "io/fd.h"
#include "runtime/bounds.h"
#include "runtime/ascii.h"
#include "runtime/report.h"
#include "runtime/settings.h"

namespace {

constexpr char kDescription[] = "FILE_ID.DIZ";

// How much of the archive one read fetches, and how much decoded data one
// call of lha_decoder_read or lha_reader_read takes (and one write puts
// out).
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

  // The bytes of the file at offset that the chunk holds now, without
  // fetching: valid until the next read, copy or byte_at.
  struct Window {
    const std::uint8_t *bytes;
    std::size_t size;
  };
  Window window(std::uint64_t offset) const {
    if (!holds(offset)) return {nullptr, 0};
    const auto at = static_cast<std::size_t>(offset - chunk_start_);
    return {chunk_.get() + at, chunk_size_ - at};
  }

  // Copies up to count bytes of the file at offset to out, fewer only at
  // the end of the file or after a failed read; gives the bytes copied.
  // Leaves offset() as it is.
  std::size_t copy(std::uint64_t offset, std::uint8_t *out, std::size_t count) {
    std::size_t done = 0;
    while (done < count && (holds(offset) || fetch(offset))) {
      const std::size_t at = static_cast<std::size_t>(offset - chunk_start_);
      const std::size_t piece = std::min(count - done, chunk_size_ - at);
      std::memcpy(out + done, chunk_.get() + at, piece);
      done += piece;
      offset += piece;
    }
    return done;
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
    const std::size_t done = copy(offset_, out, count);
    offset_ += done;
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

// The packed data of the member whose header the reader has just returned,
// [start, start + size) of the file, as the method's decoder asks for it.
// It is read through the source's chunk without moving the offset the
// reader stands at, so that the reader passes over the data afterwards as
// it passes over any member it did not decode. A request is met in full or
// not at all, as liblhasa's reader meets its decoders' requests: one that
// the file ends inside, or that a failed read cuts short, gives 0 and ends
// the data.
class MemberData {
 public:
  MemberData(ArchiveSource &source, std::uint64_t start, std::uint64_t size)
      : source_(source), at_(start), left_(size) {}

  // The LHADecoderCallback, with this object as its data. The bit reader
  // of the -lhN- decoders asks for 4 bytes at a time, once for every 32
  // bits of packed data, so a request that the chunk at hand holds is met
  // from it at once, 4 bytes as one word. Nothing else reads through the
  // source while a member is decoded, so the chunk stays in place.
  static std::size_t read(void *buf, std::size_t count, void *handle) noexcept {
    auto &data = *static_cast<MemberData *>(handle);
    if (count > data.ready_) return data.read_through(static_cast<std::uint8_t *>(buf), count);
    if (count == 4) {
      std::memcpy(buf, data.next_, 4);
    } else {
      std::memcpy(buf, data.next_, count);
    }
    data.take(count);
    return count;
  }

 private:
  // Counts count bytes as read.
  void take(std::size_t count) {
    next_ += count;
    ready_ -= count;
    at_ += count;
    left_ -= count;
  }

  // A request past the bytes at hand, met through the source, which may
  // fetch another chunk; what that chunk holds after it is at hand next.
  [[gnu::noinline]] std::size_t read_through(std::uint8_t *out, std::size_t count) {
    ready_ = 0;
    if (count > left_) count = static_cast<std::size_t>(left_);
    if (count == 0 || source_.copy(at_, out, count) != count) return 0;
    at_ += count;
    left_ -= count;
    const ArchiveSource::Window window = source_.window(at_);
    next_ = window.bytes;
    ready_ = static_cast<std::size_t>(std::min<std::uint64_t>(window.size, left_));
    return count;
  }

  ArchiveSource &source_;
  std::uint64_t at_;    // file offset of the next byte
  std::uint64_t left_;  // bytes of the member's data from there on
  // The bytes from at_ on that the source's chunk holds, ready_ of them
  // (no more than left_).
  const std::uint8_t *next_ = nullptr;
  std::size_t ready_ = 0;
};

struct DecoderFree {
  void operator()(LHADecoder *decoder) const { lha_decoder_free(decoder); }
};

// Decodes the member whose header the walk has just read as the count-th of
// the archive and judges its length and CRC; the description (label names
// it in reports) is shown as it is decoded, any other member only checked.
// piece holds kChunk bytes of decoded data at a time.
//
// The member's packed data goes through its method's decoder directly,
// which keeps the length and CRC-16 of what it decoded: those are the
// verdict, and no CRC of the data is computed a second time. Its bytes are
// the member's data as stored, which for an OS id 'm' member includes the
// MacBinary header that the LHA header's length and CRC cover. Only an 'm'
// description is read through liblhasa's reader instead, which may hand it
// out without that header, as it is to be shown; the verdict on it is then
// the reader's own check, on a second walk.
Result decode_member(int fd, Walk &walk, const LHAFileHeader &header, unsigned count, const char *name,
                     const std::string &label, bool show, Budget &budget, std::uint8_t *piece) {
  char method[sizeof header.compress_method];
  std::memcpy(method, header.compress_method, sizeof method);
  method[sizeof method - 1] = '\0';
  LHADecoderType *const type = lha_decoder_for_name(method);
  if (type == nullptr) {
    err_msg("Cannot decode %s in %s: unknown method %s\n", label.c_str(), name, method);
    return Result::kUntestable;
  }
  const bool mac = header.os_type == LHA_OS_TYPE_MACOS;
  ArchiveSource &source = walk.source();
  const std::uint64_t data_offset = source.offset();
  MemberData data(source, data_offset, header.compressed_length);
  std::unique_ptr<LHADecoder, DecoderFree> decoder;
  if (!(show && mac)) {
    decoder.reset(lha_decoder_new(type, MemberData::read, &data, header.length));
    if (!decoder) return out_of_memory(name);
  }
  std::uint64_t length = 0;
  for (;;) {
    const std::size_t got = decoder ? lha_decoder_read(decoder.get(), piece, kChunk)
                                    : lha_reader_read(walk.reader(), piece, kChunk);
    if (got == 0) break;
    // No more than the bound is shown of a description.
    const std::size_t room = length < kDescLimit ? static_cast<std::size_t>(kDescLimit - length) : 0;
    const std::size_t shown = got < room ? got : room;
    length += got;
    if (!budget.take(got, name)) {
      if (show) message_sink().description_member(member_name(header));
      return Result::kUntestable;
    }
    if (show && !show_description(std::string_view(reinterpret_cast<const char *>(piece), shown)))
      return Result::kFailed;
    if (show && shown < got) {
      message_sink().description_member(member_name(header));
      report_desc_cut(name);
      return Result::kFailed;
    }
  }
  if (source.error() != 0) return cannot_read(name, source.error());
  if (show) message_sink().description_member(member_name(header));
  if (!decoder) return check_on_second_walk(fd, count, data_offset, name, label);
  if (length == header.length && lha_decoder_get_crc(decoder.get()) == header.crc) return Result::kOk;
  if (mac) return damaged_mac_member(name, label);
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
  // One piece of decoded data at a time, for every member decoded.
  const Buffer piece = alloc_buffer(kChunk);
  if (!walk.valid() || !piece) return out_of_memory(name);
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
      member = decode_member(fd, walk, *header, count, name, kDescription, true, budget, piece.get());
      if (!whole) return member;
    } else if (whole && header->symlink_target == nullptr &&
               std::strcmp(header->compress_method, LHA_COMPRESS_TYPE_DIR) != 0) {
      member = decode_member(fd, walk, *header, count, name, "member " + member_name(*header), false, budget,
                             piece.get());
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
