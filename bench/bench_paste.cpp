// One 1080p frame of the paste compositor: a 512 x 512 crop at 0.8 scale,
// rotated 3 degrees about the canvas centre, under a soft elliptical mask,
// sharpened with ksize 13, sigma 2, amount 1.3, on two threads; against the
// plain scalar compositor of the tests doing the same work on one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <random>
#include <vector>

#include "bench_ratio.h"
#include "compositing/le_paste.h"
#include "kernels/le_pool.h"
#include "kernels/le_simd.h"
#include "tests/compositing/paste_reference.h"

namespace {

constexpr int kSide = 512, kW = 1920, kH = 1080;
constexpr le::Unsharp kUnsharp{1.3f, 2.0f, 13};

struct Frame {
  std::vector<float> crop = std::vector<float>(3 * kSide * kSide);
  std::vector<uint8_t> mask = std::vector<uint8_t>(kSide * kSide);
  std::vector<uint8_t> canvas = std::vector<uint8_t>(3 * kW * kH);
  float M[6];

  Frame() {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
          crop[(c * kSide + y) * kSide + x] =
              0.5f + 0.4f * std::sin(0.02f * x + 0.03f * y + c) + noise(rng);
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) {
        const double u = (x + 0.5) / kSide * 2 - 1, v = (y + 0.5) / kSide * 2 - 1;
        const double r = std::sqrt(u * u / 0.8 + v * v / 0.95);
        mask[y * kSide + x] =
            static_cast<uint8_t>(std::lround(255 * std::clamp((1.0 - r) / 0.25, 0.0, 1.0)));
      }
    for (auto& b : canvas) b = static_cast<uint8_t>(rng());
    const double t = 3.0 * std::numbers::pi / 180.0, s = 0.8, h = kSide / 2.0;
    const double a = s * std::cos(t), b = -s * std::sin(t), d = s * std::sin(t), e = a;
    const double m[6] = {a, b, kW / 2.0 - (a * h + b * h), d, e, kH / 2.0 - (d * h + e * h)};
    for (int i = 0; i < 6; ++i) M[i] = static_cast<float>(m[i]);
  }
};

Frame& frame() {
  static Frame f;
  return f;
}

void BM_PasteScalarReference(benchmark::State& state) {
  Frame& f = frame();
  le::test::PasteReference ref(f.mask, kSide, kUnsharp.amount, kUnsharp.sigma, kUnsharp.ksize, 0);
  std::vector<uint8_t> out = f.canvas;
  for (auto _ : state) {
    ref.composite(f.crop.data(), 255.0f, f.M, out.data(), kW, kH);
    benchmark::ClobberMemory();
  }
}

void BM_Paste(benchmark::State& state) {
  Frame& f = frame();
  le::Paste paste(f.mask, kSide, kUnsharp);
  std::vector<uint8_t> out = f.canvas;
  for (auto _ : state) {
    paste.composite(f.crop.data(), 255.0f, f.M, out.data(), kW, kH);
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(le::simd::target()) + ", " + std::to_string(le::pool::threads()) +
                 " threads");
}

BENCHMARK(BM_PasteScalarReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Paste)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The frame budget is measured on two threads, whatever the environment.
  setenv("LE_CORE_THREADS", "2", 1);
  return le::bench::runWithRatios(
      argc, argv, {{"paste", "BM_PasteScalarReference/real_time", "BM_Paste/real_time"}});
}
