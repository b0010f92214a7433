// Speech-feature arithmetic shared by the audio models: the frame and window
// grid, window normalisation, half rounding of stored features, the walk
// over 8-second encoder windows (whole utterances and streams) and the
// placement of the short-window trunk's steps on that grid.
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

// The short-window frontend: a 2 s trunk window with one step per 80
// samples, read by a head in blocks of 8 frames.
inline constexpr int kTrunkSamples = 32000;
inline constexpr int kTrunkStepSamples = 80;
inline constexpr int kTrunkChannels = 640;
inline constexpr int kBlockFrames = 8;
inline constexpr int kBlockSamples = kBlockFrames * kFrameSamples;  // 320 ms
// Trunk steps per output frame of an 8 s window: 1598 steps over its 199
// frame intervals.
inline constexpr double kTrunkStepsPerFrame = 1598.0 / 199.0;

// Frames covering n samples: ceil(n / 640), 0 for n <= 0.
int64_t framesOf(int64_t n);

// Copies n samples, reading every non-finite one as 0: one NaN would
// otherwise spread through a window's normalisation to every frame of it.
void copySamples(const float* src, size_t n, float* dst);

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

// The frames a window starting at frame `start` (a multiple of 100) stores
// when frames below `filled` are final already and frames from `limit` on
// lack audio: [max(start + first, filled), min(start + 200, limit)), empty
// (end == begin) when nothing is left. `first` is 0 for the first window
// and 50 for every later one.
struct FrameRange {
  int64_t begin;
  int64_t end;
};
FrameRange windowStores(int64_t start, int64_t filled, int64_t limit);

// Fills `window` (128000 floats) with pcm[64000 k .. 64000 k + 128000)
// (zero beyond n, non-finite samples as 0) and normalises it.
void loadWindow(const float* pcm, int64_t n, int64_t k, float* window);

// Where the legacy window grid puts frame k: window offset `a` within the
// window that starts at sample `windowStart` (frames below 200 sit in the
// first window, later ones in the window whose offsets 100..199 hold them).
struct GridPosition {
  int a;
  int64_t windowStart;
};
GridPosition gridPosition(int64_t k);

// The trunk position of frame k in a trunk window starting at sample
// `trunkStart`: (windowStart - trunkStart) / 80 + a * 1598 / 199, in double.
double trunkPosition(int64_t k, int64_t trunkStart);

// The head's 640 inputs for trunk position p over trunk output x (640
// channels x steps, channel-major): with s = floor(p), t = p - s,
// halfRound(float((1 - t) x[c][s] + t x[c][min(s + 1, steps - 1)])), the
// blend in double. Throws "w2v_win: trunk pos out of range" unless
// 0 <= s < steps.
void headInputs(const float* x, int steps, double p, float* out);

}  // namespace le::speech
