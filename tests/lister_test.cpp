// The extractor table and its runner: the command lines and the value of
// FILENAME, then runs of the binary against the real lha (lhasa) and unzip
// (Info-ZIP) that the build is configured with.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "listers/lister.h"
#include "runtime/config.h"
#include "tests/e2e.h"
#include "tests/example_archive.h"

using namespace testing_support;

namespace {

const char *const kZipProgram = "/usr/bin/zip";

// lhasa prints this before each member it shows; it gives the upper-case
// names of level-0 headers in lower case, as MS-DOS LHA meant them.
const std::string kLhaBanner = "::::::::\nfile_id.diz\n::::::::\n";
// What Info-ZIP's unzip says on standard error for each name it was asked
// for and did not find.
const std::string kNoUpper = "caution: filename not matched:  FILE_ID.DIZ\n";
const std::string kNoLower = "caution: filename not matched:  file_id.diz\n";

const ListerEntry &entry_for(const std::string &suffix) {
  for (const ListerEntry *e = format; e->suffix != nullptr; ++e)
    if (suffix == e->suffix) return *e;
  ADD_FAILURE() << "no entry for " << suffix;
  return format[0];
}

// A ZIP archive made by Info-ZIP's zip, members stored in the order given.
std::string zip_archive(const std::vector<ArchiveMember> &members) {
  ScratchDir staging;
  std::vector<std::string> args{"zip", "-q", "-X", "made.zip"};
  for (const auto &m : members) {
    staging.write(m.name, m.data);
    args.push_back(m.name);
  }
  const RunResult r = run(kZipProgram, args, {.cwd = staging.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  return staging.read("made.zip");
}

// Writes bytes at path, a path inside dir, making its directories first.
void put(const ScratchDir &dir, const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(dir / path).parent_path());
  dir.write(path, bytes);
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

class Listers : public EndToEnd {
 protected:
  void SetUp() override {
    for (const char *program : {DIZSCAN_LHA, DIZSCAN_UNZIP, kZipProgram})
      if (!is_executable(program))
        GTEST_SKIP() << program << " is not installed; tests/run_all.sh installs the extractors";
  }
};

TEST_F(Listers, LhaAcceptsTheTestArchives) {
  dir.write("x.lha", lha_archive({{"FILE_ID.DIZ", "desc\r\n"}, {"readme.txt", std::string(300, 'r')}}));
  const RunResult list = testing_support::run(DIZSCAN_LHA, {"lha", "l", "x.lha"}, {.cwd = dir.path()});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, "");
  EXPECT_NE(list.out.find("[generic]                    6 100.0% Feb  2  1994 file_id.diz\n"), std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("[generic]                  300 100.0% Feb  2  1994 readme.txt\n"), std::string::npos);
  EXPECT_NE(list.out.find(" Total         2 files"), std::string::npos);
  // lha t checks each member's CRC.
  const RunResult test = testing_support::run(DIZSCAN_LHA, {"lha", "t", "x.lha"}, {.cwd = dir.path()});
  EXPECT_EQ(test.status, 0) << test.out << test.err;
  EXPECT_NE(test.out.find("file_id.diz\t- Tested"), std::string::npos) << test.out;
  EXPECT_NE(test.out.find("readme.txt\t- Tested"), std::string::npos);
}

TEST_F(Listers, ZipShowsEitherSpellingInTheArchivesOrder) {
  const ArchiveMember upper{"FILE_ID.DIZ", "UPPER\r\n"}, lower{"file_id.diz", "lower\r\n"},
      mixed{"File_id.diz", "mixed\r\n"}, other{"readme.txt", "not shown\r\n"};
  const struct {
    const char *what;
    std::vector<ArchiveMember> members;
    std::string out, err;
  } cases[] = {
      {"upper case only", {other, upper}, "UPPER\r\n", kNoLower},
      {"lower case only", {lower, other}, "lower\r\n", kNoUpper},
      {"both, upper case stored first", {upper, lower}, "UPPER\r\nlower\r\n", ""},
      // unzip prints what matches in the order the archive stores it.
      {"both, lower case stored first", {lower, upper}, "lower\r\nUPPER\r\n", ""},
      {"neither", {other}, "", kNoUpper + kNoLower},
      {"mixed case only", {mixed}, "", kNoUpper + kNoLower},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("a.zip", zip_archive(c.members));
    const RunResult r = run({"a.zip"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Listers, LhaAndLzhRunTheSameCommand) {
  const std::string archive = lha_archive({{"README", "r"}, {"FILE_ID.DIZ", "An LHA desc\r\n"}});
  for (const char *name : {"x.lha", "x.lzh", "Y.LZH", "Z.LhA"}) {
    SCOPED_TRACE(name);
    dir.write(name, archive);
    const RunResult r = run({name});
    EXPECT_EQ(r.out, kLhaBanner + "An LHA desc\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  dir.write("none.lzh", lha_archive({{"README", "r"}}));
  const RunResult none = run({"none.lzh"});
  EXPECT_EQ(none.out + none.err, "");
  EXPECT_EQ(none.status, 0);
}

TEST_F(Listers, SuffixDecidesAndIgnoresCase) {
  const std::string zip = zip_archive({{"FILE_ID.DIZ", "zip desc\r\n"}, {"file_id.diz", "lower\r\n"}});
  for (const char *name : {"A.ZIP", "b.Zip", ".zip"}) {
    SCOPED_TRACE(name);
    dir.write(name, zip);
    const RunResult r = run({name});
    EXPECT_EQ(r.out, "zip desc\r\nlower\r\n");
    EXPECT_EQ(r.status, 0);
  }
  // Names matching no entry start nothing, whatever the file holds.
  for (const char *name : {"x.rar", "x.zip.bak", "x.lha.txt", "xzip", "x.lz"}) {
    SCOPED_TRACE(name);
    dir.write(name, zip);
    const RunResult r = run({name});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Listers, RelaysTheExactBytes) {
  std::string desc = "\xC9\xCD\xCD\xBB CP437 \xB0\xB1\xB2\xDB\r\n";
  desc += std::string("before\0after NUL\r\n", 18);
  // Every byte value, far beyond what a pipe holds at once, and no final
  // newline.
  for (int round = 0; round < 1024; ++round)
    for (int b = 0; b < 256; ++b) desc += static_cast<char>(b);
  dir.write("a.zip", zip_archive({{"FILE_ID.DIZ", desc}}));
  dir.write("a.lha", lha_archive({{"FILE_ID.DIZ", desc}}));

  const RunResult zip = run({"a.zip"});
  EXPECT_EQ(zip.out.size(), desc.size());
  EXPECT_TRUE(zip.out == desc);
  EXPECT_EQ(zip.err, kNoLower);
  const RunResult lha = run({"a.lha"});
  EXPECT_TRUE(lha.out == kLhaBanner + desc);
  EXPECT_EQ(lha.err, "");
}

TEST_F(Listers, SettingsLeaveTheRelayOnStandardOutput) {
  dir.write("a.zip", zip_archive({{"FILE_ID.DIZ", "desc\r\n"}}));
  for (const std::vector<std::string> &options :
       std::vector<std::vector<std::string>>{{}, {"-s"}, {"-a"}, {"-r"}, {"-t"}, {"-sart"}}) {
    SCOPED_TRACE(::testing::PrintToString(options));
    std::vector<std::string> args = options;
    args.push_back("a.zip");
    const RunResult r = run(args);
    EXPECT_EQ(r.out, "desc\r\n");
    EXPECT_EQ(r.err, kNoLower);
    EXPECT_EQ(r.status, 0);
  }
  const RunResult s = run({"-s", "gone.zip", "a.zip"});
  EXPECT_EQ(s.out, "desc\r\n");
  EXPECT_EQ(s.err, "Sorry, no such file `gone.zip'.\r\n" + kNoLower);
  EXPECT_EQ(s.status, 1);
}

TEST_F(Listers, TestModeRelaysThenEndsWithTheDmsVerdict) {
  dir.write("a.zip", zip_archive({{"FILE_ID.DIZ", "zip desc\r\n"}, {"file_id.diz", "lower\r\n"}}));
  dir.write("good.dms", example_archive());
  dir.write("bad.dms", DmsBuilder().disk_crc(0x1234).bytes());
  const RunResult good = run({"-t", "a.zip", "good.dms", "a.zip"});
  EXPECT_EQ(good.out, "zip desc\r\nlower\r\n");
  EXPECT_EQ(good.status, 0);
  const RunResult bad = run({"-t", "a.zip", "bad.dms"});
  EXPECT_EQ(bad.out, "zip desc\r\nlower\r\n"
                     "   Corrupt DMS file, DMS header CRC is invalid.\r\n     Found 1234 but calculated 0000!\r\n");
  EXPECT_EQ(bad.status, 1);
}

TEST_F(Listers, OutputsKeepTheirOrderOnOnePipe) {
  dir.write("a.zip", zip_archive({{"FILE_ID.DIZ", "zip desc\r\n"}, {"file_id.diz", "lower\r\n"}}));
  dir.write("b.lha", lha_archive({{"FILE_ID.DIZ", "lha desc\r\n"}}));
  dir.write("good.dms", example_archive());
  // unzip's complaint about a file that is no ZIP archive goes straight to
  // standard error.
  dir.write("junk.zip", "not a zip archive\n");
  const RunResult junk = testing_support::run(DIZSCAN_UNZIP, {"unzip", "-p", "junk.zip", "FILE_ID.DIZ", "file_id.diz"},
                                              {.cwd = dir.path()});
  ASSERT_EQ(junk.out, "");
  ASSERT_NE(junk.err, "");

  const std::vector<std::string> names{"gone1.zip", "junk.zip",  "a.zip",  "gone2.dms", "good.dms",
                                       "gone3.lha", "b.lha",     "a.zip",  "junk.zip",  "gone4.zip"};
  const std::string expected = "Sorry, no such file `gone1.zip'.\r\n" + junk.err +
                               "zip desc\r\nlower\r\n"
                               "Sorry, no such file `gone2.dms'.\r\n" +
                               example_description() +
                               "Sorry, no such file `gone3.lha'.\r\n" + kLhaBanner + "lha desc\r\n" +
                               "zip desc\r\nlower\r\n" + junk.err +
                               "Sorry, no such file `gone4.zip'.\r\n";
  // Standard output and standard error into one pipe, with the messages on
  // standard output (fully buffered there) and, with -s, on standard error.
  const RunOptions merged{.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}};
  for (const bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "-s" : "no -s");
    std::vector<std::string> args;
    if (separate) args.push_back("-s");
    args.insert(args.end(), names.begin(), names.end());
    const RunResult r = run(args, merged);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(Listers, AnyNameReachesTheExtractorAsOneArgument) {
  // Each name with the decoys that a split, globbed or pattern-read name
  // would open instead.
  const struct {
    std::string stem;
    std::vector<std::string> decoys;
  } cases[] = {
      {"with  two spaces", {"with", "two"}},
      {"it's", {}},
      {"say \"hi\"", {}},
      {"$(touch pwned)", {}},
      {"`touch pwned`", {}},
      {"x; touch pwned; y", {"x", "y"}},
      {"*", {"b"}},
      {"?", {"c"}},
      {"a[1]", {"a1"}},
      {"[ab]", {"a", "b"}},
      {"line\nbreak", {"line", "break"}},
      {"-x", {"x"}},
      {"-[1]", {"-1"}},
      {"a\\[1]", {"a\\1", "a[1]"}},
      {"d[1]/b\\1", {"d[1]/b1", "d1/b\\1"}},
      {"sub/*", {"sub/b"}},
  };
  for (const char *ext : {".zip", ".lha", ".lzh"}) {
    const bool zip = std::string(ext) == ".zip";
    const auto archive = [&](const std::string &desc) {
      return zip ? zip_archive({{"FILE_ID.DIZ", desc}}) : lha_archive({{"FILE_ID.DIZ", desc}});
    };
    const std::string wanted = archive("the named archive\r\n"), decoy = archive("a decoy\r\n");
    for (const auto &c : cases) {
      const std::string name = c.stem + ext;
      SCOPED_TRACE(name);
      ScratchDir here;
      put(here, name, wanted);
      for (const auto &d : c.decoys) put(here, d + ext, decoy);
      const RunResult r = run({"--", name}, {.cwd = here.path()});
      EXPECT_EQ(r.out, zip ? "the named archive\r\n" : kLhaBanner + "the named archive\r\n");
      EXPECT_EQ(r.err, zip ? kNoLower : "");
      EXPECT_EQ(r.status, 0);
      EXPECT_FALSE(here.exists("pwned"));
    }
  }
}

TEST_F(Listers, DamagedArchiveGetsOnlyTheExtractorsOwnMessages) {
  dir.write("junk.zip", "not a zip at all\n");
  dir.write("junk.lha", "not an lha archive either\n");
  dir.write("good.dms", example_archive());
  const RunResult r = run({"junk.zip", "junk.lha", "good.dms"});
  EXPECT_EQ(r.out, example_description());
  EXPECT_NE(r.err.find("junk.zip"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0);
}

TEST_F(Listers, FailedWriteToStandardOutputIsReported) {
  // Far more than a pipe holds, so the extractor is still writing when the
  // relay gives up; closing the pipe must end it.
  const std::string desc(1 << 20, 'd');
  dir.write("big.zip", zip_archive({{"FILE_ID.DIZ", desc}, {"file_id.diz", "x"}}));
  const RunResult r = run({"big.zip"}, {.stdout_path = dir / "out", .fsize_limit = 100});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to write to standard output: File too large\n");
  EXPECT_EQ(dir.read("out"), std::string(100, 'd'));
}

TEST_F(Listers, CorpusArchivesShowWhatTheExtractorsPrint) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not beside the project";
  const struct {
    const char *file;
    std::size_t desc_size;            // of the member shown, 0 for none
    std::optional<std::string> desc;  // its exact bytes, for the short ones
    std::string err;
  } cases[] = {
      {"mce-dl.zip", 495, std::nullopt, kNoLower},
      {"dkn-ml11.zip", 624, std::nullopt, kNoUpper},
      {"dkn-ml11_ty.zip", 624, std::nullopt, kNoUpper},
      {"stf-al01.zip", 396, std::nullopt, kNoUpper},
      {"dee-mf11.zip", 36, "Muggi Filelist Creator 1.1 (v.2009)\n", kNoUpper},
      {"foodmc1u.zip", 0, "", kNoUpper + kNoLower},
      {"m!page01.lha", 0, "", ""},
      {"offline.lzh", 73, "offline tool v1.00 deletes files that\nare older than xx days from dir...\n", ""},
      {"rs20.lzh", 45, "SEARCH FOR A MESSAGE! CODE BY: JOSEPH HODGE!\n", ""},
      {"lsd-fld.lha", 45, "File listing dload *AmiX*" + std::string(19, ' ') + "\n", ""},
      {"man_wn03.lha", 293, std::nullopt, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = corpus + "/diz/" + c.file;
    const bool zip = std::string(c.file).ends_with(".zip");
    const RunResult r = run({path});
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 0);
    const std::string banner = zip || c.desc_size == 0 ? "" : kLhaBanner;
    ASSERT_EQ(r.out.substr(0, banner.size()), banner);
    const std::string shown = r.out.substr(banner.size());
    EXPECT_EQ(shown.size(), c.desc_size);
    if (c.desc) {
      EXPECT_EQ(shown, *c.desc);
    }
    // The relay adds and drops nothing: the extractor run by hand prints the
    // same bytes.
    const RunResult direct = zip ? testing_support::run(DIZSCAN_UNZIP, {"unzip", "-p", path, "FILE_ID.DIZ", "file_id.diz"})
                                 : testing_support::run(DIZSCAN_LHA, {"lha", "p", path, "FILE_ID.DIZ", "file_id.diz"});
    EXPECT_TRUE(r.out == direct.out);
  }
}

}  // namespace
