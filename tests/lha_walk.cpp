/*
 * Walks an LHA archive held in memory, header by header, and tells where reading it ends, without
 * calling liblhasa itself. walk_lha has read_header judge the bytes at one offset, which picks the
 * parser for the header's level; a parsed member gives the offset of the next header. A header
 * whose treatment by liblhasa cannot be told for certain is kUnsure, kept apart from kUnreadable,
 * and ends the walk as unsure except where a search for a later header must fail. The byte readers
 * check no bounds, so each parser checks its sizes before it reads.
 */
#include "tests/lha_walk.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "tests/dms_walk.h"

namespace testing_support {

namespace {

constexpr std::size_t kLevel = 20;     // offset of the level byte in every header
constexpr std::size_t kLowFixed = 22;  // levels 0 and 1: bytes before the name
constexpr std::size_t kHighFixed = 26; // level 2: bytes before the extended headers

unsigned byte_at(std::string_view b, std::size_t at) { return static_cast<unsigned char>(b[at]); }
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(byte_at(b, at) | byte_at(b, at + 1) << 8);
}
// Widened before the shift: a 16-bit half promotes to int, where moving a high half of 0x8000 or
// more up 16 bits would not fit.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return std::uint32_t{le16(b, at)} | std::uint32_t{le16(b, at + 2)} << 16;
}

bool known_method(std::string_view m) {
  for (const char *known : {"-lh0-", "-lh1-", "-lh4-", "-lh5-", "-lh6-", "-lh7-", "-lhx-", "-lzs-", "-lz4-", "-lz5-",
                            "-pm0-", "-pm1-", "-pm2-", "-lhd-"})
    if (m == known) return true;
  return false;
}

// A part of a name or directory: not empty, ".", or "..", and no 0 byte,
// 0xFF or separator.
bool plain_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part)
    if (c == '\0' || c == '\xFF' || c == '/' || c == '\\') return false;
  return true;
}

// What a header at one offset is.
enum class Verdict { kMember, kUnreadable, kUnsure };

// Starts as kUnsure, so a parser that returns early gives that verdict; its member may then be
// half filled.
struct Read {
  Verdict verdict = Verdict::kUnsure;
  LhaWalkedMember member;
};

// Sets at_root from a stored name: a plain part, or plain parts joined by
// '/' or '\'. False when the name is neither.
bool place_name(LhaWalkedMember &m) {
  std::size_t start = 0;
  bool nested = false;
  // Runs one step past the last character, so the end closes the last part as a separator would:
  // DIR\FILE_ID.DIZ is checked as DIR at 3 and FILE_ID.DIZ at 15. An empty name fails as an empty
  // part.
  for (std::size_t i = 0; i <= m.name.size(); ++i) {
    if (i < m.name.size() && m.name[i] != '/' && m.name[i] != '\\') continue;
    if (!plain_part(std::string_view(m.name).substr(start, i - start))) return false;
    nested = nested || i < m.name.size();
    start = i + 1;
  }
  m.at_root = !nested;
  return true;
}

// A directory header's data: plain parts, each ended by 0xFF.
bool place_directory(LhaWalkedMember &m, std::string_view dir) {
  // Without the closing 0xFF the loop would leave the last part unchecked.
  if (dir.empty() || dir.back() != '\xFF') return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    if (dir[i] != '\xFF') continue;
    if (!plain_part(dir.substr(start, i - start))) return false;
    start = i + 1;
  }
  m.at_root = false;
  return true;
}

// Levels 0 and 1. The first byte counts what follows the first two, and the second is the 8-bit
// sum of those bytes.
Read read_low_level(std::string_view b, std::size_t at, int level) {
  Read r;
  const std::size_t total = byte_at(b, at) + 2u;
  if (at + total > b.size() || total < kLowFixed) return r;
  unsigned sum = 0;
  for (std::size_t i = at + 2; i < at + total; ++i) sum += byte_at(b, i);
  if ((sum & 0xFF) != byte_at(b, at + 1)) return {Verdict::kUnreadable, {}};
  const std::size_t name_length = byte_at(b, at + 21);
  // The name is followed by a 2-byte CRC and, at level 1, an OS byte and the 2-byte size of the
  // first extended header. An 11-byte name gives 35 at level 0 and 38 at level 1.
  const std::size_t expected = kLowFixed + name_length + 2 + (level == 1 ? 3 : 0);
  if (total != expected) return r;
  LhaWalkedMember &m = r.member;
  m.header_offset = at;
  m.level = level;
  m.method = std::string(b.substr(at + 2, 5));
  m.name = std::string(b.substr(at + kLowFixed, name_length));
  m.crc = le16(b, at + kLowFixed + name_length);
  m.length = le32(b, at + 11);
  m.directory = m.method == "-lhd-";
  if (m.directory || !place_name(m)) return r;
  std::uint64_t packed = le32(b, at + 7);
  std::size_t next = at + total;
  if (level == 1) {
    m.os = static_cast<char>(byte_at(b, at + total - 3));
    std::size_t size = le16(b, at + total - 2);
    std::uint64_t extended = 0;
    while (size != 0) {
      // An extended header's size covers its type byte, its data and the 2-byte size of the next
      // one, hence at least 3. Types other than 2, the directory, leave the verdict unsure.
      if (size < 3 || next + size > b.size() || byte_at(b, next) != 2) return r;
      if (!place_directory(m, b.substr(next + 1, size - 3))) return r;
      extended += size;
      next += size;
      size = le16(b, next - 2);
    }
    // At level 1 the packed size includes the extended headers: a field of 130 with 30 bytes of
    // them leaves 100 of data. The check keeps the unsigned subtraction from wrapping.
    if (packed < extended) return r;
    packed -= extended;
  }
  m.packed = packed;
  m.data_offset = next;
  r.verdict = Verdict::kMember;
  return r;
}

Read read_level2(std::string_view b, std::size_t at) {
  Read r;
  const std::size_t total = le16(b, at);
  if (total < kHighFixed || at + total > b.size()) return r;
  LhaWalkedMember &m = r.member;
  m.header_offset = at;
  m.level = 2;
  m.method = std::string(b.substr(at + 2, 5));
  m.packed = le32(b, at + 7);
  m.length = le32(b, at + 11);
  m.crc = le16(b, at + 21);
  m.os = static_cast<char>(byte_at(b, at + 23));
  m.directory = m.method == "-lhd-";
  std::optional<std::size_t> crc_at;
  bool named = false, placed = false;
  std::size_t next = at + kHighFixed;
  std::size_t size = le16(b, at + 24);
  while (size != 0) {
    if (size < 3 || next + size > at + total) return r;
    const std::string_view data = b.substr(next + 1, size - 3);
    switch (byte_at(b, next)) {
      case 0:
        if (data.size() != 2 || crc_at) return r;
        crc_at = next + 1;
        break;
      case 1:
        if (named) return r;
        named = true;
        m.name = std::string(data);
        break;
      case 2:
        // A second directory header: what liblhasa makes of it is not
        // this walk's to tell.
        if (placed || !place_directory(m, data)) return r;
        placed = true;
        break;
      default:
        return r;
    }
    next += size;
    size = le16(b, next - 2);
  }
  // The extended headers must fill the header exactly, or leave a single 0 byte of padding.
  if (next != at + total && !(next + 1 == at + total && b[next] == '\0')) return r;
  if (crc_at) {
    // The header's CRC is taken with its own two bytes as 0, so they are cleared in a copy. A
    // header that carries no CRC is accepted without this check.
    std::string header(b.substr(at, total));
    header[*crc_at - at] = header[*crc_at - at + 1] = '\0';
    if (reference_crc(header) != le16(b, *crc_at)) return {Verdict::kUnreadable, {}};
  }
  if (m.directory ? !m.name.empty() : !plain_part(m.name)) return r;
  m.data_offset = at + total;
  r.verdict = Verdict::kMember;
  return r;
}

Read read_header(std::string_view b, std::size_t at) {
  if (at + kLevel >= b.size()) return {};
  const unsigned level = byte_at(b, at + kLevel);
  // Tested before the method, so a level above 3 is unreadable whatever the method bytes hold.
  if (level > 3) return {Verdict::kUnreadable, {}};
  if (!known_method(b.substr(at + 2, 5))) return {};
  if (level == 3) return {};
  return level == 2 ? read_level2(b, at) : read_low_level(b, at, static_cast<int>(level));
}

}  // namespace

bool is_lha_description(const LhaWalkedMember &m) {
  // The length check keeps the loop inside both strings; only ASCII letters are folded, whatever
  // the locale.
  if (!m.at_root || m.directory || m.name.size() != 11) return false;
  const char *want = "file_id.diz";
  for (std::size_t i = 0; i < 11; ++i) {
    char c = m.name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

LhaWalk walk_lha(std::string_view b) {
  LhaWalk walk;
  std::size_t at = 0;
  for (;;) {
    // Only after a member does a 0 byte or the end of the data close the archive; at offset 0 both
    // go on to read_header.
    if (!walk.members.empty() && (at == b.size() || b[at] == '\0')) {
      // A 0 byte ends the archive, unless a level-2 header whose size ends
      // in 0 starts there.
      const bool level2_there = at + kLevel < b.size() && byte_at(b, at + kLevel) == 2;
      walk.end = level2_there ? LhaWalkEnd::kUnsure : LhaWalkEnd::kClean;
      return walk;
    }
    // Too few bytes are left for any header.
    if (!walk.members.empty() && b.size() - at < kLowFixed) {
      walk.end = LhaWalkEnd::kUnreadable;
      walk.stopped_at = at;
      return walk;
    }
    const Read r = read_header(b, at);
    if (r.verdict == Verdict::kUnsure) {
      // With no header read yet, liblhasa looks for one further on; that
      // search finds nothing where no byte is '-'.
      const bool no_dash = walk.members.empty() && b.find('-') == std::string_view::npos;
      walk.end = no_dash ? LhaWalkEnd::kUnreadable : LhaWalkEnd::kUnsure;
      walk.stopped_at = at;
      return walk;
    }
    if (r.verdict == Verdict::kUnreadable) {
      // Before the first member, a bad header does not settle the matter, as liblhasa may find one
      // further on.
      walk.end = walk.members.empty() ? LhaWalkEnd::kUnsure : LhaWalkEnd::kUnreadable;
      walk.stopped_at = at;
      return walk;
    }
    walk.members.push_back(r.member);
    // Comes before the size check, so a description whose data is cut short still ends the walk as
    // kDescription.
    if (is_lha_description(r.member)) {
      walk.end = LhaWalkEnd::kDescription;
      return walk;
    }
    // Added in 64 bits, so a packed size near 4 GiB cannot wrap. With data at 40 and 100 packed
    // bytes in a 90-byte archive, the walk stops at 140, where the next header would have been.
    const std::uint64_t next = r.member.data_offset + r.member.packed;
    if (next > b.size()) {
      walk.end = LhaWalkEnd::kUnreadable;
      walk.stopped_at = static_cast<std::size_t>(std::min<std::uint64_t>(next, SIZE_MAX));
      return walk;
    }
    at = static_cast<std::size_t>(next);
  }
}

}  // namespace testing_support
