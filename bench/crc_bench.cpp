// DoBlockCRC on each of its paths, beside the byte loop and memcpy, at the
// block sizes an archive check meets: headers, 11 KiB tracks, large records.
// Beside them crc16_update over a large record in pieces of the read-ahead
// chunk, as the check takes a record longer than the chunk.
// And, where the CPU has VPCLMULQDQ, how many of its 256-bit multiplies it
// completes a second with one chain of them and with several independent
// ones: the most the 256-bit folding path can fold.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "checksum/crc16.h"
#include "checksum/crc16_internal.h"
#include "dms/format.h"
#include "io/read_ahead.h"
#include "runtime/config.h"

#if (defined(__x86_64__) || defined(__i386__)) && DIZSCAN_CLMUL
#include <immintrin.h>
#define DIZSCAN_BENCH_VCLMUL 1
#endif

namespace {

constexpr std::size_t kSizes[] = {64, 11 * 1024, 1 << 20};

// Random bytes, so no path meets a pattern it could profit from.
std::unique_ptr<std::uint8_t[]> random_block(std::size_t size) {
  auto block = std::make_unique<std::uint8_t[]>(size);
  std::mt19937 rng(1);
  for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(rng());
  return block;
}

void run_crc(benchmark::State &state, CrcFunction compute) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto block = random_block(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(block.get());
    benchmark::DoNotOptimize(compute(block.get(), static_cast<std::uint32_t>(size)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void run_crc_in_chunks(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto block = random_block(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(block.get());
    std::uint16_t crc = 0;
    for (std::size_t at = 0; at < size; at += ReadAhead::kBigChunk)
      crc = crc16_update(crc, block.get() + at, size - at < ReadAhead::kBigChunk ? size - at : ReadAhead::kBigChunk);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

void run_memcpy(benchmark::State &state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto from = random_block(size);
  const auto to = random_block(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(from.get());
    std::memcpy(to.get(), from.get(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

#ifdef DIZSCAN_BENCH_VCLMUL
// kChains accumulators, each folded as the 256-bit path folds one: two
// multiplies and an XOR a step, each step waiting for the one before.
template <std::size_t kChains>
[[gnu::target("avx2,vpclmulqdq,pclmul")]] void run_vclmul_chains(benchmark::State &state) {
  __m256i acc[kChains];
  for (std::size_t i = 0; i < kChains; ++i) acc[i] = _mm256_set1_epi64x(static_cast<long long>(i + 1));
  const __m256i k = _mm256_set1_epi64x(0x1db7'1064'5a3c'9e21);
  constexpr std::int64_t kSteps = 1000;
  for (auto _ : state) {
    for (std::int64_t step = 0; step < kSteps; ++step)
      for (std::size_t i = 0; i < kChains; ++i)
        acc[i] = _mm256_xor_si256(_mm256_clmulepi64_epi128(acc[i], k, 0x00), _mm256_clmulepi64_epi128(acc[i], k, 0x11));
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kSteps * static_cast<std::int64_t>(kChains) * 2);
}
#endif

void apply_sizes(benchmark::internal::Benchmark *b) {
  for (std::size_t size : kSizes) b->Arg(static_cast<std::int64_t>(size));
}

// Registers one benchmark per path this CPU can run, then DoBlockCRC and
// memcpy for comparison.
void register_all() {
  for (const CrcPath &path : crc16_paths()) {
    if (!path.available) continue;
    benchmark::RegisterBenchmark((std::string("crc16/") + path.name).c_str(), run_crc, path.compute)
        ->Apply(apply_sizes);
  }
  benchmark::RegisterBenchmark("crc16/DoBlockCRC", run_crc, DoBlockCRC)->Apply(apply_sizes)->Arg(16 << 20);
  benchmark::RegisterBenchmark("crc16/update_in_chunks", run_crc_in_chunks)->Arg(1 << 20)->Arg(16 << 20);
  benchmark::RegisterBenchmark("memcpy", run_memcpy)->Apply(apply_sizes);
#ifdef DIZSCAN_BENCH_VCLMUL
  if (cpu_has_vclmul()) {
    benchmark::RegisterBenchmark("vpclmulqdq256/chains:1", run_vclmul_chains<1>);
    benchmark::RegisterBenchmark("vpclmulqdq256/chains:4", run_vclmul_chains<4>);
    benchmark::RegisterBenchmark("vpclmulqdq256/chains:8", run_vclmul_chains<8>);
  }
#endif
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
