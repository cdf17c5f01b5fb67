// A record whose length is far too large to allocate, under an address-space
// limit (RLIMIT_AS) on the child: no part allocates for a record's data by
// its length, so each gives the report it gives without the limit and leaves
// the archive as it was. These runs use a binary built without sanitizers,
// whose shadow memory would not fit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "checksum/crc16.h"
#include "dms/format.h"
#include "io/read_ahead.h"
#include "runtime/config.h"
#include "runtime/settings.h"
#include "tests/e2e.h"

using namespace testing_support;

namespace {

// Ample for the program itself, far below the lengths the tests forge.
constexpr rlim_t kAddressSpace = rlim_t{256} << 20;

// A description record that claims length bytes but holds three. Its header
// CRC is right, so every part gets as far as allocating for its data.
std::string forged_archive(std::uint32_t length) {
  return DmsBuilder().add({.number = 80, .data = "abc", .length = length}).bytes();
}

class OutOfMemory : public EndToEnd {
 protected:
  const std::string tmpdir = dir / "own-tmp";

  void SetUp() override { ASSERT_EQ(mkdir(tmpdir.c_str(), 0700), 0); }

  RunResult run_limited(const std::string &program, std::vector<std::string> args) {
    return testing_support::run(program, args,
                                {.cwd = dir.path(), .env = {"TMPDIR=" + tmpdir}, .as_limit = kAddressSpace});
  }

  bool tmpdir_empty() const { return std::filesystem::is_empty(tmpdir); }
};

TEST_F(OutOfMemory, TheLimitLeavesOrdinaryRunsAlone) {
  // Track 1 outgrows the read-ahead chunk: the check and the copy of
  // stripping take its data in pieces.
  const std::string track(ReadAhead::kChunk * 3 / 2, 'x');
  const std::string text = "a description\r\n";
  dir.write("ok.dms", DmsBuilder().add(0xFFFF, "banner").add(1, track).add(80, text).bytes());
  const RunResult shown = run_limited(DIZSCAN_PLAIN_BINARY, {"dizscan", "ok.dms"});
  EXPECT_EQ(shown.out, text);
  EXPECT_EQ(shown.err, "");
  EXPECT_EQ(shown.status, 0);

  const RunResult stripped = run_limited(DIZSCAN_PLAIN_BINARY, {"dizscan", "-r", "ok.dms"});
  EXPECT_EQ(stripped.out, "Stripped 1 head, 0 tail and 0 track banners\n");
  EXPECT_EQ(stripped.status, 0);
  EXPECT_EQ(dir.read("ok.dms"), DmsBuilder().add(1, track).add(80, text).bytes());
}

// The check reads every record before anything else does, so through the
// binary its message is the one shown, whatever the options: the short read
// of a record that runs past the end of the file, which is never read.
TEST_F(OutOfMemory, TheCheckReportsTheShortRecord) {
  for (const std::uint32_t length : {0x7FFFFFF0u, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"-a"}, {"-r"}, {"-t"}}) {
      SCOPED_TRACE(std::to_string(length) + (options.empty() ? "" : " " + options[0]));
      const std::string archive = forged_archive(length);
      dir.write("big.dms", archive);
      std::vector<std::string> args{"dizscan"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back("big.dms");
      const RunResult r = run_limited(DIZSCAN_PLAIN_BINARY, args);
      EXPECT_EQ(r.out, "  Corrupt DMS file, short read in track 80\r\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(dir.read("big.dms"), archive);
      EXPECT_FALSE(dir.exists("file_id.diz"));
      EXPECT_TRUE(tmpdir_empty());
    }
  }
}

// Stripping reads record data as the check does, and the display allocates
// no more than the bound on what it shows. Both are run on their own here,
// without the check that would stop the run first.
TEST_F(OutOfMemory, TheDisplayAllocatesNoMoreThanTheBound) {
  for (const std::uint32_t length : {0x7FFFFFF0u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(length);
    dir.write("big.dms", forged_archive(length));
    const RunResult r = run_limited(ALLOC_DRIVER, {"alloc_driver", "show", "big.dms"});
    EXPECT_EQ(r.out, "   Couldn't read desc?!\r\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(dir.exists("file_id.diz"));
  }
}

TEST_F(OutOfMemory, StrippingReportsTheShortRecord) {
  for (const std::uint32_t length : {0x7FFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    // A banner first, so the archive would be rewritten.
    const std::string archive =
        DmsBuilder().add(0xFFFF, "banner").add(1, "track 1").add({.number = 80, .data = "abc", .length = length}).bytes();
    dir.write("big.dms", archive);
    const RunResult r = run_limited(ALLOC_DRIVER, {"alloc_driver", "strip", "big.dms"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "read: : Input/output error\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("big.dms"), archive);
    EXPECT_TRUE(tmpdir_empty());
  }
}

// Peak resident memory of whole runs on archives whose records claim far
// more than the program holds, the file making up the rest with a hole, so
// that it takes a few KiB of disk and reading it costs no disk reads. Each
// run's peak is compared with that of the same run on a small archive of
// the same shape: the program's own code and libraries are resident either
// way, and what they take differs from build to build (an unoptimised build
// that loads libstdc++ as a shared library takes about 1 MiB more of them),
// while what a forged length may add on top does not. The runs use the
// binary without sanitizers, whose shadow memory would swamp the figures,
// under GNU time, which reports the run's own peak.
constexpr std::uint32_t kHuge = 0xFFFFFFFFu;

// The CRC of count zero bytes, fed in pieces as the check feeds a long
// record's data.
std::uint16_t zeros_crc(std::uint64_t count) {
  static const std::string zeros(1u << 20, '\0');
  std::uint16_t crc = 0;
  for (std::uint64_t left = count; left > 0;) {
    const std::size_t piece = left < zeros.size() ? static_cast<std::size_t>(left) : zeros.size();
    crc = crc16_update(crc, reinterpret_cast<const std::uint8_t *>(zeros.data()), piece);
    left -= piece;
  }
  return crc;
}

// A record whose length bytes of data are zeros and not in the archive's
// bytes: its header alone, with its data CRC.
Record zeros_record(std::uint16_t number, std::uint32_t length, std::uint16_t crc) {
  return {.number = number, .length = length, .data_crc = crc};
}

class FlatMemory : public EndToEnd {
 protected:
  const std::string rss = dir / "rss";

  // Writes name as head, then a hole of hole bytes, then tail. False when the
  // file system cannot make the file, or stores the hole.
  bool write_sparse(const std::string &name, const std::string &head, std::uint64_t hole,
                    const std::string &tail = "") const {
    const std::string path = dir.write(name, head);
    const std::uint64_t size = head.size() + hole;
    struct stat st {};
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0 || stat(path.c_str(), &st) != 0 ||
        st.st_blocks * 512 > (1 << 20))
      return false;
    const Fd fd = open_file(path.c_str(), O_WRONLY | O_APPEND);
    return fd.valid() && write_full(fd.get(), tail.data(), tail.size()) == tail.size();
  }

  // Runs the plain binary on archive with options; peak is its peak
  // resident memory in KiB.
  RunResult measured(std::vector<std::string> options, const std::string &archive, const std::string &input,
                     long &peak) const {
    std::vector<std::string> args{"dizscan"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(archive);
    const RunResult r = testing_support::run(
        DIZSCAN_PLAIN_BINARY, args, {.cwd = dir.path(), .input = input, .wrapper = {kGnuTime, "-f", "%M", "-o", rss}});
    peak = peak_kib(read_file(rss));
    return r;
  }
};

TEST_F(FlatMemory, ARecordClaiming4GiBCostsNoMoreThanTheBoundOnWhatIsShown) {
  if (!is_executable(kGnuTime)) GTEST_SKIP() << "needs GNU time (" << kGnuTime << ")";
  if (!write_sparse("desc.dms", DmsBuilder().add(zeros_record(80, kHuge, zeros_crc(kHuge))).bytes(), kHuge))
    GTEST_SKIP() << "the file system of the scratch directory cannot hold a sparse 4 GiB file";
  // The first read of a hole may fill the page cache with zeros, a second
  // of a GiB or more here: the other records take 24 MiB, far more than a
  // run may hold. Stripping copies what it keeps for real, and description
  // entry appends behind the record after its scan passed over it.
  constexpr std::uint32_t kLong = 24u << 20;
  const Record long_track = zeros_record(1, kLong, zeros_crc(kLong));
  ASSERT_TRUE(write_sparse("track.dms", DmsBuilder().add(long_track).bytes(), kLong));
  const std::string desc = record_bytes({.number = 80, .data = "abc"});
  ASSERT_TRUE(write_sparse("banner.dms", DmsBuilder().add(0xFFFF, "banner").add(long_track).bytes(), kLong, desc));
  dir.write("small-desc.dms", DmsBuilder().add(80, "abc").bytes());
  dir.write("small-track.dms", DmsBuilder().add(1, "abc").bytes());
  dir.write("small-banner.dms", DmsBuilder().add(0xFFFF, "banner").add(1, "abc").add(80, "abc").bytes());

  const std::string dialogue = "Please enter file_id.diz description for file 'track.dms'...\n"
                               "Finish with a blank line, you can enter up to 15 lines\n\n"
                               "[00][---------+---------+---------+---------+----]\n"
                               "[01]:[02]:\n[01] lines entered, packing desc...done.\r\n";
  const std::string cut =
      std::string("desc.dms: the description is longer than ") + DIZSCAN_DESC_LIMIT_TEXT + "; the rest was not shown.\n";
  constexpr long kSlack = 1024;  // KiB: stdio, the chunk's pages and the like
  constexpr auto kShown = static_cast<long>(kDescLimit / 1024);
  const struct {
    std::vector<std::string> options;
    const char *archive;
    const char *small;  // the same shape, a few bytes long
    std::string input;
    std::string out;  // --json: the start of its line
    std::string err;
    int status;
    long budget;  // KiB that the run may take beyond the small one's
  } rows[] = {
      {{}, "desc.dms", "small-desc.dms", "", std::string(kDescLimit, '\0'), cut, 1, kShown + kSlack},
      {{"-t"}, "desc.dms", "small-desc.dms", "", "", "", 0, kSlack},
      {{"-r"}, "desc.dms", "small-desc.dms", "", "Stripped 0 head, 0 tail and 0 track banners\n", "", 0, kSlack},
      {{"-a"}, "desc.dms", "small-desc.dms", "", std::string(kDescLimit, '\0'), cut, 1, kShown + kSlack},
      {{"-a"}, "track.dms", "small-track.dms", "abc\n\n", dialogue, "", 0, kSlack},
      {{"-r"}, "banner.dms", "small-banner.dms", "", "Stripped 1 head, 0 tail and 0 track banners\n", "", 0, kSlack},
      {{"--json", "-t"}, "desc.dms", "small-desc.dms", "", R"({"report":2,"file":"desc.dms",)", cut, 1,
       kShown + kSlack},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string(row.archive) + (row.options.empty() ? "" : " " + row.options[0]));
    long small = 0, peak = 0;
    measured(row.options, row.small, row.input, small);
    const RunResult r = measured(row.options, row.archive, row.input, peak);
    long budget = row.budget;
    if (!row.options.empty() && row.options[0] == "--json") {
      // The report's line leaves in one write, so it is held whole: with the
      // description in Base64 and as escaped text, several times its size.
      EXPECT_EQ(r.out.rfind(row.out, 0), 0u) << r.out.substr(0, 100);
      EXPECT_NE(r.out.find(R"("description":{"bytes":)" + std::to_string(kDescLimit) + R"(,"base64":"AAAA)"),
                std::string::npos);
      budget += static_cast<long>(r.out.size() / 1024);
    } else {
      EXPECT_TRUE(r.out == row.out) << r.out.size() << " bytes: " << r.out.substr(0, 100);
    }
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    ASSERT_GT(small, 0);
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak - small, budget) << "peaks: " << peak << " KiB, " << small << " KiB on the small archive";
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "file_id.diz"), kDescLimit);
  // The description went in behind the long record, which stripping kept
  // whole.
  const Fd track = open_file((dir / "track.dms").c_str(), O_RDONLY);
  const std::string appended = record_bytes({.number = 80, .data = "abc\n", .spare = 0x0130});
  std::string tail(appended.size(), '\0');
  EXPECT_EQ(pread(track.get(), tail.data(), tail.size(), static_cast<off_t>(kFirstTrackOffset + kTrackHeaderSize + kLong)),
            static_cast<ssize_t>(tail.size()));
  EXPECT_EQ(hex(tail), hex(appended));
  EXPECT_TRUE(dir.read("banner.dms") == DmsBuilder().add(1, std::string(kLong, '\0')).add(80, "abc").bytes());
}

}  // namespace
