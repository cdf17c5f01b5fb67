// The block CRC, its table, the byte-order helpers and the suffix test.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dms/format.h"
#include "runtime/names.h"
#include "tests/support.h"

using testing_support::reference_crc;

namespace {

// Passes the length apart from the bytes, so a NUL inside s counts like the other bytes.
std::uint16_t crc_of(const std::string &s) {
  return DoBlockCRC(reinterpret_cast<const std::uint8_t *>(s.data()), static_cast<std::uint32_t>(s.size()));
}

TEST(BlockCrc, KnownAnswers) {
  const struct {
    std::string input;
    std::uint16_t crc;
  } cases[] = {
      {"", 0x0000},
      {"123456789", 0xBB3D},
      {"abc", 0x9738},
      {std::string(1, '\x01'), 0xC0C1},
      {std::string(1, '\x80'), 0xA001},
      {std::string(1, '\xFF'), 0x4040},
  };
  // The reference has to give the same values, since the random-data test below relies on it where
  // no literal is known.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing_support::hex(c.input));
    EXPECT_EQ(crc_of(c.input), c.crc);
    EXPECT_EQ(reference_crc(c.input), c.crc);
  }
}

TEST(BlockCrc, TableIsTheArcTable) {
  EXPECT_EQ(CRCTab[0], 0x0000);
  EXPECT_EQ(CRCTab[1], 0xC0C1);
  EXPECT_EQ(CRCTab[128], 0xA001);
  EXPECT_EQ(CRCTab[255], 0x4040);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(CRCTab[i], reference_crc(std::string(1, static_cast<char>(i)))) << i;
}

// Lengths go 0, 7, 14 and so on up to 595. As 7 shares no factor with 16, they cover each
// remainder modulo 16. The fixed seed repeats the same bytes in each run.
TEST(BlockCrc, MatchesBitwiseReferenceOnRandomData) {
  std::mt19937 rng(12345);
  for (std::size_t len = 0; len < 600; len += 7) {
    std::string block(len, '\0');
    for (auto &ch : block) ch = static_cast<char>(rng());
    EXPECT_EQ(crc_of(block), reference_crc(block)) << "length " << len;
  }
}

TEST(BlockCrc, ReadsExactlyCount) {
  // The bytes after count must not matter.
  const std::string block = "123456789XYZ";
  EXPECT_EQ(DoBlockCRC(reinterpret_cast<const std::uint8_t *>(block.data()), 9), 0xBB3D);
}

TEST(ByteOrder, BigEndianHelpersRoundTrip) {
  std::uint8_t b[4];
  put_be32(b, 0xFFFFFFF0u);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[3], 0xF0);
  EXPECT_EQ(get_be32(b), 0xFFFFFFF0u);
  put_be16(b, 0x5452);
  EXPECT_EQ(b[0], 'T');
  EXPECT_EQ(b[1], 'R');
  EXPECT_EQ(get_be16(b), 0x5452);
  // A first byte of 0x80 reaches the sign bit of a 32-bit int when shifted by 24, so the result
  // has to stay unsigned.
  const std::uint8_t high[4] = {0x80, 0x01, 0x00, 0x02};
  EXPECT_EQ(get_be32(high), 0x80010002u);
}

TEST(Suffix, CmptailIgnoresAsciiCase) {
  // The edges are a name equal to the suffix (1), a name shorter than it (0) and an empty suffix,
  // which matches. 0xCD is 'M' with the top bit set; case folding must not take it for an 'm'.
  const struct {
    const char *name;
    const char *suffix;
    int result;
  } cases[] = {
      {"game.dms", ".dms", 1}, {"GAME.DMS", ".dms", 1}, {"x.DmS", ".dms", 1}, {".dms", ".dms", 1},
      {"dms", ".dms", 0},      {"game.dm", ".dms", 0},  {"a.dmsx", ".dms", 0}, {"", ".dms", 0},
      {"A.ZIP", ".zip", 1},    {"a.zip", "", 1},        {"x.d\xCDs", ".dms", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(cmptail(c.name, c.suffix), c.result) << c.name << " / " << c.suffix;
}

}  // namespace
