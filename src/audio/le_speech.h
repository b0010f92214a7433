// Speech-feature arithmetic shared by the audio models: the frame and window
// grid, window normalisation, half rounding of stored features, and the walk
// over 8-second encoder windows that covers a whole utterance.
#pragma once

#include <cstddef>
#include <cstdint>

namespace le::speech {

inline constexpr int kSampleRate = 16000;
inline constexpr int kFrameSamples = 640;  // one output frame, 40 ms
inline constexpr int kWindowSamples = 128000;  // an encoder window, 8 s
inline constexpr int kWindowFrames = 200;
inline constexpr int kWindowHopFrames = 100;  // windows start every 4 s
inline constexpr int kWindowHopSamples = kWindowHopFrames * kFrameSamples;
inline constexpr int kLayers = 12;
inline constexpr int kDim = 768;
inline constexpr int kFeatureFloats = kLayers * kDim;  // one feature frame
// Stride between layers of an encoder output read as layer x frame x value.
inline constexpr size_t kLayerStride = static_cast<size_t>(kWindowFrames) * kDim;

// Frames covering n samples: ceil(n / 640), 0 for n <= 0.
int64_t framesOf(int64_t n);

// Normalises x[0 .. n) in place to zero mean and unit variance: mean and
// population variance in double, scale = 1 / sqrtf(float(var) + 1e-7f),
// x = float((x - mean) * scale). n = 0 does nothing.
void normaliseWindow(float* x, size_t n);

// The nearest binary16 value of x as a float: ties to even; magnitudes
// below 2^-14 become a zero of x's sign; values that round beyond 65504
// become an infinity of x's sign; NaN stays NaN.
float halfRound(float x);

// The whole-utterance walk over encoder windows for F frames: window k
// starts at sample 64000 k and its offsets [first, last) give frames
// 100 k + i. The first window yields offsets from 0, every later one from
// 50 (the first writer of a frame wins); the walk ends after the window
// for which 100 k + 100 >= F.
struct WindowSpan {
  int first;  // first offset this window contributes
  int last;   // one past the last offset, so that 100 k + last <= F
};
int64_t windowCount(int64_t frames);
WindowSpan windowSpan(int64_t k, int64_t frames);

// Fills `window` (128000 floats) with pcm[64000 k .. 64000 k + 128000)
// (zero beyond n) and normalises it.
void loadWindow(const float* pcm, int64_t n, int64_t k, float* window);

}  // namespace le::speech
