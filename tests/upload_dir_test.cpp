// dizscan in a directory that others write into, with other runs at work on
// the same archives: planted files are never followed or written, nothing
// is opened that is no regular file, links of other users are not followed,
// two runs on one archive never lose data, a lock or a file lease that
// another user holds is waited for within a bound, and size limits and stop
// signals leave every archive whole. The README's upload scripts, run by two nodes at once over
// one upload directory, store what one run stores.
//
// Runs are stopped at a chosen system call by the fault shim's stop action,
// so each interleaving happens exactly, without timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/config.h"
#include "tests/e2e.h"
#include "tests/example_archive.h"
#include "tests/fault.h"

using namespace testing_support;

namespace {

const std::string kDescText = "abc\n";

// An archive with a head and a tail banner and no description, and what
// stripping makes of it. The copy back writes it in one piece.
struct Subject {
  std::string original;
  std::string stripped;
};

Subject banner_subject() {
  std::string big(15000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  DmsBuilder original, stripped;
  original.add(0xFFFF, "Call our BBS!");
  for (DmsBuilder *b : {&original, &stripped}) b->add(0, "boot").add(1, big).add(2, "two");
  original.add(0xFFFF, "tail banner");
  return {original.bytes(), stripped.bytes()};
}

std::string dialogue(const std::string &name, int lines) {
  std::string out = "Please enter file_id.diz description for file '" + name + "'...\n" +
                    "Finish with a blank line, you can enter up to 15 lines\n\n" +
                    "[00][---------+---------+---------+---------+----]\n";
  for (int i = 1; i <= lines + 1; ++i) out += "[0" + std::to_string(i) + "]:";
  char count[64];
  std::snprintf(count, sizeof count, "\n[%02d] lines entered, packing desc...", lines);
  return out + count;
}

constexpr char kStripped[] = "Stripped 1 head, 1 tail and 0 track banners\n";
constexpr char kNothingStripped[] = "Stripped 0 head, 0 tail and 0 track banners\n";

// Options that stop the run at the nth call of a kind on the file named
// name (exactly), or on a file whose path holds path.
RunOptions stop_at(const std::string &call, int nth, const std::string &name, const std::string &path = "",
                   const std::string &input = "") {
  RunOptions options{.input = input};
  options.env = fault_env({.call = call, .nth = nth, .path = path, .name = name, .stop = true});
  return options;
}

// What a run printed and its status, against what it should have given.
void expect_run(const RunResult &r, const RunResult &expected) {
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(r.err, expected.err);
  EXPECT_EQ(r.status, expected.status);
}

class UploadDir : public EndToEnd {
 protected:
  // Names in the scratch directory other than those listed.
  std::vector<std::string> others(const std::vector<std::string> &known) const {
    std::vector<std::string> rest;
    for (const std::string &name : dir.entries())
      if (std::find(known.begin(), known.end(), name) == known.end()) rest.push_back(name);
    return rest;
  }

  Child start(const std::vector<std::string> &args, RunOptions options) {
    options.cwd = dir.path();
    return start_dizscan(args, options);
  }
};

// ---- planted files ----------------------------------------------------------

TEST_F(UploadDir, APlantedFileIdDizIsNeverWritten) {
  const std::string desc = "A description\r\n";
  const std::string archive = DmsBuilder().add(0, "boot").add(80, desc).bytes();
  const std::string secret = "root:only\n";
  struct Plant {
    const char *what;
    void (*make)(const ScratchDir &);
  };
  const Plant plants[] = {
      {"symlink to a file", [](const ScratchDir &d) { ASSERT_EQ(symlink("secret", (d / "file_id.diz").c_str()), 0); }},
      {"dangling symlink", [](const ScratchDir &d) { ASSERT_EQ(symlink("made", (d / "file_id.diz").c_str()), 0); }},
      {"symlink to an archive", [](const ScratchDir &d) { ASSERT_EQ(symlink("a.dms", (d / "file_id.diz").c_str()), 0); }},
      {"FIFO without a reader", [](const ScratchDir &d) { ASSERT_EQ(mkfifo((d / "file_id.diz").c_str(), 0666), 0); }},
      {"FIFO with a reader", [](const ScratchDir &d) { ASSERT_EQ(mkfifo((d / "file_id.diz").c_str(), 0666), 0); }},
      {"hard link to another file", [](const ScratchDir &d) { ASSERT_EQ(link((d / "secret").c_str(), (d / "file_id.diz").c_str()), 0); }},
      {"directory", [](const ScratchDir &d) { ASSERT_EQ(mkdir((d / "file_id.diz").c_str(), 0755), 0); }},
  };
  for (const Plant &plant : plants) {
    SCOPED_TRACE(plant.what);
    const ScratchDir d;
    d.write("a.dms", archive);
    d.write("secret", secret);
    plant.make(d);
    int reader = -1;
    if (std::string(plant.what) == "FIFO with a reader") reader = open((d / "file_id.diz").c_str(), O_RDONLY | O_NONBLOCK);
    const RunResult r = run_dizscan({"a.dms"}, {.cwd = d.path()});
    EXPECT_EQ(r.out, "Can't open output!\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(d.read("a.dms"), archive);
    EXPECT_EQ(d.read("secret"), secret);
    EXPECT_FALSE(d.exists("made"));
    if (reader >= 0) {
      char byte;
      EXPECT_LE(read(reader, &byte, 1), 0) << "something was written into the FIFO";
      close(reader);
    }
  }
}

TEST_F(UploadDir, AnArchiveThatIsNoFileIsRefused) {
  struct Plant {
    const char *what;
    const char *err;
    bool writer;
  };
  const Plant plants[] = {
      {"FIFO", "Failed to open file x.dms: Not a regular file\n", false},
      {"FIFO with a writer", "Failed to open file x.dms: Not a regular file\n", true},
      {"socket", "Failed to open file x.dms: Not a regular file\n", false},
  };
  for (const Plant &plant : plants) {
    SCOPED_TRACE(plant.what);
    const ScratchDir d;
    const std::string path = d / "x.dms";
    int held = -1;
    if (std::string(plant.what) == "socket") {
      held = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(bind(held, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    } else {
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
      if (plant.writer) held = open(path.c_str(), O_RDWR);
    }
    for (const auto &args : {std::vector<std::string>{"x.dms"}, {"-t", "x.dms"}, {"-r", "x.dms"}, {"-a", "x.dms"}}) {
      const RunResult r = run_dizscan(args, {.cwd = d.path(), .close_stdin = true});
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, plant.err);
      EXPECT_EQ(r.status, 1);
    }
    if (held >= 0) close(held);
  }
}

// A child of this process blocked in open() at path, as a writer (or a
// reader) of a FIFO waits for its other end. It stays blocked as long as
// nobody opens the FIFO the other way.
class BlockedOpener {
 public:
  BlockedOpener(const std::string &path, int flags) : pid_(fork()) {
    if (pid_ == 0) _exit(open(path.c_str(), flags) >= 0 ? 0 : 1);
    EXPECT_GT(pid_, 0) << "fork: " << std::strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!blocked()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the opener of " << path << " never blocked";
        return;
      }
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  ~BlockedOpener() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  BlockedOpener(const BlockedOpener &) = delete;
  BlockedOpener &operator=(const BlockedOpener &) = delete;

  // Still in its open(): nothing has opened the FIFO the other way. A
  // process woken there is runnable at once, and no longer shows the call.
  bool blocked() const { return pid_ > 0 && current_syscall(pid_) == SYS_openat; }

 private:
  pid_t pid_;
};

TEST_F(UploadDir, NoSpecialFileIsOpened) {
  // A FIFO under each name with a writer blocked in open(), or links to
  // one FIFO, or to a file of procfs, which stats as a regular file.
  enum class Plant { kFifos, kLinksToAFifo, kLinksToProcfs };
  const bool unzip = is_executable(DIZSCAN_UNZIP);
  for (const Plant plant : {Plant::kFifos, Plant::kLinksToAFifo, Plant::kLinksToProcfs}) {
    SCOPED_TRACE(static_cast<int>(plant));
    const ScratchDir d;
    std::vector<std::unique_ptr<BlockedOpener>> writers;
    for (const char *name : {"x.dms", "x.zip"}) {
      const std::string path = d / name;
      if (plant == Plant::kFifos) {
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        writers.push_back(std::make_unique<BlockedOpener>(path, O_WRONLY));
      } else {
        ASSERT_EQ(symlink(plant == Plant::kLinksToProcfs ? "/proc/version" : "pipe", path.c_str()), 0);
      }
    }
    if (plant == Plant::kLinksToAFifo) {
      ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0666), 0);
      writers.push_back(std::make_unique<BlockedOpener>(d / "pipe", O_WRONLY));
    }
    const std::string refused = "Failed to open file x.dms: Not a regular file\n";
    // Where the archive is to be changed, a link under its name is not
    // followed at all.
    const std::string changed = plant == Plant::kFifos ? refused : "x.dms is a symbolic link; it was left as it was.\n";
    const struct {
      std::vector<std::string> args;
      std::string err;
    } runs[] = {
        {{"x.dms"}, refused},
        {{"-t", "x.dms"}, refused},
        {{"-r", "x.dms"}, changed},
        {{"-a", "x.dms"}, changed},
        {{"x.zip"}, "Failed to open file x.zip: Not a regular file\n"},
    };
    for (const auto &r : runs) {
      SCOPED_TRACE(::testing::PrintToString(r.args));
      if (r.args[0] == "x.zip" && !unzip) continue;
      const RunResult result = run_dizscan(r.args, {.cwd = d.path(), .input = "abc\n\n"});
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, r.err);
      EXPECT_EQ(result.status, 1);
    }
    for (const auto &writer : writers) EXPECT_TRUE(writer->blocked()) << "a writer was let through";
  }
}

TEST_F(UploadDir, AReaderBlockedAtFileIdDizIsNotLetThrough) {
  const std::string archive = DmsBuilder().add(0, "boot").add(80, "A description\r\n").bytes();
  dir.write("a.dms", archive);
  ASSERT_EQ(mkfifo((dir / "file_id.diz").c_str(), 0666), 0);
  const BlockedOpener reader(dir / "file_id.diz", O_RDONLY);
  const RunResult r = run({"a.dms"});
  EXPECT_EQ(r.out, "Can't open output!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(reader.blocked()) << "the reader was let through";
}

TEST_F(UploadDir, WithoutProcNoNameIsOpened) {
  // A mount namespace of the run's own, with an empty file system over
  // /proc. The sanitizers need /proc, so the plain binary runs.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (!is_executable("/usr/bin/unshare")) GTEST_SKIP() << "/usr/bin/unshare is not installed";
  dir.write("a.dms", example_archive());
  dir.write("a.zip", "");
  std::vector<std::string> args{"dizscan", "a.dms"};
  std::string err = "Failed to open file a.dms: /proc is not mounted\n";
  if (is_executable(DIZSCAN_UNZIP)) {
    args.push_back("a.zip");
    err += "Failed to open file a.zip: /proc is not mounted\n";
  }
  const RunResult r = testing_support::run(
      DIZSCAN_PLAIN_BINARY, args,
      {.cwd = dir.path(),
       .wrapper = {"/usr/bin/unshare", "--mount", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(dir.exists("file_id.diz"));
}

// ---- symbolic links ---------------------------------------------------------

TEST_F(UploadDir, OnlyLinksOfRootOrTheRunningUserAreFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant links of another user";
  const Subject s = banner_subject();
  const std::string with_desc = s.original + desc_record(kDescText);
  // The archive outside the upload directory, and the ways to it from
  // there: links owned by another user and by root, to it and to its
  // directory.
  const auto plant = [&](const ScratchDir &d) {
    ASSERT_EQ(mkdir((d / "files").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d / "up").c_str(), 0755), 0);
    d.write("files/t.dms", s.original);
    d.write("files/t.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));  // an empty ZIP archive
    const struct {
      const char *link, *target;
      bool theirs;
    } links[] = {
        {"up/theirs.dms", "../files/t.dms", true}, {"up/theirs", "../files", true},
        {"up/theirs.zip", "../files/t.zip", true}, {"up/own.dms", "../files/t.dms", false},
        {"up/base", "../files", false},            {"up/own.zip", "../files/t.zip", false},
    };
    for (const auto &l : links) {
      ASSERT_EQ(symlink(l.target, (d / l.link).c_str()), 0);
      if (l.theirs) {
        ASSERT_EQ(lchown((d / l.link).c_str(), unprivileged_uid(), unprivileged_gid()), 0);
      }
    }
  };
  const auto foreign = [](const std::string &name) {
    return name + ": a symbolic link owned by another user is not followed.\n";
  };
  const auto linked = [](const std::string &name) { return name + " is a symbolic link; it was left as it was.\n"; };
  const std::string empty_zip = "warning [up/own.zip]:  zipfile is empty\n";
  struct Row {
    std::vector<std::string> args;
    RunResult expected;
    std::string target;  // files/t.dms afterwards
    bool unprivileged = false;
  };
  const Row rows[] = {
      // Another user's link, as the last component and as a directory.
      {{"up/theirs.dms"}, {"", foreign("up/theirs.dms"), 1}, s.original},
      {{"-t", "up/theirs.dms"}, {"", foreign("up/theirs.dms"), 1}, s.original},
      {{"-r", "up/theirs.dms"}, {"", linked("up/theirs.dms"), 1}, s.original},
      {{"-a", "up/theirs.dms"}, {"", linked("up/theirs.dms"), 1}, s.original},
      {{"up/theirs/t.dms"}, {"", foreign("up/theirs/t.dms"), 1}, s.original},
      {{"-t", "up/theirs/t.dms"}, {"", foreign("up/theirs/t.dms"), 1}, s.original},
      {{"-r", "up/theirs/t.dms"}, {"", foreign("up/theirs/t.dms"), 1}, s.original},
      {{"-a", "up/theirs/t.dms"}, {"", foreign("up/theirs/t.dms"), 1}, s.original},
      {{"up/theirs.zip"}, {"", foreign("up/theirs.zip"), 1}, s.original},
      // Root's own: followed for reading; as the last component never where
      // the archive is to be changed.
      {{"up/own.dms"}, {"", "", 0}, s.original},
      {{"-t", "up/own.dms"}, {"", "", 0}, s.original},
      {{"-r", "up/own.dms"}, {"", linked("up/own.dms"), 1}, s.original},
      {{"-a", "up/own.dms"}, {"", linked("up/own.dms"), 1}, s.original},
      {{"up/own.zip"}, {"", empty_zip, 0}, s.original},
      // A linked base directory of root's works in every mode.
      {{"-t", "up/base/t.dms"}, {"", "", 0}, s.original},
      {{"-r", "up/base/t.dms"}, {kStripped, "", 0}, s.stripped},
      {{"-a", "up/base/t.dms"}, {dialogue("up/base/t.dms", 1) + "done.\r\n", "", 0}, with_desc},
      // The user running dizscan follows links of its own.
      {{"up/theirs/t.dms"}, {"", "", 0}, s.original, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args) + (row.unprivileged ? " as the other user" : ""));
    if (row.args.back().ends_with(".zip") && !is_executable(DIZSCAN_UNZIP)) continue;
    const ScratchDir d;
    plant(d);
    if (row.unprivileged) {
      ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    }
    const RunResult r = run_dizscan(row.args, {.cwd = d.path(), .input = "abc\n\n", .unprivileged = row.unprivileged});
    expect_run(r, row.expected);
    EXPECT_EQ(hex(d.read("files/t.dms")), hex(row.target));
    EXPECT_FALSE(d.exists("file_id.diz"));
  }
}

// A directory on the way swapped for a link to another directory while a
// rewrite is at work: every file of the rewrite is made, synced, played and
// removed in the directory its name led to, and nothing is made, written or
// left in the other one.
TEST_F(UploadDir, ADirectorySwappedForALinkMidRewriteMovesNothing) {
  const Subject s = banner_subject();
  struct Row {
    const char *name;
    std::vector<std::string> args;
    Fault stop;
    bool left_copy = false;  // a -r killed before it cut the archive short left its copy first
    RunResult expected;
  };
  const Row rows[] = {
      {"-r waiting for the lock", {"-r", "sub/x.dms"}, {.call = "flock", .name = "x.dms"}, false, {kStripped, "", 0}},
      {"-r making its copy", {"-r", "sub/x.dms"}, {.call = "openat", .path = "dizscan-strip-"}, false,
       {kStripped, "", 0}},
      {"-r syncing the directory", {"-r", "sub/x.dms"}, {.call = "fsync", .name = "."}, false, {kStripped, "", 0}},
      {"-r removing its copy", {"-r", "sub/x.dms"}, {.call = "unlinkat", .path = "dizscan-strip-"}, false,
       {kStripped, "", 0}},
      {"the next run waiting to finish the copy back",
       {"-t", "sub/x.dms"},
       {.call = "flock", .name = "x.dms"},
       true,
       {"", "sub/x.dms: finished an interrupted banner strip.\n", 0}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    for (const char *d : {"sub", "sub.old", "other"}) std::filesystem::remove_all(dir / d);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "other").c_str(), 0755), 0);
    dir.write("sub/x.dms", s.original);
    dir.write("other/x.dms", s.original);
    if (row.left_copy) {
      RunOptions kill;
      kill.env = fault_env({.call = "ftruncate", .name = "x.dms", .kill = true});
      EXPECT_EQ(run({"-r", "sub/x.dms"}, kill).status, 128 + SIGKILL);
    }
    Fault stop = row.stop;
    stop.stop = true;
    Child child = start(row.args, {.env = fault_env(stop)});
    ASSERT_TRUE(child.wait_until_stopped());
    ASSERT_EQ(rename((dir / "sub").c_str(), (dir / "sub.old").c_str()), 0);
    ASSERT_EQ(symlink("other", (dir / "sub").c_str()), 0);
    child.send(SIGCONT);
    expect_run(child.finish(), row.expected);
    EXPECT_EQ(hex(dir.read("sub.old/x.dms")), hex(s.stripped));
    EXPECT_EQ(hex(dir.read("other/x.dms")), hex(s.original));
    for (const char *d : {"sub.old", "other"}) {
      std::vector<std::string> names;
      for (const auto &entry : std::filesystem::directory_iterator(dir / d))
        names.push_back(entry.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"x.dms"}) << d;
    }
  }
}

// ---- two runs on one archive ------------------------------------------------

TEST_F(UploadDir, TwoRunsOnOneArchiveLoseNothing) {
  const Subject s = banner_subject();
  const std::string other = DmsBuilder().add(0xFFFF, "another BBS").add(1, "other").bytes();
  enum class Meanwhile { kSecondRun, kSwapArchive, kGrowArchive };
  // What the archive grows by under kGrowArchive: fewer bytes than a record
  // header, which a scan takes for a trailing fragment.
  const std::string grown = "more";
  struct Row {
    const char *name;
    std::vector<std::string> first;
    RunOptions first_options;
    Meanwhile meanwhile;
    std::vector<std::string> second;
    std::string second_input;
    RunResult first_result;
    RunResult second_result;
    std::string archive;  // a.dms afterwards
    std::string checked = "";  // the file first under the name, when another is renamed over it
    std::optional<std::string> diz = std::nullopt;  // file_id.diz afterwards, if any
  };
  const std::string a_abc = dialogue("a.dms", 1) + "done.\r\n";
  const std::string waits = "Waiting for a.dms: another process holds its lock.\n";
  const Row rows[] = {
      // The first -r is stopped in its copy back, holding the archive
      // exclusively; the second waits and finds nothing left to strip.
      {"-r then -r", {"-r", "a.dms"}, stop_at("write", 1, "a.dms"), Meanwhile::kSecondRun, {"-r", "a.dms"}, "",
       {kStripped, "", 0}, {kNothingStripped, waits, 0}, s.stripped},
      // -a is stopped writing its record; -r waits and keeps it.
      {"-a then -r", {"-a", "a.dms"}, stop_at("write", 1, "a.dms", "", "abc\n\n"), Meanwhile::kSecondRun,
       {"-r", "a.dms"}, "", {a_abc, "", 0}, {kStripped, waits, 0}, s.stripped + desc_record(kDescText)},
      // -a waits for the -r that is copying back, then adds to its result.
      {"-r then -a", {"-r", "a.dms"}, stop_at("write", 1, "a.dms"), Meanwhile::kSecondRun, {"-a", "a.dms"},
       "abc\n\n", {kStripped, "", 0}, {a_abc, waits, 0}, s.stripped + desc_record(kDescText)},
      // Both dialogues are done before either appends: the first is stopped
      // just before it locks the archive for its append (its third flock).
      // The second appends; the first finds the archive changed.
      {"-a then -a", {"-a", "a.dms"}, stop_at("flock", 3, "a.dms", "", "abc\n\n"), Meanwhile::kSecondRun,
       {"-a", "a.dms"}, "xyz\n\n",
       {dialogue("a.dms", 1), "a.dms changed while the description was entered; nothing was appended.\r\n", 1},
       {dialogue("a.dms", 1) + "done.\r\n", "", 0}, s.original + desc_record("xyz\n")},
      // The first -a is stopped writing its record, holding the archive
      // exclusively; the second waits for it, then finds the description
      // and only shows it.
      {"-a appending, then -a", {"-a", "a.dms"}, stop_at("write", 1, "a.dms", "", "abc\n\n"),
       Meanwhile::kSecondRun, {"-a", "a.dms"}, "xyz\n\n", {a_abc, "", 0}, {kDescText, waits, 0},
       s.original + desc_record(kDescText), "", kDescText},
      // A test during the copy back waits for it and sees the result.
      {"-t during -r", {"-r", "a.dms"}, stop_at("write", 1, "a.dms"), Meanwhile::kSecondRun, {"-t", "a.dms"}, "",
       {kStripped, "", 0}, {"", waits, 0}, s.stripped},
      // Another archive renamed over the name after the check, before -r
      // makes its copy: -r writes the file it checked, now under the other
      // name, through the descriptor it found it by, and the file renamed in
      // is left alone.
      {"rename before -r writes", {"-r", "a.dms"}, stop_at("openat", 1, "", "dizscan-"), Meanwhile::kSwapArchive,
       {}, "", {kStripped, "", 0}, {}, other, s.stripped},
      // The same during -a's dialogue: the name no longer leads to the
      // checked file, and nothing is appended to either.
      {"rename during -a's dialogue", {"-a", "a.dms"}, stop_at("flock", 3, "a.dms", "", "abc\n\n"),
       Meanwhile::kSwapArchive, {}, "",
       {dialogue("a.dms", 1), "a.dms changed while the description was entered; nothing was appended.\r\n", 1}, {},
       other, s.original},
      // The archive grows during the dialogue, as one still being uploaded
      // does: what was added stays, and nothing is appended after it.
      {"growth during -a's dialogue", {"-a", "a.dms"}, stop_at("flock", 3, "a.dms", "", "abc\n\n"),
       Meanwhile::kGrowArchive, {}, "",
       {dialogue("a.dms", 1), "a.dms changed while the description was entered; nothing was appended.\r\n", 1}, {},
       s.original + grown},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    dir.write("a.dms", s.original);
    ASSERT_EQ(link((dir / "a.dms").c_str(), (dir / "checked.dms").c_str()), 0);
    Child first = start(row.first, row.first_options);
    ASSERT_TRUE(first.wait_until_stopped());
    std::optional<Child> second;
    if (row.meanwhile == Meanwhile::kSecondRun) {
      second.emplace(start(row.second, {.input = row.second_input}));
      second->wait_until_locking_or_ended();
    } else if (row.meanwhile == Meanwhile::kGrowArchive) {
      const int fd = open((dir / "a.dms").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(write(fd, grown.data(), grown.size()), static_cast<ssize_t>(grown.size()));
      close(fd);
    } else {
      dir.write("other.dms", other);
      ASSERT_EQ(rename((dir / "other.dms").c_str(), (dir / "a.dms").c_str()), 0);
    }
    first.send(SIGCONT);
    const RunResult r1 = first.finish();
    EXPECT_EQ(r1.out, row.first_result.out);
    EXPECT_EQ(r1.err, row.first_result.err);
    EXPECT_EQ(r1.status, row.first_result.status);
    if (second) {
      const RunResult r2 = second->finish();
      EXPECT_EQ(r2.out, row.second_result.out);
      EXPECT_EQ(r2.err, row.second_result.err);
      EXPECT_EQ(r2.status, row.second_result.status);
    }
    EXPECT_EQ(hex(dir.read("a.dms")), hex(row.archive));
    if (row.meanwhile == Meanwhile::kSwapArchive) {
      EXPECT_EQ(hex(dir.read("checked.dms")), hex(row.checked));
    }
    if (row.diz) {
      EXPECT_EQ(dir.read("file_id.diz"), *row.diz);
    } else {
      EXPECT_FALSE(dir.exists("file_id.diz"));
    }
    EXPECT_EQ(others({"a.dms", "checked.dms", "file_id.diz"}), std::vector<std::string>{});
    std::remove((dir / "file_id.diz").c_str());
    std::remove((dir / "a.dms").c_str());
    std::remove((dir / "checked.dms").c_str());
  }
}

// ---- locks held by another user ---------------------------------------------

// A process of the unprivileged user holding a lock on the file name in
// dir: a shell opens it as descriptor 9, has util-linux flock lock that
// descriptor, makes a mark and becomes a sleep that keeps the descriptor,
// so the lock goes exactly when that one process is killed. The directory
// must belong to the unprivileged user.
class LockHolder {
 public:
  LockHolder(const ScratchDir &dir, const std::string &name, bool exclusive)
      : mark_(dir / ("." + name + ".held")),
        child_(start("/bin/sh",
                     {"sh", "-c",
                      std::string("exec 9<\"$0\" && flock ") + (exclusive ? "-x" : "-s") +
                          " 9 && : >\"$1\" && exec sleep 600",
                      name, mark_},
                     {.cwd = dir.path(), .unprivileged = true})) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!file_exists(mark_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the lock on " << name << " was never taken";
        return;
      }
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }

  // Ends the process, and with it the lock.
  void release() {
    child_.send(SIGKILL);
    child_.finish();
    std::remove(mark_.c_str());
  }

 private:
  std::string mark_;
  Child child_;
};

// The dizscan of the tests that waits at most 1 second for the locks of one
// archive and 2 seconds in a run.
const std::string kShortLocks = TEST_LOCKS_BINARY;

std::string waiting(const std::string &name) { return "Waiting for " + name + ": another process holds its lock.\n"; }
std::string locked(const std::string &name) { return name + " is locked by another process; it was left as it was.\n"; }

// The pauses that a run asked for, as the fault shim wrote them down in
// logs/pauses, add up to no more than the bound of one name, the last one cut
// to what is left of it. Unlike the time the run takes, that holds however
// slowly the machine runs.
void expect_pauses_within_the_bound(const ScratchDir &logs) {
  const std::string asked = logs.exists("pauses") ? logs.read("pauses") : "";
  long long paused = 0;
  for (std::size_t at = 0, end; (end = asked.find('\n', at)) != std::string::npos; at = end + 1)
    paused += std::stoll(asked.substr(at, end - at));
  EXPECT_LE(paused, 1'000'000'000) << "nanoseconds of pauses asked for:\n" << asked;
}

// Runs of the dizscan with short waits, in the scratch directory.
class ShortWaits : public UploadDir {
 protected:
  Child start_short(const std::vector<std::string> &args, RunOptions options) const {
    std::vector<std::string> words{"dizscan"};
    words.insert(words.end(), args.begin(), args.end());
    options.cwd = dir.path();
    return testing_support::start(kShortLocks, words, options);
  }
};

class LockWait : public ShortWaits {
 protected:
  void SetUp() override {
    if (!is_executable("/usr/bin/flock")) GTEST_SKIP() << "/usr/bin/flock is not installed";
    give_to_unprivileged(dir.path());
  }
};

TEST_F(LockWait, ALockHeldByAnotherUserIsWaitedForWithinABound) {
  const Subject s = banner_subject();
  const std::string given_back = "The description entered was not appended:\n" + kDescText;
  struct Row {
    std::vector<std::string> args;
    bool exclusive;  // the lock held
    RunResult expected;
  };
  const std::string gave_up = waiting("x.dms") + locked("x.dms");
  const Row rows[] = {
      {{"x.dms"}, true, {"", gave_up, 1}},
      {{"-t", "x.dms"}, true, {"", gave_up, 1}},
      // Nothing is asked for an archive that cannot be checked.
      {{"-a", "x.dms"}, true, {"", gave_up, 1}},
      {{"-r", "x.dms"}, true, {"", gave_up, 1}},
      // A shared lock keeps out only what writes.
      {{"x.dms"}, false, {"", "", 0}},
      {{"-t", "x.dms"}, false, {"", "", 0}},
      {{"-a", "x.dms"}, false, {dialogue("x.dms", 1), gave_up + given_back, 1}},
      {{"-r", "x.dms"}, false, {"", gave_up, 1}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args) + (row.exclusive ? " exclusive" : " shared"));
    dir.write("x.dms", s.original);
    LockHolder holder(dir, "x.dms", row.exclusive);
    // The shim writes down the pause of each nanosleep of the run.
    const ScratchDir logs;
    const std::string pauses = logs / "pauses";
    const auto before = std::chrono::steady_clock::now();
    const RunResult r = start_short(row.args, {.input = "abc\n\n", .env = fault_env({.pauses = pauses})}).finish();
    const auto waited = std::chrono::steady_clock::now() - before;
    expect_run(r, row.expected);
    if (r.status != 0) {
      EXPECT_GE(waited, std::chrono::seconds(1)) << "given up before the bound";
    }
    // Nor after it.
    expect_pauses_within_the_bound(logs);
    EXPECT_EQ(hex(dir.read("x.dms")), hex(s.original));
    EXPECT_FALSE(dir.exists("file_id.diz"));
    EXPECT_EQ(others({"x.dms", ".x.dms.held"}), std::vector<std::string>{});
    holder.release();
  }
}

TEST_F(LockWait, ALockLetGoDuringTheWaitIsTaken) {
  const Subject s = banner_subject();
  struct Row {
    std::vector<std::string> args;
    bool exclusive;
    int retry;  // the run's flock call that tries again after the first pause
    RunResult expected;
    std::string archive;
  };
  const Row rows[] = {
      {{"x.dms"}, true, 2, {"", waiting("x.dms"), 0}, s.original},
      {{"-t", "x.dms"}, true, 2, {"", waiting("x.dms"), 0}, s.original},
      {{"-r", "x.dms"}, true, 2, {kStripped, waiting("x.dms"), 0}, s.stripped},
      {{"-a", "x.dms"}, true, 2, {dialogue("x.dms", 1) + "done.\r\n", waiting("x.dms"), 0},
       s.original + desc_record(kDescText)},
      // The lock for the append: the shared one, its unlock, the first try
      // of the exclusive one, then its retry.
      {{"-a", "x.dms"}, false, 4, {dialogue("x.dms", 1) + "done.\r\n", waiting("x.dms"), 0},
       s.original + desc_record(kDescText)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args) + (row.exclusive ? " exclusive" : " shared"));
    dir.write("x.dms", s.original);
    LockHolder holder(dir, "x.dms", row.exclusive);
    // The run is stopped before its retry, and the lock goes meanwhile.
    Child child = start_short(row.args, stop_at("flock", row.retry, "x.dms", "", "abc\n\n"));
    ASSERT_TRUE(child.wait_until_stopped());
    holder.release();
    child.send(SIGCONT);
    const RunResult r = child.finish();
    expect_run(r, row.expected);
    EXPECT_EQ(hex(dir.read("x.dms")), hex(row.archive));
  }
}

TEST_F(LockWait, OnceTheRunHasWaitedItsTimeALockedNameFailsAtOnce) {
  const Subject s = banner_subject();
  const std::string desc = "A description\r\n";
  for (const char *name : {"a.dms", "b.dms", "c.dms"}) dir.write(name, s.original);
  dir.write("d.dms", DmsBuilder().add(0, "boot").add(80, desc).bytes());
  LockHolder a(dir, "a.dms", true), b(dir, "b.dms", true), c(dir, "c.dms", true);
  // a and b take the run's 2 seconds between them; c is given up at once,
  // and the run goes on with d.
  const RunResult r = start_short({"a.dms", "b.dms", "c.dms", "d.dms"}, {}).finish();
  EXPECT_EQ(r.out, desc);
  EXPECT_EQ(r.err, waiting("a.dms") + locked("a.dms") + waiting("b.dms") + locked("b.dms") + locked("c.dms"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("file_id.diz"), desc);
}

// ---- leases held by another user --------------------------------------------

// A process of the unprivileged user holding a lease on the file at path,
// which must belong to that user: tests/lease_holder.c, started as root so
// that it reaches the file wherever the build lies, takes the lease as that
// user. A write lease conflicts with any other open of the file, a read
// lease with an open for writing. The holder ignores the kernel's request
// to let go, so the lease goes exactly when the process is killed; the
// kernel itself would take it away only after its lease-break-time, 45
// seconds.
class LeaseHolder {
 public:
  LeaseHolder(const std::string &path, bool write)
      : child_(testing_support::start(LEASE_HOLDER, {"lease_holder", path, write ? "write" : "read",
                                                     std::to_string(unprivileged_uid()),
                                                     std::to_string(unprivileged_gid())})) {
    if (child_.read_until("leased\n") == "leased\n") return;
    ADD_FAILURE() << "the lease on " << path << " was never taken: " << child_.finish().err;
    ended_ = true;
  }

  // Ends the process, and with it the lease.
  void release() {
    if (std::exchange(ended_, true)) return;
    child_.send(SIGKILL);
    child_.finish();
  }

 private:
  Child child_;
  bool ended_ = false;
};

// The report's line of a name given up for a lease held on it, without the
// stat field; waited: whether the run still had time to wait for it.
std::string locked_report(const std::string &name, const std::string &format, bool waited = true) {
  std::string line = R"({"report":2,"file":")";
  line += name;
  line += R"(","format":")";
  line += format;
  line += R"(","result":"locked","messages":[)";
  if (waited) {
    line += R"("Waiting for )";
    line += name;
    line += R"(: another process holds its lock.",)";
  }
  line += '"';
  line += name;
  line += R"( is locked by another process; it was left as it was."]})";
  return line + "\n";
}

// The report's lines without their stat fields, which name a file's device,
// inode and time.
std::string without_stat(std::string out) {
  for (std::size_t at; (at = out.find(R"(,"stat":{)")) != std::string::npos;) out.erase(at, out.find('}', at) + 1 - at);
  return out;
}

// The description member of the ZIP and LHA archives of the tests.
const std::string kMemberDesc = "abc\r\n";
std::string lha_with_desc() { return lha_archive({{.name = "FILE_ID.DIZ", .data = kMemberDesc}}); }

class LeaseWait : public ShortWaits {
 protected:
  struct Row {
    std::vector<std::string> args;
    std::string leased;   // the file that the lease is on
    bool write;           // a write lease; else a read lease
    RunResult expected;   // standard output without the report's stat fields
  };

  // The rows of a write lease on the archive name, which keeps out every
  // open: in every mode the archive is given up unread.
  static std::vector<Row> given_up_in_every_mode(const std::string &name, const std::string &format) {
    const std::vector<std::vector<std::string>> modes = {{}, {"-t"}, {"-r"}, {"-a"}, {"--json", "-t"}};
    std::vector<Row> rows;
    for (const std::vector<std::string> &mode : modes) {
      std::vector<std::string> args = mode;
      args.push_back(name);
      const bool report = !mode.empty() && mode[0] == "--json";
      rows.push_back({args, name, true, {report ? locked_report(name, format) : "", waiting(name) + locked(name), 1}});
    }
    return rows;
  }

  // Runs each row on files, each written anew and given to the unprivileged
  // user, with the row's lease held: the run must give what the row
  // expects, leave every file as it was and make no other, and end well
  // within the kernel's lease-break-time.
  void expect_rows(const std::vector<Row> &rows, const std::vector<std::pair<std::string, std::string>> &files) {
    std::vector<std::string> names;
    for (const auto &[name, bytes] : files) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const Row &row : rows) {
      SCOPED_TRACE(::testing::PrintToString(row.args) + (row.write ? " write lease on " : " read lease on ") +
                   row.leased);
      for (const auto &[name, bytes] : files) give_to_unprivileged(dir.write(name, bytes));
      LeaseHolder holder(dir / row.leased, row.write);
      const ScratchDir logs;
      const auto before = std::chrono::steady_clock::now();
      RunResult r = start_short(row.args, {.env = fault_env({.pauses = logs / "pauses"})}).finish();
      const auto took = std::chrono::steady_clock::now() - before;
      r.out = without_stat(r.out);
      expect_run(r, row.expected);
      if (r.status != 0) {
        EXPECT_GE(took, std::chrono::seconds(1)) << "given up before the bound";
      }
      // Not a measure of speed: a wait for the kernel to break the lease
      // would take 45 seconds.
      EXPECT_LT(took, std::chrono::seconds(20)) << "the lease held the run up past its bound";
      expect_pauses_within_the_bound(logs);
      // The test's own reads would wait for the lease too.
      holder.release();
      for (const auto &[name, bytes] : files) EXPECT_EQ(hex(dir.read(name)), hex(bytes)) << name;
      EXPECT_EQ(dir.entries(), names);
    }
  }
};

TEST_F(LeaseWait, ALeaseOnADmsArchiveIsWaitedForWithinABound) {
  const Subject s = banner_subject();
  const std::string gave_up = waiting("x.dms") + locked("x.dms");
  std::vector<Row> rows = given_up_in_every_mode("x.dms", "dms");
  // A read lease keeps out only what opens the archive for writing: -r,
  // which would strip its banners, and -a, which opens it for writing
  // before it asks anything.
  const std::vector<Row> read_lease = {
      {{"x.dms"}, "x.dms", false, {"", "", 0}},
      {{"-t", "x.dms"}, "x.dms", false, {"", "", 0}},
      {{"-r", "x.dms"}, "x.dms", false, {"", gave_up, 1}},
      {{"-a", "x.dms"}, "x.dms", false, {"", gave_up, 1}},
      {{"--json", "-t", "x.dms"},
       "x.dms",
       false,
       {R"({"report":2,"file":"x.dms","format":"dms","result":"no-description","messages":[]})"
        "\n",
        "", 0}},
  };
  rows.insert(rows.end(), read_lease.begin(), read_lease.end());
  expect_rows(rows, {{"x.dms", s.original}});
}

TEST_F(LeaseWait, ALeaseOnAZipOrLhaArchiveIsWaitedForWithinABound) {
  if (!is_executable(kZipProgram) || !is_executable(DIZSCAN_UNZIP)) GTEST_SKIP() << "zip or unzip is missing";
  // Both are opened for reading alone, in every mode.
  std::vector<Row> rows = given_up_in_every_mode("x.zip", "zip");
  const std::vector<Row> lha = given_up_in_every_mode("x.lha", "lha");
  rows.insert(rows.end(), lha.begin(), lha.end());
  expect_rows(rows, {{"x.zip", zip_archive({{"FILE_ID.DIZ", kMemberDesc}})}, {"x.lha", lha_with_desc()}});
}

TEST_F(LeaseWait, ALeaseOnFileIdDizIsWaitedForWithinABound) {
  const std::string archive = DmsBuilder().add(0, "boot").add(80, kDescText).bytes();
  // The display opens file_id.diz for writing, which a read lease keeps
  // out; when it is given up, nothing is shown, as for any file_id.diz
  // that cannot be opened.
  const RunResult not_written = {
      "Can't open output!\n",
      waiting("file_id.diz") + "file_id.diz is locked by another process; it was not written.\n", 1};
  const std::vector<Row> rows = {
      {{"x.dms"}, "file_id.diz", false, not_written},
      {{"-a", "x.dms"}, "file_id.diz", false, not_written},
      // The other modes never open it.
      {{"-t", "x.dms"}, "file_id.diz", false, {"", "", 0}},
      {{"-r", "x.dms"}, "file_id.diz", false, {kNothingStripped, "", 0}},
      {{"--json", "-t", "x.dms"},
       "file_id.diz",
       false,
       {R"({"report":2,"file":"x.dms","format":"dms","result":"ok","messages":[],"description":{"bytes":4,"base64":"YWJjCg==","text":"abc\n","charset":"ISO-8859-1"}})"
        "\n",
        "", 0}},
  };
  expect_rows(rows, {{"x.dms", archive}, {"file_id.diz", "old description\r\n"}});
}

TEST_F(LeaseWait, OnceTheRunHasWaitedItsTimeALeasedNameFailsAtOnce) {
  // The report that an upload script makes of every upload: a and b take
  // the run's 2 seconds between them; c is given up at once, and the run
  // goes on with d.
  const std::string with_desc = DmsBuilder().add(0, "boot").add(80, kDescText).bytes();
  give_to_unprivileged(dir.write("a.dms", with_desc));
  give_to_unprivileged(dir.write("b.lha", lha_with_desc()));
  give_to_unprivileged(dir.write("c.dms", with_desc));
  dir.write("d.dms", with_desc);
  LeaseHolder a(dir / "a.dms", true), b(dir / "b.lha", true), c(dir / "c.dms", true);
  const auto before = std::chrono::steady_clock::now();
  RunResult r = start_short({"--json", "-t", "a.dms", "b.lha", "c.dms", "d.dms"}, {}).finish();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  EXPECT_EQ(without_stat(r.out),
            locked_report("a.dms", "dms") + locked_report("b.lha", "lha") + locked_report("c.dms", "dms", false) +
                R"({"report":2,"file":"d.dms","format":"dms","result":"ok","messages":[],"description":{"bytes":4,"base64":"YWJjCg==","text":"abc\n","charset":"ISO-8859-1"}})"
                "\n");
  EXPECT_EQ(r.err, waiting("a.dms") + locked("a.dms") + waiting("b.lha") + locked("b.lha") + locked("c.dms"));
  EXPECT_EQ(r.status, 1);
}

TEST_F(LeaseWait, ALeaseLetGoDuringTheWaitIsHad) {
  const Subject s = banner_subject();
  const std::string archive = s.original + desc_record(kDescText);
  struct LetGoRow {
    std::vector<std::string> args;
    std::string leased;
    bool write;
    int retry;  // the run's open of the leased file that tries again after the first pause
    RunResult expected;
    std::string archive;                     // x.dms afterwards
    std::optional<std::string> file_id_diz;  // file_id.diz afterwards, if any
  };
  const LetGoRow rows[] = {
      {{"x.dms"}, "x.dms", true, 2, {kDescText, waiting("x.dms"), 0}, archive, kDescText},
      // The archive is read, then opened for writing, and that open is tried
      // again.
      {{"-r", "x.dms"}, "x.dms", false, 3, {kStripped, waiting("x.dms"), 0}, s.stripped + desc_record(kDescText), {}},
      {{"x.lha"}, "x.lha", true, 2, {kMemberDesc, waiting("x.lha"), 0}, archive, {}},
      {{"x.dms"}, "file_id.diz", false, 2, {kDescText, waiting("file_id.diz"), 0}, archive, kDescText},
  };
  for (const LetGoRow &row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args) + " lease on " + row.leased);
    std::remove((dir / "file_id.diz").c_str());
    give_to_unprivileged(dir.write("x.dms", archive));
    give_to_unprivileged(dir.write("x.lha", lha_with_desc()));
    if (row.leased == "file_id.diz") give_to_unprivileged(dir.write("file_id.diz", "old description\r\n"));
    LeaseHolder holder(dir / row.leased, row.write);
    // The run is stopped before its retry, and the lease goes meanwhile.
    Child child = start_short(row.args, stop_at("open", row.retry, row.leased));
    ASSERT_TRUE(child.wait_until_stopped());
    holder.release();
    child.send(SIGCONT);
    expect_run(child.finish(), row.expected);
    EXPECT_EQ(hex(dir.read("x.dms")), hex(row.archive));
    EXPECT_EQ(dir.exists("file_id.diz") ? std::optional(dir.read("file_id.diz")) : std::nullopt, row.file_id_diz);
  }
}

// ---- size limits, locks refused, signals ------------------------------------

TEST_F(UploadDir, ASizeLimitLeavesTheArchiveAsItWas) {
  const Subject s = banner_subject();
  struct Row {
    std::vector<std::string> args;
    std::string input;
    rlim_t limit;
    RunResult expected;
  };
  const Row rows[] = {
      // The record's one write gets 10 bytes in before the limit.
      {{"-a", "a.dms"}, "abc\n\n", s.original.size() + 10,
       {dialogue("a.dms", 1), "Couldn't write header part?!?\r\n", 1}},
      {{"-r", "a.dms"}, "", 100, {"", "write: : File too large\n", 1}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.args[0]);
    dir.write("a.dms", s.original);
    // SIGXFSZ is at its default in the child: dizscan itself must not die of it.
    const RunResult r = run(row.args, {.input = row.input, .fsize_limit = row.limit});
    EXPECT_EQ(r.out, row.expected.out);
    EXPECT_EQ(r.err, row.expected.err);
    EXPECT_EQ(r.status, row.expected.status);
    EXPECT_EQ(hex(dir.read("a.dms")), hex(s.original));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.dms"});
  }
}

TEST_F(UploadDir, WhereLocksAreRefusedOnlyReadingGoesOn) {
  const Subject s = banner_subject();
  const std::string with_desc = s.original + desc_record(kDescText);
  struct Row {
    std::vector<std::string> args;
    std::string archive;
    RunResult expected;
  };
  const Row rows[] = {
      {{"-t", "a.dms"}, s.original, {"", "", 0}},
      {{"a.dms"}, with_desc, {kDescText, "", 0}},
      {{"-r", "a.dms"}, s.original, {"", "Cannot lock a.dms; it is left as it was: No locks available\n", 1}},
      // Description entry asks nothing that it could not append.
      {{"-a", "a.dms"}, s.original, {"", "Cannot lock a.dms; nothing was appended: No locks available\n", 1}},
      {{"-a", "a.dms"}, with_desc, {kDescText, "", 0}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.args[0]);
    dir.write("a.dms", row.archive);
    std::remove((dir / "file_id.diz").c_str());
    RunOptions options{.input = "abc\n\n"};
    options.env = fault_env({.call = "flock", .error = "ENOLCK", .times = 0});
    const RunResult r = run(row.args, options);
    EXPECT_EQ(r.out, row.expected.out);
    EXPECT_EQ(r.err, row.expected.err);
    EXPECT_EQ(r.status, row.expected.status);
    EXPECT_EQ(hex(dir.read("a.dms")), hex(row.archive));
  }
}

TEST_F(UploadDir, ASignalLeavesTheArchiveWhole) {
  const Subject s = banner_subject();
  // Every signal that ends a process by default and can be held (SIGXFSZ is
  // ignored for the whole run), the real-time ones at both ends of their
  // range, and the two below them that the C library keeps for itself.
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGALRM, SIGUSR1,
                         SIGUSR2, SIGPIPE, SIGVTALRM, SIGPROF, SIGRTMIN + 1,
                         SIGABRT, SIGSTKFLT, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX, 32, 33};
  struct Stage {
    const char *name;
    std::vector<std::string> args;
    RunOptions stop;
    std::string out;
    std::string archive;
    bool held;  // every signal is held here, 32 and 33 too
  };
  const Stage stages[] = {
      // During the walk: the archive is untouched and the partial copy gone.
      {"-r walk", {"-r", "a.dms"}, stop_at("write", 1, "", "dizscan-"), "", s.original, false},
      // During the copy back, before its first write, and the append, the
      // signal waits until the archive is whole.
      {"-r copy back", {"-r", "a.dms"}, stop_at("write", 1, "a.dms"), kStripped, s.stripped, true},
      {"-a append", {"-a", "a.dms"}, stop_at("write", 1, "a.dms", "", "abc\n\n"), dialogue("a.dms", 1) + "done.\r\n",
       s.original + desc_record(kDescText), true},
  };
  for (const Stage &stage : stages) {
    for (const int sig : signals) {
      SCOPED_TRACE(std::string(stage.name) + ", signal " + std::to_string(sig));
      // No handler is set for 32 and 33: outside the held stretches they end
      // the run at once, as a kill does, and leave the partial copy to the
      // next run.
      const bool unhandled = !stage.held && sig < SIGRTMIN && sig >= 32;
      dir.write("a.dms", s.original);
      Child child = start(stage.args, stage.stop);
      ASSERT_TRUE(child.wait_until_stopped());
      child.send(sig);
      child.send(SIGCONT);
      const RunResult r = child.finish();
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(r.out, stage.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(hex(dir.read("a.dms")), hex(stage.archive));
      EXPECT_EQ(others({"a.dms"}).size(), unhandled ? 1u : 0u);
      const RunResult t = run({"-t", "a.dms"});
      EXPECT_EQ(t.out, "");
      EXPECT_EQ(t.err, unhandled ? "a.dms: removed the unfinished copy of an interrupted banner strip; the archive "
                                   "was left as it was.\n"
                                 : "");
      EXPECT_EQ(t.status, 0);
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.dms"});
    }
  }

  // A signal the run was started with ignored stays ignored: USR1 in the
  // copy back, and SIGHUP in the walk under nohup.
  const struct {
    std::vector<std::string> wrapper;
    int stop_write;
    const char *on;
    int sig;
  } ignored[] = {
      {{"/bin/sh", "-c", "trap '' USR1; exec \"$0\" \"$@\""}, 1, "a.dms", SIGUSR1},
      {{"nohup"}, 1, "dizscan-", SIGHUP},
  };
  for (const auto &c : ignored) {
    SCOPED_TRACE("ignored signal " + std::to_string(c.sig));
    dir.write("a.dms", s.original);
    RunOptions ignoring = std::string(c.on) == "a.dms" ? stop_at("write", c.stop_write, "a.dms")
                                                       : stop_at("write", c.stop_write, "", c.on);
    ignoring.wrapper = c.wrapper;
    Child child = start({"-r", "a.dms"}, ignoring);
    ASSERT_TRUE(child.wait_until_stopped());
    child.send(c.sig);
    child.send(SIGCONT);
    const RunResult r = child.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kStripped);
    EXPECT_EQ(hex(dir.read("a.dms")), hex(s.stripped));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.dms"});
  }
}

TEST_F(UploadDir, AKillDuringTheCopyBackIsFinishedByTheNextRun) {
  // Larger than one write of the copy back, so that a kill can come between
  // two of them.
  const std::string big(300 * 1024, 'x');
  const std::string original = DmsBuilder().add(0xFFFF, "banner").add(1, big).add(2, "two").bytes();
  const std::string stripped = DmsBuilder().add(1, big).add(2, "two").bytes();
  dir.write("a.dms", original);
  Child child = start({"-r", "a.dms"}, stop_at("write", 2, "a.dms"));
  ASSERT_TRUE(child.wait_until_stopped());
  child.send(SIGKILL);
  EXPECT_EQ(child.finish().status, 128 + SIGKILL);
  // Half written, and the marked copy beside it, mode 0600.
  EXPECT_NE(dir.read("a.dms"), original);
  const std::vector<std::string> left = others({"a.dms"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".a.dms.dizscan-strip-", 0), 0u) << left[0];
  EXPECT_EQ(dir.read(left[0]).substr(0, stripped.size()), stripped);
  struct stat st {};
  ASSERT_EQ(stat((dir / left[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The next run, whatever its mode, writes the copy back first.
  const RunResult t = run({"-t", "a.dms"});
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "a.dms: finished an interrupted banner strip.\n");
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(hex(dir.read("a.dms")), hex(stripped));
  EXPECT_EQ(others({"a.dms"}), std::vector<std::string>{});
}

// ---- the README's upload scripts, run by several nodes at once --------------

// text with every from replaced by to.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The scripts of the README's examples (the code blocks that start with
// "#!"), in the order it gives them, with the directories they work on
// (/srv/upload, /srv/diz and /srv/quarantine) replaced by up, diz and bad
// under root.
std::vector<std::string> readme_scripts(const std::string &root) {
  const std::string readme = read_file(DIZSCAN_SOURCE_DIR "/README.md");
  std::vector<std::string> scripts;
  for (std::size_t at = readme.find("```"); at != std::string::npos; at = readme.find("```", at + 3)) {
    const std::size_t body = readme.find('\n', at) + 1;
    const std::size_t end = readme.find("\n```", body);
    if (body == 0 || end == std::string::npos) break;
    if (readme.compare(body, 2, "#!") == 0) {
      std::string script = readme.substr(body, end + 1 - body);
      script = replaced(script, "/srv/upload", root + "/up");
      script = replaced(script, "/srv/diz", root + "/diz");
      scripts.push_back(replaced(script, "/srv/quarantine", root + "/bad"));
    }
    at = end + 1;
  }
  return scripts;
}

// The state of process pid as /proc/PID/stat gives it ('T' when stopped),
// or 0.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '\0';
}

// The process that stopped itself at a fault's stop, by the id its mark
// holds, once it is stopped; 0 (and a failure) when none has within a
// minute.
pid_t stopped_at(const std::string &mark) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (file_exists(mark)) {
      const std::string named = read_file(mark);
      if (named.ends_with('\n')) {
        const pid_t pid = static_cast<pid_t>(std::stol(named));
        if (process_state(pid) == 'T') return pid;
      }
    }
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  ADD_FAILURE() << "no process stopped at " << mark;
  return 0;
}

// The README's scripts, in the order it gives them.
enum ReadmeScript : std::size_t { kDmsScript, kArchiveScript, kJsonScript, kReadmeScripts };

// An upload of the scripts' tests, and what it holds.
struct Upload {
  std::string name;
  std::string bytes;
  std::string desc = "";      // its description
  std::string stripped = "";  // its bytes once its banners are stripped, when it has any
};

// What one run of a script leaves: the uploads whose description it stores
// as diz/NAME.diz, those whose messages it keeps as diz/NAME.err, those it
// moves to bad/, and whether it strips banners.
struct Outcome {
  std::vector<std::string> described, logged, moved;
  bool strips;
};

using Tree = std::vector<std::pair<std::string, std::string>>;

class UploadScripts : public UploadDir {
 protected:
  static constexpr char kPython[] = "/usr/bin/python3";

  void SetUp() override {
    for (const char *program : {kPython, kZipProgram, DIZSCAN_UNZIP})
      if (!is_executable(program)) GTEST_SKIP() << program << " is not installed";
    ASSERT_EQ(readme_scripts(dir.path()).size(), kReadmeScripts);
    const std::string zip = zip_archive({{"FILE_ID.DIZ", "D text\r\n"}, {"other.txt", "other"}});
    uploads_ = {
        {"a.dms", DmsBuilder().add(1, "one").add(80, "A text\r\n").bytes(), "A text\r\n"},
        {"b.dms", DmsBuilder().add(0xFFFF, "ad").add(1, "one").add(80, "B text\r\n").bytes(), "B text\r\n",
         DmsBuilder().add(1, "one").add(80, "B text\r\n").bytes()},
        {"-dash.dms", DmsBuilder().add(1, "one").add(80, "dash\r\n").bytes(), "dash\r\n"},
        {"none.dms", DmsBuilder().add(1, "one").bytes()},
        {"damaged.dms", DmsBuilder().add({.number = 1, .data = "x", .data_crc = 1}).add(80, "X\r\n").bytes()},
        {"c.lha", lha_archive({{.name = "FILE_ID.DIZ", .data = "C text\r\n"}}), "C text\r\n"},
        {"bad.lha", lha_archive({{.name = "FILE_ID.DIZ", .data = "bad\r\n", .crc = 0}})},
        {"d e.zip", zip, "D text\r\n"},
        {"none.zip", zip_archive({{"other.txt", "other"}})},
        {"cut.zip", zip.substr(0, zip.size() - 10)},
        {"notes.txt", "hello"},
    };
  }

  // A directory under dir with the uploads in up/, empty diz/, bad/ and
  // tmp/ (the scripts' TMPDIR), and bin/dizscan, a link to binary.
  std::string make_root(const std::string &name, const std::string &binary = DIZSCAN_BINARY) const {
    const std::string root = dir / name;
    for (const char *sub : {"", "/up", "/diz", "/bad", "/tmp", "/bin"}) EXPECT_EQ(mkdir((root + sub).c_str(), 0755), 0);
    for (const Upload &upload : uploads_) write_file(root + "/up/" + upload.name, upload.bytes);
    EXPECT_EQ(symlink(binary.c_str(), (root + "/bin/dizscan").c_str()), 0);
    return root;
  }

  // Starts one of the README's scripts on the directories of root; env is
  // added to its environment.
  static Child start_script(ReadmeScript which, const std::string &root, std::vector<std::string> env = {}) {
    const std::string script = readme_scripts(root).at(which);
    write_file(root + "/script", script);
    const std::string interpreter = script.substr(2, script.find('\n') - 2);
    env.push_back("PATH=" + root + "/bin:/usr/bin:/bin");
    env.push_back("TMPDIR=" + root + "/tmp");
    return testing_support::start(interpreter, {interpreter, root + "/script"}, {.cwd = root, .env = env});
  }

  // Every entry of up/, diz/, bad/ and tmp/ under root, with a file's bytes
  // (root in them written ROOT, as messages name the uploads by path).
  static Tree tree(const std::string &root) {
    Tree files;
    for (const char *sub : {"up", "diz", "bad", "tmp"})
      for (const auto &entry : std::filesystem::directory_iterator(root + "/" + sub)) {
        const std::string name = std::string(sub) + "/" + entry.path().filename().string();
        files.emplace_back(name, entry.is_directory() ? "(a directory)" : replaced(read_file(entry.path()), root, "ROOT"));
      }
    std::sort(files.begin(), files.end());
    return files;
  }

  // Where got differs from want: the names it lacks or has besides, and
  // those whose bytes differ, with both.
  static std::vector<std::string> differences(const Tree &got, const Tree &want) {
    std::vector<std::string> out;
    auto g = got.begin(), w = want.begin();
    while (g != got.end() || w != want.end()) {
      if (w == want.end() || (g != got.end() && g->first < w->first)) {
        out.push_back((g++)->first + " is there besides");
      } else if (g == got.end() || w->first < g->first) {
        out.push_back((w++)->first + " is missing");
      } else {
        if (g->second != w->second)
          out.push_back(g->first + " holds " + ::testing::PrintToString(g->second) + " instead of " +
                        ::testing::PrintToString(w->second));
        ++g, ++w;
      }
    }
    return out;
  }

  // What one run of a script should leave; the text of a message file is
  // taken from got, which must hold one.
  Tree expected(const Outcome &outcome, const Tree &got) const {
    const auto listed = [](const std::vector<std::string> &names, const std::string &name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    Tree files;
    for (const Upload &upload : uploads_) {
      const std::string &kept = outcome.strips && !upload.stripped.empty() ? upload.stripped : upload.bytes;
      files.emplace_back((listed(outcome.moved, upload.name) ? "bad/" : "up/") + upload.name, kept);
      if (listed(outcome.described, upload.name)) files.emplace_back("diz/" + upload.name + ".diz", upload.desc);
      if (!listed(outcome.logged, upload.name)) continue;
      const std::string log = "diz/" + upload.name + ".err";
      const auto found = std::find_if(got.begin(), got.end(), [&](const auto &file) { return file.first == log; });
      EXPECT_TRUE(found != got.end() && !found->second.empty()) << log << " holds no messages";
      files.emplace_back(log, found != got.end() ? found->second : "");
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  std::vector<Upload> uploads_;
};

// What one run of each script leaves, in the order of ReadmeScript.
const Outcome kOutcomes[kReadmeScripts] = {
    // The DMS script: descriptions of the DMS archives that check good.
    {{"-dash.dms", "a.dms", "b.dms"}, {}, {}, false},
    // The ZIP and LHA script: descriptions, and the messages of the
    // damaged archives, which are moved aside.
    {{"c.lha", "d e.zip"}, {"bad.lha", "cut.zip"}, {"bad.lha", "cut.zip"}, false},
    // The --json script: descriptions of every format, damaged archives
    // moved aside, banners stripped.
    {{"-dash.dms", "a.dms", "b.dms", "c.lha", "d e.zip"}, {}, {"bad.lha", "cut.zip", "damaged.dms"}, true},
};

// Two nodes run one of the README's scripts at once over one upload
// directory, and leave what one run leaves. The first node is stopped at a
// system call of one of its dizscan runs (the first run to reach it); the
// second runs whole meanwhile, or is stopped at a call of its own, and then
// the first goes on to its end, then the second.
TEST_F(UploadScripts, TwoNodesAtOnceStoreWhatOneStores) {
  struct Stop {
    std::string call;
    std::string name;  // the file's name
  };
  struct Row {
    ReadmeScript script;
    const char *what;
    Stop first;
    std::optional<Stop> second;
  };
  const Row rows[] = {
      {kDmsScript, "the first node's test stopped as it opens a.dms", {"openat", "a.dms"}, {}},
      {kDmsScript, "the first node stopped as it writes the first file_id.diz", {"openat", "file_id.diz"}, {}},
      {kDmsScript, "both nodes stopped as they write the first file_id.diz", {"openat", "file_id.diz"},
       Stop{"openat", "file_id.diz"}},
      {kArchiveScript, "the first node stopped as it opens d e.zip", {"openat", "d e.zip"}, {}},
      // The first node's description is written when the second starts to
      // write its own.
      {kArchiveScript, "the first node stopped once it has shown d e.zip, the second as it opens it",
       {"close", "d e.zip"}, Stop{"openat", "d e.zip"}},
      {kArchiveScript, "the first node stopped once it has shown c.lha, the second as it opens it",
       {"close", "c.lha"}, Stop{"openat", "c.lha"}},
      // The other node moves the damaged archive aside meanwhile.
      {kArchiveScript, "the first node stopped as it opens cut.zip", {"openat", "cut.zip"}, {}},
      {kArchiveScript, "the first node stopped once it has read cut.zip, the second as it opens it",
       {"close", "cut.zip"}, Stop{"openat", "cut.zip"}},
      {kJsonScript, "the first node's test stopped as it opens damaged.dms", {"openat", "damaged.dms"}, {}},
      {kJsonScript, "the first node's test stopped once it has read c.lha, the second's as it opens it",
       {"close", "c.lha"}, Stop{"openat", "c.lha"}},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE("script " + std::to_string(row.script) + ": " + row.what);
    const std::string one = make_root("one" + std::to_string(i));
    const RunResult alone = start_script(row.script, one).finish();
    EXPECT_EQ(alone.status, 0) << alone.err;
    const Tree want = tree(one);
    EXPECT_EQ(differences(want, expected(kOutcomes[row.script], want)), std::vector<std::string>{});

    const std::string two = make_root("two" + std::to_string(i));
    const auto stop_env = [&](const Stop &stop, const std::string &mark) {
      return fault_env({.call = stop.call, .name = stop.name, .mark = two + "/" + mark, .once = true, .stop = true});
    };
    Child first = start_script(row.script, two, stop_env(row.first, "first-stopped"));
    const pid_t first_stopped = stopped_at(two + "/first-stopped");
    if (first_stopped == 0) continue;
    Child second = start_script(row.script, two, row.second ? stop_env(*row.second, "second-stopped")
                                                             : std::vector<std::string>{});
    RunResult second_result;
    pid_t second_stopped = 0;
    if (row.second) {
      second_stopped = stopped_at(two + "/second-stopped");
    } else {
      second_result = second.finish();
    }
    kill(first_stopped, SIGCONT);
    const RunResult first_result = first.finish();
    if (second_stopped != 0) {
      kill(second_stopped, SIGCONT);
      second_result = second.finish();
    }
    EXPECT_EQ(first_result.status, 0) << first_result.err;
    EXPECT_EQ(second_result.status, 0) << second_result.err;
    EXPECT_EQ(differences(tree(two), want), std::vector<std::string>{});
  }
}

// A DMS upload whose lock another process holds past the wait bound is
// reported and left where it is: nothing is stored for it, and every other
// upload is handled as without the lock. The dizscan of this test waits a
// second for a lock.
TEST_F(UploadScripts, ALockedUploadIsLeftWhereItIs) {
  for (const ReadmeScript which : {kDmsScript, kArchiveScript, kJsonScript}) {
    SCOPED_TRACE("script " + std::to_string(which));
    const std::string one = make_root("one" + std::to_string(which));
    EXPECT_EQ(start_script(which, one).finish().status, 0);
    Tree want = tree(one);
    std::erase_if(want, [](const auto &file) { return file.first == "diz/a.dms.diz"; });

    const std::string locked = make_root("locked" + std::to_string(which), TEST_LOCKS_BINARY);
    const int held = open((locked + "/up/a.dms").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const RunResult r = start_script(which, locked).finish();
    close(held);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(differences(tree(locked), want), std::vector<std::string>{});
    // The scripts that read DMS archives say what became of it.
    if (which != kArchiveScript) {
      EXPECT_NE((r.out + r.err).find(locked + "/up/a.dms"), std::string::npos) << r.out << r.err;
    }
  }
}

}  // namespace
