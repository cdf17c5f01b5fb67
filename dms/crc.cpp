// CRC-16/ARC: the published table, DoBlockCRC and its faster equivalents.
//
// Every path computes the same function as the byte loop: for each byte b,
// register = (register >> 8) ^ CRCTab[(register ^ b) & 0xFF], from 0. The
// faster ones rest on the CRC being linear over GF(2):
//
// - Slicing: the register after a byte b followed by k zero bytes is a table
//   entry too, so sixteen bytes take sixteen independent lookups in tables
//   derived from CRCTab at compile time, instead of sixteen dependent ones.
// - Folding: in the reflected bit order of this CRC, 16 bytes loaded little
//   endian are a polynomial of degree below 128 with the first bit highest.
//   A block's CRC depends only on its polynomial modulo P = x^16+x^15+x^2+1,
//   so a running 128-bit value can stand for everything read so far: moving
//   it N bits further on is a carry-less multiply of each 64-bit half by
//   x^(N+63) or x^(N-1) mod P, and the next data is XORed in. What is left
//   is 16 bytes with the CRC of everything folded; the table steps finish
//   those and the tail.
#include "dms/crc.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "dms/format.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DIZSCAN_CRC_X86 1
#endif

// The published CRC-16/ARC table. constexpr so that the slicing tables below
// are derived from it at compile time; it keeps the external linkage of its
// declaration in dms/format.h.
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

#ifdef DIZSCAN_CRC_X86

// x^e mod P, as the reflected 64-bit operand of a carry-less multiply: the
// coefficient of x^d sits in bit 63 - d.
constexpr std::uint64_t xpow_mod(unsigned e) {
  std::uint32_t r = 1;  // x^0, in the ordinary bit order (bit d is x^d)
  for (unsigned i = 0; i < e; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x18005;
  }
  std::uint64_t k = 0;
  for (unsigned d = 0; d < 16; ++d)
    if (r & (1u << d)) k |= std::uint64_t{1} << (63 - d);
  return k;
}

// Multipliers that move a 128-bit lane `bits` further on: its low half (the
// earlier bytes, higher powers) by x^(bits+63), its high half by x^(bits-1).
// The extra -1 undoes the one-bit shift of a reflected carry-less product.
constexpr std::uint64_t fold_low(unsigned bits) { return xpow_mod(bits + 63); }
constexpr std::uint64_t fold_high(unsigned bits) { return xpow_mod(bits - 1); }

template <unsigned kBits>
[[gnu::target("pclmul")]] __m128i fold_constant() {
  constexpr auto low = static_cast<long long>(fold_low(kBits));
  constexpr auto high = static_cast<long long>(fold_high(kBits));
  return _mm_set_epi64x(high, low);
}

[[gnu::target("pclmul")]] inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

[[gnu::target("pclmul")]] inline __m128i load128(const std::uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// The CRC of everything folded into acc, continued over the n bytes at p.
[[gnu::target("pclmul")]] std::uint16_t finish(__m128i acc, const std::uint8_t *p, std::size_t n) {
  std::uint8_t folded[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(folded), acc);
  return slice(slice(0, folded, sizeof folded), p, n);
}

// Folds 16-byte blocks into acc while they last, then finishes.
[[gnu::target("pclmul")]] std::uint16_t fold_rest(__m128i acc, const std::uint8_t *p, std::size_t n) {
  const __m128i k128 = fold_constant<128>();
  for (; n >= 16; p += 16, n -= 16) acc = fold(acc, k128, load128(p));
  return finish(acc, p, n);
}

// Each wide path keeps four independent accumulators, so that the
// multiplies of one step do not wait for each other.
constexpr std::size_t kAccumulators = 4;

// Four 128-bit lanes, 64 bytes a step.
[[gnu::target("pclmul")]] std::uint16_t clmul(std::uint16_t crc, const std::uint8_t *p, std::size_t n) {
  constexpr std::size_t kStep = kAccumulators * 16;
  if (n < kStep) return slice(crc, p, n);
  __m128i x[kAccumulators];
  for (std::size_t i = 0; i < kAccumulators; ++i) x[i] = load128(p + 16 * i);
  x[0] = _mm_xor_si128(x[0], _mm_cvtsi32_si128(crc));
  const __m128i k_step = fold_constant<8 * kStep>();
  for (p += kStep, n -= kStep; n >= kStep; p += kStep, n -= kStep)
    for (std::size_t i = 0; i < kAccumulators; ++i) x[i] = fold(x[i], k_step, load128(p + 16 * i));
  const __m128i k128 = fold_constant<128>();
  for (std::size_t i = 1; i < kAccumulators; ++i) x[0] = fold(x[0], k128, x[i]);
  return fold_rest(x[0], p, n);
}

template <unsigned kBits>
[[gnu::target("avx2,vpclmulqdq,pclmul")]] __m256i fold_constant256() {
  constexpr auto low = static_cast<long long>(fold_low(kBits));
  constexpr auto high = static_cast<long long>(fold_high(kBits));
  return _mm256_set_epi64x(high, low, high, low);
}

[[gnu::target("avx2,vpclmulqdq,pclmul")]] inline __m256i fold256(__m256i acc, __m256i k, __m256i next) {
  const __m256i low = _mm256_clmulepi64_epi128(acc, k, 0x00);
  const __m256i high = _mm256_clmulepi64_epi128(acc, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(low, high), next);
}

[[gnu::target("avx2,vpclmulqdq,pclmul")]] inline __m256i load256(const std::uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Four 256-bit accumulators of two lanes each, 128 bytes a step. Below two
// steps the narrow path does as well.
[[gnu::target("avx2,vpclmulqdq,pclmul")]] std::uint16_t vclmul(std::uint16_t crc, const std::uint8_t *p,
                                                                std::size_t n) {
  constexpr std::size_t kStep = kAccumulators * 32;
  if (n < 2 * kStep) return clmul(crc, p, n);
  __m256i y[kAccumulators];
  for (std::size_t i = 0; i < kAccumulators; ++i) y[i] = load256(p + 32 * i);
  y[0] = _mm256_xor_si256(y[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128(crc)));
  const __m256i k_step = fold_constant256<8 * kStep>();
  for (p += kStep, n -= kStep; n >= kStep; p += kStep, n -= kStep)
    for (std::size_t i = 0; i < kAccumulators; ++i) y[i] = fold256(y[i], k_step, load256(p + 32 * i));
  const __m256i k256 = fold_constant256<256>();
  for (std::size_t i = 1; i < kAccumulators; ++i) y[0] = fold256(y[0], k256, y[i]);
  // The two lanes of what is left: the earlier one folds into the later.
  const __m128i lane =
      fold(_mm256_castsi256_si128(y[0]), fold_constant<128>(), _mm256_extracti128_si256(y[0], 1));
  return fold_rest(lane, p, n);
}

bool cpu_has_clmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul");
}

bool cpu_has_vclmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx2") &&
         __builtin_cpu_supports("vpclmulqdq");
}

#else  // no carry-less multiply on this architecture: the table path stands in

std::uint16_t clmul(std::uint16_t crc, const std::uint8_t *p, std::size_t n) { return slice(crc, p, n); }
std::uint16_t vclmul(std::uint16_t crc, const std::uint8_t *p, std::size_t n) { return slice(crc, p, n); }
bool cpu_has_clmul() { return false; }
bool cpu_has_vclmul() { return false; }

#endif

// Below this many bytes the slicing loop beats setting up the multiplies.
constexpr std::uint32_t kFoldMinimum = 64;

CrcFunction pick_fastest() {
  if (cpu_has_vclmul()) return crc16_vclmul;
  if (cpu_has_clmul()) return crc16_clmul;
  return crc16_slice;
}

}  // namespace

std::uint16_t crc16_bytewise(const std::uint8_t *block, std::uint32_t count) { return bytewise(0, block, count); }
std::uint16_t crc16_slice(const std::uint8_t *block, std::uint32_t count) { return slice(0, block, count); }
std::uint16_t crc16_clmul(const std::uint8_t *block, std::uint32_t count) { return clmul(0, block, count); }
std::uint16_t crc16_vclmul(const std::uint8_t *block, std::uint32_t count) { return vclmul(0, block, count); }

std::span<const CrcPath> crc16_paths() {
  static const CrcPath paths[] = {
      {"bytewise", crc16_bytewise, true},
      {"slice16", crc16_slice, true},
      {"clmul", crc16_clmul, cpu_has_clmul()},
      {"vclmul", crc16_vclmul, cpu_has_vclmul()},
  };
  return paths;
}

std::uint16_t DoBlockCRC(const std::uint8_t *block, std::uint32_t count) {
  if (count < kFoldMinimum) return slice(0, block, count);
  static const CrcFunction fastest = pick_fastest();
  return fastest(block, count);
}
