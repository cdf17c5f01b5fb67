// CRC-16/ARC: the block CRC of DMS archives and the member CRC of LHA
// archives, and the ways of computing it.
//
// Every path here computes exactly DoBlockCRC(block, count): CRC-16/ARC with
// a zero initial register. DoBlockCRC itself picks the fastest one this CPU
// can run, once per process; the paths are exposed for the tests and
// benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// CRC-16/ARC (reflected polynomial 0xA001, initial 0, no final XOR): entry i
// is the register after byte i was fed into a zero register.
extern const std::uint16_t CRCTab[256];

// CRC-16/ARC of count bytes at block. A count of 0 reads nothing and gives 0.
std::uint16_t DoBlockCRC(const std::uint8_t *block, std::uint32_t count);

// The same CRC over data that arrives in pieces: the register crc (0 before
// the first piece) continued over count bytes at block, so that
// crc16_update(crc16_update(0, a, n), b, m) is the CRC of a and b together
// and crc16_update(0, block, count) equals DoBlockCRC(block, count). A piece
// long enough to fold takes DoBlockCRC's path, so a block checked in pieces
// costs about what it costs whole. LHA archives protect their members with
// this CRC too.
std::uint16_t crc16_update(std::uint16_t crc, const std::uint8_t *block, std::size_t count);

// The reference: one CRCTab step per byte.
std::uint16_t crc16_bytewise(const std::uint8_t *block, std::uint32_t count);

// Slicing by 16: tables derived from CRCTab at compile time, still one table
// lookup per byte, but sixteen independent lookups per step. Portable.
std::uint16_t crc16_slice(const std::uint8_t *block, std::uint32_t count);

// Carry-less multiplication folding, 128 bits per multiply (PCLMULQDQ).
// Only callable where its entry in crc16_paths() is available.
std::uint16_t crc16_clmul(const std::uint8_t *block, std::uint32_t count);

// The same folding 256 bits at a time (VPCLMULQDQ with AVX2). Only callable
// where its entry in crc16_paths() is available.
std::uint16_t crc16_vclmul(const std::uint8_t *block, std::uint32_t count);

// The same folding 512 bits at a time (VPCLMULQDQ with AVX-512). Only
// callable where its entry in crc16_paths() is available.
std::uint16_t crc16_vclmul512(const std::uint8_t *block, std::uint32_t count);

using CrcFunction = std::uint16_t (*)(const std::uint8_t *block, std::uint32_t count);

struct CrcPath {
  const char *name;
  CrcFunction compute;
  bool available;  // this CPU can run it
};

// Every path, the byte loop first and the widest last.
std::span<const CrcPath> crc16_paths();

// The path DoBlockCRC takes for blocks long enough to fold: the widest one
// available.
CrcFunction crc16_fastest();
