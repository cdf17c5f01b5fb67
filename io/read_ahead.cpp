#include "io/read_ahead.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_UNDEFINED(address, length) static_cast<void>(0)
#endif
// GCC says it builds with AddressSanitizer by __SANITIZE_ADDRESS__, clang
// by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define DIZSCAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DIZSCAN_ASAN 1
#endif
#endif
#if defined(DIZSCAN_ASAN)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(address, size) static_cast<void>(0)
#define ASAN_UNPOISON_MEMORY_REGION(address, size) static_cast<void>(0)
#endif

namespace {

// The chunk kept for the run, in static storage: its pages come into memory
// when a reader first touches them and stay for the next archive, and a run
// of one archive ends without unmapping it. One reader at a time has it
// (nothing reads two files through a ReadAhead at once); another gets a
// chunk of its own. What the chunk holds when it is lent is left over from
// an earlier file, so valgrind is told those bytes are undefined; while no
// reader has it, AddressSanitizer guards it.
alignas(ReadAhead::kAlign) std::uint8_t kept_chunk[ReadAhead::kBigChunk + ReadAhead::kAlign];
bool kept_chunk_lent = false;

// The size of fd when it is a regular file.
bool regular_size(int fd, std::uint64_t &size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace

std::size_t ReadAhead::chunk_for(std::uint64_t left) {
  if (left >= kBigFile) return kBigChunk;
  if (left >= kChunk) return kChunk;
  const auto need = static_cast<std::size_t>(left);
  return need <= kAlign ? kAlign : (need + kAlign - 1) / kAlign * kAlign;
}

ReadAhead::ReadAhead(int fd, std::uint64_t start) : fd_(fd), offset_(start) {
  sized_ = regular_size(fd, size_);
  if (sized_) chunk_size_ = chunk_for(size_ > start ? size_ - start : 0);
  storage_ = get_chunk(room());
  if (storage_) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
    chunk_ = storage_.get() + ((kAlign - address % kAlign) % kAlign);
  }
}

ReadAhead::ChunkStorage ReadAhead::get_chunk(std::size_t count) {
  if (!kept_chunk_lent && count <= sizeof kept_chunk) {
    kept_chunk_lent = true;
    ASAN_UNPOISON_MEMORY_REGION(kept_chunk, sizeof kept_chunk);
    VALGRIND_MAKE_MEM_UNDEFINED(kept_chunk, sizeof kept_chunk);
    return ChunkStorage(kept_chunk);
  }
  // Room to align a chunk of its own.
  return ChunkStorage(alloc_buffer(count + kAlign).release());
}

void ReadAhead::ReturnChunk::operator()(std::uint8_t *storage) const {
  if (storage == kept_chunk) {
    ASAN_POISON_MEMORY_REGION(kept_chunk, sizeof kept_chunk);
    kept_chunk_lent = false;
  } else {
    delete[] storage;
  }
}

bool ReadAhead::fill(std::size_t count) {
  const std::size_t left = end_ - pos_;
  const auto lead = static_cast<std::size_t>(offset_ % kAlign);
  if (pos_ != lead) {
    std::memmove(chunk_ + lead, chunk_ + pos_, left);
    pos_ = lead;
    end_ = lead + left;
  }
  while (end_ - pos_ < count) {
    const ssize_t n = retry_on_eintr([&] { return ::read(fd_, chunk_ + end_, room() - end_); });
    if (n < 0) return false;
    if (n == 0) break;
    end_ += static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t ReadAhead::read(void *buf, std::size_t count) {
  auto *out = static_cast<std::uint8_t *>(buf);
  std::size_t done = 0;
  while (done < count) {
    if (pos_ == end_) {
      const std::size_t want = count - done;
      if (!chunk_ || want >= chunk_size_) {
        const ssize_t n = read_full(fd_, out + done, want);
        if (n < 0) return -1;
        offset_ += static_cast<std::uint64_t>(n);
        return static_cast<ssize_t>(done + static_cast<std::size_t>(n));
      }
      if (!fill(1)) return -1;
      if (pos_ == end_) break;
    }
    std::size_t part = end_ - pos_;
    if (part > count - done) part = count - done;
    std::memcpy(out + done, chunk_ + pos_, part);
    pos_ += part;
    done += part;
    offset_ += part;
  }
  return static_cast<ssize_t>(done);
}

ReadAhead::Taken ReadAhead::take(std::size_t count) {
  if (end_ - pos_ < count) {
    if (!fill(count)) return {nullptr, -1};
    if (end_ - pos_ < count) return {nullptr, static_cast<ssize_t>(end_ - pos_)};
  }
  const std::uint8_t *bytes = chunk_ + pos_;
  pos_ += count;
  offset_ += count;
  return {bytes, static_cast<ssize_t>(count)};
}

bool ReadAhead::skip(std::uint64_t count) {
  if (count <= end_ - pos_) {
    pos_ += static_cast<std::size_t>(count);
    offset_ += count;
    return true;
  }
  // Beyond the chunk: what it holds is dropped and the file is read again
  // from the offset past the skipped bytes, which may lie past its end.
  const std::uint64_t to = offset_ + count;
  if (to > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return false;
  }
  if (lseek(fd_, static_cast<off_t>(to), SEEK_SET) < 0) return false;
  pos_ = end_ = 0;
  offset_ = to;
  return true;
}

bool ReadAhead::holds(std::uint64_t count) const {
  if (!sized_ || offset_ + count <= size_) return true;
  // The file may have grown since the start; only its present size counts.
  std::uint64_t now = 0;
  return !regular_size(fd_, now) || offset_ + count <= now;
}
