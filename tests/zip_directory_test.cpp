// The central directory that dizscan reads itself to learn whether a ZIP
// archive's FILE_ID.DIZ is a link: it answers only when the directory reads
// plainly, and leaves every other case to unzip's listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "extractors/zip_directory.h"
#include "io/fd.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

std::optional<std::vector<std::string>> read_back(const ScratchDir &dir, const std::string &bytes) {
  dir.write("x.zip", bytes);
  const Fd fd(open((dir / "x.zip").c_str(), O_RDONLY | O_CLOEXEC));
  return plain_descriptions(fd.get());
}

// A ZIP archive whose FILE_ID.DIZ is a symbolic link to target, written by
// zip -y from a staging directory.
std::string with_link(const std::vector<ArchiveMember> &plain) {
  ScratchDir staging;
  std::vector<std::string> args{"zip", "-q", "-X", "-y", "made.zip"};
  for (const auto &m : plain) {
    staging.write(m.name, m.data);
    args.push_back(m.name);
  }
  std::filesystem::create_symlink("/etc/passwd", staging / "file_id.diz");
  args.emplace_back("file_id.diz");
  EXPECT_EQ(run(kZipProgram, args, {.cwd = staging.path()}).status, 0);
  return staging.read("made.zip");
}

TEST(ZipDirectory, AnswersOnlyForADirectoryThatReadsPlainly) {
  const ScratchDir dir;
  const ArchiveMember desc{"FILE_ID.DIZ", "desc\r\n"}, lower{"file_id.diz", "lower\r\n"}, other{"README", "r"};
  const std::string plain = zip_archive({other, desc, lower});
  std::string cut_directory = plain;
  cut_directory.erase(cut_directory.rfind("PK\x01\x02") + 10, 4);
  const struct {
    const char *what;
    std::string bytes;
    std::optional<std::vector<std::string>> expected;
  } rows[] = {
      {"every case, in the directory's order", plain, std::vector<std::string>{"FILE_ID.DIZ", "file_id.diz"}},
      {"none", zip_archive({other}), std::vector<std::string>{}},
      {"behind a stub", std::string(5000, '\x7f') + plain, std::vector<std::string>{"FILE_ID.DIZ", "file_id.diz"}},
      {"a link among them", with_link({desc}), std::nullopt},
      {"a directory that does not add up", cut_directory, std::nullopt},
      {"no end record", plain.substr(0, plain.size() - 22), std::nullopt},
      {"no archive", "just text\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(read_back(dir, row.bytes), row.expected);
  }
}

}  // namespace
