// Rewrites cut short by a kill or a power cut, and what the next run on the
// archive makes of what they left beside it.
//
// The crash table kills banner stripping (-r) and description entry (-a)
// with SIGKILL (the fault shim's kill action) just before each of their
// system calls in turn, K = 1, 2, ... until a run makes fewer calls than
// K. After each kill the next run on the archive, in one of the modes a
// user may run, must finish or undo the rewrite and say which, then do what
// that mode does on the archive as it was before the rewrite or as the
// rewrite would have left it, exactly as a run on a fresh copy of that
// archive does; no file of the rewrite may stay, and a check of the
// archive afterwards passes. What the killed run left is read by the test
// itself, so each case knows the one message it must get.
//
// The power cut replays the journal of a run's changes to the file system
// (FAULT_JOURNAL), cut at every point, into the directory as it was before
// the run, keeping only what the model of durability below says reached
// the disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "io/fd.h"
#include "tests/e2e.h"
#include "tests/fault.h"

using namespace testing_support;

namespace {

constexpr char kName[] = "a.dms";
// What every file of a rewrite beside the archive is called at first.
constexpr char kRewritePrefix[] = ".a.dms.dizscan-";
constexpr int kMaxRuns = 500;  // a sweep that never ends is a failure

// Every call that the fault shim sees, counted together: the kill comes
// before the Kth of any of them.
constexpr char kEveryCall[] =
    "open,openat,close,read,pread,write,pwrite,lseek,ftruncate,fsync,fdatasync,fstat,fstatfs,flock,unlinkat";

// What the next run says of each kind of file it finds.
const std::string kStripFinished = "a.dms: finished an interrupted banner strip.\n";
const std::string kStripUndone =
    "a.dms: removed the unfinished copy of an interrupted banner strip; the archive was left as it was.\n";
const std::string kAppendKept = "a.dms: kept the description record of an interrupted entry.\n";
const std::string kAppendCut = "a.dms: cut off the unfinished description record of an interrupted entry.\n";
const std::string kAppendNothing = "a.dms: an interrupted entry had appended nothing.\n";

enum class Kind { kStrip, kAppend };

// A rewrite, the archive it works on and what it makes of it.
struct Rewrite {
  const char *name;
  Kind kind;
  std::vector<std::string> args;
  std::string input;
  std::string original;
  std::string finished;
  std::size_t fragment = 0;  // the trailing fragment that -a writes over
};

// An archive with a head and a tail banner around a track longer than one
// write of the copy back (256 KiB), so that a kill can come between two of
// them.
Rewrite strip_rewrite() {
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 253);
  DmsBuilder original, stripped;
  original.add(0xFFFF, "Call our BBS!");
  for (DmsBuilder *b : {&original, &stripped}) b->add(0, "boot").add(1, big).add(2, "two");
  original.add(0xFFFF, "tail banner");
  return {"strip", Kind::kStrip, {"-r", kName}, "", original.bytes(), stripped.bytes()};
}

// "abc" entered for an archive with a banner, so that a later -r has
// something to strip, and maybe a trailing fragment (shorter than a record
// header) that the record goes over.
Rewrite append_rewrite(bool fragment) {
  const std::string records = DmsBuilder().add(0xFFFF, "Call our BBS!").add(0, "boot").add(1, "one").bytes();
  const std::string tail = fragment ? "0123456789" : "";
  return {fragment ? "append_fragment" : "append", Kind::kAppend, {"-a", kName}, "abc\n\n", records + tail,
          records + desc_record("abc\n"), tail.size()};
}

// A mode that the next run on the archive may be started in.
struct FollowUp {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  bool json = false;
};

const FollowUp kFollowUps[] = {
    {"display", {kName}},
    {"test", {"-t", kName}},
    {"strip", {"-r", kName}},
    {"json", {"--json", "-t", kName}, "", true},
    {"append", {"-a", kName}, "xyz\n\n"},
};

// What a run did and left in its directory.
struct Outcome {
  RunResult run;
  std::string archive;
  std::vector<std::string> entries;
  std::string diz;  // file_id.diz, when the run wrote one
};

// The names in path that a rewrite of a.dms makes, sorted.
std::vector<std::string> rewrite_files(const std::string &path) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kRewritePrefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> entries_of(const std::string &path) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void empty_directory(const std::string &path) {
  for (const auto &entry : std::filesystem::directory_iterator(path)) std::filesystem::remove_all(entry.path());
}

// What the next run must say, in text and in the report, and which archive
// it must go on with: the original or the finished one.
struct Expect {
  const char *state;  // what the killed run left, for the table of states reached
  std::string message;
  const char *recovered = nullptr;
  bool finished = false;
};

// Reads what an interrupted rewrite left in the directory path: the
// archive and the files beside it. A state that no run can make whole
// again, or that the rewrite should never leave, fails the test and gives
// nothing.
std::optional<Expect> expect_from(const Rewrite &w, const std::string &path) {
  const std::string archive = read_file(path + "/" + kName);
  const std::vector<std::string> files = rewrite_files(path);
  const bool original = archive == w.original, finished = archive == w.finished;
  if (files.size() > 1) {
    ADD_FAILURE() << files.size() << " files of one rewrite";
    return std::nullopt;
  }
  if (files.empty()) {
    if (original) return Expect{"untouched", ""};
    if (finished) return Expect{"done", "", nullptr, true};
    ADD_FAILURE() << "the archive is neither as it was nor finished, and nothing is left to finish it";
    return std::nullopt;
  }
  const std::string file = read_file(path + "/" + files[0]);
  if (w.kind == Kind::kStrip) {
    EXPECT_EQ(files[0].rfind(std::string(kRewritePrefix) + "strip-", 0), 0u) << files[0];
    // The mark goes on in one write once the copy is whole: a copy of the
    // stripped archive's length has none.
    const bool marked = file.size() == w.finished.size() + 64 && file.compare(0, w.finished.size(), w.finished) == 0;
    if (marked) {
      const char *state = original   ? "marked copy"
                          : finished ? "marked copy, archive written"
                                     : "marked copy, archive half written";
      return Expect{state, kStripFinished, "strip-finished", true};
    }
    if (original) return Expect{"unmarked copy", kStripUndone, "strip-undone"};
    ADD_FAILURE() << "the archive is overwritten while its copy is not whole";
    return std::nullopt;
  }
  EXPECT_EQ(files[0].rfind(std::string(kRewritePrefix) + "append-", 0), 0u) << files[0];
  // The journal is its mark and the fragment, written in one write.
  const bool whole = file.size() == 64 + w.fragment &&
                     file.compare(64, w.fragment, w.original, w.original.size() - w.fragment, w.fragment) == 0;
  if (original) return Expect{whole ? "journal" : "unfinished journal", kAppendNothing, "append-undone"};
  if (!whole) {
    ADD_FAILURE() << "the archive is appended to while its journal is not whole";
    return std::nullopt;
  }
  if (finished) return Expect{"journal, record written", kAppendKept, "append-kept", true};
  // Part of the record: the whole records before it are as they were.
  const std::size_t records = w.original.size() - w.fragment;
  if (archive.size() >= w.original.size() && archive.compare(0, records, w.original, 0, records) == 0)
    return Expect{"journal, record cut short", kAppendCut, "append-undone"};
  ADD_FAILURE() << "the archive's records changed under a journal of an append";
  return std::nullopt;
}

// The report's line with the numbers that differ from one copy of a file
// to another (device, inode, time) taken out.
std::string comparable(const std::string &json) {
  static const std::regex varying("\"(dev|ino|mtime)\":[0-9]+");
  return std::regex_replace(json, varying, "\"$1\":0");
}

// The report's line of a run that found nothing to recover, as the run that
// did recover gives it: the message first among the messages, and what
// became of the rewrite at its end.
std::string with_recovery(std::string line, const Expect &e) {
  if (e.recovered == nullptr) return line;
  const std::string key = "\"messages\":[";
  const std::size_t at = line.find(key);
  if (at == std::string::npos || !line.ends_with("}\n")) return "(no report line: " + line + ")";
  const std::size_t first = at + key.size();
  const std::string message = e.message.substr(0, e.message.size() - 1);
  line.insert(first, "\"" + message + "\"" + (line[first] == ']' ? "" : ","));
  line.insert(line.size() - 2, std::string(",\"recovered\":\"") + e.recovered + "\"");
  return line;
}

class Crash : public EndToEnd {
 protected:
  const std::string work = dir / "work";  // where the archive is rewritten
  const std::string ref = dir / "ref";    // where runs on a fresh copy go
  const std::string tmp = dir / "tmp";    // the runs' temporary directory, which must stay empty
  const std::string mark = dir / "fault-injected";

  void SetUp() override {
    for (const std::string &d : {work, ref, tmp}) ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  }

  RunResult run_in(const std::string &cwd, const std::vector<std::string> &args, const std::string &input,
                   std::vector<std::string> env = {}) {
    env.push_back("TMPDIR=" + tmp);
    return run(args, {.cwd = cwd, .input = input, .env = env});
  }

  Outcome outcome_in(const std::string &cwd, const RunResult &r) {
    Outcome o{r, read_file(cwd + "/" + kName), entries_of(cwd), ""};
    if (file_exists(cwd + "/file_id.diz")) o.diz = read_file(cwd + "/file_id.diz");
    return o;
  }

  // What args make of a fresh copy of archive, with nothing beside it.
  Outcome fresh(const std::vector<std::string> &args, const std::string &input, const std::string &archive) {
    empty_directory(ref);
    write_file(ref + "/" + kName, archive);
    return outcome_in(ref, run_in(ref, args, input));
  }

  // Checks that a run on the archive in work, after an interrupted rewrite,
  // said e and then did what it does on a fresh copy of the archive e names,
  // and that the archive checks good afterwards.
  void expect_follow_up(const Rewrite &w, const FollowUp &f, const Expect &e) {
    const Outcome after = outcome_in(work, run_in(work, f.args, f.input));
    const Outcome wanted = fresh(f.args, f.input, e.finished ? w.finished : w.original);
    EXPECT_EQ(after.run.err, e.message + wanted.run.err);
    if (f.json)
      EXPECT_EQ(comparable(after.run.out), comparable(with_recovery(wanted.run.out, e)));
    else
      EXPECT_EQ(after.run.out, wanted.run.out);
    EXPECT_EQ(after.run.status, wanted.run.status);
    EXPECT_TRUE(after.archive == wanted.archive) << "the archive is not what a run on a fresh copy leaves";
    EXPECT_EQ(after.entries, wanted.entries);
    EXPECT_EQ(after.diz, wanted.diz);
    EXPECT_EQ(entries_of(tmp), std::vector<std::string>{});
    const RunResult t = run_in(work, {"-t", kName}, "");
    EXPECT_EQ(t.out + t.err, "");
    EXPECT_EQ(t.status, 0);
  }
};

// ---- the crash table --------------------------------------------------------

// What the killed runs must leave between them: every step of the rewrite
// is reached by some K.
std::set<std::string> states_to_reach(Kind kind) {
  if (kind == Kind::kStrip)
    return {"untouched", "unmarked copy", "marked copy", "marked copy, archive half written",
            "marked copy, archive written", "done"};
  return {"untouched", "unfinished journal", "journal", "journal, record written", "done"};
}

struct CrashCase {
  Rewrite rewrite;
  FollowUp follow_up;
};

std::string case_name(const ::testing::TestParamInfo<CrashCase> &info) {
  std::string name = info.param.rewrite.name;
  name += "_then_";
  name += info.param.follow_up.name;
  return name;
}

void PrintTo(const CrashCase &c, std::ostream *os) { *os << c.rewrite.name << " then " << c.follow_up.name; }

class CrashTable : public Crash, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashTable, AKillAtAnyCallIsFinishedOrUndoneByTheNextRun) {
  const Rewrite &w = GetParam().rewrite;
  const FollowUp &f = GetParam().follow_up;
  // A clean run makes the finished archive.
  const Outcome clean = fresh(w.args, w.input, w.original);
  ASSERT_EQ(clean.run.status, 0) << clean.run.err;
  ASSERT_TRUE(clean.archive == w.finished) << "a clean run does not make the finished archive";

  std::set<std::string> reached;
  for (int k = 1; k <= kMaxRuns; ++k) {
    SCOPED_TRACE("killed before call " + std::to_string(k));
    empty_directory(work);
    write_file(work + "/" + kName, w.original);
    std::filesystem::remove(mark);
    const RunResult killed =
        run_in(work, w.args, w.input, fault_env({.call = kEveryCall, .nth = k, .mark = mark, .kill = true}));
    if (!file_exists(mark)) {
      // Past the last call: the run was whole.
      EXPECT_EQ(killed.out, clean.run.out);
      EXPECT_EQ(killed.err, clean.run.err);
      EXPECT_EQ(killed.status, 0);
      EXPECT_TRUE(read_file(work + "/" + kName) == w.finished);
      EXPECT_EQ(entries_of(work), clean.entries);
      for (const std::string &state : states_to_reach(w.kind))
        EXPECT_TRUE(reached.count(state)) << "never left: " << state;
      return;
    }
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    const std::optional<Expect> e = expect_from(w, work);
    if (!e) return;
    reached.insert(e->state);
    SCOPED_TRACE(e->state);
    expect_follow_up(w, f, *e);
    if (HasFailure()) return;
  }
  ADD_FAILURE() << "the sweep did not end";
}

std::vector<CrashCase> crash_cases() {
  std::vector<CrashCase> cases;
  for (const Rewrite &w : {strip_rewrite(), append_rewrite(false), append_rewrite(true)})
    for (const FollowUp &f : kFollowUps) cases.push_back({w, f});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Kills, CrashTable, ::testing::ValuesIn(crash_cases()), case_name);

// The real archives with banners, killed after their copy back but before
// the archive is cut to the stripped length, end as a clean -r leaves them
// once the next run has finished the strip, and unpack to the same disk
// image.
TEST_F(Crash, ARealArchiveKilledInItsCopyBackEndsAsACleanStripLeavesIt) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not beside the project";
  const std::string xdms = "/usr/bin/xdms";
  const auto image = [&](const std::string &cwd) {
    std::filesystem::remove(cwd + "/a.adf");
    const RunResult r = testing_support::run(xdms, {"xdms", "-q", "u", kName, "+a.adf"}, {.cwd = cwd});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return read_file(cwd + "/a.adf");
  };
  for (const char *name : {"mts^la06.dms", "mts^ls33.dms", "mts^op07.dms", "sys&us2.dms", "rle_small.dms"}) {
    SCOPED_TRACE(name);
    const std::string original = read_file(corpus + "/dms/" + name);
    const Outcome clean = fresh({"-r", kName}, "", original);
    ASSERT_EQ(clean.run.status, 0);
    empty_directory(work);
    write_file(work + "/" + kName, original);
    const RunResult killed =
        run_in(work, {"-r", kName}, "", fault_env({.call = "ftruncate", .name = kName, .kill = true}));
    EXPECT_EQ(killed.status, 128 + SIGKILL);
    EXPECT_TRUE(read_file(work + "/" + kName) != original) << "the copy back had not begun";

    const RunResult t = run_in(work, {"-t", kName}, "");
    EXPECT_EQ(t.err, kStripFinished);
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(read_file(work + "/" + kName) == clean.archive) << "not what a clean -r leaves";
    EXPECT_EQ(rewrite_files(work), std::vector<std::string>{});
    if (is_executable(xdms)) {
      EXPECT_TRUE(image(work) == image(ref)) << "another disk image";
    }
  }
}

// A strip that waits for the lock while another run appends the
// description, then is killed in the middle of its copy back: its copy
// names the archive as it stripped it, with the record, and the next run
// finishes it.
TEST_F(Crash, AStripKilledAfterWaitingForAnAppendIsFinished) {
  const Rewrite w = strip_rewrite();
  const std::string path = work + "/" + kName;
  write_file(path, w.original);
  const Fd held = open_file(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
  RunOptions options{.cwd = work, .env = {"TMPDIR=" + tmp}};
  for (std::string &e : fault_env({.call = "write", .nth = 2, .name = kName, .kill = true})) options.env.push_back(e);
  Child strip = start_dizscan(w.args, options);
  strip.wait_until_locking_or_ended();
  // What the other run appends under its lock.
  const std::string appended = w.original + desc_record("abc\n");
  write_file(path, appended);
  ASSERT_EQ(flock(held.get(), LOCK_UN), 0);
  EXPECT_EQ(strip.finish().status, 128 + SIGKILL);
  ASSERT_EQ(rewrite_files(work).size(), 1u);

  const Outcome wanted = fresh(w.args, "", appended);
  const RunResult t = run_in(work, {"-t", kName}, "");
  EXPECT_EQ(t.err, kStripFinished);
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.status, 0);
  EXPECT_TRUE(read_file(path) == wanted.archive) << "not what a clean -r makes of the archive with the record";
  EXPECT_EQ(rewrite_files(work), std::vector<std::string>{});
}

// A umask that takes the owner's bits away leaves the files of a rewrite
// mode 0600 all the same, the one mode the next run trusts.
TEST_F(Crash, UnderAnyUmaskTheNextRunTrustsTheRewritesFile) {
  const struct {
    Rewrite w;
    const char *call;  // the kill comes before the first of these on the archive
    std::string message;
  } rows[] = {
      {strip_rewrite(), "ftruncate", kStripFinished},
      {append_rewrite(false), "fsync", kAppendKept},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.w.name);
    empty_directory(work);
    write_file(work + "/" + kName, row.w.original);
    RunOptions options{.cwd = work, .input = row.w.input, .env = {"TMPDIR=" + tmp}};
    options.wrapper = {"/bin/sh", "-c", "umask 0277; exec \"$0\" \"$@\""};
    for (std::string &e : fault_env({.call = row.call, .name = kName, .kill = true})) options.env.push_back(e);
    EXPECT_EQ(run(row.w.args, options).status, 128 + SIGKILL);
    const std::vector<std::string> files = rewrite_files(work);
    ASSERT_EQ(files.size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat((work + "/" + files[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const RunResult t = run_in(work, {"-t", kName}, "");
    EXPECT_EQ(t.err, row.message);
    EXPECT_EQ(t.status, 0);
    EXPECT_TRUE(read_file(work + "/" + kName) == row.w.finished);
    EXPECT_EQ(rewrite_files(work), std::vector<std::string>{});
  }
}

// ---- power cuts -------------------------------------------------------------

// One change to a file system, as the fault shim's journal gives it.
struct Change {
  char kind;          // C made, W written, T truncated, S synced, U unlinked
  std::string path;
  long long at = 0;   // W: the offset; T: the length
  std::string bytes;  // W
};

std::vector<Change> read_journal(const std::string &path) {
  const std::string text = read_file(path);
  std::vector<Change> changes;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::istringstream line(text.substr(at, end - at));
    at = end + 1;
    Change c{};
    line >> c.kind;
    std::size_t count = 0;
    if (c.kind == 'W') line >> c.at >> count;
    if (c.kind == 'T') line >> c.at;
    line.ignore(1);
    std::getline(line, c.path);
    c.bytes = text.substr(at, count);
    at += count;
    changes.push_back(std::move(c));
  }
  return changes;
}

// Which of the changes that no sync covered reached the disk before the
// power went, each kind all or none.
struct PowerCut {
  bool archive_data;  // writes and truncations of the archive
  bool own_data;      // those of the files the rewrite made beside it
  bool names;         // files made and names removed in the directory
  bool torn;          // only the first half of the last write before the cut
};

// The model of durability: what a sync covers is on disk, a file's writes
// and truncations before its fsync and a name made or removed before the
// fsync of its directory. What no sync covers may or may not be: the cuts
// here take the corners, each of the three kinds above either as last
// synced or as issued, and the last write either whole or torn in half.
// That unsynced writes of one file reach the disk out of order is left out.
// Gives the files of directory dir after a cut behind the first count
// changes, by name, from what the directory held before.
std::map<std::string, std::string> after_cut(const std::vector<Change> &changes, std::size_t count,
                                             const PowerCut &cut, const std::string &dir,
                                             const std::map<std::string, std::string> &before) {
  struct File {
    std::string issued, synced;
    bool named = true, named_synced = true;
  };
  std::map<std::string, File> files;
  for (const auto &[name, bytes] : before) files[dir + "/" + name] = {bytes, bytes};
  for (std::size_t i = 0; i < count; ++i) {
    const Change &c = changes[i];
    if (c.path == dir) {
      if (c.kind == 'S')
        for (auto &[path, f] : files) f.named_synced = f.named;
      continue;
    }
    if (c.path.rfind(dir + "/", 0) != 0) continue;  // a pipe, the temporary directory
    File &f = files[c.path];
    switch (c.kind) {
      case 'C':
        f = {"", "", true, false};
        break;
      case 'W': {
        const std::string bytes = cut.torn && i + 1 == count ? c.bytes.substr(0, c.bytes.size() / 2) : c.bytes;
        const auto at = static_cast<std::size_t>(c.at);
        if (f.issued.size() < at + bytes.size()) f.issued.resize(at + bytes.size(), '\0');
        f.issued.replace(at, bytes.size(), bytes);
        break;
      }
      case 'T':
        f.issued.resize(static_cast<std::size_t>(c.at), '\0');
        break;
      case 'S':
        f.synced = f.issued;
        break;
      case 'U':
        f.named = false;
        break;
    }
  }
  std::map<std::string, std::string> left;
  for (const auto &[path, f] : files) {
    const std::string name = path.substr(dir.size() + 1);
    if (!(cut.names ? f.named : f.named_synced)) continue;
    left[name] = (name == kName ? cut.archive_data : cut.own_data) ? f.issued : f.synced;
  }
  return left;
}

// A power cut at any point of a rewrite, whatever of its unsynced changes
// reached the disk, leaves what the next run makes whole: the archive as it
// was or finished, with the message of what it found.
TEST_F(Crash, APowerCutAtAnyPointLeavesWhatTheNextRunMakesWhole) {
  const std::string journal = dir / "journal";
  for (const Rewrite &w : {strip_rewrite(), append_rewrite(false), append_rewrite(true)}) {
    SCOPED_TRACE(w.name);
    empty_directory(work);
    write_file(work + "/" + kName, w.original);
    std::filesystem::remove(journal);
    const RunResult r = run_in(work, w.args, w.input, fault_env({.journal = journal}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Change> changes = read_journal(journal);
    const std::string canonical = std::filesystem::canonical(work).string();

    std::set<std::string> reached;
    std::set<std::map<std::string, std::string>> seen;
    for (std::size_t count = 0; count <= changes.size(); ++count)
      for (const int corner : {0, 1, 2, 3, 4, 5, 6, 7}) {
        for (const bool torn : {false, true}) {
          const PowerCut cut{(corner & 1) != 0, (corner & 2) != 0, (corner & 4) != 0, torn};
          if (torn && (count == 0 || changes[count - 1].kind != 'W')) continue;
          SCOPED_TRACE("cut after " + std::to_string(count) + " changes; unsynced archive data " +
                       (cut.archive_data ? "kept" : "lost") + ", own files' data " + (cut.own_data ? "kept" : "lost") +
                       ", names " + (cut.names ? "kept" : "lost") + (torn ? ", last write torn" : ""));
          // Many cuts leave the same files: each is run once.
          const std::map<std::string, std::string> left =
              after_cut(changes, count, cut, canonical, {{kName, w.original}});
          if (!seen.insert(left).second) continue;
          // The archive is written in place, so that it keeps the inode
          // that the rewrite's files name.
          for (const std::string &name : entries_of(work))
            if (name != kName) std::filesystem::remove_all(work + "/" + name);
          for (const auto &[name, bytes] : left) {
            write_file(work + "/" + name, bytes);
            if (name != kName) {
              ASSERT_EQ(chmod((work + "/" + name).c_str(), 0600), 0);
            }
          }
          const std::optional<Expect> e = expect_from(w, work);
          if (!e) return;
          reached.insert(e->state);
          const RunResult t = run_in(work, {"-t", kName}, "");
          EXPECT_EQ(t.err, e->message);
          EXPECT_EQ(t.out, "");
          EXPECT_EQ(t.status, 0);
          EXPECT_TRUE(read_file(work + "/" + kName) == (e->finished ? w.finished : w.original));
          EXPECT_EQ(rewrite_files(work), std::vector<std::string>{});
          if (HasFailure()) return;
        }
      }
    std::set<std::string> wanted = states_to_reach(w.kind);
    if (w.kind == Kind::kAppend) wanted.insert("journal, record cut short");
    for (const std::string &state : wanted) EXPECT_TRUE(reached.count(state)) << "never left: " << state;
  }
}

// ---- files beside the archive that are not to be trusted -------------------

// How a file left by a killed rewrite is changed, or put in its place,
// before the next run.
enum class Plant {
  kOtherOwner,    // given to another user
  kOtherArchive,  // a whole copy or journal made for another archive, renamed
  kNoMark,        // its last byte cut off, and with it the mark
  kFlipped,       // one byte of the stripped archive in it changed
  kArchiveGrown,  // the archive has a byte more than the copy was made for
  kMode0644,      // readable by all
  kSymlink,       // a symbolic link under its name, to the file
  kSecondLink,    // a second name for it
  kFifo,          // a FIFO under its name
  kRecordCut,     // the archive has only the first half of the record
  kOlderCopy,     // a copy of an older dizscan (.NAME.dizscan-XXXXXX) beside it
};

struct PlantRow {
  const char *name;
  Kind kind;  // whose file is planted: the strip's copy or the append's journal
  Plant plant;
  std::string err;  // {F}: the file's name
  bool stays;       // the file is left where it is
  bool restored = false;  // the archive is put back as it was; else it is left as it is
  std::vector<std::string> args = {"-t", kName};
};

const std::string kOtherUser = "a.dms has an interrupted rewrite by another user: {F}; it was left alone.\n";
const std::string kNotOurs = "a.dms: {F} is not a file of an interrupted rewrite; it was left alone.\n";
const std::string kForeignJournal =
    "a.dms: removed the journal of an interrupted entry, which does not match the archive; the archive was left "
    "as it is.\n";

const PlantRow kPlantRows[] = {
    {"copy of another user", Kind::kStrip, Plant::kOtherOwner, kOtherUser, true},
    {"copy made for another archive", Kind::kStrip, Plant::kOtherArchive, kStripUndone, false},
    {"copy without its mark", Kind::kStrip, Plant::kNoMark, kStripUndone, false},
    {"copy with a bad checksum", Kind::kStrip, Plant::kFlipped, kStripUndone, false},
    {"copy for another size of the archive", Kind::kStrip, Plant::kArchiveGrown, kStripUndone, false},
    {"copy of mode 0644", Kind::kStrip, Plant::kMode0644, kNotOurs, true},
    {"symbolic link to a copy", Kind::kStrip, Plant::kSymlink, kNotOurs, true},
    {"copy with a second link", Kind::kStrip, Plant::kSecondLink, kNotOurs, true},
    {"FIFO", Kind::kStrip, Plant::kFifo, kNotOurs, true},
    {"journal of another user", Kind::kAppend, Plant::kOtherOwner, kOtherUser, true},
    {"journal made for another archive", Kind::kAppend, Plant::kOtherArchive, kForeignJournal, false},
    {"journal without its mark", Kind::kAppend, Plant::kNoMark, kAppendNothing, false},
    {"journal of a record cut short", Kind::kAppend, Plant::kRecordCut, kAppendCut, false, true},
    // Reported once in a run, however often the archive is named.
    {"older copy", Kind::kStrip, Plant::kOlderCopy,
     "A copy left by an interrupted rewrite of an older dizscan is beside a.dms: {F}\n", true, false,
     {"-t", kName, kName}},
};

std::string replaced(std::string text, const std::string &from, const std::string &to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class Planted : public Crash {
 protected:
  // Runs w on the archive named name in work, killed before its nth write
  // to the archive, and gives the name of the file it left beside it.
  std::string left_by_kill(const Rewrite &w, const std::string &name, int nth) {
    std::vector<std::string> args = w.args;
    args.back() = name;
    const RunResult r =
        run_in(work, args, w.input, fault_env({.call = "write", .nth = nth, .name = name, .kill = true}));
    EXPECT_EQ(r.status, 128 + SIGKILL);
    for (const std::string &entry : entries_of(work))
      if (entry.rfind("." + name + ".dizscan-", 0) == 0) return entry;
    ADD_FAILURE() << "the killed run left nothing beside " << name;
    return "";
  }

  // Changes the file left beside the archive as plant says; gives the name
  // that the next run finds.
  std::string plant(Plant how, const Rewrite &w, const std::string &file) {
    const std::string path = work + "/" + file;
    const std::string archive = work + "/" + kName;
    switch (how) {
      case Plant::kOtherOwner:
        give_to_unprivileged(path);
        break;
      case Plant::kOtherArchive: {
        std::filesystem::remove(path);
        write_file(work + "/b.dms", w.original);
        const std::string theirs = left_by_kill(w, "b.dms", 1);
        std::filesystem::rename(work + "/" + theirs, path);
        std::filesystem::remove(work + "/b.dms");
        break;
      }
      case Plant::kNoMark:
        std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1);
        break;
      case Plant::kFlipped: {
        std::string bytes = read_file(path);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
        write_file(path, bytes);
        break;
      }
      case Plant::kArchiveGrown:
        write_file(archive, w.original + "x");
        break;
      case Plant::kMode0644:
        EXPECT_EQ(chmod(path.c_str(), 0644), 0);
        break;
      case Plant::kSymlink:
        std::filesystem::rename(path, work + "/target");
        std::filesystem::create_symlink("target", path);
        break;
      case Plant::kSecondLink:
        std::filesystem::create_hard_link(path, work + "/second");
        break;
      case Plant::kFifo:
        std::filesystem::remove(path);
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
      case Plant::kRecordCut: {
        const std::string record = desc_record("abc\n");
        write_file(archive, w.original + record.substr(0, record.size() / 2));
        break;
      }
      case Plant::kOlderCopy: {
        std::filesystem::remove(path);
        const std::string older = ".a.dms.dizscan-AbC123";
        write_file(work + "/" + older, w.finished);
        return older;
      }
    }
    return file;
  }
};

// A file of a rewrite's name that this program did not make, or did not make
// for this archive as it is, is never written back: the archive is left as
// it is, a file of another user or of another kind stays, and a copy or
// journal of its own that does not match is removed.
TEST_F(Planted, OnlyAWholeFileMadeForTheArchiveIsPlayed) {
  for (const PlantRow &row : kPlantRows) {
    SCOPED_TRACE(row.name);
    if (row.plant == Plant::kOtherOwner && geteuid() != 0) continue;  // no other user to give it to
    const Rewrite w = row.kind == Kind::kStrip ? strip_rewrite() : append_rewrite(true);
    empty_directory(work);
    write_file(work + "/" + kName, w.original);
    // Killed before it writes to the archive: the file beside it is whole.
    const std::string file = plant(row.plant, w, left_by_kill(w, kName, 1));
    if (HasFailure()) return;
    const std::string before = read_file(work + "/" + kName);
    const std::vector<std::string> entries = entries_of(work);

    const RunResult r = run_in(work, row.args, "");
    EXPECT_EQ(r.err, replaced(row.err, "{F}", file));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(work + "/" + kName) == (row.restored ? w.original : before));
    std::vector<std::string> left = entries;
    if (!row.stays) left.erase(std::find(left.begin(), left.end(), file));
    EXPECT_EQ(entries_of(work), left);
  }
}

// A run by a user who may read the archive but does not own the rewrite's
// file says so and goes on with the archive as it is, here half written,
// which its check finds damaged; the owner's next run finishes it.
TEST_F(Planted, AnotherUsersRunLeavesTheRewriteToItsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  const Rewrite w = strip_rewrite();
  write_file(work + "/" + kName, w.original);
  // Killed between the two writes of the copy back.
  const std::string file = left_by_kill(w, kName, 2);
  const std::string half = read_file(work + "/" + kName);
  ASSERT_TRUE(half != w.original && half != w.finished);
  for (const std::string &d : {dir.path(), work}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  const Outcome damaged = fresh({"-t", kName}, "", half);
  ASSERT_EQ(damaged.run.status, 1);

  const RunResult theirs = run({"-t", kName}, {.cwd = work, .unprivileged = true});
  EXPECT_EQ(theirs.err, replaced(kOtherUser, "{F}", file) + damaged.run.err);
  EXPECT_EQ(theirs.out, damaged.run.out);
  EXPECT_EQ(theirs.status, 1);
  EXPECT_TRUE(read_file(work + "/" + kName) == half);
  EXPECT_EQ(rewrite_files(work), std::vector<std::string>{file});

  const RunResult own = run_in(work, {"-t", kName}, "");
  EXPECT_EQ(own.err, kStripFinished);
  EXPECT_EQ(own.out, "");
  EXPECT_EQ(own.status, 0);
  EXPECT_TRUE(read_file(work + "/" + kName) == w.finished);
  EXPECT_EQ(rewrite_files(work), std::vector<std::string>{});
}

}  // namespace
