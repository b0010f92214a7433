#include "audio/le_speech.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace le::speech {

int64_t framesOf(int64_t n) { return n <= 0 ? 0 : (n + kFrameSamples - 1) / kFrameSamples; }

void copySamples(const float* src, size_t n, float* dst) {
  for (size_t i = 0; i < n; ++i) dst[i] = std::isfinite(src[i]) ? src[i] : 0.0f;
}

void normaliseWindow(float* x, size_t n) {
  if (n == 0) return;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += x[i];
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = x[i] - mean;
    squares += d * d;
  }
  const double variance = squares / static_cast<double>(n);
  const float scale = 1.0f / std::sqrt(static_cast<float>(variance) + 1e-7f);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>((x[i] - mean) * scale);
}

float halfRound(float x) {
  // On the bits: every stored feature value passes through here, and the
  // library's frexp, ldexp and nearbyint cost more than the networks that
  // made the values.
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t sign = bits & 0x80000000u;
  uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude >= 0x7F800000u) return x;  // infinity or NaN
  // The smallest normal half; anything below it is flushed, not kept as a
  // subnormal, as the features were rounded where they were made.
  if (magnitude < 0x38800000u) return std::bit_cast<float>(sign);
  // 11 significant bits: drop the low 13 of the 24, ties to even. A carry
  // out of the mantissa steps the exponent up, which is the right result.
  magnitude += 0x0FFFu + ((magnitude >> 13) & 1u);
  magnitude &= ~0x1FFFu;
  if (magnitude > 0x477FE000u) magnitude = 0x7F800000u;  // beyond 65504
  return std::bit_cast<float>(sign | magnitude);
}

int64_t windowCount(int64_t frames) {
  if (frames <= 0) return 0;
  // The last window is the first k with 100 k + 100 >= F.
  const int64_t last = std::max<int64_t>(0, (frames - kWindowHopFrames + kWindowHopFrames - 1) / kWindowHopFrames);
  return last + 1;
}

FrameRange windowStores(int64_t start, int64_t filled, int64_t limit) {
  // Later windows leave their first quarter to the window before, whose
  // frames there had more audio on both sides.
  const int64_t first = start == 0 ? 0 : kWindowFrames / 4;
  const int64_t begin = std::max(start + first, filled);
  const int64_t end = std::min<int64_t>(start + kWindowFrames, limit);
  return {begin, std::max(begin, end)};
}

WindowSpan windowSpan(int64_t k, int64_t frames) {
  const int64_t start = k * kWindowHopFrames;
  const FrameRange r = windowStores(start, 0, frames);
  return {static_cast<int>(r.begin - start), static_cast<int>(r.end - start)};
}

void loadWindow(const float* pcm, int64_t n, int64_t k, float* window) {
  std::memset(window, 0, sizeof(float) * kWindowSamples);
  const int64_t start = k * kWindowHopSamples;
  const int64_t count = std::min<int64_t>(n - start, kWindowSamples);
  if (count > 0) copySamples(pcm + start, static_cast<size_t>(count), window);
  normaliseWindow(window, kWindowSamples);
}

GridPosition gridPosition(int64_t k) {
  if (k < kWindowFrames) return {static_cast<int>(k), 0};
  const int64_t hops = k / kWindowHopFrames;
  return {static_cast<int>(k % kWindowHopFrames + kWindowHopFrames),
          static_cast<int64_t>(kFrameSamples) * (kWindowHopFrames * hops - kWindowHopFrames)};
}

double trunkPosition(int64_t k, int64_t trunkStart) {
  const GridPosition g = gridPosition(k);
  return static_cast<double>(g.windowStart - trunkStart) / kTrunkStepSamples +
         g.a * kTrunkStepsPerFrame;
}

void headInputs(const float* x, int steps, double p, float* out) {
  const double floorP = std::floor(p);
  if (!(floorP >= 0.0 && floorP < steps)) throw std::runtime_error("w2v_win: trunk pos out of range");
  const int s = static_cast<int>(floorP);
  const int next = std::min(s + 1, steps - 1);
  const double t = p - floorP;
  for (int c = 0; c < kTrunkChannels; ++c) {
    const float* row = x + static_cast<size_t>(c) * static_cast<size_t>(steps);
    out[c] = halfRound(static_cast<float>((1.0 - t) * row[s] + t * row[next]));
  }
}

}  // namespace le::speech
