// The driver's scan for the description record, called directly on an open
// archive: from the first record, and from where the check hands over.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "dms/check.h"
#include "dms/driver.h"
#include "dms/format.h"
#include "dms/io.h"
#include "runtime/settings.h"
#include "tests/support.h"

using namespace testing_support;

namespace {

// Points text at a memory stream for the life of the object.
class CapturedText {
 public:
  CapturedText() : saved_(text) {
    stream_ = open_memstream(&buffer_, &size_);
    text = stream_;
  }
  ~CapturedText() {
    text = saved_;
    std::fclose(stream_);
    std::free(buffer_);
  }
  CapturedText(const CapturedText &) = delete;
  CapturedText &operator=(const CapturedText &) = delete;
  std::string str() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  FILE *saved_;
  FILE *stream_ = nullptr;
  char *buffer_ = nullptr;
  std::size_t size_ = 0;
};

struct Stop {
  ScanEnd end;
  off_t records_end;
  std::string header;  // t_Track afterwards
  off_t offset;        // the descriptor's offset afterwards
};

Stop scan(int fd, const std::string &path, std::uint64_t from) {
  const ScanResult r = scan_for_desc(fd, path.c_str(), from);
  return {r.end, r.records_end, std::string(t_Track.bytes.begin(), t_Track.bytes.end()), lseek(fd, 0, SEEK_CUR)};
}

void expect_same(const Stop &a, const Stop &b) {
  EXPECT_EQ(a.end, b.end);
  EXPECT_EQ(a.records_end, b.records_end);
  EXPECT_EQ(hex(a.header), hex(b.header));
  EXPECT_EQ(a.offset, b.offset);
}

const std::string kDesc = "A description\r\n";

TEST(Scan, FromTheFirstRecordAndFromTheCheckArriveAtTheSamePlace) {
  const ScratchDir dir;
  struct Case {
    std::string path;
    ScanEnd end;
  };
  std::vector<Case> cases = {
      {dir.write("desc.dms", DmsBuilder().add(0, "boot").add(1, "one").add(kDescTrack, kDesc).add(2, "two").bytes()),
       ScanEnd::kDescription},
      {dir.write("none.dms", DmsBuilder().add(0, "boot").add(1, "one").raw("fragment").bytes()), ScanEnd::kNone},
      {dir.write("empty.dms", DmsBuilder().bytes()), ScanEnd::kNone},
  };
  if (const std::string corpus = corpus_dir(); !corpus.empty()) {
    cases.push_back({corpus + "/dms/mts^la06.dms", ScanEnd::kDescription});
    cases.push_back({corpus + "/dms/t.dms", ScanEnd::kNone});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const Fd fd = open_file(c.path.c_str(), O_RDONLY);
    ASSERT_TRUE(fd.valid());
    const CheckResult check = check_archive(fd.get());
    ASSERT_TRUE(check.good);
    const Stop from_first = scan(fd.get(), c.path, kFirstTrackOffset);
    EXPECT_EQ(from_first.end, c.end);
    expect_same(from_first, scan(fd.get(), c.path, check.scan_from));
    if (c.end == ScanEnd::kDescription) {
      EXPECT_EQ(t_Track.number(), kDescTrack);
      EXPECT_EQ(static_cast<std::uint64_t>(from_first.offset), check.scan_from + kTrackHeaderSize);
    } else {
      EXPECT_EQ(static_cast<std::uint64_t>(from_first.records_end), check.scan_from);
    }
  }
}

// An upload may still be written while it is scanned: the scan goes by what
// the file holds now, not by what the check saw.
TEST(Scan, GoesByWhatTheFileHoldsNow) {
  const ScratchDir dir;
  const std::string start = DmsBuilder().add(0, "boot").add(1, "one").bytes();
  const std::string path = dir.write("growing.dms", start);
  const Fd fd = open_file(path.c_str(), O_RDONLY);
  ASSERT_TRUE(fd.valid());
  const CheckResult check = check_archive(fd.get());
  ASSERT_TRUE(check.good);
  ASSERT_EQ(check.scan_from, start.size());

  // Records added behind the checked ones are walked over by their headers.
  write_file(path, start + record_bytes({.number = 2, .data = "two"}) + record_bytes({.number = 80, .data = kDesc}));
  const Stop grown = scan(fd.get(), path, check.scan_from);
  EXPECT_EQ(grown.end, ScanEnd::kDescription);
  EXPECT_EQ(static_cast<std::size_t>(grown.offset), start.size() + 20 + 3 + 20);

  // A header that is no longer marked "TR" is corruption.
  std::string damaged = read_file(path);
  damaged[start.size()] = 'X';
  write_file(path, damaged);
  CapturedText captured;
  EXPECT_EQ(scan(fd.get(), path, check.scan_from).end, ScanEnd::kFailed);
  EXPECT_EQ(captured.str(), "   Corrupt DMS file!\r\n");
}

}  // namespace
