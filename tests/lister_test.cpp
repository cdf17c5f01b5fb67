// The extractor table: the command lines and the value of FILENAME.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "listers/lister.h"

namespace {

const ListerEntry &entry_for(const std::string &suffix) {
  for (const ListerEntry *e = format; e->suffix != nullptr; ++e)
    if (suffix == e->suffix) return *e;
  ADD_FAILURE() << "no entry for " << suffix;
  return format[0];
}

TEST(ListerTable, HoldsTheExtractorsInOrder) {
  const struct {
    const char *suffix;
    std::vector<std::string> words;
  } expected[] = {
      {".lha", {DIZSCAN_LHA, "p", "\"${FILENAME}\"", "FILE_ID.DIZ", "file_id.diz"}},
      {".zip", {DIZSCAN_UNZIP, "-p", "\"$FILENAME\"", "FILE_ID.DIZ", "file_id.diz"}},
      {".lzh", {DIZSCAN_LHA, "p", "\"${FILENAME}\"", "FILE_ID.DIZ", "file_id.diz"}},
  };
  std::size_t n = 0;
  for (; format[n].suffix != nullptr; ++n) {
    ASSERT_LT(n, std::size(expected));
    SCOPED_TRACE(format[n].suffix);
    EXPECT_STREQ(format[n].suffix, expected[n].suffix);
    std::vector<std::string> words;
    for (const char *w : format[n].words)
      if (w != nullptr) words.push_back(w);
    EXPECT_EQ(words, expected[n].words);
    EXPECT_EQ(format[n].words[std::size(format[n].words) - 1], nullptr) << "end mark";
  }
  EXPECT_EQ(n, std::size(expected));
  for (const char *w : format[n].words) EXPECT_EQ(w, nullptr);
}

TEST(ListerTable, CommandLineFollowsEachWordWithTwoSpaces) {
  EXPECT_EQ(build_command(entry_for(".lha")),
            DIZSCAN_LHA "  p  \"${FILENAME}\"  FILE_ID.DIZ  file_id.diz  ");
  EXPECT_EQ(build_command(entry_for(".zip")),
            DIZSCAN_UNZIP "  -p  \"$FILENAME\"  FILE_ID.DIZ  file_id.diz  ");
  EXPECT_EQ(build_command(entry_for(".lzh")), build_command(entry_for(".lha")));
  EXPECT_EQ(build_command({".x", {"prog", "a", "b", "c", "d"}}), "prog  a  b  c  d  ");
  EXPECT_EQ(build_command({".x", {"prog"}}), "prog  ");
}

TEST(ListerTable, FilenameValueNamesExactlyTheFile) {
  const struct {
    const char *suffix;
    const char *name;
    const char *value;
  } cases[] = {
      {".zip", "a.zip", "a.zip"},
      {".zip", "with space 'q' \"d\" $(x) `y`.zip", "with space 'q' \"d\" $(x) `y`.zip"},
      {".zip", "-x.zip", "./-x.zip"},
      {".zip", "a[1].zip", "a[[]1].zip"},
      {".zip", "*.zip", "[*].zip"},
      {".zip", "?.zip", "[?].zip"},
      {".zip", "a[].zip", "a[[]].zip"},
      {".zip", "-[1].zip", "./-[[]1].zip"},
      // Without a pattern character unzip opens the name as it stands.
      {".zip", "a\\1.zip", "a\\1.zip"},
      // With one, a backslash would escape the next character.
      {".zip", "a\\[1].zip", "a[\\\\][[]1].zip"},
      // unzip opens the directory part as written.
      {".zip", "d[1]/b.zip", "d[1]/b.zip"},
      {".zip", "d[1]/b\\1.zip", "d[1]/b[\\\\]1.zip"},
      {".zip", "d[1]/*.zip", "d[1]/[*].zip"},
      // lhasa's lha never reads its archive name as a pattern.
      {".lha", "a[1]*?\\.lha", "a[1]*?\\.lha"},
      {".lha", "-x.lha", "./-x.lha"},
      {".lzh", "-[1].lzh", "./-[1].lzh"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filename_value(entry_for(c.suffix), c.name), c.value);
  }
}

}  // namespace
