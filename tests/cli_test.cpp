// Options, the usage text, the file loop and the exit status of the binary,
// and the suffix test by which the file loop sorts the names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/config.h"
#include "tests/e2e.h"
#include "tests/example_archive.h"

using namespace testing_support;

namespace {

// The usage text as compared byte for byte, spelling and spacing included, so a change to the
// program's wording must be repeated here. The name it was started by is the only part that varies
// between runs; the contact comes from the build configuration.
std::string usage_text(const std::string &self = "dizscan") {
  return "This program scans *.dms (and various other formats) for a file description\r\n"
         "in the form of FILE_ID.DIZ.\r\n"
         "Usage:\r\n"
         "\t" + self + " [-sar] file [file...]\r\n"
         "\t-s : Seperate desc output (stdout) and prgmessages (stderr)\r\n"
         "\t-a : Ask for description if none is found (*.dms only)\r\n"
         "\t-r : Remove banners, track banners and tail banners\r\n\r\n"
         "\t-t : Test only (DMS files only) 0 for ok\r\n"
         "This is V2.2. If you have any problems please email me at\r\n"
         DIZSCAN_CONTACT ". Use this on your own risk.\r\n\r\n";
}

// What --help prints: the usage text, then a line for each long option.
std::string help_text() {
  // The part common to both texts comes from usage_text under its default name, so --help is
  // expected to repeat it unchanged before the list of suffixes and long options.
  return usage_text() +
         "\tFiles read: *.dms *.lha *.lzh *.zip *.rar *.7z *.arj *.cab *.lzx\r\n"
         "\t            *.arc *.pak *.zoo *.tar *.tgz *.tar.gz *.tar.bz2 *.tbz2\r\n"
         "\t            *.tar.xz *.txz *.tar.zst, in any case\r\n"
         "\t--json : Report each file as one line of JSON on stdout, messages on stderr\r\n"
         "\t--charset=NAME : Convert descriptions from NAME to UTF-8 (auto: each format's own)\r\n"
         "\t--jobs=N : Handle N files at once in worker processes (0: one for each CPU)\r\n"
         "\t--help : Show this text and exit\r\n"
         "\t--version : Show the version and exit\r\n";
}

// Only the stored CRC of the disk header is wrong, so the check fails there. The tests use this
// archive where the output or the status must prove that a file was really read.
const std::string kBad = DmsBuilder().disk_crc(0x1234).bytes();
const std::string kBadReport =
    "   Corrupt DMS file, DMS header CRC is invalid.\r\n     Found 1234 but calculated 0000!\r\n";

class CommandLine : public EndToEnd {};

// Without a file name the program prints its usage, whichever options are given, and asking with
// -h returns 1 as well. The options are read to the end before the stream is chosen, so -s counts
// even after -h or grouped with it.
TEST_F(CommandLine, UsageGoesToTextAndEndsWithStatusOne) {
  const struct {
    std::vector<std::string> args;
    bool on_stderr;
  } cases[] = {
      {{}, false},
      {{"-s"}, true},
      {{"-h"}, false},
      {{"-h", "-s"}, false},
      {{"-s", "-h"}, true},
      {{"-sh"}, true},
      {{"-a", "-r", "-t"}, false},
      {{"--"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    // The two conditions mirror each other: the chosen stream holds the whole text and the other
    // one nothing.
    EXPECT_EQ(c.on_stderr ? r.err : r.out, usage_text());
    EXPECT_EQ(c.on_stderr ? r.out : r.err, "");
  }
}

TEST_F(CommandLine, UsageNamesTheInvocation) {
  const RunResult r = run_dizscan({}, {.cwd = dir.path()});
  EXPECT_EQ(r.out, usage_text());
  // The qualified name is needed because the fixture's own run hides the free function. The list
  // here starts with argv[0], which need not be the path of the binary; the usage shows it whole,
  // directories included.
  const RunResult other = testing_support::run(DIZSCAN_BINARY, {"./tools/dz"}, {.cwd = dir.path()});
  EXPECT_EQ(other.out, usage_text("./tools/dz"));
}

TEST_F(CommandLine, HelpAfterANameHandlesNoFile) {
  dir.write("a.dms", example_archive());
  const RunResult r = run({"a.dms", "-h"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, usage_text());
  EXPECT_FALSE(dir.exists("file_id.diz"));
}

// A symbolic link to nothing counts as missing. The messages and the description share standard
// output in the order of the arguments, and a missing .zip gets the same message as a missing
// .dms.
TEST_F(CommandLine, MissingFilesAreReportedAndTheRunGoesOn) {
  dir.write("good.dms", example_archive());
  ASSERT_EQ(symlink("nowhere.dms", (dir / "dangling.dms").c_str()), 0);
  const RunResult r = run({"missing.dms", "dangling.dms", "good.dms", "gone.zip"});
  EXPECT_EQ(r.out, "Sorry, no such file `missing.dms'.\r\n"
                   "Sorry, no such file `dangling.dms'.\r\n" +
                       example_description() + "Sorry, no such file `gone.zip'.\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);

  const RunResult s = run({"-s", "missing.dms"});
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "Sorry, no such file `missing.dms'.\r\n");
}

// One failure anywhere makes the status 1, and a good file after it does not reset it. An existing
// a.txt is passed over with 0, but missing.txt gives 1, because existence matters even for a name
// of no known suffix.
TEST_F(CommandLine, ExitStatusOfAnOrdinaryRun) {
  dir.write("good.dms", example_archive());
  dir.write("nodesc.dms", DmsBuilder().add(1, "x").bytes());
  dir.write("bad.dms", kBad);
  dir.write("a.txt", "hello");
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"good.dms"}, 0},
      {{"nodesc.dms"}, 0},
      {{"a.txt"}, 0},
      {{"good.dms", "nodesc.dms", "a.txt"}, 0},
      {{"bad.dms"}, 1},
      {{"bad.dms", "good.dms"}, 1},
      {{"good.dms", "missing.txt"}, 1},
  };
  for (const auto &c : cases) EXPECT_EQ(run(c.args).status, c.status) << ::testing::PrintToString(c.args);
}

// Names are sorted by their end alone: neither the DMS signature inside a.txt nor the ".dms" in
// the middle of b.dms.bak makes them archives.
TEST_F(CommandLine, NamesMatchingNothingArePassedOverSilently) {
  dir.write("a.txt", "DMS!");
  dir.write("b.dms.bak", example_archive());
  const RunResult r = run({"a.txt", "b.dms.bak"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// A name that is nothing but the suffix counts too; the report for the damaged .dms proves that it
// was opened.
TEST_F(CommandLine, SuffixIgnoresCase) {
  dir.write("X.DMS", example_archive());
  dir.write(".dms", kBad);
  const RunResult r = run({"X.DMS", ".dms"});
  EXPECT_EQ(r.out, example_description() + kBadReport);
  EXPECT_EQ(r.status, 1);
}

// An unknown letter brings a diagnostic on standard error, but the run goes on and the status
// stays 0.
TEST_F(CommandLine, UnknownOptionGetsTheParsersDiagnostic) {
  dir.write("file.dms", example_archive());
  const RunResult r = run({"-x", "file.dms"});
  EXPECT_EQ(r.err, "dizscan: invalid option -- 'x'\n");
  EXPECT_EQ(r.out, example_description());
  EXPECT_EQ(r.status, 0);
}

TEST_F(CommandLine, LongOptionsAreNotGroupsOfLetters) {
  // A head banner, which -r would strip: a long option read as the letters
  // of its name (--version holds r and s) would change the archive.
  const std::string desc = "A game\r\n";
  const std::string archive = DmsBuilder().add(0xFFFF, "banner").add(0, "t0").add(1, "t1").add(80, desc).bytes();
  const std::string version = "dizscan 2.2\n";
  // A long option may be shortened as far as it stays unambiguous, so --vers and --h work, while
  // --verbose is no beginning of --version and is rejected. A rejected option does not stop the
  // run. Of -h and --version the first one given decides, hence the usage text and status 1.
  const struct {
    std::vector<std::string> args;
    std::string out, err;
    int status;
    bool handled;  // x.dms shown and saved as file_id.diz
  } cases[] = {
      {{"--version", "x.dms"}, version, "", 0, false},
      {{"x.dms", "--version"}, version, "", 0, false},
      {{"--vers", "x.dms"}, version, "", 0, false},
      {{"--help", "x.dms"}, help_text(), "", 0, false},
      // Asked for, the usage text goes to standard output whatever -s says.
      {{"-s", "--h"}, help_text(), "", 0, false},
      {{"-h", "--version"}, usage_text(), "", 1, false},
      {{"--verbose", "x.dms"}, desc, "dizscan: unrecognized option '--verbose'\n", 0, true},
      {{"--version=1", "x.dms"}, desc, "dizscan: option '--version' doesn't allow an argument\n", 0, true},
      {{"--", "--version", "x.dms"}, "Sorry, no such file `--version'.\r\n" + desc, "", 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Archive and file_id.diz are reset for each row, so a row that changed or saved something
    // cannot affect the next.
    dir.write("x.dms", archive);
    unlink((dir / "file_id.diz").c_str());
    const RunResult r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(dir.read("x.dms"), archive);
    EXPECT_EQ(dir.exists("file_id.diz"), c.handled);
  }
}

// With one hyphen the word is read letter by letter: v, e, i, o and n are refused one after
// another, while r and s take effect. So r strips the banner before track 0, and the count of
// banners appears on standard output although s is set.
TEST_F(CommandLine, OneHyphenVersionIsAGroupOfShortOptions) {
  dir.write("x.dms", DmsBuilder().add(0xFFFF, "banner").add(0, "t0").add(1, "t1").bytes());
  const RunResult r = run({"-version", "x.dms"});
  EXPECT_EQ(r.out, "Stripped 1 head, 0 tail and 0 track banners\n");
  EXPECT_EQ(r.err, "dizscan: invalid option -- 'v'\ndizscan: invalid option -- 'e'\n"
                   "dizscan: invalid option -- 'i'\ndizscan: invalid option -- 'o'\n"
                   "dizscan: invalid option -- 'n'\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("x.dms"), DmsBuilder().add(0, "t0").add(1, "t1").bytes());
}

// Both options return 0 when their text gets out; a full standard output must turn that into 1.
TEST_F(CommandLine, HelpAndVersionThatCannotBeWrittenFail) {
  for (const char *option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const RunResult r = run({option}, {.stdout_path = "/dev/full"});
    EXPECT_EQ(r.err, "Failed to write to standard output: No space left on device\n");
    EXPECT_EQ(r.status, 1);
  }
}

// With POSIXLY_CORRECT set, getopt by default stops at the first name. Then -t and -s would be
// taken as missing files and the report would land on standard output, which the empty r.out rules
// out.
TEST_F(CommandLine, OptionsAfterNamesCountWhateverTheEnvironment) {
  dir.write("b.dms", kBad);
  for (const bool posix : {false, true}) {
    SCOPED_TRACE(posix ? "POSIXLY_CORRECT" : "default");
    RunOptions o;
    if (posix) o.env = {"POSIXLY_CORRECT=1"};
    const RunResult r = run({"b.dms", "-t", "-s"}, o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kBadReport);
    EXPECT_EQ(r.status, 1);
  }
}

// The file named -t exists but has no known suffix, so it is passed over in silence. The message
// about -s appears on standard output, which shows that -s was not taken as an option.
TEST_F(CommandLine, DoubleHyphenEndsTheOptions) {
  dir.write("-t", "not an archive");
  const RunResult r = run({"--", "-t", "-s"});
  EXPECT_EQ(r.out, "Sorry, no such file `-s'.\r\n");
  EXPECT_EQ(r.status, 1);
}

// With -t the first archive that exists settles the status and later ones are not looked at. A
// missing one is reported but does not count: missing.dms before good.dms gives 0, where an
// ordinary run would give 1.
TEST_F(CommandLine, TestModeTakesTheFirstExistingArchivesVerdict) {
  dir.write("good.dms", example_archive());
  dir.write("bad.dms", kBad);
  // Opening a FIFO that has no writer normally blocks, so the program has to refuse it rather than
  // wait for data.
  ASSERT_EQ(mkfifo((dir / "fifo.dms").c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir.write("locked.dms", example_archive()).c_str(), 0), 0);
  give_to_unprivileged(dir.path());
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    bool unprivileged = false;  // run as a user who may not read locked.dms
  } cases[] = {
      {{"-t", "good.dms", "bad.dms"}, "", "", 0},
      {{"-t", "bad.dms", "good.dms"}, kBadReport, "", 1},
      {{"-t", "good.dms", "missing.dms"}, "", "", 0},
      {{"-t", "missing.dms", "good.dms"}, "Sorry, no such file `missing.dms'.\r\n", "", 0},
      {{"-st", "bad.dms"}, "", kBadReport, 1},
      // An archive that exists but cannot be opened is the first one's
      // verdict too.
      {{"-t", "fifo.dms", "good.dms"}, "", "Failed to open file fifo.dms: Not a regular file\n", 1},
      {{"-t", "locked.dms", "good.dms"}, "", "Failed to open file locked.dms: Permission denied\n", 1, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Only the locked.dms row drops its privileges, because mode 0 would not stop the superuser.
    const RunResult r = run(c.args, {.unprivileged = c.unprivileged});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(dir.exists("file_id.diz"));
  }
}

}  // namespace
