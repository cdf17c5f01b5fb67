// CRC-32, the one of ZIP, gzip and ARJ (reflected polynomial 0xEDB88320,
// initial and final XOR with all ones): the marks of a DMS rewrite and the
// headers of ARJ archives are checked with it.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of count bytes, continuing from crc (0 for the first piece).
std::uint32_t crc32_update(std::uint32_t crc, const void *data, std::size_t count);
