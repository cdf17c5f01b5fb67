// Text for machine-read reports: names, messages and descriptions are bytes
// of any kind, and a report carries them as valid UTF-8.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <iconv.h>

// Takes UTF-8 text piece by piece, a few KiB at most at a time, so that text
// made from a long description is never held whole a second time.
using Utf8Pieces = std::function<void(std::string_view utf8)>;

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// bytes as UTF-8, each maximal ill-formed part (the longest start of a
// well-formed sequence, or else one byte) replaced by U+FFFD, as Python's
// bytes.decode('utf-8', 'replace') does.
std::string utf8_or_replaced(std::string_view bytes);
// The same, handed to put in pieces.
void utf8_or_replaced(std::string_view bytes, const Utf8Pieces &put);

// bytes in Base64 (RFC 4648, with padding), and the same added to out.
std::string base64(std::string_view bytes);
void append_base64(std::string &out, std::string_view bytes);
// The length of bytes in Base64.
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// A JSON string literal, quotes included, holding utf8 (which must be valid
// UTF-8): quote, backslash and the control characters are escaped, every
// other character is written as it is.
std::string json_string(std::string_view utf8);
// The characters of that literal between its quotes, added to out.
void append_json_chars(std::string &out, std::string_view utf8);

// Decodes bytes written in charset into UTF-8: ISO-8859-1 and CP437 from
// tables of their own, any other name through iconv. A byte the charset
// cannot decode gives U+FFFD. False when iconv knows no such charset, and for
// every other name where iconv's modules cannot be loaded.
bool decode_charset(std::string_view bytes, const char *charset, std::string &utf8);
// The same, handed to put in pieces; nothing is handed on when it gives
// false.
bool decode_charset(std::string_view bytes, const char *charset, const Utf8Pieces &put);

// Decodes a text that comes in pieces from a charset into UTF-8, giving
// what decode_charset gives for the whole: iconv's state is kept from one
// piece to the next, and a character cut between two pieces waits for the
// rest of its bytes. One that the text leaves unfinished becomes U+FFFD
// when it ends.
class Utf8Decoder {
 public:
  Utf8Decoder() = default;
  ~Utf8Decoder();
  Utf8Decoder(const Utf8Decoder &) = delete;
  Utf8Decoder &operator=(const Utf8Decoder &) = delete;

  // Reads what follows in charset; false, and nothing read, for a charset
  // that decode_charset refuses.
  bool open(const char *charset);
  // The next piece of the text: the UTF-8 of every character it completes
  // goes to put.
  void decode(std::string_view bytes, const Utf8Pieces &put);
  // The text has ended: what was left unfinished goes to put as U+FFFD.
  void finish(const Utf8Pieces &put);

 private:
  // Decodes bytes through iconv; an unfinished character at their end is
  // kept for the next piece, or at the end of the text replaced.
  void decode_iconv(std::string_view bytes, bool at_end, const Utf8Pieces &put);

  enum class Table { kNone, kLatin1, kCp437, kIconv } table_ = Table::kNone;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
  std::string unfinished_;  // the start of a character cut off at a piece's end
};

// Whether charset names one of the two tables of our own: ISO-8859-1 (also
// LATIN1) or CP437 (also IBM437), in any case.
bool builtin_charset(const char *charset);

// The name a report gives charset: ISO-8859-1 or CP437 for every name of
// those two, else the name that iconv's alias table (the C library's
// gconv-modules files) maps it to, else the name itself; upper case either
// way, so that each charset has one spelling whatever the user typed.
std::string charset_name(const char *charset);

// Whether iconv can load its modules, which every other charset needs: they
// are shared libraries of the C library the program was built against, and
// a static program (one without an interpreter) cannot load them.
bool iconv_modules_loadable();
