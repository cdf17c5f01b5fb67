// The format table: every suffix of every row in any case, names that no
// row takes, and the list --help gives.
#include <gtest/gtest.h>

#include <string>

#include "formats/table.h"

namespace {

TEST(FormatTable, EachSuffixInAnyCaseFindsItsRow) {
  const struct {
    const char *name;
    const char *format;  // null: no row
    const char *charset;
  } rows[] = {
      {"game.dms", "dms", "ISO-8859-1"}, {"GAME.DMS", "dms", "ISO-8859-1"}, {".dms", "dms", "ISO-8859-1"},
      {"a.lha", "lha", "ISO-8859-1"},    {"a.LzH", "lha", "ISO-8859-1"},    {"dir.zip/a.Zip", "zip", "CP437"},
      {"a.zip.txt", nullptr, nullptr},   {"dms", nullptr, nullptr},         {"a.rar", nullptr, nullptr},
      {"", nullptr, nullptr},            {"a.dm", nullptr, nullptr},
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
  EXPECT_EQ(suffix_list(), "*.dms *.lha *.lzh *.zip");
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

}  // namespace
