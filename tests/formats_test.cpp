// The format table: every suffix of every row in any case, names that no
// row takes, and the list --help gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "formats/table.h"
#include "tests/sample_archives.h"

namespace {

TEST(FormatTable, EachSuffixInAnyCaseFindsItsRow) {
  const struct {
    const char *name;
    const char *format;  // null: no row
    const char *charset;
  } rows[] = {
      {"game.dms", "dms", "ISO-8859-1"}, {"GAME.DMS", "dms", "ISO-8859-1"}, {".dms", "dms", "ISO-8859-1"},
      {"a.lha", "lha", "ISO-8859-1"},    {"a.LzH", "lha", "ISO-8859-1"},    {"dir.zip/a.Zip", "zip", "CP437"},
      {"a.zip.txt", nullptr, nullptr},   {"dms", nullptr, nullptr},         {"a.exe", nullptr, nullptr},
      {"", nullptr, nullptr},            {"a.dm", nullptr, nullptr},        {"a.RAR", "rar", "CP437"},
      {"a.7Z", "7z", "CP437"},           {"a.arj", "arj", "CP437"},         {"a.Cab", "cab", "CP437"},
      {"a.lzx", "lzx", "ISO-8859-1"},    {"a.ARC", "arc", "CP437"},         {"a.pak", "arc", "CP437"},
      {"a.zoo", "zoo", "CP437"},         {"a.tar", "tar", "CP437"},         {"a.TGZ", "tar", "CP437"},
      {"a.tar.gz", "tar", "CP437"},      {"a.tar.bz2", "tar", "CP437"},     {"a.tbz2", "tar", "CP437"},
      {"a.tar.xz", "tar", "CP437"},      {"a.txz", "tar", "CP437"},         {"a.Tar.Zst", "tar", "CP437"},
      {"a.gz", nullptr, nullptr},        {"a.r00", nullptr, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    const Format *found = format_of(row.name);
    if (row.format == nullptr) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->name, row.format);
    EXPECT_STREQ(found->charset, row.charset);
    EXPECT_EQ(found->reader == Reader::kDms, std::string(row.format) == "dms");
  }
  EXPECT_EQ(suffix_list(), "*.dms *.lha *.lzh *.zip *.rar *.7z *.arj *.cab *.lzx *.arc *.pak *.zoo *.tar *.tgz "
                           "*.tar.gz *.tar.bz2 *.tbz2 *.tar.xz *.txz *.tar.zst");
}

// What a file's first bytes say: read by content only where the name says
// nothing, and what a file that its name's reader refused looks like.
TEST(FormatTable, FirstBytesNameTheFormat) {
  using namespace std::string_literals;
  const std::string zip = "PK\x03\x04rest"s, stub_zip = std::string(4096, 'M') + zip, lha = "\x20\x00-lh5-rest"s;
  const auto name_of = [](const Format *f) { return f != nullptr ? std::string(f->name) : std::string("none"); };
  EXPECT_EQ(name_of(format_of_content(zip)), "zip");
  EXPECT_EQ(name_of(format_of_content("PK\x05\x06"s + std::string(18, '\0'))), "zip");
  EXPECT_EQ(name_of(format_of_content(stub_zip)), "zip");
  EXPECT_EQ(name_of(format_of_content(lha)), "lha");
  // An LHA archive that holds a ZIP archive is an LHA archive.
  EXPECT_EQ(name_of(format_of_content(lha + zip)), "lha");
  // DMS archives go by their name alone.
  EXPECT_EQ(name_of(format_of_content("DMS!rest")), "none");
  EXPECT_EQ(name_of(format_of_content("text")), "none");
  EXPECT_EQ(name_of(format_of_content("")), "none");
  const Format &lha_row = *format_of("a.lha");
  EXPECT_EQ(name_of(format_it_looks_like(zip, lha_row)), "zip");
  EXPECT_EQ(name_of(format_it_looks_like("DMS!", lha_row)), "dms");
  // Behind a stub is no likeness: the archive may only hold such bytes.
  EXPECT_EQ(name_of(format_it_looks_like(stub_zip, lha_row)), "none");
  EXPECT_EQ(name_of(format_it_looks_like(lha, lha_row)), "none");
}

// Every row's mark at the start, and behind a stub for the rows read by
// content; marks too weak to read a file by, and damaged ones, read as
// nothing.
TEST(FormatTable, EachRowsMarkAtTheStartAndBehindAStub) {
  using namespace std::string_literals;
  std::string tar(512, '\0');
  tar.replace(257, 6, "ustar\0"s);
  std::string cab = "MSCF\0\0\0\0"s + std::string(16, '\0') + "\x03\x01"s + std::string(10, '\0');
  std::string zoo = "ZOO 2.10 Archive.\x1A\0\0\xDC\xA7\xC4\xFD"s;
  const struct {
    std::string bytes;
    const char *format;  // what the bytes start; null: nothing
    bool by_content;     // a name of no row is read by them, also behind a stub
  } rows[] = {
      {"DMS!"s + std::string(60, '\0'), "dms", false},
      {"\x20\x00-lh5-"s + std::string(13, '\0') + "\x01rest"s, "lha", true},
      {"PK\x03\x04rest"s, "zip", true},
      {"Rar!\x1a\x07\x00rest"s, "rar", true},
      {"Rar!\x1a\x07\x01\x00rest"s, "rar", true},
      {"7z\xBC\xAF\x27\x1C\x00\x04"s, "7z", true},
      {arj_header(), "arj", true},
      {cab, "cab", true},
      {"LZX\0rest"s, "lzx", false},
      {"\x1A\x08" "FILE_ID.DIZ\0\0rest"s, "arc", false},
      {zoo, "zoo", false},
      {tar, "tar", false},
      // An ARJ mark whose CRC is wrong, a cabinet of another version, an
      // ARC method that none has.
      {"\x60\xEA\x1E\x00"s + std::string(34, '\0'), nullptr, false},
      {"MSCF\0\0\0\0"s + std::string(16, '\0') + "\x02\x01"s, nullptr, false},
      {"\x1A\x40NAME\0rest"s, nullptr, false},
  };
  const Format &dms_row = *format_of("a.dms");
  const std::string stub = "MZ"s + std::string(98814, 'x');
  for (const auto &row : rows) {
    SCOPED_TRACE(row.format != nullptr ? row.format : "none");
    const Format *starts = format_it_looks_like(row.bytes, dms_row);
    if (row.format == nullptr || std::string(row.format) == "dms") {
      EXPECT_EQ(starts, nullptr);
    } else {
      ASSERT_NE(starts, nullptr);
      EXPECT_STREQ(starts->name, row.format);
    }
    const Format *by_content = format_of_content(row.bytes), *behind = format_of_content(stub + row.bytes);
    if (row.by_content) {
      ASSERT_NE(by_content, nullptr);
      EXPECT_STREQ(by_content->name, row.format);
      ASSERT_NE(behind, nullptr);
      EXPECT_STREQ(behind->name, row.format);
      EXPECT_EQ(behind->locate(stub + row.bytes, true), stub.size());
    } else {
      EXPECT_EQ(by_content, nullptr);
      EXPECT_EQ(behind, nullptr);
    }
  }
  // Behind a stub, the archive that starts first: a RAR self-extractor
  // whose archive holds a ZIP archive is a RAR archive.
  EXPECT_STREQ(format_of_content(stub + "Rar!\x1a\x07\x00"s + "PK\x03\x04"s)->name, "rar");
  EXPECT_STREQ(format_of_content(stub + "PK\x03\x04"s + "Rar!\x1a\x07\x00"s)->name, "zip");
}

TEST(Suffix, CmptailIgnoresAsciiCase) {
  const struct {
    const char *name;
    const char *suffix;
    int result;
  } cases[] = {
      {"game.dms", ".dms", 1}, {"GAME.DMS", ".dms", 1}, {"x.DmS", ".dms", 1}, {".dms", ".dms", 1},
      {"dms", ".dms", 0},      {"game.dm", ".dms", 0},  {"a.dmsx", ".dms", 0}, {"", ".dms", 0},
      {"A.ZIP", ".zip", 1},    {"a.zip", "", 1},        {"x.d\xCDs", ".dms", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(cmptail(c.name, c.suffix), c.result) << c.name << " / " << c.suffix;
}

}  // namespace
