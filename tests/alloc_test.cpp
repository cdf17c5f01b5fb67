// A record whose length is too large to allocate, under an address-space
// limit (RLIMIT_AS) on the child: each part that reads record data reports
// its own allocation failure and leaves the archive as it was. These runs use
// a binary built without sanitizers, whose shadow memory would not fit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "io/read_ahead.h"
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
  // Track 1 outgrows the check's read-ahead chunk, which is held while the
  // track's own buffer is allocated.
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
// binary its message is the one shown, whatever the options.
TEST_F(OutOfMemory, TheCheckReportsTheAllocation) {
  const struct {
    std::uint32_t length;
    const char *shown;  // the length as the message prints it
  } lengths[] = {{0x7FFFFFF0, "2147483632"}, {0x80000000, "-2147483648"}, {0xFFFFFFF0, "-16"}};
  for (const auto &l : lengths) {
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"-a"}, {"-r"}, {"-t"}}) {
      SCOPED_TRACE(std::string(l.shown) + (options.empty() ? "" : " " + options[0]));
      const std::string archive = forged_archive(l.length);
      dir.write("big.dms", archive);
      std::vector<std::string> args{"dizscan"};
      args.insert(args.end(), options.begin(), options.end());
      args.push_back("big.dms");
      const RunResult r = run_limited(DIZSCAN_PLAIN_BINARY, args);
      EXPECT_EQ(r.out, "?Failed to allocate (" + std::string(l.shown) + " bytes) buffer for track data\r\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(dir.read("big.dms"), archive);
      EXPECT_FALSE(dir.exists("file_id.diz"));
      EXPECT_TRUE(tmpdir_empty());
    }
  }
}

// Stripping allocates the same length that the check has just allocated and
// freed (or, when it is no longer than the read-ahead chunk, checked in the
// chunk), in the same process with the same limit, so through the binary it
// is never reached with a length the check could not allocate. The display
// allocates no more than the bound on what it shows. Both are run on their
// own here.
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

TEST_F(OutOfMemory, StrippingReportsTheAllocation) {
  for (const auto &[length, shown] : {std::pair{0x7FFFFFF0u, "2147483632"}, {0xFFFFFFF0u, "-16"}}) {
    SCOPED_TRACE(shown);
    // A banner first, so the archive would be rewritten.
    const std::string archive =
        DmsBuilder().add(0xFFFF, "banner").add(1, "track 1").add({.number = 80, .data = "abc", .length = length}).bytes();
    dir.write("big.dms", archive);
    const RunResult r = run_limited(ALLOC_DRIVER, {"alloc_driver", "strip", "big.dms"});
    EXPECT_EQ(r.out, "Tried to allocate " + std::string(shown) + " bytes\r\n");
    EXPECT_EQ(r.err, "malloc: : Cannot allocate memory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(dir.read("big.dms"), archive);
    EXPECT_TRUE(tmpdir_empty());
  }
}

}  // namespace
