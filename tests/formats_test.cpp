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

}  // namespace
