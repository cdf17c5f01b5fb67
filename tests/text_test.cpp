// The text helpers of machine-read reports, against what Python's decoder,
// RFC 4648 and iconv give for the same bytes.
#include <gtest/gtest.h>

#include <string>

#include "runtime/text.h"

namespace {

TEST(Text, ReplacesEachMaximalIllFormedPartAsPythonDoes) {
  // Python 3: bytes.decode('utf-8', 'replace').encode('utf-8').
  const struct {
    std::string bytes, replaced;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80 \xEF\xBF\xBF", "\xF0\x9F\x98\x80 \xEF\xBF\xBF"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                  // cut off: one replacement
      {"a\xF1\x80\x80" "b", "a\xEF\xBF\xBD" "b"},      // cut off before an ASCII byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(utf8_or_replaced(c.bytes), c.replaced);
    EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.replaced);
  }
}

TEST(Text, Base64AsRfc4648) {
  const struct {
    std::string bytes, encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"}};
  for (const auto &c : cases) EXPECT_EQ(base64(c.bytes), c.encoded) << c.bytes;
}

TEST(Text, JsonStringEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(json_string(std::string("a\"b\\c\r\n\t\b\f\x01\x1F\x7F", 13) + std::string(1, '\0') + "\xC3\xA9"),
            "\"a\\\"b\\\\c\\r\\n\\t\\b\\f\\u0001\\u001f\x7F\\u0000\xC3\xA9\"");
}

TEST(Text, DecodesTheBuiltInCharsetsAndAnyIconvName) {
  // "╔═╗ ░▒▓█ ⌐ ·" as CP437 writes it, and "© ·" as ISO-8859-1 does.
  const std::string cp437 = "\xC9\xCD\xBB \xB0\xB1\xB2\xDB \xA9 \xFA\r\n";
  const std::string latin1 = "\xA9 \xB7\r\n";
  const struct {
    const char *charset;
    std::string bytes, utf8;
  } cases[] = {
      {"CP437", cp437, "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97 \xE2\x96\x91\xE2\x96\x92\xE2\x96\x93\xE2\x96\x88 "
                       "\xE2\x8C\x90 \xC2\xB7\r\n"},
      {"ISO-8859-1", latin1, "\xC2\xA9 \xC2\xB7\r\n"},
      {"cp437", std::string("\x01\x7F", 2), std::string("\x01\x7F", 2)},
      // Through iconv: the same tables give the same text, and a byte that
      // the charset lacks becomes U+FFFD.
      {"IBM850", "\xB8", "\xC2\xA9"},
      {"ASCII", "a\xC3" "b", "a\xEF\xBF\xBD" "b"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.charset);
    std::string utf8;
    ASSERT_TRUE(decode_charset(c.bytes, c.charset, utf8));
    EXPECT_EQ(utf8, c.utf8);
  }
  std::string none;
  EXPECT_FALSE(decode_charset("x", "NO-SUCH-CHARSET", none));
  // The tests are linked dynamically, so iconv's modules are within reach.
  EXPECT_TRUE(iconv_modules_loadable());
}

// A text that comes in pieces decodes as the whole does, however it is cut:
// a character cut between two pieces is decoded whole, iconv's state (the
// byte order a BOM set, a shift sequence) holds from piece to piece, and a
// character that the text leaves unfinished becomes U+FFFD at its end.
TEST(Text, ATextInPiecesDecodesAsTheWhole) {
  const struct {
    const char *charset;
    std::string bytes, utf8;
  } cases[] = {
      {"CP437", "\xC9\xCD\xBB \xB0", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97 \xE2\x96\x91"},
      {"SHIFT_JIS", "a\x93\xFA\x96\x7B", "a\xE6\x97\xA5\xE6\x9C\xAC"},
      {"UTF-16LE", std::string("a\0\x3D\xD8\x00\xDE", 6), "a\xF0\x9F\x98\x80"},
      {"UTF-16", std::string("\xFF\xFE" "a\0b\0", 6), "ab"},
      {"ISO-2022-JP", "\x1B$B\x46\x7C\x4B\x5C\x1B(Ba", "\xE6\x97\xA5\xE6\x9C\xAC" "a"},
      {"SHIFT_JIS", "a\x93", "a\xEF\xBF\xBD"},
      {"UTF-16LE", std::string("a\0\x3D\xD8", 4), "a\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.charset + (" " + c.utf8));
    std::string whole;
    ASSERT_TRUE(decode_charset(c.bytes, c.charset, whole));
    EXPECT_EQ(whole, c.utf8);
    // Cut in two at every place, and one byte at a time.
    for (std::size_t cut = 0; cut <= c.bytes.size() + 1; ++cut) {
      Utf8Decoder decoder;
      ASSERT_TRUE(decoder.open(c.charset));
      std::string utf8;
      const Utf8Pieces put = [&](std::string_view piece) { utf8 += piece; };
      if (cut <= c.bytes.size()) {
        decoder.decode(std::string_view(c.bytes).substr(0, cut), put);
        decoder.decode(std::string_view(c.bytes).substr(cut), put);
      } else {
        for (const char b : c.bytes) decoder.decode(std::string_view(&b, 1), put);
      }
      decoder.finish(put);
      EXPECT_EQ(utf8, c.utf8) << "cut at " << cut;
    }
  }
}

TEST(Text, TheBuiltInCharsetsGoByTheirNamesInAnyCase) {
  for (const char *name : {"ISO-8859-1", "iso-8859-1", "LATIN1", "Latin1", "CP437", "cp437", "IBM437", "ibm437"})
    EXPECT_TRUE(builtin_charset(name)) << name;
  for (const char *name : {"ISO-8859-15", "LATIN", "CP850", "IBM850", "UTF-8", ""}) EXPECT_FALSE(builtin_charset(name)) << name;
}

}  // namespace
