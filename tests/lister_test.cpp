// The extractor table and its runner: the command lines and the value of
// FILENAME, then runs of the binary against the real unzip (Info-ZIP) that
// the build is configured with, and of a second binary whose extractor path
// the tests fill with missing, unusable or stand-in programs. LHA and LZH
// archives, which dizscan reads itself, share the runs that concern every
// archive name (tests/lha_test.cpp has the rest).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "extractors/runner.h"
#include "runtime/config.h"
#include "runtime/settings.h"
#include "tests/e2e.h"
#include "tests/example_archive.h"
#include "tests/stand_ins.h"

using namespace testing_support;

namespace {


// What Info-ZIP's unzip says on standard error when no member matches.
const std::string kNoDescription = "caution: filename not matched:  FILE_ID.DIZ\n";



// Writes bytes at path, a path inside dir, making its directories first.
void put(const ScratchDir &dir, const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(dir / path).parent_path());
  dir.write(path, bytes);
}

// Waits until fd can be read; false when the deadline passes first.
bool readable_before(int fd, Deadline deadline) {
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The second binary's extractor, which the tests below put in place.
const std::string kTestUnzip = TEST_EXTRACTORS_DIR "/unzip";

class Listers : public EndToEnd {
 protected:
  void SetUp() override {
    for (const char *program : {DIZSCAN_UNZIP, kZipProgram})
      if (!is_executable(program))
        GTEST_SKIP() << program << " is not installed; tests/run_all.sh installs zip and unzip";
  }
};

TEST_F(Listers, ZipFindsTheDescriptionInAnyCaseAndCountsFailures) {
  const ArchiveMember upper{"FILE_ID.DIZ", "UPPER\r\n"}, lower{"file_id.diz", "lower\r\n"},
      mixed{"File_id.diz", "mixed\r\n"}, odd{"fILE_iD.dIZ", "odd\r\n"}, other{"readme.txt", "not shown\r\n"};
  const std::string both = zip_archive({other, upper, mixed});
  const struct {
    const char *what;
    std::string archive;
    std::string out, err;
    int status;
  } cases[] = {
      {"upper case", zip_archive({other, upper}), "UPPER\r\n", "", 0},
      {"lower case", zip_archive({lower, other}), "lower\r\n", "", 0},
      {"File_id.diz", zip_archive({mixed}), "mixed\r\n", "", 0},
      {"fILE_iD.dIZ", zip_archive({other, odd}), "odd\r\n", "", 0},
      // Every spelling is relayed, in the order the archive stores them.
      {"two spellings", both, "UPPER\r\nmixed\r\n", "", 0},
      {"two spellings the other way", zip_archive({lower, upper}), "lower\r\nUPPER\r\n", "", 0},
      // No description is no failure.
      {"none", zip_archive({other}), "", kNoDescription, 0},
      // unzip's 1, a warning, with the description printed.
      {"data in front", "prefix" + both, "UPPER\r\nmixed\r\n",
       "warning [a.zip]:  6 extra bytes at beginning or within zipfile\n  (attempting to process anyway)\n", 0},
      {"garbage", "not a zip archive\n", "", not_zip("a.zip"), 1},
      {"cut short", both.substr(0, both.size() - 10), "", not_zip("a.zip"), 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("a.zip", c.archive);
    const RunResult r = run({"a.zip"});
    EXPECT_TRUE(r.out == c.out) << hex(r.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Runs program with a new pseudo-terminal as its controlling terminal and
// its standard input, output and error, in raw mode so that bytes pass
// unchanged. When its output ends in prompt, the program is asking at the
// terminal and waiting for it: it is killed there. (An answer typed at once
// could be lost: a program that reads a password flushes the terminal's
// input as it turns echo off.) Ends when no process has the terminal open
// any more; after a minute, a safety net for a run that waits for input, the
// test fails and the terminal is hung up.
RunResult run_on_terminal(const std::string &program, const std::vector<std::string> &args, const std::string &cwd,
                          const std::string &prompt = {}) {
  RunResult result;
  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  std::fflush(nullptr);
  const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    for (int fd = 3; fd < 256; ++fd) close(fd);
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    if (chdir(cwd.c_str()) == 0) execv(program.c_str(), argv.data());
    _exit(127);
  }
  const Deadline deadline = a_minute_from_now();
  for (;;) {
    if (!readable_before(master, deadline)) {
      ADD_FAILURE() << "still running after a minute; printed so far: " << result.out;
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    const ssize_t got = read(master, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO: the terminal has no users left
    result.out.append(buf, static_cast<std::size_t>(got));
    if (!prompt.empty() && result.out.ends_with(prompt)) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(master);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

TEST_F(Listers, EncryptedDescriptionDoesNotWaitForATerminal) {
  dir.write("e.zip", zip_archive({{"FILE_ID.DIZ", "secret\r\n"}}, {"-P", "pw"}));
  dir.write("good.dms", example_archive());
  // At this terminal unzip itself asks for the password and waits for it.
  const RunResult asked = run_on_terminal(DIZSCAN_UNZIP, {"unzip", "-p", "e.zip", "FILE_ID.DIZ"}, dir.path(),
                                          "[e.zip] FILE_ID.DIZ password: ");
  EXPECT_EQ(asked.out, "[e.zip] FILE_ID.DIZ password: ");
  EXPECT_EQ(asked.status, 128 + SIGKILL);
  // Started by dizscan it has no terminal to ask on: it skips the member and
  // the run goes on, failed.
  const RunResult r = run_on_terminal(DIZSCAN_BINARY, {"dizscan", "e.zip", "good.dms"}, dir.path());
  EXPECT_EQ(r.out, "   skipping: FILE_ID.DIZ             unable to get password\n" + example_description());
  EXPECT_EQ(r.status, 1);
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
  // A name of no row's suffix is read by what its bytes carry: a ZIP
  // archive, one behind a self-extractor's stub, an LHA archive; anything
  // else starts nothing.
  const std::string lha = lha_archive({{.name = "FILE_ID.DIZ", .data = "lha desc\r\n"}});
  const struct {
    const char *name;
    std::string bytes;
    std::string out, err;
  } rows[] = {
      {"x.bin", zip, "zip desc\r\nlower\r\n", ""},
      {"x.zip.bak", zip, "zip desc\r\nlower\r\n", ""},
      // A stub that zip -A did not account for: unzip warns and reads on.
      {"setup.exe", std::string(5000, '\x7f') + zip, "zip desc\r\nlower\r\n",
       "warning [setup.exe]:  5000 extra bytes at beginning or within zipfile\n  (attempting to process anyway)\n"},
      {"xzip", lha, "lha desc\r\n", ""},
      {"x.lha.txt", "just text, PK but no archive\n", "", ""},
      {"x.lz", "", "", ""},
      // A DMS archive is read by its name alone.
      {"x.dm", DmsBuilder().add(80, "dms desc\r\n").bytes(), "", ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    dir.write(row.name, row.bytes);
    const RunResult r = run({row.name});
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, 0);
  }
  // A name that says one format and bytes that are another's: read by its
  // name, and the failure says what it looks like.
  dir.write("z.lzh", zip);
  const RunResult renamed = run({"z.lzh"});
  EXPECT_EQ(renamed.err, "z.lzh is not a readable LHA archive (no readable header at offset 0)\n"
                         "z.lzh looks like a ZIP archive, not an LHA archive as its name says.\n");
  EXPECT_EQ(renamed.status, 1);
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
  EXPECT_EQ(zip.err, "");
  const RunResult lha = run({"a.lha"});
  EXPECT_TRUE(lha.out == desc);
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
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  const RunResult s = run({"-s", "gone.zip", "a.zip"});
  EXPECT_EQ(s.out, "desc\r\n");
  EXPECT_EQ(s.err, "Sorry, no such file `gone.zip'.\r\n");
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

  const std::vector<std::string> names{"gone1.zip", "junk.zip",  "a.zip",  "gone2.dms", "good.dms",
                                       "gone3.lha", "b.lha",     "a.zip",  "junk.zip",  "gone4.zip"};
  const std::string expected = "Sorry, no such file `gone1.zip'.\r\n" + not_zip("junk.zip") +
                               "zip desc\r\nlower\r\n"
                               "Sorry, no such file `gone2.dms'.\r\n" +
                               example_description() +
                               "Sorry, no such file `gone3.lha'.\r\nlha desc\r\n" +
                               "zip desc\r\nlower\r\n" + not_zip("junk.zip") +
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

TEST_F(Listers, AnyNameReadsExactlyThatArchive) {
  // Each name with the decoys that a split, globbed or pattern-read name
  // would open instead: a ZIP archive's name reaches unzip as one argument,
  // and an LHA archive's is opened by dizscan as it is.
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
      EXPECT_EQ(r.out, "the named archive\r\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_FALSE(here.exists("pwned"));
    }
  }
}

TEST_F(Listers, FailedExtractorFailsTheRunAndTheNextFileIsHandled) {
  dir.write("junk.zip", "not a zip at all\n");
  dir.write("good.dms", example_archive());
  const RunResult r = run({"junk.zip", "good.dms"});
  EXPECT_EQ(r.out, example_description());
  EXPECT_EQ(r.err, not_zip("junk.zip"));
  EXPECT_EQ(r.status, 1);

  // The extractor ended by a signal after it printed: what it printed is
  // relayed, and the run has failed.
  const StandInFolder folder;
  write_file(kTestUnzip, "#!/bin/sh\necho printed\nkill -KILL $$\n");
  ASSERT_EQ(chmod(kTestUnzip.c_str(), 0755), 0);
  const RunResult killed =
      testing_support::run(TEST_EXTRACTORS_BINARY, {"dizscan", "junk.zip", "good.dms"}, {.cwd = dir.path()});
  EXPECT_EQ(killed.out, "printed\n" + example_description());
  // Silent itself, so dizscan says how it ended.
  EXPECT_EQ(killed.err, "unzip ended by signal 9 on junk.zip\n");
  EXPECT_EQ(killed.status, 1);
  std::filesystem::remove(kTestUnzip);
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

TEST_F(Listers, OnlyTheNamedArchiveIsRead) {
  // Given a name it cannot open or read as a ZIP archive, unzip goes on to
  // NAME.zip and NAME.ZIP; here those are decoys.
  const std::string decoy = zip_archive({{"FILE_ID.DIZ", "a decoy\r\n"}});
  ASSERT_EQ(mkdir((dir / "d.zip").c_str(), 0755), 0);
  dir.write("g.zip", "not a zip archive\n");
  ASSERT_EQ(mkfifo((dir / "f.zip").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((dir / "f.lha").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir / "d.lzh").c_str(), 0755), 0);
  for (const char *name : {"d.zip", "g.zip", "f.zip"}) {
    dir.write(std::string(name) + ".zip", decoy);
    dir.write(std::string(name) + ".ZIP", decoy);
  }
  const RunResult fallback = testing_support::run(DIZSCAN_UNZIP, {"unzip", "-p", "d.zip"}, {.cwd = dir.path()});
  ASSERT_EQ(fallback.out, "a decoy\r\n");

  const struct {
    const char *name;
    std::string err;
  } cases[] = {
      {"d.zip", "Failed to open file d.zip: Is a directory\n"},
      {"g.zip", not_zip("g.zip")},
      // Neither read nor waited for, by unzip or by dizscan.
      {"f.zip", "Failed to open file f.zip: Not a regular file\n"},
      {"f.lha", "Failed to open file f.lha: Not a regular file\n"},
      {"d.lzh", "Failed to open file d.lzh: Is a directory\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run({c.name});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
  }

  // An archive the run may not read, for unzip and for dizscan itself.
  const std::string locked_zip = dir.write("u.zip", decoy), locked_lha = dir.write("u.lha", "");
  dir.write("u.zip.zip", decoy);
  for (const std::string &path : {locked_zip, locked_lha}) ASSERT_EQ(chmod(path.c_str(), 0), 0);
  give_to_unprivileged(dir.path());
  const RunResult zip = run({"u.zip"}, {.unprivileged = true});
  EXPECT_EQ(zip.out, "");
  EXPECT_EQ(zip.err, "Failed to open file u.zip: Permission denied\n");
  EXPECT_EQ(zip.status, 1);
  const RunResult lha = run({"u.lha"}, {.unprivileged = true});
  EXPECT_EQ(lha.out, "");
  EXPECT_EQ(lha.err, "Failed to open file u.lha: Permission denied\n");
  EXPECT_EQ(lha.status, 1);
}

TEST_F(Listers, EnvironmentDoesNotChangeWhatIsRelayed) {
  const std::string desc = "line one\r\nline two\r\n";
  dir.write("a.zip", zip_archive({{"readme.txt", "r\r\n"}, {"FILE_ID.DIZ", desc}}));
  dir.write("a.lha", lha_archive({{"FILE_ID.DIZ", desc}}));
  dir.write("decoy.zip", zip_archive({{"FILE_ID.DIZ", "a decoy\r\n"}}));
  dir.write("decoy.lha", lha_archive({{"FILE_ID.DIZ", "a decoy\r\n"}}));
  // unzip itself obeys them: -a drops the carriage returns.
  const RunResult obeyed = testing_support::run(DIZSCAN_UNZIP, {"unzip", "-p", "a.zip", "FILE_ID.DIZ"},
                                                {.cwd = dir.path(), .env = {"UNZIP=-a"}});
  ASSERT_EQ(obeyed.out, "line one\nline two\n");

  const std::vector<std::vector<std::string>> settings{
      {"UNZIP=-a"},
      {"UNZIP=-Z"},
      {"UNZIPOPT=-t"},
      {"UNZIP=-l", "UNZIPOPT=-a"},
      {"ZIPINFO=-v", "ZIPINFOOPT=-v"},
      // FILENAME is set anew.
      {"FILENAME=decoy.zip"},
      {"FILENAME=decoy.lha"},
  };
  for (const auto &env : settings) {
    SCOPED_TRACE(::testing::PrintToString(env));
    const RunResult r = run({"a.zip", "a.lha"}, {.env = env});
    EXPECT_TRUE(r.out == desc + desc) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }

  // A caller that leaves SIGCHLD ignored does not hide the exit status. env
  // starts the run with it ignored (a shell's trap would not outlast its
  // exec).
  dir.write("junk.zip", "not a zip archive\n");
  const RunOptions no_sigchld{.cwd = dir.path(), .wrapper = {"/usr/bin/env", "--ignore-signal=CHLD"}};
  const RunResult status = testing_support::run("/bin/cat", {"cat", "/proc/self/status"}, no_sigchld);
  const std::string field = "\nSigIgn:\t";
  const std::size_t ignored = status.out.find(field);
  ASSERT_NE(ignored, std::string::npos) << status.out;
  ASSERT_NE(std::stoull(status.out.substr(ignored + field.size()), nullptr, 16) & 1ull << (SIGCHLD - 1), 0u)
      << status.out;
  const RunResult good = run({"a.zip"}, no_sigchld);
  EXPECT_EQ(good.out, desc);
  EXPECT_EQ(good.status, 0);
  const RunResult junk = run({"junk.zip"}, no_sigchld);
  EXPECT_EQ(junk.err, not_zip("junk.zip"));
  EXPECT_EQ(junk.status, 1);
}

// The tests that put programs of their own at the second binary's extractor
// path; the build runs them one at a time.
class StandIns : public Listers {};

TEST_F(StandIns, ExtractorThatCannotBeRunIsReportedAndNothingStarted) {
  const StandInFolder folder;
  dir.write("a.zip", zip_archive({{"FILE_ID.DIZ", "desc\r\n"}}));
  dir.write("good.dms", example_archive());
  const auto make_script = [] {
    write_file(kTestUnzip, "#!/bin/sh\necho started\n");
    ASSERT_EQ(chmod(kTestUnzip.c_str(), 0644), 0);
  };
  const auto make_directory = [] { std::filesystem::create_directory(kTestUnzip); };
  const struct {
    const char *what;
    std::function<void()> make;
    const char *reason;
  } cases[] = {
      {"missing", [] {}, "No such file or directory"},
      {"not executable", make_script, "Permission denied"},
      {"a directory", make_directory, "Is a directory"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(kTestUnzip);
    c.make();
    const RunResult r = testing_support::run(TEST_EXTRACTORS_BINARY, {"dizscan", "a.zip", "good.dms", "a.zip"},
                                             {.cwd = dir.path()});
    const std::string line = "Cannot run " + kTestUnzip + ": " + c.reason + "\n";
    EXPECT_EQ(r.out, example_description());
    EXPECT_EQ(r.err, line + line);
    EXPECT_EQ(r.status, 1);
  }
  std::filesystem::remove_all(kTestUnzip);
}

TEST_F(StandIns, AFailureWithoutAWordOfItsOwnIsNamed) {
  const StandInFolder folder;
  dir.write("a.zip", "");
  // Stops dizscan, the parent of the session's leader, until the stand-in
  // has written what follows on both its outputs, so that both are waiting
  // in the pipes when dizscan looks at them.
  const std::string stopping =
      "set -- $(cat /proc/$$/stat)\nset -- $(cat /proc/$6/stat)\nrun=$4\nkill -STOP \"$run\" || exit 1\n"
      "until grep -q '^State:[[:space:]]*T' /proc/\"$run\"/status; do [ -e /proc/\"$run\" ] || exit 1; done\n";
  const struct {
    const char *what;
    std::string script;
    std::string out, err;
    int status;
    bool one_pipe = false;  // run with -s, standard output and error into one pipe (out)
  } cases[] = {
      {"a silent failure", "exit 81\n", "", "unzip ended with status 81 on a.zip\n", 1},
      {"a failure after the description", "echo desc\nexit 9\n", "desc\n", "unzip ended with status 9 on a.zip\n", 1},
      {"killed", "kill -KILL $$\n", "", "unzip ended by signal 9 on a.zip\n", 1},
      {"its own message", "echo 'unzip: it broke' >&2\nexit 81\n", "", "unzip: it broke\n", 1},
      {"a warning, relayed as it is", "printf 'warn\\0ing' >&2\necho desc\nexit 1\n", "desc\n",
       std::string("warn\0ing", 8), 0},
      {"no member matched, silently", "exit 11\n", "", "", 0},
      {"a silent success", "exit 0\n", "", "", 0},
      // A warning comes before the description it warns of, even when both
      // are there at once.
      {"a warning beside the description", stopping + "echo warning >&2\necho desc\nkill -CONT \"$run\"\nexit 1\n",
       "warning\ndesc\n", "", 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(kTestUnzip, "#!/bin/sh\n" + c.script);
    ASSERT_EQ(chmod(kTestUnzip.c_str(), 0755), 0);
    std::vector<std::string> args{"dizscan", "a.zip"};
    RunOptions options{.cwd = dir.path()};
    if (c.one_pipe) {
      args.insert(args.begin() + 1, "-s");
      options.wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    }
    const RunResult r = testing_support::run(TEST_EXTRACTORS_BINARY, args, options);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  std::filesystem::remove(kTestUnzip);
}

// Reads from fd into text until it holds a newline or, with to_end, until
// the fd ends; false when a minute passes first.
bool read_from(int fd, std::string &text, bool to_end) {
  const Deadline deadline = a_minute_from_now();
  while (to_end || text.find('\n') == std::string::npos) {
    if (!readable_before(fd, deadline)) return false;
    char buf[4096];
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

// The stand-in's first line: "group N", the process group it runs in.
// The listing of the members named FILE_ID.DIZ (unzip -Z) runs first; the
// stand-ins leave it to the real unzip and stand in for the runs after it.
#define LISTING_BY_REAL_UNZIP "case \"$1\" in -Z) exec " DIZSCAN_UNZIP " \"$@\";; esac\n"
const std::string kReportGroup = "#!/bin/sh\n" LISTING_BY_REAL_UNZIP "set -- $(cat /proc/$$/stat)\necho \"group $5\"\n";

pid_t group_in(const std::string &first_line) {
  long group = 0;
  std::sscanf(first_line.c_str(), "group %ld", &group);
  return static_cast<pid_t>(group);
}

TEST_F(StandIns, StoppedExtractorLeavesNoProcessBehind) {
  const StandInFolder folder;
  dir.write("x.zip", "");
  // The stand-in says which process group and session it runs in and which
  // signals it found ignored and blocked, then writes far more than the pipes
  // on the way hold and sleeps for an hour; the second one also ignores
  // SIGTERM from then on.
  const std::string report =
      "#!/bin/sh\n"
      "set -- $(cat /proc/$$/stat)\n"
      "echo \"group $5 session $6 ignored $(sed -n 's/^SigIgn:\\t//p' /proc/$$/status)"
      " blocked $(sed -n 's/^SigBlk:\\t//p' /proc/$$/status)\"\n";
  const std::string rest = "head -c 4194304 /dev/zero\nsleep 3600\n";
  for (const std::string &script : {report + rest, report + "trap '' TERM\n" + rest}) {
    SCOPED_TRACE(script);
    write_file(kTestUnzip, script);
    ASSERT_EQ(chmod(kTestUnzip.c_str(), 0755), 0);
    // What the stopped group leaves behind comes to this process, which reaps
    // it.
    const Subreaper subreaper;
    int out[2], err[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // dizscan runs with SIGPIPE and SIGTERM ignored and SIGUSR1 blocked; a
      // write to the closed pipe fails with EPIPE.
      signal(SIGPIPE, SIG_IGN);
      signal(SIGTERM, SIG_IGN);
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      sigprocmask(SIG_BLOCK, &usr1, nullptr);
      const int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
      for (int fd = 3; fd < 256; ++fd) close(fd);
      if (chdir(dir.path().c_str()) == 0) execl(TEST_EXTRACTORS_BINARY, "dizscan", "x.zip", nullptr);
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    std::string first, messages;
    const bool read_first = read_from(out[0], first, false);
    // The reader goes away early.
    close(out[0]);
    const bool read_all = read_first && read_from(err[0], messages, true);
    long group = 0, session = 0;
    unsigned long long ignored = ~0ull, blocked = ~0ull;
    std::sscanf(first.c_str(), "group %ld session %ld ignored %llx blocked %llx", &group, &session, &ignored, &blocked);
    if (!read_all) {
      ADD_FAILURE() << "still running after a minute";
      if (group > 1 && group != getpgrp()) kill(static_cast<pid_t>(-group), SIGKILL);
      kill(pid, SIGKILL);
    }
    close(err[0]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);

    ASSERT_GT(group, 0) << first;
    EXPECT_EQ(session, group);
    // Signals 32 and 33 are the C library's own, which its calls cannot set
    // to their defaults; a program using them sets them itself.
    EXPECT_EQ(ignored & ~(1ull << 31 | 1ull << 32), 0u) << first;
    EXPECT_EQ(blocked, 0u) << first;
    EXPECT_NE(group, getpgrp());
    EXPECT_EQ(messages, "Failed to write to standard output: Broken pipe\n");
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1) << wstatus;
    Subreaper::expect_group_gone(static_cast<pid_t>(group));
  }
  std::filesystem::remove(kTestUnzip);
}

TEST_F(StandIns, ASignalStopsTheExtractorsGroupBeforeTheRunEnds) {
  const StandInFolder folder;
  dir.write("a.zip", "");
  const std::string sleeping = kReportGroup + "sleep 3600\n";
  const struct {
    std::string script;
    int sig;
  } cases[] = {
      {sleeping, SIGINT},  {sleeping, SIGTERM}, {sleeping, SIGHUP},  {sleeping, SIGQUIT},
      {sleeping, SIGALRM}, {sleeping, SIGUSR1}, {sleeping, SIGPIPE}, {sleeping, SIGXCPU},
      {sleeping, SIGUSR2}, {sleeping, SIGVTALRM}, {sleeping, SIGPROF}, {sleeping, SIGABRT},
      {sleeping, SIGSTKFLT}, {sleeping, SIGIO}, {sleeping, SIGPWR}, {sleeping, SIGRTMIN}, {sleeping, SIGRTMAX},
      // SIGKILL ends what ignores SIGTERM.
      {kReportGroup + "trap '' TERM\nsleep 3600\n", SIGTERM},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.script + "signal " + std::to_string(c.sig));
    write_file(kTestUnzip, c.script);
    ASSERT_EQ(chmod(kTestUnzip.c_str(), 0755), 0);
    const Subreaper subreaper;
    Child child = testing_support::start(TEST_EXTRACTORS_BINARY, {"dizscan", "a.zip"}, {.cwd = dir.path()});
    const std::string first = child.read_until("\n");
    const pid_t group = group_in(first);
    ASSERT_GT(group, 1) << first;
    child.send(c.sig);
    const RunResult r = child.finish();
    EXPECT_EQ(r.status, 128 + c.sig);
    EXPECT_EQ(r.out, first);
    EXPECT_EQ(r.err, "");
    Subreaper::expect_group_gone(group);
  }
  std::filesystem::remove(kTestUnzip);
}

// What decoding one upload may cost is bounded, in the test build's dizscan
// by 2 seconds a name and, for a whole-archive test, by 1 MiB decoded (or
// twice the archive's size): a test whose members claim more is not run, an
// extractor that does not end in time is stopped with its group, and the
// description is still reported where it was read.
// Puts script at the stand-in extractor's path, ready to run.
void put_stand_in(const std::string &script) {
  write_file(kTestUnzip, script);
  ASSERT_EQ(chmod(kTestUnzip.c_str(), 0755), 0);
}

TEST_F(StandIns, BoundsStopWhatAnUploadCosts) {
  const StandInFolder folder;
  const std::string real = "#!/bin/sh\nexec " DIZSCAN_UNZIP " \"$@\"\n";
  const ArchiveMember desc{"FILE_ID.DIZ", "desc\r\n"};
  const std::string zeros(16 << 20, '\0');
  const std::string not_run = "x.zip: the test was not run: its members expand to 16.0 MiB, more than the 1 MiB that "
                              "an archive of its size may decode to.\n";
  const std::string sleeping = kReportGroup + "sleep 3600\n";
  const struct {
    const char *what;
    std::string script;
    std::string archive;
    std::vector<std::string> args;
    std::string err;
    const char *result;  // under --json, when the run reports
    bool described;
  } rows[] = {
      {"a deflated bomb", real, zip_archive({desc, {"zeros", zeros}}), {"-t", "--json"}, not_run, "untestable", true},
      {"a bzip2 bomb", real, zip_archive({desc, {"zeros", zeros}}, {"-Z", "bzip2"}), {"-t", "--json"}, not_run,
       "untestable", true},
      {"a bomb without -t", real, zip_archive({desc, {"zeros", zeros}}), {"--json"}, "", "ok", true},
      {"no end, in the test", sleeping, "", {"-t", "--json"},
       "x.zip: the test was stopped after 2 s (decoding takes far longer than the archive's size explains).\n",
       "untestable", false},
      {"no end, for the description", sleeping, "", {}, "x.zip: reading the description was stopped after 2 s.\n",
       nullptr, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    put_stand_in(row.script);
    ASSERT_LT(row.archive.size(), 1u << 20);
    dir.write("x.zip", row.archive);
    std::vector<std::string> args{"dizscan"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.push_back("x.zip");
    const Subreaper subreaper;
    const auto before = std::chrono::steady_clock::now();
    const RunResult r = testing_support::run(TEST_BOUNDS_BINARY, args, {.cwd = dir.path()});
    // Far below the hour the stand-in sleeps; no test of speed.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    if (row.result != nullptr) {
      EXPECT_NE(r.out.find(std::string(R"("result":")") + row.result + '"'), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find(R"("description":{"bytes":6,)") != std::string::npos, row.described) << r.out;
    }
    // The stand-in's report of its group comes first on its standard output.
    if (row.script == sleeping && row.result == nullptr) {
      EXPECT_EQ(r.out.rfind("group ", 0), 0u) << r.out;
      Subreaper::expect_group_gone(group_in(r.out));
    }
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.err.empty() ? 0 : 1);
  }
  std::filesystem::remove(kTestUnzip);
}

// Of what an extractor says, at most 1,000 lines are shown for a name, then
// how many more there were.
TEST_F(StandIns, AnExtractorsMessagesAreBounded) {
  const StandInFolder folder;
  put_stand_in("#!/bin/sh\nyes said | head -n 1000000 >&2\necho desc\n");
  dir.write("x.zip", "");
  std::string shown;
  for (int i = 0; i < 1000; ++i) shown += "said\n";
  const std::string more = "x.zip: 999000 more lines from unzip were not shown.\n";
  const RunResult plain = testing_support::run(TEST_EXTRACTORS_BINARY, {"dizscan", "x.zip"}, {.cwd = dir.path()});
  EXPECT_EQ(plain.out, "desc\n");
  EXPECT_TRUE(plain.err == shown + more) << plain.err.size() << " bytes said";
  EXPECT_EQ(plain.status, 0);
  const RunResult json = testing_support::run(TEST_EXTRACTORS_BINARY, {"dizscan", "--json", "x.zip"}, {.cwd = dir.path()});
  EXPECT_TRUE(json.err == shown + more) << json.err.size() << " bytes said";
  EXPECT_NE(json.out.find(R"("said","x.zip: 999000 more lines from unzip were not shown."])"), std::string::npos);
  EXPECT_LT(json.out.size(), 64u * 1024);
  std::filesystem::remove(kTestUnzip);
}

// The extractor dies with dizscan, however dizscan ends: SIGKILL gives it
// no chance to stop the group.
TEST_F(StandIns, AnExtractorDiesWithDizscan) {
  const StandInFolder folder;
  put_stand_in("#!/bin/sh\n" LISTING_BY_REAL_UNZIP "echo \"pid $$\"\nexec sleep 3600\n");
  dir.write("x.zip", "");
  const Subreaper subreaper;
  Child child = testing_support::start(TEST_EXTRACTORS_BINARY, {"dizscan", "x.zip"}, {.cwd = dir.path()});
  const std::string said = child.read_until("\n");
  ASSERT_EQ(said.rfind("pid ", 0), 0u) << said;
  const pid_t extractor = static_cast<pid_t>(std::stol(said.substr(4)));
  child.send(SIGKILL);
  EXPECT_EQ(child.finish().status, 128 + SIGKILL);
  Subreaper::expect_group_gone(extractor);
  std::filesystem::remove(kTestUnzip);
}

TEST_F(StandIns, ADescriptionIsRelayedUpToTheBound) {
  const StandInFolder folder;
  // The real unzip, in a group the stand-in names, which would go on after
  // a failed unzip (one that a closed pipe ended, say) unless the group is
  // stopped.
  write_file(kTestUnzip, "#!/bin/sh\nread -r _ _ _ _ group _ < /proc/$$/stat\necho \"$group\" > group\n"
                         DIZSCAN_UNZIP " \"$@\" || sleep 3600\n");
  ASSERT_EQ(chmod(kTestUnzip.c_str(), 0755), 0);
  const std::string cut =
      std::string("a.zip: the description is longer than ") + DIZSCAN_DESC_LIMIT_TEXT + "; the rest was not shown.\n";
  const std::string half(kDescLimit / 2 + 100, 'h');
  const struct {
    const char *what;
    std::string archive;
    std::string shown, err;
    int status;
  } cases[] = {
      // 8 MiB of one byte, packed into a few kilobytes.
      {"a ZIP bomb", zip_archive({{"FILE_ID.DIZ", std::string(8 << 20, 'x')}}), std::string(kDescLimit, 'x'), cut, 1},
      // The bound holds for all that one archive shows.
      {"two members", zip_archive({{"FILE_ID.DIZ", half}, {"file_id.diz", half}}), (half + half).substr(0, kDescLimit),
       cut, 1},
      {"exactly the bound", zip_archive({{"FILE_ID.DIZ", std::string(kDescLimit, 'x')}}), std::string(kDescLimit, 'x'),
       "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.archive.size(), kDescLimit / 16);
    dir.write("a.zip", c.archive);
    std::remove((dir / "group").c_str());
    const Subreaper subreaper;
    RunResult r = testing_support::run(TEST_EXTRACTORS_BINARY, {"dizscan", "a.zip"}, {.cwd = dir.path()});
    EXPECT_EQ(r.out.size(), c.shown.size());
    EXPECT_TRUE(r.out == c.shown);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) continue;
    const pid_t group = static_cast<pid_t>(std::stol(dir.read("group")));
    ASSERT_GT(group, 1);
    Subreaper::expect_group_gone(group);
  }
  std::filesystem::remove(kTestUnzip);
}

TEST_F(Listers, CorpusZipArchivesShowTheirDescriptions) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not beside the project";
  const struct {
    const char *file;
    std::size_t desc_size;            // of the member shown, 0 for none
    std::optional<std::string> desc;  // its exact bytes, for the short ones
  } cases[] = {
      {"mce-dl.zip", 495, std::nullopt},
      {"dkn-ml11.zip", 624, std::nullopt},
      {"dkn-ml11_ty.zip", 624, std::nullopt},
      {"stf-al01.zip", 396, std::nullopt},
      {"dee-mf11.zip", 36, "Muggi Filelist Creator 1.1 (v.2009)\n"},
      // Stored as File_id.diz.
      {"foodmc1u.zip", 281, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = corpus + "/diz/" + c.file;
    const RunResult r = run({path});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), c.desc_size);
    if (c.desc) {
      EXPECT_EQ(r.out, *c.desc);
    }
    // The relay adds and drops nothing: the extractor run by hand prints the
    // same bytes.
    const RunResult direct = testing_support::run(DIZSCAN_UNZIP, {"unzip", "-C", "-p", path, "FILE_ID.DIZ"});
    EXPECT_TRUE(r.out == direct.out);
  }
}

}  // namespace
