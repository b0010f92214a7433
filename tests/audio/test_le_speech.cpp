/*
 * Checks the speech helpers' float16 rounding, the tiling of an utterance into analysis windows
 * and the normalisation of a loaded window. halfRound is held to the compiler's _Float16
 * conversion, with values below the smallest normal half flushed to signed zero. It is checked
 * first on a sparse sweep of every float bit pattern and then densely around the edges, and a
 * table pins ties, overflow and flush by value. The window tests trace windowSpan frame by frame
 * and recompute loadWindow's mean and variance in double.
 */
#include "audio/le_speech.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "test_util.h"

namespace le::speech {
namespace {

using test::bitsOf;
using test::fromBits;

#if defined(__FLT16_MAX__)
// The compiler's conversion (libgcc, in software) is the oracle for the
// rounding; the flush below the smallest normal is the stored features' rule.
float referenceHalfRound(float x) {
  // 0x1p-14 is the smallest normal half; copysign keeps the sign, so -1e-6 becomes -0.0, which
  // bitsOf tells apart from +0.0.
  if (std::fabs(x) < 0x1p-14f) return std::copysign(0.0f, x);
  return static_cast<float>(static_cast<_Float16>(x));
}

TEST(HalfRound, MatchesTheCompilersConversionWithFlushedSubnormals) {
  uint64_t checked = 0;
  // A 64-bit counter lets the loop reach 0xFFFFFFFF and stop, where a 32-bit one would wrap and
  // never end; a stride of 997 visits about 4.3 million patterns.
  for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 997) {
    const float x = fromBits(static_cast<uint32_t>(b));
    // NaN bit patterns are not compared; NamedValues only checks that a NaN stays a NaN.
    if (std::isnan(x)) continue;
    ASSERT_EQ(bitsOf(halfRound(x)), bitsOf(referenceHalfRound(x))) << std::hex << b;
    ++checked;
  }
  // Dense around the edges: subnormal flush, the smallest normal, ties in
  // the normals and the overflow tie at 65520.
  for (uint32_t centre : {0x38800000u, 0x3F800000u, 0x477FE000u, 0x477FF000u}) {
    for (uint32_t b = centre - 20000; b < centre + 20000; ++b) {
      for (uint32_t sign : {0u, 0x80000000u}) {
        const float x = fromBits(b | sign);
        ASSERT_EQ(bitsOf(halfRound(x)), bitsOf(referenceHalfRound(x))) << std::hex << (b | sign);
      }
    }
  }
  // Shows the sweep really ran: 2^32 / 997 minus the NaN patterns is about 4.29 million.
  EXPECT_GT(checked, 4000000u);
}
#endif

// 1 + 2^-11 lies midway between 1 and the next half 1 + 2^-10, so it rounds to the even 1.0. 1 +
// 3*2^-11 lies midway between 1 + 2^-10 and 1 + 2^-9, so it goes up to the even one. 65520 is
// midway between 65504 and the first step past it, so it overflows to infinity.
TEST(HalfRound, NamedValues) {
  const struct {
    const char* what;
    float in, out;
  } cases[] = {
      {"one", 1.0f, 1.0f},
      {"tie to even stays", 1.0f + 0x1p-11f, 1.0f},
      {"tie to even goes up", 1.0f + 3 * 0x1p-11f, 1.0f + 0x1p-9f},
      {"largest half", 65504.0f, 65504.0f},
      {"overflow tie", 65520.0f, INFINITY},
      {"just below it", 65519.996f, 65504.0f},
      {"smallest normal", 0x1p-14f, 0x1p-14f},
      {"below it flushes", 0x1.fffffcp-15f, 0.0f},
      {"negative flushes to negative zero", -1e-6f, -0.0f},
      {"infinity", -INFINITY, -INFINITY},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitsOf(halfRound(c.in)), bitsOf(c.out)) << c.what;
  }
  EXPECT_TRUE(std::isnan(halfRound(NAN)));
}

// Spans are offsets into window k, whose first frame is k * kWindowHopFrames; a span such as {50,
// 50} is empty, so the second window of 101 frames adds nothing.
TEST(Windows, CoverAnUtteranceOnce) {
  const struct {
    int64_t frames;
    int64_t windows;
    std::vector<WindowSpan> spans;  // per window
  } cases[] = {
      {1, 1, {{0, 1}}},
      {100, 1, {{0, 100}}},
      {101, 2, {{0, 101}, {50, 50}}},
      {200, 2, {{0, 200}, {50, 100}}},
      {250, 3, {{0, 200}, {50, 150}, {50, 50}}},
      {301, 4, {{0, 200}, {50, 200}, {50, 101}, {50, 50}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    ASSERT_EQ(windowCount(c.frames), c.windows);
    for (int64_t k = 0; k < c.windows; ++k) {
      const WindowSpan s = windowSpan(k, c.frames);
      EXPECT_EQ(s.first, c.spans[k].first) << k;
      EXPECT_EQ(s.last, c.spans[k].last) << k;
    }
    // First writer wins: every frame is written by some window.
    std::vector<int> writer(static_cast<size_t>(c.frames), -1);
    for (int64_t k = 0; k < c.windows; ++k) {
      const WindowSpan s = windowSpan(k, c.frames);
      for (int i = s.first; i < s.last; ++i) {
        int& w = writer[static_cast<size_t>(k * kWindowHopFrames + i)];
        if (w < 0) w = static_cast<int>(k);
      }
    }
    for (int w : writer) ASSERT_GE(w, 0);
  }
  // A frame is 640 samples, rounded up: 641 samples make two frames, and no samples give no frames
  // and no windows.
  EXPECT_EQ(windowCount(0), 0);
  EXPECT_EQ(framesOf(640), 1);
  EXPECT_EQ(framesOf(641), 2);
  EXPECT_EQ(framesOf(0), 0);
}

TEST(Windows, LoadNormalisesTheZeroPaddedWindow) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-0.5f, 0.7f);
  const int64_t n = 70000;
  std::vector<float> pcm(static_cast<size_t>(n));
  for (float& v : pcm) v = u(rng);
  std::vector<float> window(kWindowSamples);
  loadWindow(pcm.data(), n, 1, window.data());  // samples 64000 .. 70000, then zeros
  // The reference holds the real samples and then zeros, with mean and population variance taken
  // over the whole window, padding included.
  std::vector<double> raw(kWindowSamples, 0.0);
  for (int64_t i = 64000; i < n; ++i) raw[static_cast<size_t>(i - 64000)] = pcm[static_cast<size_t>(i)];
  double mean = 0.0;
  for (double v : raw) mean += v;
  mean /= kWindowSamples;
  double var = 0.0;
  for (double v : raw) var += (v - mean) * (v - mean);
  var /= kWindowSamples;
  // Values must match exactly, so the centring is done in double as here, while the scale is taken
  // in float with the 1e-7 floor.
  const float scale = 1.0f / std::sqrt(static_cast<float>(var) + 1e-7f);
  for (size_t i = 0; i < window.size(); i += 997) {
    ASSERT_EQ(window[i], static_cast<float>((raw[i] - mean) * scale)) << i;
  }
  // A window past the end is all padding: constant, so it normalises to 0.
  loadWindow(pcm.data(), n, 5, window.data());
  for (float v : window) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace le::speech
