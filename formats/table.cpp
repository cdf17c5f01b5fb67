#include "formats/table.h"

#include <cstdint>
#include <cstring>

#include "checksum/crc32.h"
#include "runtime/ascii.h"

namespace {

using namespace std::string_view_literals;
constexpr std::size_t npos = std::string_view::npos;

// Where a fixed mark starts: at 0 only, or its first place in head.
std::size_t mark_at(std::string_view head, std::string_view mark, bool anywhere) {
  if (!anywhere) return head.starts_with(mark) ? 0 : npos;
  return head.find(mark);
}

std::uint8_t byte_at(std::string_view head, std::size_t at) { return static_cast<std::uint8_t>(head[at]); }

std::size_t locate_dms(std::string_view head, bool) { return head.starts_with("DMS!") ? 0 : npos; }

// A level 0, 1 or 2 header: its size, its checksum, then its method,
// "-lh5-", "-lzs-" and the like, and its level at offset 20.
bool lha_header_at(std::string_view head, std::size_t at) {
  if (head.size() < at + 21) return false;
  const std::string_view method = head.substr(at + 2, 5);
  const bool named = method[0] == '-' && method[1] == 'l' && (method[2] == 'h' || method[2] == 'z') && method[4] == '-';
  return named && byte_at(head, at + 20) <= 2;
}

std::size_t locate_lha(std::string_view head, bool anywhere) {
  if (!anywhere) return head.size() >= 7 && head[2] == '-' && head[3] == 'l' && (head[4] == 'h' || head[4] == 'z') &&
                                head[6] == '-'
                            ? 0
                            : npos;
  for (std::size_t at = head.find("-l"sv, 2); at != npos; at = head.find("-l"sv, at + 1))
    if (lha_header_at(head, at - 2)) return at - 2;
  return npos;
}

// A local header, or the end record of an archive without members; behind
// a stub, the first local header.
std::size_t locate_zip(std::string_view head, bool anywhere) {
  if (head.starts_with("PK\x03\x04"sv) || head.starts_with("PK\x05\x06"sv)) return 0;
  return anywhere ? head.find("PK\x03\x04"sv) : npos;
}

// The mark of RAR 1.5 to 4 archives, or that of RAR 5, whichever comes
// first.
std::size_t locate_rar(std::string_view head, bool anywhere) {
  const std::size_t old = mark_at(head, "Rar!\x1a\x07\x00"sv, anywhere);
  const std::size_t five = mark_at(head, "Rar!\x1a\x07\x01\x00"sv, anywhere);
  return old < five ? old : five;
}

std::size_t locate_7z(std::string_view head, bool anywhere) {
  return mark_at(head, "7z\xBC\xAF\x27\x1C"sv, anywhere);
}

// An ARJ main header: 0x60 0xEA, the size of the basic header (at most
// 2600 bytes), the header, and its CRC-32. The CRC tells a header from two
// such bytes in a stub.
bool arj_header_at(std::string_view head, std::size_t at) {
  if (head.size() < at + 4) return false;
  const std::size_t size = byte_at(head, at + 2) | std::size_t{byte_at(head, at + 3)} << 8;
  if (size < 30 || size > 2600 || head.size() < at + 4 + size + 4) return false;
  const std::uint32_t stored = byte_at(head, at + 4 + size) | std::uint32_t{byte_at(head, at + 5 + size)} << 8 |
                               std::uint32_t{byte_at(head, at + 6 + size)} << 16 |
                               std::uint32_t{byte_at(head, at + 7 + size)} << 24;
  return crc32_update(0, head.data() + at + 4, size) == stored;
}

std::size_t locate_arj(std::string_view head, bool anywhere) {
  if (!anywhere) return arj_header_at(head, 0) ? 0 : npos;
  for (std::size_t at = head.find("\x60\xEA"sv); at != npos; at = head.find("\x60\xEA"sv, at + 1))
    if (arj_header_at(head, at)) return at;
  return npos;
}

// "MSCF", four reserved zero bytes, and at offset 24 the format version
// 1.3 that every cabinet has.
bool cab_header_at(std::string_view head, std::size_t at) {
  return head.size() >= at + 26 && head.substr(at, 8) == "MSCF\0\0\0\0"sv && byte_at(head, at + 24) == 3 &&
         byte_at(head, at + 25) == 1;
}

std::size_t locate_cab(std::string_view head, bool anywhere) {
  if (!anywhere) return cab_header_at(head, 0) ? 0 : npos;
  for (std::size_t at = head.find("MSCF"sv); at != npos; at = head.find("MSCF"sv, at + 1))
    if (cab_header_at(head, at)) return at;
  return npos;
}

std::size_t locate_lzx(std::string_view head, bool) { return head.starts_with("LZX"sv) ? 0 : npos; }

// An ARC member header: 0x1A, a method from 1 to 11 (and PAK's 18 to 20),
// and a name of at most 12 characters ended by a zero byte.
std::size_t locate_arc(std::string_view head, bool) {
  if (head.size() < 15 || byte_at(head, 0) != 0x1A) return npos;
  const std::uint8_t method = byte_at(head, 1);
  if (!((method >= 1 && method <= 11) || (method >= 18 && method <= 20))) return npos;
  const std::size_t end = head.substr(2, 13).find('\0');
  return end != npos && end > 0 ? 0 : npos;
}

// "ZOO " text, and the archive's tag 0xFDC4A7DC at offset 20.
std::size_t locate_zoo(std::string_view head, bool) {
  return head.starts_with("ZOO "sv) && head.size() >= 24 && head.substr(20, 4) == "\xDC\xA7\xC4\xFD"sv ? 0 : npos;
}

// The "ustar" of a POSIX or GNU tar header at offset 257. A compressed tar
// shows only its compressor's mark, which says nothing of a tar inside.
std::size_t locate_tar(std::string_view head, bool) {
  return head.size() >= 262 && head.substr(257, 5) == "ustar"sv ? 0 : npos;
}

}  // namespace

// Amiga boards wrote ISO-8859-1 (DMS, LHA, LZX), PC boards CP437 (the rest).
// unar reads RAR (libarchive does not check stored RAR members' CRCs, and
// Debian's 7-Zip has no RAR codec), LZX, ARC and ZOO, which nothing else
// here reads; 7-Zip reads 7z (unar's reader grows to gigabytes on damaged
// ones), ARJ (unar fails on valid method 1 to 3 members) and CAB; bsdtar
// reads the tar family.
const Format kFormats[] = {
    {"dms", {".dms"}, "ISO-8859-1", Reader::kDms, "a DMS archive", locate_dms, false},
    {"lha", {".lha", ".lzh"}, "ISO-8859-1", Reader::kLha, "an LHA archive", locate_lha, true},
    {"zip", {".zip"}, "CP437", Reader::kUnzip, "a ZIP archive", locate_zip, true},
    {"rar", {".rar"}, "CP437", Reader::kUnar, "a RAR archive", locate_rar, true},
    {"7z", {".7z"}, "CP437", Reader::kSevenZip, "a 7z archive", locate_7z, true},
    {"arj", {".arj"}, "CP437", Reader::kSevenZip, "an ARJ archive", locate_arj, true},
    {"cab", {".cab"}, "CP437", Reader::kSevenZip, "a CAB archive", locate_cab, true},
    {"lzx", {".lzx"}, "ISO-8859-1", Reader::kUnar, "an LZX archive", locate_lzx, false},
    {"arc", {".arc", ".pak"}, "CP437", Reader::kUnar, "an ARC archive", locate_arc, false},
    {"zoo", {".zoo"}, "CP437", Reader::kUnar, "a ZOO archive", locate_zoo, false},
    {"tar",
     {".tar", ".tgz", ".tar.gz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz", ".tar.zst"},
     "CP437",
     Reader::kBsdtar,
     "a tar archive",
     locate_tar,
     false},
    {},
};

int cmptail(const char *name, const char *suffix) {
  const std::size_t name_len = std::strlen(name);
  const std::size_t suffix_len = std::strlen(suffix);
  if (name_len < suffix_len) return 0;
  return same_ignoring_case(name + (name_len - suffix_len), suffix) ? 1 : 0;
}

const Format *format_of(const char *name) {
  for (const Format *format = kFormats; format->name != nullptr; ++format)
    for (const char *suffix : format->suffixes)
      if (suffix != nullptr && cmptail(name, suffix)) return format;
  return nullptr;
}

const Format *format_of_content(std::string_view head) {
  // At the start first, so that an archive that holds another's bytes is
  // read as what it is; behind a stub, the archive that starts first.
  for (const Format *format = kFormats; format->name != nullptr; ++format)
    if (format->read_by_content && format->starts(head)) return format;
  const Format *first = nullptr;
  std::size_t first_at = npos;
  for (const Format *format = kFormats; format->name != nullptr; ++format) {
    if (!format->read_by_content) continue;
    if (const std::size_t at = format->locate(head, true); at < first_at) {
      first = format;
      first_at = at;
    }
  }
  return first;
}

const Format *format_it_looks_like(std::string_view head, const Format &named_by) {
  for (const Format *format = kFormats; format->name != nullptr; ++format)
    if (format != &named_by && format->starts(head)) return format;
  return nullptr;
}

std::string suffix_list() {
  std::string list;
  for (const Format *format = kFormats; format->name != nullptr; ++format)
    for (const char *suffix : format->suffixes) {
      if (suffix == nullptr) continue;
      if (!list.empty()) list += ' ';
      list += '*';
      list += suffix;
    }
  return list;
}
