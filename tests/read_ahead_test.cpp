// The check reads through a 256 KiB read-ahead chunk: records that cross
// chunk boundaries or outgrow a chunk, and forged lengths, through the binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/e2e.h"

using namespace testing_support;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// Tracks of 11 KiB, so that records straddle every chunk boundary.
DmsBuilder tracks(int count) {
  DmsBuilder archive;
  for (int i = 0; i < count; ++i)
    archive.add(static_cast<std::uint16_t>(i % 80), std::string(11 * 1024, static_cast<char>('a' + i % 26)));
  return archive;
}

class ReadAheadCheck : public EndToEnd {};

TEST_F(ReadAheadCheck, VerdictsAcrossChunks) {
  const struct {
    const char *name;
    std::string archive;
    std::string out;
    int status;
  } cases[] = {
      {"records across chunk boundaries", tracks(60).add(80, "desc\n").bytes(), "desc\n", 0},
      {"record larger than a chunk", DmsBuilder().add(1, "x").add(2, std::string(kChunk + 1000, 'B')).add(80, "d").bytes(),
       "d", 0},
      {"record of exactly a chunk after an odd one",
       DmsBuilder().add(1, "odd").add(2, std::string(kChunk, 'C')).add(80, "e").bytes(), "e", 0},
      {"data crc error in the third chunk", tracks(50).add({.number = 7, .data = "abc", .data_crc = 0x1111}).bytes(),
       "  Corrupt DMS file, track(7) data CRC is invalid.\r\n     Found 1111 but calculated 9738!\r\n", 1},
      {"header across a chunk boundary", DmsBuilder().add(1, std::string(kChunk - 86, 'H')).add(80, "h").bytes(), "h",
       0},
      {"big record cut short", DmsBuilder().add({.number = 3, .data = std::string(kChunk * 2, 'D'), .length = kChunk * 3}).bytes(),
       "  Corrupt DMS file, short read in track 3\r\n", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("x.dms", c.archive);
    const RunResult r = run({"x.dms"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(run({"-t", "x.dms"}).status, c.status);
  }
}

TEST_F(ReadAheadCheck, EachArchiveIsScannedFromItsOwnCheck) {
  // The scan starts where the check met the description; a start left over
  // from the archive before would miss or misplace it.
  dir.write("deep.dms", tracks(30).add(80, "deep\n").add(80, "second\n").bytes());
  dir.write("shallow.dms", DmsBuilder().add(80, "shallow\n").add(1, std::string(400000, 'S')).bytes());
  dir.write("none.dms", DmsBuilder().add(1, "x").raw("TR").bytes());
  const RunResult r = run({"deep.dms", "none.dms", "shallow.dms", "deep.dms"});
  EXPECT_EQ(r.out, "deep\nshallow\ndeep\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Peak resident memory in KiB from GNU time's report: its last line (a
// failing command's status comes before it).
long peak_kib(const std::string &report) {
  const std::size_t end = report.find_last_not_of('\n');
  if (end == std::string::npos) return -1;
  const std::size_t start = report.rfind('\n', end);
  return std::strtol(report.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
}

TEST_F(ReadAheadCheck, ForgedLengthDoesNotPullTheFileIntoMemory) {
  if (!is_executable("/usr/bin/time")) GTEST_SKIP() << "needs GNU time (/usr/bin/time)";
  // A record claiming 0xFFFFFFF0 bytes, once at the very end and once with
  // 48 MiB of file after it: reading what is there into the record's buffer
  // would make those 48 MiB resident. The two runs are compared, since the
  // allocation alone costs a sanitizer build much memory of its own.
  constexpr std::size_t kRest = 48u << 20;
  const DmsBuilder forged =
      DmsBuilder().add(1, "first").add({.number = 2, .data = "", .length = 0xFFFFFFF0u, .data_crc = 0});
  dir.write("at_end.dms", forged.bytes());
  dir.write("before_more.dms", DmsBuilder(forged).raw(std::string(kRest, 'F')).bytes());
  const std::string rss = dir / "rss";
  const std::vector<std::string> time_rss{"/usr/bin/time", "-f", "%M", "-o", rss};

  long peak[2];
  const char *names[2] = {"at_end.dms", "before_more.dms"};
  for (int i = 0; i < 2; ++i) {
    const RunResult r = run({"-t", names[i]}, {.wrapper = time_rss});
    EXPECT_EQ(r.out, "  Corrupt DMS file, short read in track 2\r\n") << names[i];
    EXPECT_EQ(r.status, 1) << names[i];
    peak[i] = peak_kib(read_file(rss));
    ASSERT_GT(peak[i], 0) << names[i];
  }
  EXPECT_LT(peak[1] - peak[0], static_cast<long>(kRest / 1024 / 4)) << "peaks: " << peak[0] << " and " << peak[1] << " KiB";
}

}  // namespace
