#include "runtime/text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <elf.h>
#include <iconv.h>
#include <link.h>
#include <strings.h>
#include <sys/auxv.h>

#include "runtime/config.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the well-formed sequence that starts at bytes[at], or of
// its longest start that is well-formed so far (0 for a byte that starts
// none); whole tells which.
std::size_t sequence_at(std::string_view bytes, std::size_t at, bool &whole) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  whole = true;
  if (lead < 0x80) return 1;
  // The number of continuation bytes, and the range the first of them must
  // lie in (the rest lie in 80..BF).
  std::size_t follow;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    whole = false;
    return 0;
  }
  std::size_t length = 1;
  for (; length <= follow; ++length) {
    if (at + length >= bytes.size()) break;
    const auto c = static_cast<unsigned char>(bytes[at + length]);
    if (c < low || c > high) break;
    low = 0x80;
    high = 0xBF;
  }
  whole = length == follow + 1;
  return length;
}

// Gathers output in pieces of about kPiece bytes for a Utf8Pieces.
class PieceBuffer {
 public:
  static constexpr std::size_t kPiece = 4096;

  explicit PieceBuffer(const Utf8Pieces &put) : put_(put) {}
  PieceBuffer(const PieceBuffer &) = delete;
  PieceBuffer &operator=(const PieceBuffer &) = delete;
  ~PieceBuffer() {
    if (!piece_.empty()) put_(piece_);
  }

  // The piece to add to; what it holds goes on once it is full.
  std::string &piece() {
    if (piece_.size() >= kPiece) {
      put_(piece_);
      piece_.clear();
    }
    return piece_;
  }

 private:
  const Utf8Pieces &put_;
  std::string piece_;
};

// Appends the code point cp to out as UTF-8.
void put_utf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Code page 437, the character set of PC boards, from 0x80 on; below that
// it is ASCII, control characters included (as iconv has it).
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

}  // namespace

bool is_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    bool whole;
    const std::size_t length = sequence_at(bytes, at, whole);
    if (!whole) return false;
    at += length;
  }
  return true;
}

void utf8_or_replaced(std::string_view bytes, const Utf8Pieces &put) {
  PieceBuffer out(put);
  for (std::size_t at = 0; at < bytes.size();) {
    bool whole;
    const std::size_t length = sequence_at(bytes, at, whole);
    if (whole) {
      out.piece().append(bytes.substr(at, length));
      at += length;
    } else {
      out.piece() += kReplacement;
      at += length > 0 ? length : 1;
    }
  }
}

std::string utf8_or_replaced(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8_or_replaced(bytes, [&](std::string_view piece) { out += piece; });
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve(base64_size(bytes.size()));
  append_base64(out, bytes);
  return out;
}

void append_base64(std::string &out, std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = bytes.size() - at < 3 ? bytes.size() - at : 3;
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i)
      group = group << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    for (std::size_t i = 0; i < 4; ++i) out += i <= n ? kDigits[group >> (18 - 6 * i) & 0x3F] : '=';
  }
}

std::string json_string(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  append_json_chars(out, utf8);
  out += '"';
  return out;
}

void append_json_chars(std::string &out, std::string_view utf8) {
  for (const char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
          out += c;
        }
    }
  }
}

bool builtin_charset(const char *charset) {
  for (const char *name : {"ISO-8859-1", "LATIN1", "CP437", "IBM437"})
    if (strcasecmp(charset, name) == 0) return true;
  return false;
}

bool iconv_modules_loadable() {
  // The program's own headers, as the kernel mapped them: a program linked
  // dynamically names its interpreter there.
  static const bool loadable = [] {
    const auto *headers = reinterpret_cast<const ElfW(Phdr) *>(getauxval(AT_PHDR));
    const unsigned long count = getauxval(AT_PHNUM);
    if (headers == nullptr) return true;
    for (unsigned long i = 0; i < count; ++i)
      if (headers[i].p_type == PT_INTERP) return true;
    return false;
  }();
  return loadable;
}

Utf8Decoder::~Utf8Decoder() {
  if (table_ == Table::kIconv) iconv_close(cd_);
}

bool Utf8Decoder::open(const char *charset) {
  if (table_ == Table::kIconv) iconv_close(cd_);
  table_ = Table::kNone;
  unfinished_.clear();
  if (strcasecmp(charset, "ISO-8859-1") == 0 || strcasecmp(charset, "LATIN1") == 0) {
    table_ = Table::kLatin1;
  } else if (builtin_charset(charset)) {
    table_ = Table::kCp437;
  } else {
    if (!iconv_modules_loadable()) return false;
    cd_ = iconv_open("UTF-8", charset);
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
    table_ = Table::kIconv;
  }
  return true;
}

void Utf8Decoder::decode(std::string_view bytes, const Utf8Pieces &put) {
  switch (table_) {
    case Table::kNone:
      return;
    case Table::kIconv:
      if (unfinished_.empty()) {
        decode_iconv(bytes, false, put);
      } else {
        std::string joined = std::move(unfinished_);
        unfinished_.clear();
        decode_iconv(joined.append(bytes), false, put);
      }
      return;
    case Table::kLatin1:
    case Table::kCp437: {
      const bool latin1 = table_ == Table::kLatin1;
      PieceBuffer out(put);
      for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        put_utf8(out.piece(), b < 0x80 || latin1 ? char32_t{b} : char32_t{kCp437High[b - 0x80]});
      }
      return;
    }
  }
}

void Utf8Decoder::finish(const Utf8Pieces &put) {
  if (table_ != Table::kIconv) return;
  const std::string rest = std::move(unfinished_);
  unfinished_.clear();
  decode_iconv(rest, true, put);
  // Back to the initial state, for a charset that keeps one.
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);
}

// What iconv writes is checked once more, since it is not always UTF-8:
// from UCS-4 it writes a value above U+10FFFF in the long forms that UTF-8
// gave up (a description holding 7F FF FF FF gives FD BF BF BF BF BF). Each
// ill-formed part becomes U+FFFD. iconv puts whole characters into each
// piece, so each piece is checked on its own.
void Utf8Decoder::decode_iconv(std::string_view bytes, bool at_end, const Utf8Pieces &put) {
  char *in = const_cast<char *>(bytes.data());
  std::size_t in_left = bytes.size();
  char piece[4096];
  while (in_left > 0) {
    char *out = piece;
    std::size_t out_left = sizeof piece;
    const std::size_t done = iconv(cd_, &in, &in_left, &out, &out_left);
    if (out != piece) utf8_or_replaced(std::string_view(piece, static_cast<std::size_t>(out - piece)), put);
    if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // A sequence cut off at the end (EINVAL) waits for the next piece.
    if (errno == EINVAL && !at_end) {
      unfinished_.assign(in, in_left);
      return;
    }
    // A byte it cannot decode (EILSEQ), or a sequence the text leaves
    // unfinished: one replacement character, and on behind it.
    put(kReplacement);
    ++in;
    --in_left;
  }
}

bool decode_charset(std::string_view bytes, const char *charset, const Utf8Pieces &put) {
  Utf8Decoder decoder;
  if (!decoder.open(charset)) return false;
  decoder.decode(bytes, put);
  decoder.finish(put);
  return true;
}

bool decode_charset(std::string_view bytes, const char *charset, std::string &utf8) {
  return decode_charset(bytes, charset, [&](std::string_view piece) { utf8 += piece; });
}

namespace {

std::string upper_case(std::string_view name) {
  std::string upper(name);
  for (char &c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// The module name that an "alias FROM// TO//" line of the gconv-modules
// file at path gives the upper-case name, or "" when none does.
std::string alias_target(const std::string &path, const std::string &name) {
  std::ifstream file(path);
  std::string word, from, to;
  while (file >> word) {
    if (word == "alias" && file >> from >> to && from == name + "//") {
      while (to.ends_with('/')) to.pop_back();
      return to;
    }
    if (word.starts_with('#') || word == "alias" || word == "module") file.ignore(1 << 16, '\n');
  }
  return {};
}

}  // namespace

std::string charset_name(const char *charset) {
  const std::string upper = upper_case(charset);
  if (builtin_charset(charset)) return upper == "LATIN1" || upper == "ISO-8859-1" ? "ISO-8859-1" : "CP437";
  std::vector<std::string> files{DIZSCAN_GCONV_DIR "/gconv-modules"};
  std::error_code unused;
  for (const auto &entry : std::filesystem::directory_iterator(DIZSCAN_GCONV_DIR "/gconv-modules.d", unused))
    if (entry.path().extension() == ".conf") files.push_back(entry.path());
  // The C library reads the files of the directory in the order of their names.
  std::sort(files.begin() + 1, files.end());
  for (const std::string &file : files) {
    const std::string target = alias_target(file, upper);
    if (target.empty()) continue;
    if (target == "ISO-8859-1") return target;
    return target == "IBM437" ? "CP437" : target;
  }
  return upper;
}
