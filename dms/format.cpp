/*
 * Defines the two shared headers and the 16-bit byte sum.
 */
#include "dms/format.h"

DiskHeader t_Disk;
TrackHeader t_Track;

std::uint16_t data_sum(const std::uint8_t *block, std::uint32_t count) {
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) sum += block[i];
  // Keeps the sum modulo 65536: 65537 becomes 1.
  return static_cast<std::uint16_t>(sum);
}
