#include "extractors/zip_directory.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/ascii.h"

namespace {

// The end record: its signature, then the fields up to the comment's length.
constexpr std::size_t kEndSize = 22;
// The longest comment, so the farthest from the end an end record starts.
constexpr std::size_t kLongestComment = 0xFFFF;
// A directory entry's fixed part.
constexpr std::size_t kEntrySize = 46;
// The largest directory read: enough for tens of thousands of members.
constexpr std::uint64_t kLargestDirectory = 4 << 20;

std::uint16_t le16(const unsigned char *at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }
std::uint32_t le32(const unsigned char *at) {
  return at[0] | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

bool read_at(int fd, std::string &into, std::uint64_t offset, std::size_t count) {
  into.resize(count);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = pread(fd, into.data() + done, count - done, static_cast<off_t>(offset + done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// A Unix mode in an entry's external attributes that is a symbolic link,
// as unzip restores one (and prints the target of) for any host that
// stores Unix modes there.
bool is_link(std::uint32_t external) { return ((external >> 16) & S_IFMT) == S_IFLNK; }

}  // namespace

std::optional<std::vector<std::string>> plain_descriptions(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndSize)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The end record: the last signature whose comment ends the file.
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + kLongestComment));
  std::string tail;
  if (!read_at(fd, tail, size - tail_size, tail_size)) return std::nullopt;
  const auto *bytes = reinterpret_cast<const unsigned char *>(tail.data());
  std::size_t end = std::string_view::npos;
  for (std::size_t at = tail_size - kEndSize + 1; at-- > 0;) {
    if (std::memcmp(bytes + at, "PK\x05\x06", 4) == 0 && at + kEndSize + le16(bytes + at + 20) == tail_size) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return std::nullopt;
  const unsigned char *record = bytes + end;
  const std::uint16_t disk = le16(record + 4), directory_disk = le16(record + 6);
  const std::uint16_t on_disk = le16(record + 8), entries = le16(record + 10);
  const std::uint32_t directory_size = le32(record + 12), directory_offset = le32(record + 16);
  // A split or ZIP64 archive is unzip's to read.
  if (disk != 0 || directory_disk != 0 || on_disk != entries || entries == 0xFFFF || directory_size == 0xFFFFFFFF ||
      directory_offset == 0xFFFFFFFF || directory_size > kLargestDirectory)
    return std::nullopt;
  const std::uint64_t end_at = size - tail_size + end;
  // Data in front of the archive (a self-extractor's stub) shifts every
  // offset, as unzip finds too.
  if (std::uint64_t{directory_offset} + directory_size > end_at) return std::nullopt;
  const std::uint64_t start = end_at - directory_size;
  std::string directory;
  if (!read_at(fd, directory, start, directory_size)) return std::nullopt;
  const auto *entry = reinterpret_cast<const unsigned char *>(directory.data());
  std::size_t left = directory.size();
  std::vector<std::string> plain;
  for (std::uint16_t i = 0; i < entries; ++i) {
    if (left < kEntrySize || std::memcmp(entry, "PK\x01\x02", 4) != 0) return std::nullopt;
    const std::size_t name_size = le16(entry + 28), extra_size = le16(entry + 30), comment_size = le16(entry + 32);
    const std::size_t whole = kEntrySize + name_size + extra_size + comment_size;
    if (left < whole) return std::nullopt;
    const std::string name(reinterpret_cast<const char *>(entry) + kEntrySize, name_size);
    if (name.size() == 11 && same_ignoring_case(name.c_str(), "FILE_ID.DIZ")) {
      if (is_link(le32(entry + 38))) return std::nullopt;
      plain.push_back(name);
    }
    entry += whole;
    left -= whole;
  }
  // Every byte of the directory is an entry's.
  if (left != 0) return std::nullopt;
  return plain;
}
