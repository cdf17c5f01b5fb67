/*
 * Computes CRC-32 one byte at a time through a table built at compile time.
 */
#include "checksum/crc32.h"

#include <array>

namespace {

constexpr std::array<std::uint32_t, 256> kCrc32Table = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // For i = 128, seven shifts leave 1 and the eighth gives 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void *data, std::size_t count) {
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  // Undoes the previous call's final inversion, so pieces chain; 0 becomes all ones.
  crc = ~crc;
  for (std::size_t i = 0; i < count; ++i) crc = kCrc32Table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
