// DoBlockCRC on each of its paths, beside the byte loop and memcpy, at the
// block sizes an archive check meets: headers, 11 KiB tracks, large records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "dms/crc.h"
#include "dms/format.h"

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
  benchmark::RegisterBenchmark("crc16/DoBlockCRC", run_crc, DoBlockCRC)->Apply(apply_sizes);
  benchmark::RegisterBenchmark("memcpy", run_memcpy)->Apply(apply_sizes);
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
