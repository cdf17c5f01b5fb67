// CRC-16/ARC by folding with carry-less multiplication (PCLMULQDQ,
// VPCLMULQDQ with AVX2 on 256-bit registers and with AVX-512 on 512-bit
// ones), and whether this CPU has those instructions.
//
// In the reflected bit order of this CRC, 16 bytes loaded little endian are
// a polynomial of degree below 128 with the first bit highest. A block's CRC
// depends only on its polynomial modulo P = x^16+x^15+x^2+1, so a running
// 128-bit value can stand for everything read so far: moving it N bits
// further on is a carry-less multiply of each 64-bit half by x^(N+63) or
// x^(N-1) mod P, and the next data is XORed in. What is left is 16 bytes
// with the CRC of everything folded; the slicing loop of checksum/crc16.cpp
// finishes those and the tail.
//
// The instructions are enabled per function, so the rest of the program
// keeps the baseline instruction set; DoBlockCRC calls these paths only where
// the CPU has them. A build configured with -DDIZSCAN_CLMUL=OFF keeps only
// the table paths.
#include <cstddef>
#include <cstdint>

#include "checksum/crc16.h"
#include "checksum/crc16_internal.h"
#include "runtime/config.h"

#if (defined(__x86_64__) || defined(__i386__)) && DIZSCAN_CLMUL

#include <immintrin.h>

// glibc (2.33 and later) has read the CPU's features before main, with the
// state the OS saves (XCR0) taken into account and GLIBC_TUNABLES'
// glibc.cpu.hwcaps masks applied; asking it costs no cpuid of our own and
// keeps libgcc's feature constructor out of the program.
#if __has_include(<sys/platform/x86.h>)
#if defined(__clang__)
// The header's two functions return _Bool, which C++ has only as a GCC
// extension.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

namespace {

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
  return crc16_slice_folded(folded, p, n);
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
  if (n < kStep) return crc16_slice_from(crc, p, n);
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

// The 512-bit registers and their multiplies, with the 256-bit ones to
// finish. (GCC 12 warns of an uninitialised operand inside some AVX-512
// casts, _mm512_castsi512_si256 among them; the masked extracts below are
// clean with both compilers.)
#define DIZSCAN_TARGET_512 gnu::target("avx512f,avx512bw,avx512vl,avx2,vpclmulqdq,pclmul")

template <unsigned kBits>
[[DIZSCAN_TARGET_512]] __m512i fold_constant512() {
  constexpr auto low = static_cast<long long>(fold_low(kBits));
  constexpr auto high = static_cast<long long>(fold_high(kBits));
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

// The two products and the next data in one three-way XOR (0x96).
[[DIZSCAN_TARGET_512]] inline __m512i fold512(__m512i acc, __m512i k, __m512i next) {
  const __m512i low = _mm512_clmulepi64_epi128(acc, k, 0x00);
  const __m512i high = _mm512_clmulepi64_epi128(acc, k, 0x11);
  return _mm512_ternarylogic_epi64(low, high, next, 0x96);
}

[[DIZSCAN_TARGET_512]] inline __m512i load512(const std::uint8_t *p) { return _mm512_loadu_si512(p); }

// Four 512-bit accumulators of four lanes each, 256 bytes a step. Below two
// steps the 256-bit path does as well.
[[DIZSCAN_TARGET_512]] std::uint16_t vclmul512(std::uint16_t crc, const std::uint8_t *p, std::size_t n) {
  constexpr std::size_t kStep = kAccumulators * 64;
  if (n < 2 * kStep) return vclmul(crc, p, n);
  __m512i z[kAccumulators];
  for (std::size_t i = 0; i < kAccumulators; ++i) z[i] = load512(p + 64 * i);
  z[0] = _mm512_xor_si512(z[0], _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, crc));
  const __m512i k_step = fold_constant512<8 * kStep>();
  for (p += kStep, n -= kStep; n >= kStep; p += kStep, n -= kStep)
    for (std::size_t i = 0; i < kAccumulators; ++i) z[i] = fold512(z[i], k_step, load512(p + 64 * i));
  const __m512i k512 = fold_constant512<512>();
  for (std::size_t i = 1; i < kAccumulators; ++i) z[0] = fold512(z[0], k512, z[i]);
  // The earlier half of what is left folds into the later one, then the
  // earlier lane of that into the later.
  const __m256i half = fold256(_mm512_maskz_extracti64x4_epi64(0xff, z[0], 0), fold_constant256<256>(),
                               _mm512_maskz_extracti64x4_epi64(0xff, z[0], 1));
  const __m128i lane = fold(_mm256_castsi256_si128(half), fold_constant<128>(), _mm256_extracti128_si256(half, 1));
  return fold_rest(lane, p, n);
}

#undef DIZSCAN_TARGET_512

// What the folding paths need, read once.
struct FoldingFeatures {
  bool clmul = false;      // PCLMULQDQ
  bool vclmul = false;     // and VPCLMULQDQ, AVX2 and the ymm state
  bool vclmul512 = false;  // and AVX-512 F, BW and VL with the zmm state
};

FoldingFeatures read_features() {
  FoldingFeatures f;
#if defined(CPU_FEATURE_ACTIVE)
  // Active means the CPU has it and the OS saves the registers it needs.
  f.clmul = CPU_FEATURE_ACTIVE(PCLMULQDQ);
  f.vclmul = f.clmul && CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(VPCLMULQDQ);
  f.vclmul512 = f.vclmul && CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
                CPU_FEATURE_ACTIVE(AVX512VL);
#else
  // Elsewhere libgcc's reading, which also checks the OS's saved state.
  __builtin_cpu_init();
  f.clmul = __builtin_cpu_supports("pclmul");
  f.vclmul = f.clmul && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  f.vclmul512 = f.vclmul && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512vl");
#endif
  return f;
}

const FoldingFeatures &features() {
  static const FoldingFeatures f = read_features();
  return f;
}

}  // namespace

bool cpu_has_clmul() { return features().clmul; }
bool cpu_has_vclmul() { return features().vclmul; }
bool cpu_has_vclmul512() { return features().vclmul512; }

std::uint16_t crc16_clmul(const std::uint8_t *block, std::uint32_t count) { return clmul(0, block, count); }
std::uint16_t crc16_vclmul(const std::uint8_t *block, std::uint32_t count) { return vclmul(0, block, count); }
std::uint16_t crc16_vclmul512(const std::uint8_t *block, std::uint32_t count) { return vclmul512(0, block, count); }
std::uint16_t crc16_clmul_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n) { return clmul(crc, p, n); }
std::uint16_t crc16_vclmul_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n) { return vclmul(crc, p, n); }
std::uint16_t crc16_vclmul512_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n) {
  return vclmul512(crc, p, n);
}

#else  // no folding on this architecture or in this build: the slicing loop stands in

std::uint16_t crc16_clmul(const std::uint8_t *block, std::uint32_t count) { return crc16_slice(block, count); }
std::uint16_t crc16_vclmul(const std::uint8_t *block, std::uint32_t count) { return crc16_slice(block, count); }
std::uint16_t crc16_vclmul512(const std::uint8_t *block, std::uint32_t count) { return crc16_slice(block, count); }
std::uint16_t crc16_clmul_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n) {
  return crc16_slice_from(crc, p, n);
}
std::uint16_t crc16_vclmul_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n) {
  return crc16_slice_from(crc, p, n);
}
std::uint16_t crc16_vclmul512_from(std::uint16_t crc, const std::uint8_t *p, std::size_t n) {
  return crc16_slice_from(crc, p, n);
}
bool cpu_has_clmul() { return false; }
bool cpu_has_vclmul() { return false; }
bool cpu_has_vclmul512() { return false; }

#endif
