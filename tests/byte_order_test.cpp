// The big-endian helpers through which every integer of an archive is read
// and written.
#include <gtest/gtest.h>

#include <cstdint>

#include "dms/format.h"

namespace {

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
  const std::uint8_t high[4] = {0x80, 0x01, 0x00, 0x02};
  EXPECT_EQ(get_be32(high), 0x80010002u);
}

}  // namespace
