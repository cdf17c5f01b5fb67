// A record whose length is far too large to allocate, under an address-space
// limit (RLIMIT_AS) on the child: no part allocates for a record's data by
// its length, so each gives the report it gives without the limit and leaves
// the archive as it was. These runs use a binary built without sanitizers,
// whose shadow memory would not fit.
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

}  // namespace
