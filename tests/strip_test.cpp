// Banner stripping (-r) through the binary: which records a rewrite keeps, the
// summary line, the rewrite in place, and what each failure leaves behind.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "io/read_ahead.h"
#include "tests/e2e.h"
#include "tests/fault.h"

using namespace testing_support;

namespace {

using Records = std::vector<Record>;

// Taking the left side by value lets a chain build one list. Records{kBanner, kZero} + tracks(1,
// 79) + Records{kBanner} gives 2 + 79 + 1 = 82 records in that order.
Records operator+(Records a, const Records &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The wording stays plural for a count of one, so summary(1, 0, 0) is "Stripped 1 head, 0 tail and
// 0 track banners" and a newline.
std::string summary(int head, int tail, int track) {
  return "Stripped " + std::to_string(head) + " head, " + std::to_string(tail) + " tail and " +
         std::to_string(track) + " track banners\n";
}

// Disk header bytes that are not all zero, so a copy that loses them shows.
const std::string kInfo = std::string("\0MaPuS", 6) + "disk header info";

// The same disk header goes into each archive, so a stripped archive can be compared byte for byte
// with archive_of() of the records it should keep. The fragment follows the last record as bare
// bytes without a record header. With no records and no fragment the result is 4 + 50 + 2 = 56
// bytes.
std::string archive_of(const Records &records, const std::string &fragment = "") {
  DmsBuilder builder;
  builder.info(kInfo);
  for (const Record &r : records) builder.add(r);
  return builder.raw(fragment).bytes();
}

// Empty data is replaced by "track N", so records with different numbers also differ in content. A
// record that is really empty has to be written as {.number = 1}, as the "empty records" case
// does.
Record track(std::uint16_t number, const std::string &data = "") {
  return {.number = number, .data = data.empty() ? "track " + std::to_string(number) : data};
}

// Both ends are included. The last number must stay below 65535, because the 16-bit counter would
// wrap to 0 there and the loop would not end.
Records tracks(std::uint16_t first, std::uint16_t last) {
  Records out;
  for (std::uint16_t n = first; n <= last; ++n) out.push_back(track(n));
  return out;
}

// Every byte value, over several copy chunks.
std::string big_data() {
  std::string data(25000, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes holds every value once.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 256);
  return data;
}

// Data over several read-ahead chunks, whatever the chunk's size.
const std::string kLong = patterned_bytes(ReadAhead::kBigChunk + 54321);

const Record kBanner = track(0xFFFF, "Call our BBS!");
// Its data is 4 + 1020 = 1024 bytes against the 16 of kZero, so putting kZero in its place leaves
// old bytes behind unless the file is cut. The length given with "DOS\0" keeps the zero byte,
// which a plain C string would lose.
const Record kBoot = track(0, std::string("DOS\0", 4) + std::string(1020, 'B'));  // a track-0 banner
const Record kZero = track(0, "the real track 0");
const Record kDesc = track(80, "FILE_ID.DIZ text\r\n");

// A function that returns a value cannot use ASSERT_EQ. When stat fails the test is marked as
// failed, goes on, and gets inode 0 from the zeroed struct.
ino_t inode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The mask drops the file type bits, so the result compares directly with a mode such as 0640.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every test gives the binary its own temporary directory, which must be
// empty after every run except one whose copy back failed.
class Strip : public EndToEnd {
 protected:
  const std::string tmpdir = dir / "own-tmp";

  // Mode 0700 shuts other users out, so a test that runs the binary unprivileged must first hand
  // this directory over with give_to_unprivileged().
  void SetUp() override { ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0); }

  // Runs the binary with TMPDIR set to tmpdir, unless options set it too.
  RunResult strip(const std::vector<std::string> &args, RunOptions options = {}) {
    // The child applies the assignments in order and a later one replaces an earlier one, so this
    // default goes to the front. Appended at the end, it would override the TMPDIR of a case that
    // sets its own.
    options.env.insert(options.env.begin(), "TMPDIR=" + tmpdir);
    return run(args, options);
  }

  // The stripped copies left beside the archives and in tmpdir, by their
  // paths from the working directory.
  std::vector<std::string> temp_files() const {
    // Whatever lies in tmpdir counts, but beside the archives only hidden names with ".dizscan-"
    // do, so archives, links and fault marks are left out. The entries of tmpdir come unsorted,
    // which is enough for callers that expect none or one.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(tmpdir))
      names.push_back("own-tmp/" + entry.path().filename().string());
    for (const std::string &name : dir.entries())
      if (name[0] == '.' && name.find(".dizscan-") != std::string::npos) names.push_back(name);
    return names;
  }
};

TEST_F(Strip, KeepsTrackZeroTheOrdinaryTracksAndNothingElse) {
  const std::string fragment(19, '\x5A');
  const struct {
    const char *name;
    Records records;
    std::string fragment;
    std::string summary;
    std::optional<Records> kept;  // none: not rewritten
  } cases[] = {
      {"banner, 0, 1 to 79, banner", Records{kBanner, kZero} + tracks(1, 79) + Records{kBanner}, "",
       summary(1, 1, 0), Records{kZero} + tracks(1, 79)},
      {"the later of two track-0 records is kept", {kBoot, kZero, track(1), track(2)}, "", summary(0, 0, 1),
       Records{kZero, track(1), track(2)}},
      {"a shorter track 0 takes the place of a longer one", {kBoot, kZero, kBanner}, "", summary(0, 1, 1),
       Records{kZero}},
      {"1, 0, 0 loses both track-0 records", {track(1), kZero, kZero}, "", summary(0, 0, 1), Records{track(1)}},
      {"one track 0 after track 1 alone", {track(1), kZero}, "", summary(0, 0, 0), std::nullopt},
      {"one track 0 after track 1 in a rewrite", {track(1), kZero, kBanner}, "", summary(0, 1, 0),
       Records{track(1)}},
      {"a banner between track 0 and track 1 is a tail banner", {kZero, kBanner, track(1)}, "", summary(0, 1, 0),
       Records{kZero, track(1)}},
      {"no track 0 at all", {kBanner, track(1), track(2)}, "", summary(1, 0, 0), Records{track(1), track(2)}},
      {"only banners", {kBanner, kBanner}, "", summary(2, 0, 0), Records{}},
      {"one track 0 and tracks", {kZero, track(1), track(2)}, "", summary(0, 0, 0), std::nullopt},
      {"records 100 to 65534 alone", {track(1), track(100), track(65534), track(2)}, "", summary(0, 0, 0),
       std::nullopt},
      {"records 100 to 65534 in a rewrite", {kBanner, track(1), track(99), track(100), track(65534), track(2)}, "",
       summary(1, 0, 0), Records{track(1), track(99), track(2)}},
      {"signature and disk header only", {}, "", summary(0, 0, 0), std::nullopt},
      {"a trailing fragment without a rewrite", {track(1), track(2)}, fragment, summary(0, 0, 0), std::nullopt},
      {"a trailing fragment in a rewrite", {kBanner, track(1)}, fragment, summary(1, 0, 0), Records{track(1)}},
      {"the description survives", {kBanner, kBoot, kZero, track(1), kDesc, kBanner}, "", summary(1, 1, 1),
       Records{kZero, track(1), kDesc}},
      {"empty records", {{.number = 0xFFFF}, {.number = 1}}, "", summary(1, 0, 0), Records{{.number = 1}}},
      {"a track over several copy chunks", {kBanner, track(1, big_data()), track(2)}, "", summary(1, 0, 0),
       Records{track(1, big_data()), track(2)}},
      {"records over several read-ahead chunks, kept and dropped",
       {track(0xFFFF, kLong), track(1, kLong), track(100, kLong), track(2, kLong + "2")}, "", summary(1, 0, 0),
       Records{track(1, kLong), track(2, kLong + "2")}},
      {"a long track 0 takes the place of a longer one", {track(0, kLong + kLong), track(0, kLong), track(1)}, "",
       summary(0, 0, 1), Records{track(0, kLong), track(1)}},
  };
  for (const auto &c : cases) {
    for (const bool separate : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (separate ? " (-s)" : ""));
      const std::string original = archive_of(c.records, c.fragment);
      const std::string expected = c.kept ? archive_of(*c.kept) : original;
      const std::string archive = dir.write("a.dms", original);
      ASSERT_EQ(chmod(archive.c_str(), 0640), 0);
      unlink((dir / "link.dms").c_str());
      ASSERT_EQ(link(archive.c_str(), (dir / "link.dms").c_str()), 0);
      const ino_t inode = inode_of(archive);

      const RunResult r = strip(separate ? std::vector<std::string>{"-s", "-r", "a.dms"}
                                         : std::vector<std::string>{"-r", "a.dms"});
      EXPECT_EQ(r.out, c.summary);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(dir.read("a.dms"), expected);
      EXPECT_EQ(dir.read("link.dms"), expected);
      EXPECT_EQ(inode_of(archive), inode);
      EXPECT_EQ(mode_of(archive), 0640u);
      EXPECT_EQ(temp_files(), std::vector<std::string>{});
      EXPECT_FALSE(dir.exists("file_id.diz"));

      const RunResult t = run({"-t", "a.dms"});
      EXPECT_EQ(t.out + t.err, "");
      EXPECT_EQ(t.status, 0);
    }
  }
}

// The expected bytes are put together here from the test's own walk over the records,
// independently of the binary, and compared with what -r leaves.
TEST_F(Strip, RealArchivesKeepEveryTrackInOrder) {
  const std::string corpus = corpus_dir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is not beside the project";
  // The corpus lists the BBS archives as 0xFFFF, 0 (boot block), 0, 1 to 79,
  // 80, 0xFFFF, and rle_small.dms as 0xFFFF, 0, 1, 80.
  const struct {
    const char *name;
    std::string summary;
  } cases[] = {
      {"mts^la06.dms", summary(1, 1, 1)}, {"mts^ls33.dms", summary(1, 1, 1)}, {"mts^op07.dms", summary(1, 1, 1)},
      {"sys&us2.dms", summary(1, 1, 1)},  {"rle_small.dms", summary(1, 0, 0)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = read_file(corpus + "/dms/" + c.name);
    dir.write(c.name, original);

    // What must remain: the disk header, the last track 0 before track 1,
    // and every record 1 to 99.
    std::string expected = original.substr(0, 56);
    // Holds the latest track-0 record met before the first ordinary one. In 0xFFFF, 0, 0, 1 the
    // second 0 replaces the first and goes out just before track 1; a track 0 found later is
    // ignored.
    std::string track_zero;
    bool ordinary_seen = false;
    std::size_t ordinary = 0;
    const Walk walk = walk_archive(original);
    // A walk that stopped early would give a short expectation, so the archive has to be walked to
    // its end first.
    ASSERT_EQ(walk.end, WalkEnd::kWhole);
    for (const WalkedRecord &r : walk.records) {
      const std::string record(whole_record(original, r));
      if (r.number == 0 && !ordinary_seen) track_zero = record;
      if (r.number >= 1 && r.number <= 99) {
        if (!ordinary_seen) expected += track_zero;
        ordinary_seen = true;
        expected += record;
        ++ordinary;
      }
    }
    // Guards the test itself: without ordinary records the expectation would be little more than
    // the disk header.
    ASSERT_GE(ordinary, 2u);
    // The data starts after the 20-byte record header. This confirms that the record chosen is not
    // the boot block.
    ASSERT_NE(track_zero.substr(20, 4), std::string("DOS\0", 4));

    const RunResult r = strip({"-r", c.name});
    EXPECT_EQ(r.out, c.summary);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string stripped = dir.read(c.name);
    // Sizes are compared on their own for a readable failure, and the contents through EXPECT_TRUE
    // so that a mismatch does not print whole archives.
    EXPECT_EQ(stripped.size(), expected.size());
    EXPECT_TRUE(stripped == expected);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});

    EXPECT_EQ(run({"-t", c.name}).status, 0);
    // Without -r the binary prints the description and writes it to file_id.diz, so this shows
    // that the description is still found after stripping.
    const RunResult shown = run({c.name});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, dir.read("file_id.diz"));
    EXPECT_FALSE(shown.out.empty());
  }
}

// With no banner to remove, -r must manage with read access alone and make no temporary copy. The
// directories are writable, so a needless write would succeed and be seen by the watches.
TEST_F(Strip, NothingToStripTouchesNothing) {
  // A read-only archive in a directory that the run may write into.
  const std::string original = archive_of({kZero, track(1), kDesc});
  const std::string archive = dir.write("a.dms", original);
  ASSERT_EQ(chmod(archive.c_str(), 0444), 0);
  give_to_unprivileged(archive);
  give_to_unprivileged(dir.path());
  give_to_unprivileged(tmpdir);
  for (const bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "as a user who may only read it" : "as root");
    struct stat before {}, after {};
    ASSERT_EQ(stat(archive.c_str(), &before), 0);
    // Every file made, written, changed or removed in the archive's
    // directory shows here, and every copy in the temporary directory
    // (where valgrind keeps files of its own under memcheck).
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Opening, reading and closing after a read are left out of the mask, since the run has to do
    // those.
    const std::uint32_t changes = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO;
    // Watches do not reach into subdirectories, so tmpdir needs one of its own. The descriptor is
    // kept to tell the two apart when the events are read.
    const int in_dir = inotify_add_watch(watch, dir.path().c_str(), changes);
    ASSERT_GE(in_dir, 0);
    ASSERT_GE(inotify_add_watch(watch, tmpdir.c_str(), changes), 0);

    const RunResult r = strip({"-r", "a.dms"}, {.unprivileged = unprivileged});
    EXPECT_EQ(r.out, summary(0, 0, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The buffer is read through inotify_event pointers and needs that type's alignment.
    alignas(inotify_event) char events[4096];
    // The watch is non-blocking, so once the queue is empty read() returns -1 and the loop ends
    // instead of waiting.
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;) {
      // Events differ in length: a fixed part and then len bytes of name, which may include
      // padding. The step adds both, and len is 0 when the event concerns the watched directory
      // itself.
      for (ssize_t at = 0; at < got;) {
        const auto *event = reinterpret_cast<const inotify_event *>(events + at);
        const std::string name = event->len > 0 ? event->name : "";
        // An event in the archive's directory fails the test whatever its name; one in tmpdir
        // fails it only if the name holds "dizscan-".
        EXPECT_TRUE(event->wd != in_dir && name.find("dizscan-") == std::string::npos)
            << "changed: " << name << " (event " << std::hex << event->mask << ")";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    close(watch);
    ASSERT_EQ(stat(archive.c_str(), &after), 0);
    // The change time moves with content, mode and owner and cannot be set back by a program the
    // way the modification time can, so equal values mean an untouched inode.
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(dir.read("a.dms"), original);
  }
}

// Only the directories are handed over. The binary can read the archive and make files beside it,
// but cannot open it for writing.
TEST_F(Strip, ReadOnlyArchiveWithBannersIsLeftAlone) {
  const std::string original = archive_of({kBanner, kZero, track(1)});
  const std::string archive = dir.write("a.dms", original);
  ASSERT_EQ(chmod(archive.c_str(), 0444), 0);
  give_to_unprivileged(dir.path());
  give_to_unprivileged(tmpdir);

  const RunResult r = strip({"-r", "a.dms"}, {.unprivileged = true});
  // Without -s the message goes to standard output and only the reason to standard error; with -s,
  // below, the whole line goes to standard error.
  EXPECT_EQ(r.out, "Failed to open file a.dms for read/write: ");
  EXPECT_EQ(r.err, "Permission denied\n");
  EXPECT_EQ(r.status, 1);

  const RunResult s = strip({"-s", "-r", "a.dms"}, {.unprivileged = true});
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "Failed to open file a.dms for read/write: Permission denied\n");
  EXPECT_EQ(s.status, 1);

  // Standard output and standard error into one pipe (2>&1): the message
  // comes out before the reason that follows it on the other stream.
  const RunOptions merged{.unprivileged = true, .wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}};
  // The shell receives the binary's path as $0 and the arguments as "$@", and exec puts the binary
  // in its place. Standard output to a pipe is normally buffered, so the expected order holds only
  // if the message is flushed before the reason is written.
  for (const bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "-s" : "no -s");
    const RunResult m = strip(separate ? std::vector<std::string>{"-s", "-r", "a.dms"}
                                       : std::vector<std::string>{"-r", "a.dms"},
                              merged);
    EXPECT_EQ(m.out, "Failed to open file a.dms for read/write: Permission denied\n");
    EXPECT_EQ(m.err, "");
    EXPECT_EQ(m.status, 1);
  }

  EXPECT_EQ(dir.read("a.dms"), original);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(Strip, ArchiveThatFailsTheCheckIsLeftAloneAndTheNextIsStripped) {
  Record damaged = kZero;
  // The header CRC is still computed over the header with this value in it, so only the check of
  // the data fails.
  damaged.data_crc = 0x1234;
  const std::string bad = archive_of({kBanner, damaged, track(1)});
  dir.write("bad.dms", bad);
  dir.write("good.dms", archive_of({kBanner, track(1)}));

  // The failed archive comes first to show that the run goes on to the next one. The exit status
  // still reports the failure, although good.dms is stripped.
  const RunResult r = strip({"-r", "bad.dms", "good.dms"});
  EXPECT_EQ(r.out, "  Corrupt DMS file, banner(0) data CRC is invalid.\r\n     Found 1234 but calculated 495A!\r\n" +
                       summary(1, 0, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(dir.read("bad.dms"), bad);
  EXPECT_EQ(dir.read("good.dms"), archive_of({track(1)}));
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

// The archive has a head banner and a track-0 banner to strip, so unchanged bytes and no summary
// line show that -t wins over -r.
TEST_F(Strip, TestModeOnlyTests) {
  const std::string original = archive_of({kBanner, kBoot, kZero, track(1)});
  dir.write("a.dms", original);
  const RunResult r = strip({"-r", "-t", "a.dms"});
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(dir.read("a.dms"), original);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

TEST_F(Strip, TakesTheArchiveOverFromDisplayAndDescriptionEntry) {
  dir.write("none.dms", archive_of({kBanner, track(1)}));
  // Input is supplied, yet the output holds nothing but the summary and the archive gains no
  // description: -r neither prompts nor adds one.
  const RunResult asked = strip({"-r", "-a", "none.dms"}, {.input = "a description\n\n"});
  EXPECT_EQ(asked.out, summary(1, 0, 0));
  EXPECT_EQ(asked.err, "");
  EXPECT_EQ(asked.status, 0);
  EXPECT_EQ(dir.read("none.dms"), archive_of({track(1)}));

  dir.write("desc.dms", archive_of({kBanner, track(1), kDesc}));
  const RunResult shown = strip({"-r", "desc.dms"});
  EXPECT_EQ(shown.out, summary(1, 0, 0));
  EXPECT_EQ(dir.read("desc.dms"), archive_of({track(1), kDesc}));
  EXPECT_FALSE(dir.exists("file_id.diz"));
}

// Failures before the copy back: the archive has only been read, so it stays
// as it was, and the temporary file goes.
TEST_F(Strip, FailuresBeforeTheCopyBackLeaveTheArchiveAsItWas) {
  const std::string original = archive_of({kBanner, kBoot, kZero, track(1)});
  // The stripped copy's name holds the archive's, so the archive is told by
  // its exact name.
  const std::string on_archive = "a.dms";
  // The check reads and seeks the archive before the stripper opens it; how
  // often is found by failing its Nth call under -t until none is left.
  dir.write("a.dms", original);
  const auto calls_of_check = [&](const std::string &call) {
    const std::string mark = dir / "fault-mark";
    for (int n = 1;; ++n) {
      std::remove(mark.c_str());
      strip({"-t", "a.dms"}, {.env = fault_env({.call = call, .nth = n, .name = on_archive, .mark = mark})});
      if (!file_exists(mark)) return n - 1;
    }
  };
  const int reads = calls_of_check("read");
  const int seeks = calls_of_check("lseek");
  const std::string on_temp = "dizscan-";
  const std::string missing = dir / "missing";
  const auto with = [](std::vector<std::string> env, const std::string &setting) {
    env.push_back(setting);
    return env;
  };
  const struct {
    const char *name;
    RunOptions options;
    std::string err;
  } cases[] = {
      // The message names the directory tried last, and TMPDIR where that
      // named it.
      {"no temporary file beside the archive nor in TMPDIR",
       {.env = fault_env({.call = "openat", .error = "EACCES", .path = on_temp, .times = 0})},
       "Failed to open tmp file for banner stripping in " + tmpdir + " (TMPDIR): Permission denied\n"},
      {"nor in /tmp, TMPDIR being empty",
       {.env = with(fault_env({.call = "openat", .error = "EACCES", .path = on_temp, .times = 0}), "TMPDIR=")},
       "Failed to open tmp file for banner stripping in /tmp: Permission denied\n"},
      {"no temporary directory after a refusal beside the archive",
       {.env = with(fault_env({.call = "openat", .error = "EACCES", .path = on_temp}), "TMPDIR=" + missing)},
       "Failed to open tmp file for banner stripping in " + missing + " (TMPDIR): No such file or directory\n"},
      {"no temporary directory after no room beside the archive",
       {.env = with(fault_env({.call = "write", .error = "ENOSPC", .path = on_temp}), "TMPDIR=" + missing)},
       "Failed to open tmp file for banner stripping in " + missing + " (TMPDIR): No such file or directory\n"},
      // The copy is written in large pieces: the signature, the disk header
      // and the records go out together.
      {"copy write", {.fsize_limit = 2}, "write: : File too large\n"},
      {"mark write", {.fsize_limit = static_cast<rlim_t>(archive_of({kZero, track(1)}).size() + 10)},
       "write: : File too large\n"},
      // No room beside the archive, and none in TMPDIR either, where the copy
      // is made again.
      {"record write, no space anywhere",
       {.env = fault_env({.call = "write", .nth = 1, .error = "ENOSPC", .path = on_temp, .times = 0})},
       "write: : No space left on device\n"},
      {"seek past the signature", {.env = fault_env({.call = "lseek", .nth = seeks + 1, .name = on_archive})},
       "write/lseek: : Input/output error\n"},
      {"disk header read", {.env = fault_env({.call = "read", .nth = reads + 1, .name = on_archive})},
       "Failed to read/write: : Input/output error\n"},
      // The first read takes the whole archive; the second finds its end.
      {"read at the end", {.env = fault_env({.call = "read", .nth = reads + 2, .name = on_archive})},
       "read: : Input/output error\n"},
      {"seek back to track 0", {.env = fault_env({.call = "lseek", .nth = 1, .path = on_temp})},
       "write: : Input/output error\n"},
      {"cut behind track 0", {.env = fault_env({.call = "ftruncate", .nth = 1, .path = on_temp})},
       "write: : Input/output error\n"},
      {"rewind of the archive", {.env = fault_env({.call = "lseek", .nth = seeks + 2, .name = on_archive})},
       "lseek: : Input/output error\n"},
      {"seek to the mark", {.env = fault_env({.call = "lseek", .nth = 2, .path = on_temp})},
       "write: : Input/output error\n"},
      {"read back for the checksum", {.env = fault_env({.call = "pread", .nth = 1, .path = on_temp})},
       "write: : Input/output error\n"},
      {"rewind of the temporary file", {.env = fault_env({.call = "lseek", .nth = 3, .path = on_temp})},
       "lseek: : Input/output error\n"},
      {"flush of the temporary file", {.env = fault_env({.call = "fsync", .nth = 1, .path = on_temp})},
       "Failed to flush the stripped copy of a.dms to disk; the archive is left as it was: Input/output error\n"},
      // The copy's name is on disk before the archive is touched.
      {"flush of the directory", {.env = fault_env({.call = "fsync", .nth = 1, .name = "."})},
       "Failed to flush the directory of a.dms to disk; the archive is left as it was: Input/output error\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("a.dms", original);
    const RunResult r = strip({"-r", "a.dms"}, c.options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("a.dms"), original);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
  }
}

// Failures once the archive is being overwritten: the temporary file holds
// the only whole copy, so it stays, the report names it, and the next run
// finishes the rewrite from it.
TEST_F(Strip, FailedCopyBackKeepsTheStrippedArchive) {
  const std::string original = archive_of({kBanner, kZero, track(1, big_data()), track(2), kBanner});
  const std::string stripped = archive_of({kZero, track(1, big_data()), track(2)});
  // More than one write of the copy back.
  const std::string huge(300 * 1024, 'h');
  const std::string big = archive_of({kBanner, track(1, huge), track(2)});
  // Here the kept track 0 is shorter than the one it replaced, and nothing
  // follows it.
  const std::string replaced = archive_of({kBoot, kZero, kBanner});
  const std::string on_archive = "a.dms";
  const struct {
    const char *name;
    std::string original;
    Fault fault;
    std::string error;
    std::string kept;
  } cases[] = {
      {"first write", original, {.call = "write", .nth = 1, .error = "ENOSPC", .name = on_archive},
       "No space left on device", stripped},
      {"a later write", big, {.call = "write", .nth = 2, .name = on_archive}, "Input/output error",
       archive_of({track(1, huge), track(2)})},
      {"truncation", original, {.call = "ftruncate", .nth = 1, .name = on_archive}, "Input/output error", stripped},
      {"flush", original, {.call = "fsync", .nth = 1, .error = "EDQUOT", .name = on_archive}, "Disk quota exceeded",
       stripped},
      // The descriptor the check read stays open until the end; the one
      // written is closed first.
      {"close", original, {.call = "close", .nth = 1, .name = on_archive}, "Input/output error", stripped},
      {"write after a replaced track 0", replaced, {.call = "write", .nth = 1, .name = on_archive},
       "Input/output error", archive_of({kZero})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &name : temp_files()) std::filesystem::remove(dir / name);
    dir.write("a.dms", c.original);
    const RunResult r = strip({"-r", "a.dms"}, {.env = fault_env(c.fault)});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> kept = temp_files();
    ASSERT_EQ(kept.size(), 1u);
    // Beside the archive, where it survives a crash.
    EXPECT_EQ(kept[0].rfind(".a.dms.dizscan-", 0), 0u) << kept[0];
    const std::string kept_path = dir / kept[0];
    EXPECT_EQ(r.err, "Failed to rewrite a.dms; the stripped archive is kept in " + kept[0] +
                         ", and the next run on the archive finishes the rewrite: " + c.error + "\n");
    // The stripped archive, then its 64-byte mark.
    const std::string bytes = read_file(kept_path);
    EXPECT_TRUE(bytes.substr(0, c.kept.size()) == c.kept);
    EXPECT_EQ(bytes.size(), c.kept.size() + 64);
    EXPECT_EQ(mode_of(kept_path), 0600u);
    const RunResult again = strip({"a.dms"});
    EXPECT_EQ(again.err, "a.dms: finished an interrupted banner strip.\n");
    EXPECT_TRUE(dir.read("a.dms") == c.kept);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
  }
}

// A copy that finds no room beside the archive is made again in TMPDIR.
TEST_F(Strip, NoRoomBesideTheArchiveMovesTheCopyToTheTemporaryDirectory) {
  const std::string original = archive_of({kBanner, kZero, track(1, big_data()), track(2), kBanner});
  const std::string stripped = archive_of({kZero, track(1, big_data()), track(2)});
  const std::string beside = ".a.dms.dizscan-";
  // The faults match the path of a copy beside the archive. A copy in tmpdir has a name without
  // the leading dot and the archive's name, so the second attempt goes through.
  const struct {
    const char *name;
    Fault fault;
  } cases[] = {
      {"a record write, no space", {.call = "write", .nth = 3, .error = "ENOSPC", .path = beside, .times = 0}},
      {"the first write, over quota", {.call = "write", .error = "EDQUOT", .path = beside, .times = 0}},
      {"the flush, no space", {.call = "fsync", .error = "ENOSPC", .path = beside}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("a.dms", original);
    const RunResult r = strip({"-r", "a.dms"}, {.env = fault_env(c.fault)});
    // The counts are those of a single pass: the abandoned attempt must not add its banners to
    // those of the second. Nothing on standard error tells of the detour either.
    EXPECT_EQ(r.out, summary(1, 1, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(dir.read("a.dms") == stripped);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
  }

  // The copy back then fails too (the fault is on every write to a file
  // whose path holds "a.dms"): the copy kept may be lost at the next start.
  dir.write("a.dms", original);
  const RunResult r =
      strip({"-r", "a.dms"}, {.env = fault_env({.call = "write", .error = "ENOSPC", .path = "a.dms", .times = 0})});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> kept = temp_files();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].rfind("own-tmp/dizscan-", 0), 0u) << kept[0];
  // The report gives the full path here, because TMPDIR is absolute, while a copy beside the
  // archive is named relative to the working directory.
  EXPECT_EQ(r.err, "Failed to rewrite a.dms; the stripped archive is kept in " + (dir / kept[0]) +
                       ", which may be on a memory file system: No space left on device\n");
  EXPECT_TRUE(read_file(dir / kept[0]) == stripped);
  // The fault strikes the first write of the copy back, before a byte of the archive has changed,
  // so the original is still whole.
  EXPECT_TRUE(dir.read("a.dms") == original);
}

// The second write to the archive fails once with EINTR, in the middle of a copy back of 56 +
// 25020 = 25076 bytes. The same bytes must then be written again: a chunk lost or written twice
// would show in the comparison, and giving up would leave a temporary file.
TEST_F(Strip, AnInterruptedWriteIsResumed) {
  dir.write("a.dms", archive_of({kBanner, track(1, big_data())}));
  const RunResult r =
      strip({"-r", "a.dms"}, {.env = fault_env({.call = "write", .nth = 2, .error = "EINTR", .name = "a.dms"})});
  EXPECT_EQ(r.out, summary(1, 0, 0));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(dir.read("a.dms") == archive_of({track(1, big_data())}));
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

}  // namespace
