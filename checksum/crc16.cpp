// CRC-16/ARC: the published table, DoBlockCRC and its portable paths.
//
// Every path computes the same function as the byte loop: for each byte b,
// register = (register >> 8) ^ CRCTab[(register ^ b) & 0xFF], from 0. The
// faster ones rest on the CRC being linear over GF(2):
//
// - Slicing: the register after a byte b followed by k zero bytes is a table
//   entry too, so sixteen bytes take sixteen independent lookups in tables
//   derived from CRCTab at compile time, instead of sixteen dependent ones.
// - Folding by carry-less multiplication, in checksum/crc16_clmul.cpp, where the
//   CPU has it; it finishes with the slicing loop here.
#include "checksum/crc16.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "checksum/crc16_internal.h"

// The published CRC-16/ARC table. constexpr so that the slicing tables below
// are derived from it at compile time; it keeps the external linkage of its
// declaration in checksum/crc16.h.
constexpr std::uint16_t CRCTab[256] = {
    0x0000, 0xC0C1, 0xC181, 0x0140, 0xC301, 0x03C0, 0x0280, 0xC241,
    0xC601, 0x06C0, 0x0780, 0xC741, 0x0500, 0xC5C1, 0xC481, 0x0440,
    0xCC01, 0x0CC0, 0x0D80, 0xCD41, 0x0F00, 0xCFC1, 0xCE81, 0x0E40,
    0x0A00, 0xCAC1, 0xCB81, 0x0B40, 0xC901, 0x09C0, 0x0880, 0xC841,
    0xD801, 0x18C0, 0x1980, 0xD941, 0x1B00, 0xDBC1, 0xDA81, 0x1A40,
    0x1E00, 0xDEC1, 0xDF81, 0x1F40, 0xDD01, 0x1DC0, 0x1C80, 0xDC41,
    0x1400, 0xD4C1, 0xD581, 0x1540, 0xD701, 0x17C0, 0x1680, 0xD641,
    0xD201, 0x12C0, 0x1380, 0xD341, 0x1100, 0xD1C1, 0xD081, 0x1040,
    0xF001, 0x30C0, 0x3180, 0xF141, 0x3300, 0xF3C1, 0xF281, 0x3240,
    0x3600, 0xF6C1, 0xF781, 0x3740, 0xF501, 0x35C0, 0x3480, 0xF441,
    0x3C00, 0xFCC1, 0xFD81, 0x3D40, 0xFF01, 0x3FC0, 0x3E80, 0xFE41,
    0xFA01, 0x3AC0, 0x3B80, 0xFB41, 0x3900, 0xF9C1, 0xF881, 0x3840,
    0x2800, 0xE8C1, 0xE981, 0x2940, 0xEB01, 0x2BC0, 0x2A80, 0xEA41,
    0xEE01, 0x2EC0, 0x2F80, 0xEF41, 0x2D00, 0xEDC1, 0xEC81, 0x2C40,
    0xE401, 0x24C0, 0x2580, 0xE541, 0x2700, 0xE7C1, 0xE681, 0x2640,
    0x2200, 0xE2C1, 0xE381, 0x2340, 0xE101, 0x21C0, 0x2080, 0xE041,
    0xA001, 0x60C0, 0x6180, 0xA141, 0x6300, 0xA3C1, 0xA281, 0x6240,
    0x6600, 0xA6C1, 0xA781, 0x6740, 0xA501, 0x65C0, 0x6480, 0xA441,
    0x6C00, 0xACC1, 0xAD81, 0x6D40, 0xAF01, 0x6FC0, 0x6E80, 0xAE41,
    0xAA01, 0x6AC0, 0x6B80, 0xAB41, 0x6900, 0xA9C1, 0xA881, 0x6840,
    0x7800, 0xB8C1, 0xB981, 0x7940, 0xBB01, 0x7BC0, 0x7A80, 0xBA41,
    0xBE01, 0x7EC0, 0x7F80, 0xBF41, 0x7D00, 0xBDC1, 0xBC81, 0x7C40,
    0xB401, 0x74C0, 0x7580, 0xB541, 0x7700, 0xB7C1, 0xB681, 0x7640,
    0x7200, 0xB2C1, 0xB381, 0x7340, 0xB101, 0x71C0, 0x7080, 0xB041,
    0x5000, 0x90C1, 0x9181, 0x5140, 0x9301, 0x53C0, 0x5280, 0x9241,
    0x9601, 0x56C0, 0x5780, 0x9741, 0x5500, 0x95C1, 0x9481, 0x5440,
    0x9C01, 0x5CC0, 0x5D80, 0x9D41, 0x5F00, 0x9FC1, 0x9E81, 0x5E40,
    0x5A00, 0x9AC1, 0x9B81, 0x5B40, 0x9901, 0x59C0, 0x5880, 0x9841,
    0x8801, 0x48C0, 0x4980, 0x8941, 0x4B00, 0x8BC1, 0x8A81, 0x4A40,
    0x4E00, 0x8EC1, 0x8F81, 0x4F40, 0x8D01, 0x4DC0, 0x4C80, 0x8C41,
    0x4400, 0x84C1, 0x8581, 0x4540, 0x8701, 0x47C0, 0x4680, 0x8641,
    0x8201, 0x42C0, 0x4380, 0x8341, 0x4100, 0x81C1, 0x8081, 0x4040,
};

namespace {

// The byte loop: one CRCTab step per byte, from the register crc.
std::uint16_t bytewise(std::uint16_t crc, const std::uint8_t *p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ CRCTab[(crc ^ p[i]) & 0xFF]);
  return crc;
}

// kSlice.t[k][b] is the register after byte b and then k zero bytes were fed
// into a zero register; kSlice.t[0] is CRCTab. (Plain arrays: unoptimised,
// the calls of std::array's operator[] made the sanitizer build crawl.)
constexpr std::size_t kSliceWidth = 16;
struct SliceTables {
  std::uint16_t t[kSliceWidth][256];
};

constexpr SliceTables make_slice_tables() {
  SliceTables s{};
  for (std::size_t b = 0; b < 256; ++b) s.t[0][b] = CRCTab[b];
  for (std::size_t k = 1; k < kSliceWidth; ++k)
    for (std::size_t b = 0; b < 256; ++b)
      s.t[k][b] = static_cast<std::uint16_t>((s.t[k - 1][b] >> 8) ^ CRCTab[s.t[k - 1][b] & 0xFF]);
  return s;
}
constexpr SliceTables kSlice = make_slice_tables();
static_assert(kSlice.t[1][1] == ((0xC0C1 >> 8) ^ CRCTab[0xC1]));

// Eight bytes as a little-endian integer, so byte i sits in bits 8i..8i+7.
[[gnu::always_inline]] inline std::uint64_t load_le64(const std::uint8_t *p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// kSlice[table] applied to byte i (0 lowest) of v.
[[gnu::always_inline]] inline std::uint32_t lookup(std::size_t table, std::uint64_t v, unsigned i) {
  return kSlice.t[table][(v >> (8 * i)) & 0xFF];
}

std::uint16_t slice(std::uint16_t crc, const std::uint8_t *p, std::size_t n) {
  // Byte i of a 16-byte step is followed by 15 - i more, so it takes table
  // 15 - i. The register enters through the first two bytes only, as the byte
  // loop XORs it into the next byte and the one after; the other fourteen
  // lookups do not wait for it, and their XORs form a tree, not a chain.
  //
  // The register is held in 32 bits across the steps (it never has more than
  // 16 bits set): narrowed at each step, it drew all sixteen XORs into one
  // chain of 16-bit operations at half the speed.
  std::uint32_t reg = crc;
  for (; n >= 16; p += 16, n -= 16) {
    const std::uint64_t a = load_le64(p);
    const std::uint64_t b = load_le64(p + 8);
    const std::uint32_t rest =
        ((lookup(13, a, 2) ^ lookup(12, a, 3)) ^ (lookup(11, a, 4) ^ lookup(10, a, 5))) ^
        ((lookup(9, a, 6) ^ lookup(8, a, 7)) ^ (lookup(7, b, 0) ^ lookup(6, b, 1))) ^
        (((lookup(5, b, 2) ^ lookup(4, b, 3)) ^ (lookup(3, b, 4) ^ lookup(2, b, 5))) ^
         (lookup(1, b, 6) ^ lookup(0, b, 7)));
    const std::uint64_t head = a ^ reg;
    reg = rest ^ lookup(15, head, 0) ^ lookup(14, head, 1);
  }
  crc = static_cast<std::uint16_t>(reg);
  return bytewise(crc, p, n);
}

// Below this many bytes the slicing loop beats setting up the multiplies.
constexpr std::uint32_t kFoldMinimum = 64;

// The widest path this CPU can run, over a whole block and continued from a
// register.
struct FastestPath {
  CrcFunction whole;
  std::uint16_t (*from)(std::uint16_t crc, const std::uint8_t *p, std::size_t n);
};

FastestPath pick_fastest() {
  if (cpu_has_vclmul512()) return {crc16_vclmul512, crc16_vclmul512_from};
  if (cpu_has_vclmul()) return {crc16_vclmul, crc16_vclmul_from};
  if (cpu_has_clmul()) return {crc16_clmul, crc16_clmul_from};
  return {crc16_slice, slice};
}

const FastestPath &fastest_path() {
  static const FastestPath fastest = pick_fastest();
  return fastest;
}

}  // namespace

std::uint16_t crc16_slice_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n) { return slice(crc, p, n); }
std::uint16_t crc16_slice_folded(const std::uint8_t (&folded)[16], const std::uint8_t *p, std::size_t n) {
  return slice(slice(0, folded, sizeof folded), p, n);
}

std::uint16_t crc16_bytewise(const std::uint8_t *block, std::uint32_t count) { return bytewise(0, block, count); }
std::uint16_t crc16_slice(const std::uint8_t *block, std::uint32_t count) { return slice(0, block, count); }

std::span<const CrcPath> crc16_paths() {
  static const CrcPath paths[] = {
      {"bytewise", crc16_bytewise, true},
      {"slice16", crc16_slice, true},
      {"clmul", crc16_clmul, cpu_has_clmul()},
      {"vclmul", crc16_vclmul, cpu_has_vclmul()},
      {"vclmul512", crc16_vclmul512, cpu_has_vclmul512()},
  };
  return paths;
}

CrcFunction crc16_fastest() { return fastest_path().whole; }

// A record's data too long to be held whole is checked piece by piece, so
// the pieces fold as a whole block does.
std::uint16_t crc16_update(std::uint16_t crc, const std::uint8_t *block, std::size_t count) {
  if (count < kFoldMinimum) return slice(crc, block, count);
  static const auto from = fastest_path().from;
  return from(crc, block, count);
}

std::uint16_t DoBlockCRC(const std::uint8_t *block, std::uint32_t count) {
  if (count < kFoldMinimum) return slice(0, block, count);
  static const CrcFunction fastest = crc16_fastest();
  return fastest(block, count);
}
