// The block CRC: its table, and every way of computing it (DoBlockCRC and
// each of its paths) against known answers, the tests' own reference and the
// byte loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "checksum/crc16.h"
#include "dms/format.h"
#include "runtime/config.h"
#include "tests/support.h"

using testing_support::reference_crc;

namespace {

// CRC-16/ARC values of short blocks. The bytes in after follow the block in
// memory and must not count.
struct KnownAnswer {
  const char *name;
  std::string input;
  std::uint16_t crc;
  std::string after = "";
};

std::vector<KnownAnswer> known_answers() {
  return {
      {"empty", "", 0x0000},
      {"digits", "123456789", 0xBB3D},
      {"digits with more after them", "123456789", 0xBB3D, "XYZ"},
      {"abc", "abc", 0x9738},
      {"byte 01", std::string(1, '\x01'), 0xC0C1},
      {"byte 80", std::string(1, '\x80'), 0xA001},
      {"byte FF", std::string(1, '\xFF'), 0x4040},
  };
}

TEST(ReferenceCrc, GivesTheKnownAnswers) {
  for (const KnownAnswer &c : known_answers()) EXPECT_EQ(reference_crc(c.input), c.crc) << c.name;
}

// Entry i is the CRC of the single byte i.
TEST(CrcTable, IsTheArcTable) {
  for (int i = 0; i < 256; ++i) EXPECT_EQ(CRCTab[i], reference_crc(std::string(1, static_cast<char>(i)))) << i;
}

// size bytes from a generator seeded with seed.
std::string random_block(std::size_t size, unsigned seed) {
  std::string block(size, '\0');
  std::mt19937 rng(seed);
  for (auto &ch : block) ch = static_cast<char>(rng());
  return block;
}

// The register carried from piece to piece: any cut of a block into three
// pieces gives the CRC of the whole, on both sides of the length where
// DoBlockCRC changes paths.
TEST(CrcUpdate, PiecesGiveTheCrcOfTheWhole) {
  const std::string block = random_block(300, 5);
  const auto *p = reinterpret_cast<const std::uint8_t *>(block.data());
  const std::uint16_t whole = reference_crc(block);
  EXPECT_EQ(crc16_update(0, p, block.size()), whole);
  EXPECT_EQ(crc16_update(0xBB3D, p, 0), 0xBB3D);
  for (std::size_t a = 0; a <= block.size(); a += 7)
    for (std::size_t b = a; b <= block.size(); b += 13)
      ASSERT_EQ(crc16_update(crc16_update(crc16_update(0, p, a), p + a, b - a), p + b, block.size() - b), whole)
          << a << " " << b;
}

// Pieces long enough for the widest folding path, continued from the
// register of the pieces before them.
TEST(CrcUpdate, LongPiecesFoldFromTheRegister) {
  const std::string block = random_block(5000, 11);
  const auto *p = reinterpret_cast<const std::uint8_t *>(block.data());
  const std::uint16_t whole = reference_crc(block);
  for (const std::size_t cut : {1, 2, 17, 64, 511, 512, 1024, 2500, 4488}) {
    const std::uint16_t head = crc16_update(0, p, cut);
    EXPECT_EQ(crc16_update(head, p + cut, block.size() - cut), whole) << cut;
  }
}

// One way of computing the CRC, by name: DoBlockCRC itself or one of its
// paths. The paths this CPU lacks are skipped.
class CrcPathTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "DoBlockCRC") {
      compute = DoBlockCRC;
      return;
    }
    for (const CrcPath &path : crc16_paths()) {
      if (path.name != GetParam()) continue;
      if (!path.available) {
        GTEST_SKIP() << "this CPU lacks the " << path.name << " path (or the C library masks a feature it needs)";
      }
      compute = path.compute;
      return;
    }
    FAIL() << "no path named " << GetParam();
  }

  std::uint16_t crc(const std::uint8_t *block, std::size_t count) const {
    return compute(block, static_cast<std::uint32_t>(count));
  }

  CrcFunction compute = nullptr;
};

const std::uint8_t *bytes_of(const std::string &s) { return reinterpret_cast<const std::uint8_t *>(s.data()); }

TEST_P(CrcPathTest, KnownAnswers) {
  for (const KnownAnswer &c : known_answers()) {
    const std::string block = c.input + c.after;
    EXPECT_EQ(crc(bytes_of(block), c.input.size()), c.crc) << c.name;
  }
  // A long block whose CRC comes from the reference, so that the widest
  // folding loops run many times over.
  std::string long_block(1 << 20 | 7, '\0');
  std::mt19937 rng(7);
  for (auto &ch : long_block) ch = static_cast<char>(rng());
  EXPECT_EQ(crc(bytes_of(long_block), long_block.size()), reference_crc(long_block)) << "1 MiB and 7";
}

TEST_P(CrcPathTest, MatchesTheByteLoopAtEveryLengthAndAlignment) {
  constexpr std::size_t kMaxLength = 4096;
  constexpr std::size_t kAlignments = 64;
  std::mt19937 rng(2024);
  // 64-byte aligned storage, so offset a is alignment a for the wider loads.
  auto storage = std::make_unique<std::uint8_t[]>(kAlignments + kMaxLength + 64);
  std::uint8_t *const base =
      reinterpret_cast<std::uint8_t *>((reinterpret_cast<std::uintptr_t>(storage.get()) + 63) & ~std::uintptr_t{63});
  std::vector<std::uint16_t> expected(kMaxLength + 1);
  for (std::size_t align = 0; align < kAlignments; ++align) {
    std::uint8_t *const block = base + align;
    for (std::size_t i = 0; i < kMaxLength; ++i) block[i] = static_cast<std::uint8_t>(rng());
    // The byte loop's result for every prefix, one step at a time.
    std::uint16_t reg = 0;
    for (std::size_t len = 0; len <= kMaxLength; ++len) {
      expected[len] = reg;
      if (len < kMaxLength) reg = static_cast<std::uint16_t>((reg >> 8) ^ CRCTab[(reg ^ block[len]) & 0xFF]);
    }
    // The bytes after each block are random too, so a path that read past
    // count would show up here as well.
    for (std::size_t len = 0; len <= kMaxLength; ++len)
      ASSERT_EQ(crc(block, len), expected[len]) << "length " << len << ", alignment " << align;
  }
}

TEST_P(CrcPathTest, MatchesTheReferenceAndReadsNothingPastTheBlock) {
  // Each block of random bytes ends where its allocation ends, so a read
  // past count is an out-of-bounds read for the sanitizer build.
  std::mt19937 rng(99);
  for (std::size_t len = 0; len <= 600; ++len) {
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[len]);
    for (std::size_t i = 0; i < len; ++i) block[i] = static_cast<std::uint8_t>(rng());
    const std::string copy(reinterpret_cast<const char *>(block.get()), len);
    ASSERT_EQ(crc(block.get(), len), reference_crc(copy)) << "length " << len;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, CrcPathTest,
                         testing::Values("DoBlockCRC", "bytewise", "slice16", "clmul", "vclmul", "vclmul512"),
                         [](const testing::TestParamInfo<std::string> &info) { return info.param; });

// DoBlockCRC folds with the last path available, the widest, and the table
// paths are there on every CPU.
TEST(CrcPaths, DoBlockCrcTakesTheWidestAvailablePath) {
  CrcFunction widest = nullptr;
  for (const CrcPath &path : crc16_paths()) {
    if (std::string(path.name) == "bytewise" || std::string(path.name) == "slice16") {
      EXPECT_TRUE(path.available) << path.name;
    }
    if (path.available) widest = path.compute;
  }
  EXPECT_EQ(crc16_fastest(), widest);
}

TEST(CrcPaths, TheFoldingPathsExistOnlyWhereBuilt) {
  if (DIZSCAN_CLMUL) {
    GTEST_SKIP() << "the folding paths are built";
  }
  for (const CrcPath &path : crc16_paths()) {
    const std::string name = path.name;
    EXPECT_EQ(path.available, name == "bytewise" || name == "slice16") << name;
  }
}

// The CPU features that glibc.cpu.hwcaps masks in GLIBC_TUNABLES: the names
// after a '-'.
std::set<std::string> masked_features() {
  std::set<std::string> masked;
  const char *tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables == nullptr) return masked;
  const std::string all = tunables;
  const std::string key = "glibc.cpu.hwcaps=";
  const std::size_t at = all.find(key);
  if (at == std::string::npos) return masked;
  const std::size_t start = at + key.size();
  const std::string value = all.substr(start, all.find(':', start) - start);
  for (std::size_t from = 0; from <= value.size();) {
    const std::size_t comma = std::min(value.find(',', from), value.size());
    if (comma > from && value[from] == '-') masked.insert(value.substr(from + 1, comma - from - 1));
    from = comma + 1;
  }
  return masked;
}

// The test command runs these tests once more with features masked for the
// C library, so that the narrower paths run end to end where the CPU has
// the wider ones: a path that needs a masked feature must not be taken.
TEST(CrcPaths, FeaturesMaskedInTheCLibraryLeaveTheirPathsOut) {
  const std::set<std::string> masked = masked_features();
  if (masked.empty()) GTEST_SKIP() << "no CPU feature masked through GLIBC_TUNABLES";
  const struct {
    const char *path;
    std::vector<std::string> needs;
  } needs[] = {
      {"vclmul", {"AVX2"}},
      {"vclmul512", {"AVX2", "AVX512F", "AVX512BW", "AVX512VL"}},
  };
  for (const auto &n : needs) {
    for (const CrcPath &path : crc16_paths()) {
      if (path.name != std::string(n.path)) continue;
      for (const std::string &feature : n.needs) {
        if (masked.count(feature)) {
          EXPECT_FALSE(path.available) << path.name << " needs " << feature;
        }
      }
    }
  }
}

}  // namespace
