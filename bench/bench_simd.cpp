// Half conversions over 64 MiB of input against memcpy of the same number of
// output bytes: the conversions should run near memory speed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "kernels/le_simd.h"

namespace {

constexpr size_t kInputBytes = size_t{64} << 20;
constexpr size_t kHalves = kInputBytes / sizeof(uint16_t);  // input of f16ToF32
constexpr size_t kFloats = kInputBytes / sizeof(float);     // input of f32ToF16

// Filled (and so paged in) before any timing starts.
struct Buffers {
  std::vector<uint16_t> halves = std::vector<uint16_t>(kHalves);
  std::vector<float> floats = std::vector<float>(kFloats);
  std::vector<float> floatsOut = std::vector<float>(kHalves);
  std::vector<uint16_t> halvesOut = std::vector<uint16_t>(kFloats);
  std::vector<uint8_t> copySrc = std::vector<uint8_t>(kHalves * sizeof(float), 1);
  std::vector<uint8_t> copyDst = std::vector<uint8_t>(kHalves * sizeof(float), 2);

  Buffers() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
    for (float& f : floats) f = dist(rng);
    // Twice as many halves as floats: the second half repeats the first.
    le::simd::f32ToF16(floats.data(), halves.data(), kFloats);
    std::memcpy(halves.data() + kFloats, halves.data(), kFloats * sizeof(uint16_t));
  }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

void BM_Memcpy(benchmark::State& state) {
  Buffers& b = buffers();
  const size_t bytes = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::memcpy(b.copyDst.data(), b.copySrc.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_F16ToF32(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) {
    le::simd::f16ToF32(b.halves.data(), b.floatsOut.data(), kHalves);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHalves * sizeof(float)));
  state.SetLabel(le::simd::target());
}

void BM_F32ToF16(benchmark::State& state) {
  Buffers& b = buffers();
  for (auto _ : state) {
    le::simd::f32ToF16(b.floats.data(), b.halvesOut.data(), kFloats);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFloats * sizeof(uint16_t)));
  state.SetLabel(le::simd::target());
}

// Bytes processed are output bytes throughout, so the rates compare directly.
BENCHMARK(BM_Memcpy)->Arg(kHalves * sizeof(float))->Arg(kFloats * sizeof(uint16_t))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F16ToF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_F32ToF16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return le::bench::runWithRatios(
      argc, argv,
      {{"f16ToF32 (memcpy / conversion)", "BM_Memcpy/134217728/real_time", "BM_F16ToF32/real_time"},
       {"f32ToF16 (memcpy / conversion)", "BM_Memcpy/33554432/real_time", "BM_F32ToF16/real_time"}});
}
