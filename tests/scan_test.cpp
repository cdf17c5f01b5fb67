// What the check hands over to the driver, and the scan for the description
// record that description entry makes before it appends, called directly on
// an open archive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "dms/check.h"
#include "dms/entry.h"
#include "dms/format.h"
#include "io/fd.h"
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

const std::string kDesc = "A description\r\n";

// What the check hands over: the first description record where the tests'
// own walk finds it, the end of the records, and the banners. The scan that
// description entry makes before it appends, from the first record, arrives
// at the same place.
TEST(Scan, TheCheckHandsOverWhatTheScanFinds) {
  const ScratchDir dir;
  struct Case {
    std::string path;
    int head, tail, track;
  };
  std::vector<Case> cases = {
      {dir.write("desc.dms", DmsBuilder().add(0, "boot").add(1, "one").add(kDescTrack, kDesc).add(2, "two").bytes()),
       0, 0, 0},
      {dir.write("none.dms",
                 DmsBuilder().add(0xFFFF, "ad").add(0, "boot").add(0, "zero").add(1, "one").raw("fragment").bytes()),
       1, 0, 1},
      {dir.write("empty.dms", DmsBuilder().bytes()), 0, 0, 0},
  };
  if (const std::string corpus = corpus_dir(); !corpus.empty()) {
    cases.push_back({corpus + "/dms/mts^la06.dms", 1, 1, 1});
    cases.push_back({corpus + "/dms/t.dms", 0, 0, 0});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const std::string bytes = read_file(c.path);
    const Walk walk = walk_archive(bytes);
    const WalkedRecord *desc = first_numbered(walk.records, kDescTrack);
    const Fd fd = open_file(c.path.c_str(), O_RDONLY);
    ASSERT_TRUE(fd.valid());
    const CheckResult check = check_archive(fd.get());
    ASSERT_TRUE(check.good());
    EXPECT_EQ(check.verdict, desc != nullptr ? Result::kOk : Result::kNoDescription);
    EXPECT_EQ(check.records_end, walk.records_end);
    EXPECT_EQ((std::vector<int>{check.banners.head(), check.banners.tail(), check.banners.track()}),
              (std::vector<int>{c.head, c.tail, c.track}));

    const ScanResult scan = scan_for_desc(fd.get(), c.path.c_str(), kFirstTrackOffset);
    ASSERT_EQ(check.desc.has_value(), desc != nullptr);
    if (desc != nullptr) {
      EXPECT_EQ(check.desc->offset, desc->offset);
      EXPECT_EQ(hex(std::string(check.desc->header.bytes.begin(), check.desc->header.bytes.end())),
                hex(bytes.substr(desc->offset, kTrackHeaderSize)));
      EXPECT_EQ(scan.end, ScanEnd::kDescription);
      EXPECT_EQ(static_cast<std::uint64_t>(scan.records_end), desc->offset);
    } else {
      EXPECT_EQ(scan.end, ScanEnd::kNone);
      EXPECT_EQ(static_cast<std::uint64_t>(scan.records_end), walk.records_end);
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
  ASSERT_TRUE(check.good());
  ASSERT_EQ(check.records_end, start.size());

  // Records added behind the checked ones are walked over by their headers,
  // and a record whose data runs past the end is passed over to the end.
  const std::string grown = start + record_bytes({.number = 2, .data = std::string(300000, 'x')}) +
                            record_bytes({.number = 80, .data = kDesc});
  write_file(path, grown);
  const ScanResult found = scan_for_desc(fd.get(), path.c_str(), kFirstTrackOffset);
  EXPECT_EQ(found.end, ScanEnd::kDescription);
  EXPECT_EQ(static_cast<std::size_t>(found.records_end), start.size() + 20 + 300000);
  write_file(path, start + record_bytes({.number = 2, .data = "cut", .length = 400000}));
  const ScanResult cut = scan_for_desc(fd.get(), path.c_str(), kFirstTrackOffset);
  EXPECT_EQ(cut.end, ScanEnd::kNone);
  EXPECT_EQ(static_cast<std::size_t>(cut.records_end), start.size() + 20 + 400000);

  // A header that is no longer marked "TR" is corruption.
  std::string damaged = grown;
  damaged[start.size()] = 'X';
  write_file(path, damaged);
  CapturedText captured;
  EXPECT_EQ(scan_for_desc(fd.get(), path.c_str(), kFirstTrackOffset).end, ScanEnd::kFailed);
  EXPECT_EQ(captured.str(), "   Corrupt DMS file!\r\n");
}

}  // namespace
