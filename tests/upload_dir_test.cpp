// dizscan in a directory that others write into, with other runs at work on
// the same archives: planted files are never followed or written, two runs
// on one archive never lose data, and size limits and stop signals leave
// every archive whole.
//
// Runs are stopped at a chosen system call by the fault shim's stop action,
// so each interleaving happens exactly, without timing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e.h"
#include "tests/fault.h"

using namespace testing_support;

namespace {

const std::string kDescText = "abc\n";

// The record that -a makes of the line "abc".
std::string desc_record(const std::string &text = kDescText) {
  std::uint16_t sum = 0;
  for (unsigned char c : text) sum = static_cast<std::uint16_t>(sum + c);
  return record_bytes({.number = 80, .data = text, .spare = sum});
}

// An archive with a head and a tail banner and no description, and what
// stripping makes of it. Track 1 is long enough that the copy back takes two
// chunks.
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
      {"socket", "Failed to open file x.dms: No such device or address\n", false},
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

// ---- two runs on one archive ------------------------------------------------

TEST_F(UploadDir, TwoRunsOnOneArchiveLoseNothing) {
  const Subject s = banner_subject();
  const std::string other = DmsBuilder().add(0xFFFF, "another BBS").add(1, "other").bytes();
  enum class Meanwhile { kSecondRun, kSwapArchive };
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
  };
  const std::string a_abc = dialogue("a.dms", 1) + "done.\r\n";
  const Row rows[] = {
      // The first -r is stopped in its copy back, holding the archive
      // exclusively; the second waits and finds nothing left to strip.
      {"-r then -r", {"-r", "a.dms"}, stop_at("write", 1, "a.dms"), Meanwhile::kSecondRun, {"-r", "a.dms"}, "",
       {kStripped, "", 0}, {kNothingStripped, "", 0}, s.stripped},
      // -a is stopped writing its record; -r waits and keeps it.
      {"-a then -r", {"-a", "a.dms"}, stop_at("write", 1, "a.dms", "", "abc\n\n"), Meanwhile::kSecondRun,
       {"-r", "a.dms"}, "", {a_abc, "", 0}, {kStripped, "", 0}, s.stripped + desc_record()},
      // -a waits for the -r that is copying back, then adds to its result.
      {"-r then -a", {"-r", "a.dms"}, stop_at("write", 1, "a.dms"), Meanwhile::kSecondRun, {"-a", "a.dms"},
       "abc\n\n", {kStripped, "", 0}, {a_abc, "", 0}, s.stripped + desc_record()},
      // Both dialogues are done before either appends: the first is stopped
      // just before it locks the archive for its append (its third flock).
      // The second appends; the first finds the archive changed.
      {"-a then -a", {"-a", "a.dms"}, stop_at("flock", 3, "a.dms", "", "abc\n\n"), Meanwhile::kSecondRun,
       {"-a", "a.dms"}, "xyz\n\n",
       {dialogue("a.dms", 1), "a.dms changed while the description was entered; nothing was appended.\r\n", 1},
       {dialogue("a.dms", 1) + "done.\r\n", "", 0}, s.original + desc_record("xyz\n")},
      // A test during the copy back waits for it and sees the result.
      {"-t during -r", {"-r", "a.dms"}, stop_at("write", 1, "a.dms"), Meanwhile::kSecondRun, {"-t", "a.dms"}, "",
       {kStripped, "", 0}, {"", "", 0}, s.stripped},
      // Another archive renamed over the name after the check: neither is
      // written.
      {"rename before -r writes", {"-r", "a.dms"}, stop_at("open", 2, "a.dms"), Meanwhile::kSwapArchive, {}, "",
       {"Failed to open file a.dms for read/write: ", "Not the file that was checked\n", 1}, {}, other},
      {"rename during -a's dialogue", {"-a", "a.dms"}, stop_at("flock", 3, "a.dms", "", "abc\n\n"),
       Meanwhile::kSwapArchive, {}, "",
       {dialogue("a.dms", 1), "a.dms changed while the description was entered; nothing was appended.\r\n", 1}, {},
       other},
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
      EXPECT_EQ(dir.read("checked.dms"), s.original);
    }
    EXPECT_EQ(others({"a.dms", "checked.dms"}), std::vector<std::string>{});
    std::remove((dir / "a.dms").c_str());
    std::remove((dir / "checked.dms").c_str());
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
  const std::string with_desc = s.original + desc_record();
  struct Row {
    std::vector<std::string> args;
    std::string archive;
    RunResult expected;
  };
  const Row rows[] = {
      {{"-t", "a.dms"}, s.original, {"", "", 0}},
      {{"a.dms"}, with_desc, {kDescText, "", 0}},
      {{"-r", "a.dms"}, s.original, {"", "Cannot lock a.dms; it is left as it was: No locks available\n", 1}},
      {{"-a", "a.dms"},
       s.original,
       {dialogue("a.dms", 1), "Cannot lock a.dms; nothing was appended: No locks available\n", 1}},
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
  // Every signal that ends a process by default and can be held.
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGALRM, SIGUSR1,
                         SIGUSR2, SIGPIPE, SIGVTALRM, SIGPROF, SIGRTMIN + 1};
  struct Stage {
    const char *name;
    std::vector<std::string> args;
    RunOptions stop;
    std::string out;
    std::string archive;
  };
  const Stage stages[] = {
      // During the walk: the archive is untouched and the partial copy gone.
      {"-r walk", {"-r", "a.dms"}, stop_at("write", 3, "", "dizscan-"), "", s.original},
      // During the copy back, before its second chunk, and the append, the
      // signal waits until the archive is whole.
      {"-r copy back", {"-r", "a.dms"}, stop_at("write", 2, "a.dms"), kStripped, s.stripped},
      {"-a append", {"-a", "a.dms"}, stop_at("write", 1, "a.dms", "", "abc\n\n"), dialogue("a.dms", 1) + "done.\r\n",
       s.original + desc_record()},
  };
  // The copy back moves 10,240 bytes at a time: there is a second write.
  ASSERT_GT(s.stripped.size(), 10240u);
  for (const Stage &stage : stages) {
    for (const int sig : signals) {
      SCOPED_TRACE(std::string(stage.name) + ", signal " + std::to_string(sig));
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
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.dms"});
      const RunResult t = run({"-t", "a.dms"});
      EXPECT_EQ(t.out + t.err, "");
      EXPECT_EQ(t.status, 0);
    }
  }

  // A signal the run was started with ignored stays ignored.
  dir.write("a.dms", s.original);
  RunOptions ignoring = stop_at("write", 2, "a.dms");
  ignoring.wrapper = {"/bin/sh", "-c", "trap '' USR1; exec \"$0\" \"$@\""};
  Child child = start({"-r", "a.dms"}, ignoring);
  ASSERT_TRUE(child.wait_until_stopped());
  child.send(SIGUSR1);
  child.send(SIGCONT);
  const RunResult r = child.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kStripped);
  EXPECT_EQ(hex(dir.read("a.dms")), hex(s.stripped));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"a.dms"});
}

TEST_F(UploadDir, AKillDuringTheCopyBackLeavesTheStrippedCopyBesideTheArchive) {
  const Subject s = banner_subject();
  dir.write("a.dms", s.original);
  // Stopped before the copy back's second chunk: the first is written.
  Child child = start({"-r", "a.dms"}, stop_at("write", 2, "a.dms"));
  ASSERT_TRUE(child.wait_until_stopped());
  child.send(SIGKILL);
  EXPECT_EQ(child.finish().status, 128 + SIGKILL);
  const std::vector<std::string> left = others({"a.dms"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".a.dms.dizscan-", 0), 0u) << left[0];
  EXPECT_EQ(hex(dir.read(left[0])), hex(s.stripped));
  struct stat st {};
  ASSERT_EQ(stat((dir / left[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
