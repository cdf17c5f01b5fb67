// --charset outside a report: the description on standard output in UTF-8,
// file_id.diz and the messages as their bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/settings.h"
#include "tests/e2e.h"

using namespace testing_support;

namespace {

// Box art as a PC board writes it (CP437), and what it reads as in UTF-8
// from CP437 and from ISO-8859-1.
const std::string kBox = "\xC9\xCD\xBB \xB0\xB1\xB2\xDB\r\n";
const std::string kBoxFromCp437 = "╔═╗ ░▒▓█\r\n";
const std::string kBoxFromLatin1 = "ÉÍ» °±²Û\r\n";

// "日" in Shift JIS, after an ASCII byte, so that the 64 KiB pieces in
// which LHA members are read cut one of them in two.
std::string shift_jis(std::size_t count) {
  std::string text = "a";
  for (std::size_t i = 0; i < count; ++i) text += "\x93\xFA";
  return text;
}
std::string from_shift_jis(std::size_t count) {
  std::string text = "a";
  for (std::size_t i = 0; i < count; ++i) text += "日";
  return text;
}

std::string repeated(const std::string &piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

class Charset : public EndToEnd {};

TEST_F(Charset, StandardOutputShowsTheDescriptionInUtf8) {
  const bool have_zip = is_executable(kZipProgram);
  const bool is_static = is_static_program(dizscan_binary());
  const std::string dms = DmsBuilder().add(1, "one").add(80, kBox).bytes();
  const std::string cut = std::string("NAME: the description is longer than ") + DIZSCAN_DESC_LIMIT_TEXT +
                          "; the rest was not shown.\n";
  const std::size_t half = kDescLimit / 2;
  const struct {
    const char *what;
    std::string name, archive;
    std::vector<std::string> options;
    std::string out, err;
    int status;
    std::optional<std::string> diz;  // file_id.diz afterwards; none when it is not written
    bool needs_zip = false, needs_iconv = false;
  } cases[] = {
      {"ZIP, CP437", "z.zip", have_zip ? zip_archive({{"FILE_ID.DIZ", kBox}}) : "", {"--charset=CP437"},
       kBoxFromCp437, "", 0, std::nullopt, true},
      {"ZIP, auto: the row's CP437", "z.zip", have_zip ? zip_archive({{"FILE_ID.DIZ", kBox}}) : "",
       {"--charset=auto"}, kBoxFromCp437, "", 0, std::nullopt, true},
      {"ZIP, no --charset: the bytes", "z.zip", have_zip ? zip_archive({{"FILE_ID.DIZ", kBox}}) : "", {}, kBox, "",
       0, std::nullopt, true},
      {"DMS, CP437", "d.dms", dms, {"--charset=cp437"}, kBoxFromCp437, "", 0, kBox},
      {"DMS, auto: the row's ISO-8859-1", "d.dms", dms, {"--charset=auto"}, kBoxFromLatin1, "", 0, kBox},
      {"DMS, no --charset: the bytes", "d.dms", dms, {}, kBox, "", 0, kBox},
      {"LHA, ISO-8859-1", "l.lha", lha_archive({{"FILE_ID.DIZ", "\xA9 1994 \xB7 Amiga\r\n"}}),
       {"--charset=ISO-8859-1"}, "© 1994 · Amiga\r\n", "", 0, std::nullopt},
      // Messages stay their bytes, on either stream.
      {"a message before it", "d.dms", dms, {"--charset=CP437", "\xC9.dms"},
       "Sorry, no such file `\xC9.dms'.\r\n" + kBoxFromCp437, "", 1, kBox},
      {"-s", "d.dms", dms, {"-s", "--charset=CP437", "\xC9.dms"}, kBoxFromCp437,
       "Sorry, no such file `\xC9.dms'.\r\n", 1, kBox},
      // The bound counts the archive's bytes.
      {"DMS past the bound", "d.dms", DmsBuilder().add(80, std::string(kDescLimit + 1, '\xDB')).bytes(),
       {"--charset=CP437"}, repeated("█", kDescLimit), cut, 1, std::string(kDescLimit, '\xDB')},
      // Through iconv, in the pieces the member is read in; cut by the bound
      // in the middle of a character, which becomes U+FFFD.
      {"LHA, Shift JIS", "l.lha", lha_archive({{"FILE_ID.DIZ", shift_jis(40000)}}), {"--charset=SHIFT_JIS"},
       from_shift_jis(40000), "", 0, std::nullopt, false, true},
      {"LHA, Shift JIS past the bound", "l.lha", lha_archive({{"FILE_ID.DIZ", shift_jis(half)}}),
       {"--charset=SHIFT_JIS"}, from_shift_jis(half - 1) + "\xEF\xBF\xBD", cut, 1, std::nullopt, false, true},
  };
  for (const auto &c : cases) {
    if ((c.needs_zip && !have_zip) || (c.needs_iconv && is_static)) continue;
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir / "file_id.diz");
    dir.write(c.name, c.archive);
    std::vector<std::string> args = c.options;
    args.push_back(c.name);
    const RunResult r = run(args);
    EXPECT_TRUE(r.out == c.out) << hex(r.out.substr(0, 64)) << " (" << r.out.size() << " bytes)";
    std::string err = c.err;
    if (const std::size_t at = err.find("NAME"); at != std::string::npos) err.replace(at, 4, c.name);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(dir.exists("file_id.diz"), c.diz.has_value());
    if (c.diz) {
      EXPECT_TRUE(dir.read("file_id.diz") == *c.diz);
    }
  }
}

}  // namespace
