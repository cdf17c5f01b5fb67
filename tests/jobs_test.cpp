// --jobs: the names of a run handled by worker processes at once. A run
// with four workers must write exactly what a run in one process writes,
// leave the same file_id.diz and archives and end with the same status; a
// signal to it must leave every rewrite whole; an extractor that never ends
// must hold back no other name. Last, the progress line on a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "io/fd.h"
#include "runtime/config.h"
#include "tests/e2e.h"
#include "tests/example_archive.h"
#include "tests/fault.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string kLateDesc = "A later one\r\n";

// The archives of the runs below, by name. banner.dms and big*.dms have
// banners for -r to strip.
std::map<std::string, std::string> fixtures() {
  const std::string lha_desc = lha_archive({{.name = "FILE_ID.DIZ", .data = "An LHA desc\r\n"}});
  std::string damaged_lha = lha_archive({{.name = "README", .data = "read me"}, {.name = "FILE_ID.DIZ", .data = "x"}});
  damaged_lha[damaged_lha.size() - 2] ^= 1;
  return {
      {"good.dms", example_archive()},
      {"none.dms", DmsBuilder().add(0, "boot").add(1, "one").bytes()},
      {"bad.dms", DmsBuilder().disk_crc(0x1234).bytes()},
      {"cut.dms", DmsBuilder().add(1, "one").add(80, kLateDesc).bytes().substr(0, 90)},
      {"banner.dms", DmsBuilder().add(0xFFFF, "Call our BBS!").add(0, "boot").add(80, "Banner desc\r\n").bytes()},
      {"late.dms", DmsBuilder().add(1, "one").add(80, kLateDesc).bytes()},
      {"desc.lha", lha_desc},
      {"bad.lzh", damaged_lha},
      {"desc.zip", zip_archive({{"FILE_ID.DIZ", "A ZIP desc\r\n"}})},
      {"none.zip", zip_archive({{"readme.txt", "no description here\r\n"}})},
      {"notes.txt", "not an archive\n"},
  };
}

// Every regular file of the shared corpus, by its path.
std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  const std::string corpus = corpus_dir();
  if (corpus.empty()) return files;
  for (const auto &entry : fs::recursive_directory_iterator(corpus))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// What a run did and left in its directory.
struct Left {
  RunResult run;
  std::string diz;  // file_id.diz, "(none)" or "(directory)"
  std::map<std::string, std::string> files;
};

Left run_in(const ScratchDir &dir, const std::vector<std::string> &args) {
  Left left;
  std::vector<std::string> words{"dizscan"};
  words.insert(words.end(), args.begin(), args.end());
  left.run = testing_support::run(DIZSCAN_BINARY, words, {.cwd = dir.path()});
  left.diz = fs::is_directory(dir / "file_id.diz") ? "(directory)"
             : dir.exists("file_id.diz")           ? dir.read("file_id.diz")
                                                   : "(none)";
  for (const std::string &name : dir.entries())
    if (name != "file_id.diz") left.files[name] = dir.read(name);
  return left;
}

TEST(Jobs, FourWorkersWriteWhatOneProcessWrites) {
  const std::vector<std::string> corpus = corpus_files();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not beside the project";
  std::map<std::string, std::string> corpus_before;
  for (const std::string &path : corpus) corpus_before[path] = read_file(path);
  // Names of every kind, the missing one too, and late.dms last of the DMS
  // archives with a description: file_id.diz holds its text in the end.
  std::vector<std::string> all = {"good.dms", "desc.zip", "missing.dms", "bad.dms", "desc.lha", "none.dms",
                                  "bad.lzh",  "none.zip", "notes.txt",   "cut.dms"};
  all.insert(all.end(), corpus.begin(), corpus.end());
  all.insert(all.end(), {"banner.dms", "late.dms", "missing.zip"});
  const std::vector<std::string> own = {"desc.zip", "banner.dms", "bad.dms", "good.dms", "none.dms", "late.dms",
                                        "missing.dms"};
  const struct {
    const char *what;
    std::vector<std::string> options;
    std::vector<std::string> names;
    bool diz_is_dir = false;  // a directory stands where file_id.diz is written
  } rows[] = {
      {"plain", {}, all},
      {"-s", {"-s"}, all},
      {"--json", {"--json"}, all},
      {"--json -t", {"--json", "-t"}, all},
      // The corpus's CP437 and ISO-8859-1 descriptions, shown in UTF-8.
      {"--charset=auto", {"--charset=auto"}, all},
      {"-t, a good DMS archive in the middle", {"-t"}, {"desc.zip", "desc.lha", "missing.dms", "good.dms", "bad.dms"}},
      {"-t, a damaged DMS archive in the middle", {"-t"}, {"none.zip", "missing.dms", "bad.dms", "good.dms"}},
      {"-t, no DMS archive that exists", {"-t"}, {"desc.zip", "missing.dms", "desc.lha"}},
      {"-r", {"-r"}, own},
      {"-r --json", {"-r", "--json"}, own},
      {"file_id.diz cannot be written", {}, own, true},
  };
  // Each run in a directory of its own, with the same archives: the
  // report's stat, which names the file, is left out of the comparison.
  const std::regex stat("\"stat\":\\{[^}]*\\}");
  const std::map<std::string, std::string> archives = fixtures();
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    Left left[2];
    const char *jobs[] = {"--jobs=1", "--jobs=4"};
    for (int i = 0; i < 2; ++i) {
      const ScratchDir dir;
      for (const auto &[name, bytes] : archives) dir.write(name, bytes);
      if (row.diz_is_dir) fs::create_directory(dir / "file_id.diz");
      std::vector<std::string> args{jobs[i]};
      args.insert(args.end(), row.options.begin(), row.options.end());
      args.insert(args.end(), row.names.begin(), row.names.end());
      left[i] = run_in(dir, args);
      left[i].run.out = std::regex_replace(left[i].run.out, stat, "\"stat\":{}");
    }
    EXPECT_FALSE(left[0].run.out.empty() && left[0].run.err.empty());
    EXPECT_EQ(left[1].run.out, left[0].run.out);
    EXPECT_EQ(left[1].run.err, left[0].run.err);
    EXPECT_EQ(left[1].run.status, left[0].run.status);
    EXPECT_EQ(left[1].diz, left[0].diz);
    EXPECT_TRUE(left[1].files == left[0].files);
    for (const auto &[name, bytes] : left[0].files) EXPECT_TRUE(left[1].files[name] == bytes) << name;
  }
  for (const std::string &path : corpus) EXPECT_TRUE(read_file(path) == corpus_before[path]) << path;
}

TEST(Jobs, BadCountsAndAskingAreRefused) {
  const ScratchDir dir;
  dir.write("none.dms", DmsBuilder().add(1, "one").bytes());
  const std::string before = dir.read("none.dms");
  const std::string bad = "--jobs takes a number from 0 (one for each CPU) to 1024, not ";
  const struct {
    std::vector<std::string> args;
    std::string err;  // what standard error starts with
  } rows[] = {
      {{"--jobs=four"}, bad + "`four'.\n"},
      {{"--jobs=-1"}, bad + "`-1'.\n"},
      {{"--jobs=1025"}, bad + "`1025'.\n"},
      {{"--jobs=99999999999999999999"}, bad + "`99999999999999999999'.\n"},
      {{"--jobs="}, bad + "`'.\n"},
      {{"--jobs=2x"}, bad + "`2x'.\n"},
      {{"-a", "--jobs=2"}, "-a asks for a description at the terminal and cannot be used with --jobs.\n"},
      {{"--jobs=2", "-a"}, "-a asks for a description at the terminal and cannot be used with --jobs.\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.args.front());
    std::vector<std::string> args{"dizscan"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    args.insert(args.end(), {"none.dms", "none.dms"});
    const RunResult r = testing_support::run(DIZSCAN_BINARY, args, {.cwd = dir.path(), .input = "text\n\n"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(row.err, 0), 0u) << r.err;
    // -a gets the usage text after its message, as under --json.
    EXPECT_EQ(r.err.size() > row.err.size(), row.args.front() == "-a" || row.args.back() == "-a") << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("none.dms"), before);
  }
}

// A DMS archive whose copy and copy back take more than one write each
// (256 KiB): a head banner and a tail banner around a long track.
std::string big_archive(bool stripped) {
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  DmsBuilder b;
  if (!stripped) b.add(0xFFFF, "Call our BBS!");
  b.add(0, "boot").add(1, big).add(80, "Big one\r\n");
  if (!stripped) b.add(0xFFFF, "tail banner");
  return b.bytes();
}

// Waits until the process pid has count children, every one of them stopped;
// false when that does not come within a minute.
bool wait_until_children_stopped(pid_t pid, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<pid_t> children = children_of(pid);
    if (children.size() == count &&
        std::all_of(children.begin(), children.end(), [](pid_t c) { return process_state(c) == 'T'; }))
      return true;
    const timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// Four rewrites, each in a worker of its own, stopped (by the fault shim,
// with SIGSTOP) before their second write: into the copy beside the
// archive, or into the archive as the copy is written back. SIGTERM to the
// run then ends every worker as it would end a run in one process: the
// partial copy removed, or the copy back finished first.
TEST(Jobs, ASignalLeavesEveryRewriteWholeAndNoCopyBehind) {
  const struct {
    const char *what;
    Fault fault;
    bool stripped;  // each archive is left stripped, else as it was
  } rows[] = {
      {"during the copy", {.call = "write", .nth = 2, .path = "dizscan-strip", .stop = true}, false},
      {"during the copy back", {.call = "write", .nth = 2, .name = "a.dms", .stop = true}, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const ScratchDir dir;
    std::vector<std::string> args{"dizscan", "--jobs=4", "-r"};
    for (const char *sub : {"1", "2", "3", "4"}) {
      fs::create_directory(dir / sub);
      dir.write(std::string(sub) + "/a.dms", big_archive(false));
      args.push_back(std::string(sub) + "/a.dms");
    }
    Child child = testing_support::start(DIZSCAN_BINARY, args, {.cwd = dir.path(), .env = fault_env(row.fault)});
    ASSERT_TRUE(wait_until_children_stopped(child.pid(), 4));
    child.send(SIGTERM);
    const RunResult r = child.finish();
    EXPECT_EQ(r.status, 128 + SIGTERM);
    for (const char *sub : {"1", "2", "3", "4"}) {
      SCOPED_TRACE(sub);
      EXPECT_TRUE(dir.read(std::string(sub) + "/a.dms") == big_archive(row.stripped));
      std::vector<std::string> entries;
      for (const auto &entry : fs::directory_iterator(dir / sub)) entries.push_back(entry.path().filename());
      EXPECT_EQ(entries, std::vector<std::string>{"a.dms"});
    }
  }
}

// The extractor path of dizscan_test_extractors and dizscan_test_bounds,
// which the tests of the suites named StandIns fill, one at a time.
const std::string kTestUnzip = TEST_EXTRACTORS_DIR "/unzip";

// Holds the stand-in folder's lock, which every suite that fills it takes.
class JobsStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!is_executable(DIZSCAN_UNZIP) || !is_executable(kZipProgram))
      GTEST_SKIP() << "zip and unzip are needed; tests/run_all.sh installs them";
    fs::create_directories(TEST_EXTRACTORS_DIR);
    folder_ = open_file(TEST_EXTRACTORS_DIR, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder_.valid()) << std::strerror(errno);
    ASSERT_EQ(retry_on_eintr([&] { return flock(folder_.get(), LOCK_EX); }), 0) << std::strerror(errno);
  }
  void TearDown() override { std::remove(kTestUnzip.c_str()); }

  // Puts a stand-in for unzip in place: the listing of the members named
  // FILE_ID.DIZ is left to the real unzip, the rest is script.
  void stand_in(const std::string &script) {
    write_file(kTestUnzip, "#!/bin/sh\ncase \"$1\" in -Z) exec " DIZSCAN_UNZIP " \"$@\";; esac\n" + script);
    ASSERT_EQ(chmod(kTestUnzip.c_str(), 0755), 0);
  }

  ScratchDir dir;

 private:
  Fd folder_;
};

// hang.zip's extractor never ends (the test build stops it after 2 s); the
// other names are handled by the other workers meanwhile, and each says so
// in the log before hang.zip's is stopped. The output is what one process
// writes, which handles them after it.
TEST_F(JobsStandIns, AnExtractorThatNeverEndsHoldsBackNoOtherName) {
  stand_in("case \"$FILENAME\" in\n"
           "  hang.zip) trap 'echo stopped >>log; exit 1' TERM; sleep 3600 & wait; exit 1;;\n"
           "esac\n"
           "echo \"done $FILENAME\" >>log\necho \"desc of $FILENAME\"\n");
  std::vector<std::string> names{"hang.zip"};
  std::string done;
  for (const char *name : {"a.zip", "b.zip", "c.zip", "d.zip", "e.zip", "f.zip"}) {
    names.push_back(name);
    done += std::string("done ") + name + "\n";
  }
  for (const std::string &name : names) dir.write(name, zip_archive({{"FILE_ID.DIZ", "x\r\n"}}));
  std::string logs[2];
  RunResult runs[2];
  const char *jobs[] = {"--jobs=1", "--jobs=4"};
  for (int i = 0; i < 2; ++i) {
    std::remove((dir / "log").c_str());
    std::vector<std::string> args{"dizscan", jobs[i]};
    args.insert(args.end(), names.begin(), names.end());
    const auto before = std::chrono::steady_clock::now();
    runs[i] = testing_support::run(TEST_BOUNDS_BINARY, args, {.cwd = dir.path()});
    // Far below the hour the stand-in sleeps; no test of speed.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
    logs[i] = dir.read("log");
  }
  EXPECT_EQ(runs[0].err, "hang.zip: reading the description was stopped after 2 s.\n");
  EXPECT_EQ(runs[0].status, 1);
  EXPECT_EQ(logs[0], "stopped\n" + done);
  EXPECT_EQ(runs[1].out, runs[0].out);
  EXPECT_EQ(runs[1].err, runs[0].err);
  EXPECT_EQ(runs[1].status, runs[0].status);
  // The others are done in any order among themselves, all before hang.zip
  // is stopped.
  ASSERT_TRUE(logs[1].ends_with("stopped\n")) << logs[1];
  std::vector<std::string> lines;
  std::istringstream in(logs[1].substr(0, logs[1].size() - 8));
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::accumulate(lines.begin(), lines.end(), std::string()), done);
}

// A worker killed while it handles a name fails that name with a message;
// the run goes on with the others and ends, with status 1.
TEST_F(JobsStandIns, AWorkerThatDiesFailsItsNameAndTheRunGoesOn) {
  stand_in("case \"$FILENAME\" in\n"
           "  hang.zip) echo $PPID >worker.tmp && mv worker.tmp worker; exec sleep 3600;;\n"
           "esac\n"
           "echo \"desc of $FILENAME\"\n");
  for (const char *name : {"hang.zip", "a.zip", "b.zip"}) dir.write(name, zip_archive({{"FILE_ID.DIZ", "x\r\n"}}));
  Child child = testing_support::start(TEST_EXTRACTORS_BINARY, {"dizscan", "--jobs=2", "a.zip", "hang.zip", "b.zip"},
                                       {.cwd = dir.path()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!dir.exists("worker") && std::chrono::steady_clock::now() < deadline) {
    const timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
  }
  ASSERT_TRUE(dir.exists("worker"));
  const pid_t worker = static_cast<pid_t>(std::stol(dir.read("worker")));
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  const RunResult r = child.finish();
  EXPECT_EQ(r.out, "desc of a.zip\ndesc of b.zip\n");
  EXPECT_EQ(r.err, "hang.zip: its worker process was killed by signal 9 before it was done.\n");
  EXPECT_EQ(r.status, 1);
}

// A run killed outright (SIGKILL) takes its workers with it, and each
// worker cleans up as a signal makes it: it stops its extractor's group
// with SIGTERM, which the stand-ins notice, before it ends.
TEST_F(JobsStandIns, WorkersDieWithTheRunAndCleanUp) {
  stand_in("trap 'echo stopped >>log; exit 1' TERM\n"
           "echo $PPID >\"$FILENAME.tmp\" && mv \"$FILENAME.tmp\" \"$FILENAME.worker\"\n"
           "sleep 3600 & wait\n");
  for (const char *name : {"a.zip", "b.zip"}) dir.write(name, zip_archive({{"FILE_ID.DIZ", "x\r\n"}}));
  // The workers left behind come to this process, which reaps them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Child child = testing_support::start(TEST_EXTRACTORS_BINARY, {"dizscan", "--jobs=2", "a.zip", "b.zip"},
                                       {.cwd = dir.path()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!(dir.exists("a.zip.worker") && dir.exists("b.zip.worker")) && std::chrono::steady_clock::now() < deadline) {
    const timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
  }
  ASSERT_TRUE(dir.exists("a.zip.worker") && dir.exists("b.zip.worker"));
  child.send(SIGKILL);
  EXPECT_EQ(child.finish().status, 128 + SIGKILL);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0 && errno == ECHILD) break;
    const timespec pause{0, 2'000'000};
    if (reaped == 0) nanosleep(&pause, nullptr);
  }
  // Whatever is left after a minute fails the test and is killed.
  for (const pid_t left : children_of(getpid())) {
    ADD_FAILURE() << "process " << left << " is still there";
    kill(left, SIGKILL);
    waitpid(left, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  for (const char *name : {"a.zip.worker", "b.zip.worker"}) {
    errno = 0;
    EXPECT_EQ(kill(static_cast<pid_t>(std::stol(dir.read(name))), 0), -1) << name;
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_EQ(dir.read("log"), "stopped\nstopped\n");
}

// The progress line, as a terminal shows it: drawn (a carriage return and
// an erase of the line, then the counts) once the run has taken more than
// 2 seconds, erased before any output and drawn again after, cleared at the
// end. What is left once the line is taken out is exactly what the run
// writes without a terminal.
TEST_F(JobsStandIns, TheProgressLineShowsOnATerminalAlone) {
  // slow.zip takes 3 seconds; held.zip waits until the line has been seen.
  stand_in("case \"$FILENAME\" in\n"
           "  slow.zip) sleep 3;;\n"
           "  held.zip) i=0; until [ -e release ] || [ $i -ge 600 ]; do sleep 0.1; i=$((i+1)); done;;\n"
           "esac\n"
           "echo \"desc of $FILENAME\"\n");
  for (const char *name : {"slow.zip", "held.zip", "a.zip"}) dir.write(name, zip_archive({{"FILE_ID.DIZ", "x\r\n"}}));
  dir.write("good.dms", example_archive());
  const std::regex line("\r\x1b\\[K([0-9]+ of [0-9]+ names done, [0-9]+ failed)?");
  const struct {
    const char *what;
    std::vector<std::string> args;
    bool stdout_too;  // standard output on the terminal too
  } rows[] = {
      {"one process", {"--jobs=1", "slow.zip", "good.dms", "a.zip", "missing.dms"}, false},
      {"one process, output on the terminal", {"--jobs=1", "slow.zip", "good.dms", "a.zip", "missing.dms"}, true},
      {"four workers", {"--jobs=4", "held.zip", "good.dms", "a.zip", "missing.dms"}, false},
      {"four workers, output on the terminal", {"--jobs=4", "held.zip", "good.dms", "a.zip", "missing.dms"}, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    write_file(dir / "release", "");
    std::vector<std::string> args{"dizscan", "-s"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const RunResult plain = testing_support::run(TEST_EXTRACTORS_BINARY, args, {.cwd = dir.path()});
    EXPECT_EQ(plain.err.find("names done"), std::string::npos);
    std::remove((dir / "release").c_str());
    const TerminalRun shown = run_on_pty(TEST_EXTRACTORS_BINARY, args, dir.path(), row.stdout_too,
                                         [&](const std::string &terminal) {
                                           if (terminal.find("names done") != std::string::npos)
                                             write_file(dir / "release", "");
                                         });
    EXPECT_EQ(shown.status, plain.status);
    // Drawn, and erased after it was drawn last.
    const std::size_t last = shown.terminal.rfind(" of 4 names done, ");
    ASSERT_NE(last, std::string::npos) << shown.terminal;
    EXPECT_NE(shown.terminal.find("\r\x1b[K", last), std::string::npos) << shown.terminal;
    const std::string left = std::regex_replace(shown.terminal, line, "");
    if (row.stdout_too) {
      EXPECT_EQ(left, plain.out + plain.err);
    } else {
      EXPECT_EQ(shown.out, plain.out);
      EXPECT_EQ(left, plain.err);
    }
    // Drawn only where a line starts: never behind output on the same line.
    for (std::size_t at = shown.terminal.find("names done"); at != std::string::npos;
         at = shown.terminal.find("names done", at + 1)) {
      const std::size_t drawn = shown.terminal.rfind("\r\x1b[K", at);
      ASSERT_NE(drawn, std::string::npos);
      const std::string before = std::regex_replace(shown.terminal.substr(0, drawn), line, "");
      EXPECT_TRUE(before.empty() || before.back() == '\n') << shown.terminal;
    }
  }
}

// A signal that ends the run clears the progress line first.
TEST_F(JobsStandIns, ASignalClearsTheProgressLine) {
  // The stand-in, for either name, says which process the run is (its
  // worker's parent) and waits until it is stopped.
  stand_in("read -r _ _ _ run _ </proc/$PPID/stat\necho $run >run.tmp && mv run.tmp run\nsleep 3600 & wait\n");
  for (const char *name : {"held.zip", "a.zip"}) dir.write(name, zip_archive({{"FILE_ID.DIZ", "x\r\n"}}));
  bool sent = false;
  const TerminalRun shown =
      run_on_pty(TEST_EXTRACTORS_BINARY, {"dizscan", "--jobs=2", "held.zip", "a.zip"}, dir.path(), false,
                 [&](const std::string &terminal) {
                   if (sent || terminal.find("names done") == std::string::npos || !dir.exists("run")) return;
                   sent = kill(static_cast<pid_t>(std::stol(dir.read("run"))), SIGTERM) == 0;
                 });
  EXPECT_TRUE(sent);
  EXPECT_EQ(shown.status, 128 + SIGTERM);
  EXPECT_EQ(shown.terminal, "\r\x1b[K0 of 2 names done, 0 failed\r\x1b[K");
}

}  // namespace
