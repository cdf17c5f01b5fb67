// Fault injection sweep of the display (a run without options), description
// entry (-a) and banner stripping (-r): each call that touches the archive or
// the temporary file is made to fail in turn, the 1st matching call, the 2nd,
// ... until a run makes fewer calls than that. Every run must report the
// failure with its exact message, end with status 1 and leave the archive as
// it was or exactly as the run should have left it, and file_id.diz only
// when the run went through; a failed copy back of stripping instead keeps
// the temporary file, which must hold exactly the stripped archive. The check
// that comes first in all of them is swept on its own as well (-t), so that
// its reports are told apart from those of the parts after it. An
// interrupted read, open or lock (EINTR) is retried, so every such run must
// be exactly a run without a fault.
//
// Runs are matched against the table of outcomes, not against the position of
// the failing call, so the sweep holds however many calls each part makes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>

#include "io/read_ahead.h"
#include "tests/e2e.h"
#include "tests/fault.h"

using namespace testing_support;

namespace {

constexpr char kName[] = "sweep.dms";  // the archive, in the working directory
constexpr char kTmpName[] = "own-tmp";  // the child's own temporary directory
constexpr char kTempMark[] = "dizscan-";  // in the name of every stripped copy
constexpr int kMaxRuns = 500;          // a sweep that never ends is a failure

enum class Mode { kCheck, kDisplay, kAppend, kStrip };

// The parts of a run, each of which makes calls of its own: the check comes
// first in every mode; the display, description entry and stripping follow
// it. kShared stands for the runs that hold the archive with a shared lock,
// every one but stripping.
enum class Part { kCheck, kShared, kDisplay, kAppend, kStrip };

bool runs(Mode mode, Part part) {
  switch (part) {
    case Part::kCheck: return true;
    case Part::kShared: return mode != Mode::kStrip;
    case Part::kDisplay: return mode == Mode::kDisplay;
    case Part::kAppend: return mode == Mode::kAppend;
    case Part::kStrip: return mode == Mode::kStrip;
  }
  return false;
}

enum class Target { kArchive, kTemp };  // which file the failing calls are on

// What a run leaves behind.
enum class Leaves {
  kOriginal,  // the archive as it was, no temporary file
  kIntended,  // the archive as the run should leave it, no temporary file, and
              // file_id.diz when the run shows a description
  kKept,      // the copy back failed: one temporary file, holding the result
  kRecords,   // putting the archive back failed too: its whole records as they
              // were, and the journal of the append, from which the next run
              // puts it back
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
  Leaves leaves;
  bool required = true;  // the sweep must reach it
};

// An archive with everything the mode works on, and what a run with no fault
// makes of it.
struct Subject {
  std::vector<std::string> args;
  std::string input;
  std::string original;
  std::string intended;
  std::size_t records_end;  // where the last whole record ends
  std::string dialogue;     // -a: standard output up to the packing
  std::string done_out;     // standard output of a run without a fault
  std::vector<int> numbers;  // the numbers of its records
  // A record longer than the read-ahead chunk, so that the check's reads of
  // its data and of the header after it go to the file; -1: none.
  int long_record = -1;
  std::optional<std::string> diz;  // file_id.diz after a run without a fault
};

// The check alone (-t), or a run without options, which goes on to scan for
// the description and show it, on an archive whose track 1 is two read-ahead
// chunks long: the check reads the rest of its data, and the header after
// it, from the file rather than from the chunk.
Subject read_subject(bool display) {
  const std::string desc = "  FILE_ID.DIZ of the sweep\r\n";
  const std::string records = DmsBuilder()
                                  .info("fault sweep")
                                  .add(0, "zero")
                                  .add(1, std::string(2 * ReadAhead::kChunk, '\x22'))
                                  .add(80, desc)
                                  .add(2, "two")
                                  .bytes();
  Subject s{.args = {"-t", kName},
            .original = records,
            .intended = records,
            .records_end = records.size(),
            .numbers = {0, 1, 80, 2},
            .long_record = 1};
  if (display) {
    s.args = {kName};
    s.done_out = desc;
    s.diz = desc;
  }
  return s;
}

// Description entry adds "abc\n" as record 80 to an archive of two tracks,
// placed over the trailing fragment when there is one. Track 1 is longer
// than the read-ahead chunk, so the scan before the append seeks past it.
Subject append_subject(bool fragment) {
  const std::string records =
      DmsBuilder().info("fault sweep").add(0, "zero").add(1, std::string(ReadAhead::kChunk + 100, '\x11')).bytes();
  const std::string desc = unhex("54 52 00 50 00 00 00 04 00 04 00 04 00 00 01 30 D5 16 F0 21") + "abc\n";
  const std::string dialogue = std::string("Please enter file_id.diz description for file '") + kName + "'...\n" +
                               "Finish with a blank line, you can enter up to 15 lines\n\n" +
                               "[00][---------+---------+---------+---------+----]\n" +
                               "[01]:[02]:\n[01] lines entered, packing desc...";
  return {.args = {"-a", kName},
          .input = "abc\n\n",
          .original = records + (fragment ? "0123456789" : ""),
          .intended = records + desc,
          .records_end = records.size(),
          .dialogue = dialogue,
          .done_out = dialogue + "done.\r\n",
          .numbers = {0, 1}};
}

// Banner stripping drops both banners and the first of two track-0 records;
// track 1 takes two chunks of the copy back.
Subject strip_subject(bool fragment) {
  std::string big(12000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 251);
  const std::vector<Record> kept = {
      {.number = 0, .data = "the real track 0"},
      {.number = 1, .data = big},
      {.number = 2, .data = "track 2"},
      {.number = 80, .data = "FILE_ID.DIZ text\r\n"},
  };
  const Record banner{.number = 0xFFFF, .data = "Call our BBS!"};
  const Record boot{.number = 0, .data = std::string("DOS\0", 4) + std::string(1020, 'B')};

  DmsBuilder original, intended;
  for (auto *b : {&original, &intended}) b->info(std::string("\0MaPuS", 6) + "disk header info");
  original.add(banner).add(boot);
  for (const Record &r : kept) {
    original.add(r);
    intended.add(r);
  }
  original.add(banner);
  const std::string records = original.bytes();
  return {.args = {"-r", kName},
          .original = records + (fragment ? "FRAGMNT" : ""),
          .intended = intended.bytes(),
          .records_end = records.size(),
          .done_out = "Stripped 1 head, 1 tail and 1 track banners\n",
          .numbers = {0xFFFF, 0, 0, 1, 2, 80, 0xFFFF}};
}

// One expected outcome of failing calls of one kind. In the texts {E} stands
// for the error's text, {D} for what -a prints up to the packing, {done} for
// all that a run without a fault prints, {kept} for the path of the kept
// temporary file.
struct Row {
  Part part;
  const char *call;
  Target target;
  int status;
  const char *out;
  const char *err;
  Leaves leaves;
  bool fragment_only = false;  // reached only with a trailing fragment
  bool restore = false;        // reached only once an append has failed
  bool written = false;        // reached only once the record is written whole
};

constexpr char kDialogue[] = "{D}";
constexpr char kCopyBack[] =
    "Failed to rewrite sweep.dms; the stripped archive is kept in {kept}, and the next run on the archive finishes "
    "the rewrite: {E}\n";
constexpr char kRestore[] = "Couldn't write data part?!?\r\nFailed to restore the archive: {E}\n";

const Row kRows[] = {
    // The check only reads; its first read takes the signature. A failed
    // read of a header is a system error report, here and in the scan and
    // stripping alike; the check's reports of a failed read of the disk
    // header or of a record's data are added by the sweep.
    // The archive is found with an O_PATH open, asked what it is and on what
    // file system, and only then opened for reading through /proc/self/fd.
    {Part::kCheck, "openat", Target::kArchive, 1, "", "Failed to open file sweep.dms: {E}\n", Leaves::kOriginal},
    {Part::kCheck, "fstat", Target::kArchive, 1, "", "Failed to open file sweep.dms: {E}\n", Leaves::kOriginal},
    {Part::kCheck, "fstatfs", Target::kArchive, 1, "", "Failed to open file sweep.dms: {E}\n", Leaves::kOriginal},
    {Part::kCheck, "open", Target::kArchive, 1, "", "Failed to open file sweep.dms: {E}\n", Leaves::kOriginal},
    {Part::kCheck, "read", Target::kArchive, 1, "   Not a DMS file! '' != 'DMS!'\r\n", "", Leaves::kOriginal},
    {Part::kCheck, "read", Target::kArchive, 1, "", "read: : {E}\n", Leaves::kOriginal},

    // The display seeks once, to the description's data where the check met
    // it, and reads that before it opens file_id.diz.
    {Part::kDisplay, "lseek", Target::kArchive, 1,
     "  Failed to seek in file sweep.dms?! (Even though it tested OK.)\r\n", "{E}\n", Leaves::kOriginal},
    {Part::kDisplay, "read", Target::kArchive, 1, "   Couldn't read desc?!\r\n", "", Leaves::kOriginal},

    // Description entry asks nothing where the archive cannot be locked. It
    // opens the archive read-write and takes the checked file's status.
    // Once the text is in, it locks the archive (or gives the text back),
    // makes sure it is still that file, of the same size, and walks it again
    // to see that it has no description yet; then it keeps a trailing
    // fragment for the restore.
    {Part::kAppend, "flock", Target::kArchive, 1, "", "Cannot lock sweep.dms; nothing was appended: {E}\n",
     Leaves::kOriginal},
    {Part::kAppend, "open", Target::kArchive, 1, "", "Failed to open: : {E}\n", Leaves::kOriginal},
    {Part::kAppend, "fstat", Target::kArchive, 1, "", "Failed to open: : {E}\n", Leaves::kOriginal},
    {Part::kAppend, "flock", Target::kArchive, 1, kDialogue,
     "Cannot lock sweep.dms; nothing was appended: {E}\nThe description entered was not appended:\nabc\n",
     Leaves::kOriginal},
    {Part::kAppend, "fstat", Target::kArchive, 1, kDialogue,
     "sweep.dms changed while the description was entered; nothing was appended.\r\n", Leaves::kOriginal},
    {Part::kAppend, "lseek", Target::kArchive, 1,
     "{D}  Failed to seek in file sweep.dms?! (Even though it tested OK.)\r\n", "{E}\n", Leaves::kOriginal},
    {Part::kAppend, "lseek", Target::kArchive, 1, kDialogue, "   Could not seek past track data!: {E}\n",
     Leaves::kOriginal},
    {Part::kAppend, "lseek", Target::kArchive, 1, kDialogue, "Failed to seek to the end of the file: : {E}\n",
     Leaves::kOriginal},
    {Part::kAppend, "read", Target::kArchive, 1, kDialogue, "read: : {E}\n", Leaves::kOriginal},
    {Part::kAppend, "write", Target::kArchive, 1, kDialogue, "Couldn't write header part?!?\r\n", Leaves::kOriginal},
    // Header and text go out in one write: only a write cut short by the
    // size limit leaves the text to a second one.
    {Part::kAppend, "write", Target::kArchive, 1, kDialogue, "Couldn't write data part?!?\r\n", Leaves::kOriginal,
     false, true},
    {Part::kAppend, "fsync", Target::kArchive, 1, kDialogue, "Failed to flush the archive to disk: {E}\n",
     Leaves::kOriginal, false, false, true},
    // Putting the archive back after the data write failed, and having it
    // on disk before the journal goes.
    {Part::kAppend, "ftruncate", Target::kArchive, 1, kDialogue, kRestore, Leaves::kRecords, false, true},
    {Part::kAppend, "lseek", Target::kArchive, 1, kDialogue, kRestore, Leaves::kRecords, true, true},
    {Part::kAppend, "write", Target::kArchive, 1, kDialogue, kRestore, Leaves::kRecords, true, true},
    {Part::kAppend, "fsync", Target::kArchive, 1, kDialogue, kRestore, Leaves::kRecords, false, true},

    // Banner stripping holds the archive exclusively from before the check,
    // and opens it read-write through the descriptor it was found by.
    {Part::kStrip, "flock", Target::kArchive, 1, "", "Cannot lock sweep.dms; it is left as it was: {E}\n",
     Leaves::kOriginal},
    {Part::kStrip, "open", Target::kArchive, 1, "Failed to open file sweep.dms for read/write: ", "{E}\n",
     Leaves::kOriginal},
    {Part::kStrip, "lseek", Target::kArchive, 1, "", "write/lseek: : {E}\n", Leaves::kOriginal},
    {Part::kStrip, "read", Target::kArchive, 1, "", "Failed to read/write: : {E}\n", Leaves::kOriginal},
    // The copy is written in large pieces, then read back for its checksum
    // and marked with the archive's size as it is under the lock.
    {Part::kStrip, "write", Target::kTemp, 1, "", "write: : {E}\n", Leaves::kOriginal},
    {Part::kStrip, "fstat", Target::kArchive, 1, "", "write: : {E}\n", Leaves::kOriginal},
    {Part::kStrip, "pread", Target::kTemp, 1, "", "write: : {E}\n", Leaves::kOriginal},
    {Part::kStrip, "lseek", Target::kTemp, 1, "", "write: : {E}\n", Leaves::kOriginal},
    {Part::kStrip, "ftruncate", Target::kTemp, 1, "", "write: : {E}\n", Leaves::kOriginal},
    {Part::kStrip, "lseek", Target::kArchive, 1, "", "lseek: : {E}\n", Leaves::kOriginal},
    {Part::kStrip, "lseek", Target::kTemp, 1, "", "lseek: : {E}\n", Leaves::kOriginal},
    {Part::kStrip, "fsync", Target::kTemp, 1, "",
     "Failed to flush the stripped copy of sweep.dms to disk; the archive is left as it was: {E}\n",
     Leaves::kOriginal},
    // The copy back.
    {Part::kStrip, "read", Target::kTemp, 1, "", kCopyBack, Leaves::kKept},
    {Part::kStrip, "write", Target::kArchive, 1, "", kCopyBack, Leaves::kKept},
    {Part::kStrip, "ftruncate", Target::kArchive, 1, "", kCopyBack, Leaves::kKept},
    {Part::kStrip, "fsync", Target::kArchive, 1, "", kCopyBack, Leaves::kKept},
    {Part::kStrip, "close", Target::kArchive, 1, "", kCopyBack, Leaves::kKept},
};

// Calls whose failure changes nothing, and errors that calls retry: the run
// goes on as without a fault.
struct Harmless {
  Part part;
  const char *call;
  Target target;
  int error = 0;  // 0: any error
};

const Harmless kHarmless[] = {
    // The read-ahead asks how long the archive is; without the length, a
    // record too long for the file is found by reading it.
    {Part::kCheck, "fstat", Target::kArchive},
    // A shared lock refused leaves the archive to be read unlocked (only
    // where nothing is to be asked), and so does a failed unlock before the
    // dialogue.
    {Part::kShared, "flock", Target::kArchive},
    // A stripped copy that cannot be made beside the archive is made in the
    // temporary directory, and so is one that finds no room there.
    {Part::kStrip, "openat", Target::kTemp},
    {Part::kStrip, "write", Target::kTemp, ENOSPC},
    {Part::kStrip, "write", Target::kTemp, EDQUOT},
    {Part::kStrip, "fsync", Target::kTemp, ENOSPC},
    {Part::kStrip, "fsync", Target::kTemp, EDQUOT},
    // Unchecked closes: the archive's as the run is done with it, its
    // read-write descriptor's under -a after it was flushed, and the
    // temporary file's after it was flushed or removed.
    {Part::kCheck, "close", Target::kArchive},
    {Part::kStrip, "close", Target::kTemp},
    // An interrupted read is made again: every read of the archive (those of
    // the read-ahead and past it in the check, of the scan, the display,
    // description entry and stripping) and stripping's reads of its copy.
    {Part::kCheck, "read", Target::kArchive, EINTR},
    {Part::kStrip, "read", Target::kTemp, EINTR},
    {Part::kStrip, "pread", Target::kTemp, EINTR},
    // So is an interrupted open of the archive: the check's, and the
    // read-write ones of description entry and stripping.
    {Part::kCheck, "open", Target::kArchive, EINTR},
    // And an interrupted lock or unlock: the shared lock and the unlock
    // before the dialogue, the exclusive lock of the append and that of
    // stripping.
    {Part::kShared, "flock", Target::kArchive, EINTR},
    {Part::kStrip, "flock", Target::kArchive, EINTR},
};

void replace_all(std::string &s, const std::string &from, const std::string &to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

struct SweepCase {
  Mode mode;
  bool fragment;
  const char *call;
  Target target;
  // The data write of -a fails on the file-size limit in every run, so the
  // sweep reaches the calls that put the archive back.
  bool restore = false;
};

const char *mode_name(Mode mode) {
  switch (mode) {
    case Mode::kCheck: return "check";
    case Mode::kDisplay: return "display";
    case Mode::kAppend: return "append";
    case Mode::kStrip: return "strip";
  }
  return "?";
}

std::string name_of(const SweepCase &c) {
  return std::string(mode_name(c.mode)) + (c.fragment ? "_fragment" : "") +
         (c.restore ? "_restore_" : "_") + c.call + (c.target == Target::kArchive ? "_archive" : "_temp");
}

std::string case_name(const ::testing::TestParamInfo<SweepCase> &info) { return name_of(info.param); }

void PrintTo(const SweepCase &c, std::ostream *os) { *os << name_of(c); }

// The errors a call is made to fail with.
std::vector<int> errors_for(const std::string &call) {
  if (call == "read") return {EIO, EINTR};
  if (call == "open") return {EIO, ENOSPC, EINTR};
  if (call == "fstat") return {EIO};
  if (call == "flock") return {ENOLCK, EINTR};
  if (call == "write" || call == "fsync" || call == "ftruncate") return {EIO, ENOSPC, EDQUOT, EFBIG};
  return {EIO, ENOSPC};
}

const char *errno_name(int error) {
  switch (error) {
    case EIO: return "EIO";
    case ENOSPC: return "ENOSPC";
    case EDQUOT: return "EDQUOT";
    case EFBIG: return "EFBIG";
    case EINTR: return "EINTR";
    case ENOLCK: return "ENOLCK";
  }
  return "?";
}

class FaultSweep : public EndToEnd, public ::testing::WithParamInterface<SweepCase> {
 protected:
  const std::string tmpdir = dir / kTmpName;
  const std::string mark = dir / "fault-injected";

  void SetUp() override { ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0); }

  // The stripped copies beside the archive and in the temporary
  // directory, by their paths from the working directory.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(tmpdir))
      names.push_back(std::string(kTmpName) + "/" + entry.path().filename().string());
    for (const std::string &name : dir.entries())
      if (name.find(kTempMark) != std::string::npos) names.push_back(name);
    return names;
  }

  void clear_tmpdir() const {
    for (const std::string &name : temp_files()) std::filesystem::remove(dir / name);
  }

  // What a run gives when no call fails, or when the failing call changes
  // nothing.
  static Outcome unfaulted(const Subject &s, bool restore) {
    if (restore) return {1, s.dialogue, "Couldn't write data part?!?\r\n", Leaves::kOriginal};
    return {0, s.done_out, "", Leaves::kIntended};
  }

  // The outcomes a sweep of this case may give, with the texts filled in.
  std::vector<Outcome> expected(const Subject &s, int error) const {
    const SweepCase &c = GetParam();
    const auto applies = [&](Part part, const char *call, Target target) {
      return runs(c.mode, part) && call == std::string_view(c.call) && target == c.target;
    };
    std::vector<Outcome> outcomes;
    auto add = [&](int status, std::string out, std::string err, Leaves leaves, bool required = true) {
      for (std::string *t : {&out, &err}) {
        replace_all(*t, "{D}", s.dialogue);
        replace_all(*t, "{done}", s.done_out);
        replace_all(*t, "{E}", std::strerror(error));
      }
      outcomes.push_back({status, out, err, leaves, required});
    };
    // An error that the call retries never shows: no failure applies.
    const bool retried = std::any_of(std::begin(kHarmless), std::end(kHarmless), [&](const Harmless &h) {
      return h.error == error && applies(h.part, h.call, h.target);
    });
    for (const Row &row : kRows) {
      if (!retried && applies(row.part, row.call, row.target) && (!row.fragment_only || c.fragment) &&
          (!row.restore || c.restore) && (!row.written || !c.restore))
        add(row.status, row.out, row.err, row.leaves);
    }
    // Every harmless call gives the same outcome, which is expected once.
    const bool harmless = std::any_of(std::begin(kHarmless), std::end(kHarmless), [&](const Harmless &h) {
      return applies(h.part, h.call, h.target) && (h.error == 0 || h.error == error);
    });
    if (harmless) {
      const Outcome whole = unfaulted(s, c.restore);
      add(whole.status, whole.out, whole.err, whole.leaves);
    }
    if (retried) return outcomes;
    // The check's read of the disk header and of a record's data report
    // their failure as a short read. Which of them reach the file, rather
    // than the read-ahead chunk, depends on how the chunk falls; only the
    // data of a record longer than the chunk surely does.
    if (std::string_view(c.call) == "read" && c.target == Target::kArchive) {
      add(1, "   Could not read DMS header!\r\n", "", Leaves::kOriginal, false);
      std::vector<int> numbers = s.numbers;
      std::sort(numbers.begin(), numbers.end());
      numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
      for (int n : numbers)
        add(1, "  Corrupt DMS file, short read in track " + std::to_string(n) + "\r\n", "", Leaves::kOriginal,
            n == s.long_record);
    }
    return outcomes;
  }

  // Where the file a run left differs from the one it should have left.
  static std::string difference(const std::string &actual, const std::string &wanted) {
    std::size_t at = 0;
    while (at < actual.size() && at < wanted.size() && actual[at] == wanted[at]) ++at;
    return std::to_string(actual.size()) + " bytes instead of " + std::to_string(wanted.size()) + ", from offset " +
           std::to_string(at) + ":\n" + hex(actual.substr(at, 64)) + "\ninstead of\n" + hex(wanted.substr(at, 64));
  }

  // Checks what a run left behind against what its outcome says.
  void check_leaves(const Subject &s, Leaves leaves, const std::vector<std::string> &temps) {
    if (leaves == Leaves::kIntended && s.diz)
      EXPECT_EQ(dir.read("file_id.diz"), *s.diz);
    else
      EXPECT_FALSE(dir.exists("file_id.diz"));
    const std::string archive = dir.read(kName);
    switch (leaves) {
      case Leaves::kOriginal:
        EXPECT_TRUE(archive == s.original) << "the archive changed: " << difference(archive, s.original);
        break;
      case Leaves::kIntended:
        EXPECT_TRUE(archive == s.intended) << "not the intended result: " << difference(archive, s.intended);
        break;
      case Leaves::kKept: {
        ASSERT_EQ(temps.size(), 1u);
        const std::string kept = dir / temps[0];
        // Beside the archive it ends in the mark that the next run goes by.
        const std::string bytes = read_file(kept);
        const bool beside = temps[0].rfind(kTmpName, 0) != 0;
        EXPECT_TRUE(bytes.substr(0, s.intended.size()) == s.intended) << "the kept file is not the stripped archive";
        EXPECT_EQ(bytes.size(), s.intended.size() + (beside ? 64 : 0));
        struct stat st {};
        ASSERT_EQ(stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (beside) {
          // The next run finishes the rewrite.
          const RunResult again = run({"-t", kName}, {.env = {"TMPDIR=" + tmpdir}});
          EXPECT_EQ(again.err, std::string(kName) + ": finished an interrupted banner strip.\n");
          EXPECT_EQ(again.status, 0);
          EXPECT_TRUE(dir.read(kName) == s.intended) << "not finished";
          EXPECT_EQ(temp_files(), std::vector<std::string>{});
        }
        return;
      }
      case Leaves::kRecords: {
        const std::string records = archive.substr(0, s.records_end);
        const std::string before = s.original.substr(0, s.records_end);
        EXPECT_TRUE(records == before) << "a whole record changed: " << difference(records, before);
        ASSERT_EQ(temps.size(), 1u);
        EXPECT_EQ(temps[0].rfind(std::string(".") + kName + ".dizscan-append-", 0), 0u) << temps[0];
        // The next run puts the archive back: the part of the record that
        // the failed restore left goes, or was gone already.
        const RunResult again = run({"-t", kName}, {.env = {"TMPDIR=" + tmpdir}});
        EXPECT_TRUE(again.err == std::string(kName) + ": cut off the unfinished description record of an "
                                                        "interrupted entry.\n" ||
                    (archive == s.original && again.err == std::string(kName) +
                                                               ": an interrupted entry had appended nothing.\n"))
            << again.err;
        EXPECT_EQ(again.status, 0);
        EXPECT_TRUE(dir.read(kName) == s.original) << "not put back";
        EXPECT_EQ(temp_files(), std::vector<std::string>{});
        return;
      }
    }
    EXPECT_EQ(temps, std::vector<std::string>{});
  }

  // Runs the sweep of one call kind and error. Returns the number of runs
  // that had a fault injected.
  int sweep(const Subject &s, int error) {
    const SweepCase &c = GetParam();
    const std::vector<Outcome> outcomes = expected(s, error);
    std::vector<bool> seen(outcomes.size(), false);

    const Outcome whole = unfaulted(s, c.restore);
    std::optional<rlim_t> fsize_limit;
    if (c.restore) fsize_limit = static_cast<rlim_t>(s.records_end + 20);

    for (int nth = 1; nth <= kMaxRuns; ++nth) {
      SCOPED_TRACE("failing call " + std::to_string(nth));
      dir.write(kName, s.original);
      clear_tmpdir();
      std::filesystem::remove(mark);
      std::filesystem::remove(dir / "file_id.diz");

      RunOptions options{.input = s.input, .env = {"TMPDIR=" + tmpdir}, .fsize_limit = fsize_limit};
      const Fault fault{.call = c.call,
                        .nth = nth,
                        .error = errno_name(error),
                        .path = c.target == Target::kArchive ? "" : kTempMark,
                        .name = c.target == Target::kArchive ? kName : "",
                        .mark = mark};
      for (std::string &e : fault_env(fault)) options.env.push_back(std::move(e));
      const RunResult r = run(s.args, options);
      const std::vector<std::string> temps = temp_files();

      if (!file_exists(mark)) {
        // The sweep went past the last matching call: the run is whole.
        EXPECT_EQ(r.status, whole.status);
        EXPECT_EQ(r.out, whole.out);
        EXPECT_EQ(r.err, whole.err);
        check_leaves(s, whole.leaves, temps);
        for (std::size_t i = 0; i < outcomes.size(); ++i)
          EXPECT_TRUE(seen[i] || !outcomes[i].required) << "never reached: " << outcomes[i].out << outcomes[i].err;
        return nth - 1;
      }

      // Reports name a copy beside the archive as it was made, from the
      // working directory, and one in the temporary directory by its path.
      const std::string kept = temps.size() != 1                       ? "(no single kept file)"
                               : temps[0].rfind(kTmpName, 0) == 0 ? dir / temps[0]
                                                                       : temps[0];
      std::size_t match = outcomes.size();
      for (std::size_t i = 0; i < outcomes.size() && match == outcomes.size(); ++i) {
        std::string err = outcomes[i].err;
        replace_all(err, "{kept}", kept);
        if (outcomes[i].status == r.status && outcomes[i].out == r.out && err == r.err) match = i;
      }
      if (match == outcomes.size()) {
        ADD_FAILURE() << "unexpected run: status " << r.status << "\nstdout: " << r.out << "\nstderr: " << r.err;
        return nth;
      }
      seen[match] = true;
      check_leaves(s, outcomes[match].leaves, temps);
      if (::testing::Test::HasFailure()) return nth;
    }
    ADD_FAILURE() << "the sweep did not end";
    return kMaxRuns;
  }

  void sweep_all_errors() {
    const SweepCase &c = GetParam();
    const Subject s = c.mode == Mode::kCheck     ? read_subject(false)
                      : c.mode == Mode::kDisplay ? read_subject(true)
                      : c.mode == Mode::kAppend  ? append_subject(c.fragment)
                                                 : strip_subject(c.fragment);
    for (int error : errors_for(c.call)) {
      SCOPED_TRACE(errno_name(error));
      const int runs = sweep(s, error);
      RecordProperty(std::string("runs_") + errno_name(error), runs);
      // A call that is never made fails with no error; one sweep shows it.
      if (HasFailure() || runs == 0) return;
    }
  }
};

TEST_P(FaultSweep, EveryFailureIsReportedAndLosesNothing) { sweep_all_errors(); }

std::vector<SweepCase> all_cases() {
  std::vector<SweepCase> cases;
  // The DMS code calls neither pread, pwrite nor fdatasync; their sweeps
  // show that no such call is left untested.
  const char *calls[] = {"open",  "openat", "mkstemp",   "lseek", "read",      "write", "pwrite",
                         "fsync", "fdatasync", "close", "ftruncate", "fstat", "fstatfs", "flock",
                         "pread"};
  for (const Mode mode : {Mode::kCheck, Mode::kDisplay, Mode::kAppend, Mode::kStrip})
    for (const bool fragment : {false, true})
      for (const char *call : calls)
        for (const Target target : {Target::kArchive, Target::kTemp}) {
          // Only stripping uses the temporary directory; the sweep checks
          // that it stays empty otherwise.
          if (mode != Mode::kStrip && target == Target::kTemp) continue;
          if ((call == std::string_view("mkstemp") && target == Target::kArchive) ||
              ((call == std::string_view("flock") || call == std::string_view("fstatfs")) &&
               target == Target::kTemp))
            continue;
          // To the check and the display a trailing fragment is the end like
          // any other.
          if ((mode == Mode::kCheck || mode == Mode::kDisplay) && fragment) continue;
          cases.push_back({mode, fragment, call, target});
        }
  // The calls that put the archive back after a failed append.
  for (const bool fragment : {false, true})
    for (const char *call : {"lseek", "write", "ftruncate", "fsync"})
      cases.push_back({Mode::kAppend, fragment, call, Target::kArchive, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultSweep, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
