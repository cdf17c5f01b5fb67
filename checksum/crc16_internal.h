// What the portable CRC paths (checksum/crc16.cpp) and the folding ones
// (checksum/crc16_clmul.cpp) take from each other.
#pragma once

#include <cstddef>
#include <cstdint>

// The slicing loop over the n bytes at p, continued from the register crc:
// the folding takes it where a block is too short to fold.
std::uint16_t crc16_slice_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n);

// How the folding finishes: the slicing loop over the 16 bytes it leaves,
// from a zero register, continued over the n bytes at p. One function, so
// that those 16 bytes take a single slicing step without the loop around it;
// two calls of crc16_slice_from made a 64-byte block a tenth slower.
std::uint16_t crc16_slice_folded(const std::uint8_t (&folded)[16], const std::uint8_t *p, std::size_t n);

// Whether this CPU can run crc16_clmul (PCLMULQDQ), crc16_vclmul
// (VPCLMULQDQ with AVX2 as well) and crc16_vclmul512 (with AVX-512 F, BW and
// VL as well), as the C library sees it: the features are read once, and a
// feature masked through GLIBC_TUNABLES counts as missing. Always false where
// the folding is not built.
bool cpu_has_clmul();
bool cpu_has_vclmul();
bool cpu_has_vclmul512();

// The folding paths continued from the register crc over the n bytes at p,
// as crc16_update takes them: crc16_clmul_from(0, p, n) is crc16_clmul(p, n),
// and so on. Only callable where the CPU has the path's instructions (the
// functions above); the slicing loop stands in for all three where the
// folding is not built.
std::uint16_t crc16_clmul_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n);
std::uint16_t crc16_vclmul_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n);
std::uint16_t crc16_vclmul512_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n);
