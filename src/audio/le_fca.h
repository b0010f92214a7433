// Keypoint deltas for a whole utterance at once: the speech encoder's middle
// layers averaged into one 768-value vector per 40 ms frame, a running mean
// of the louder frames removed, and a recurrent decoder conditioned on seven
// frames around each one. The decoder's raw outputs are the deltas.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace le {

class FcaDeltas {
 public:
  // Floats per delta: one keypoint set.
  static constexpr int kDeltaFloats = 63;

  // Opens the speech encoder `encoderPath` and the delta decoder
  // `decoderPath` with `threads` (>= 1) intra-op threads each. Throws
  // std::runtime_error when a model does not load or lacks a tensor the
  // procedure reads or feeds.
  FcaDeltas(const std::string& encoderPath, const std::string& decoderPath, int threads);
  FcaDeltas(const FcaDeltas&) = delete;
  FcaDeltas& operator=(const FcaDeltas&) = delete;

  // Writes speech::framesOf(n) deltas of kDeltaFloats floats for n samples
  // of 16 kHz mono PCM to `out`. Every call starts from silence in the
  // decoder: nothing carries over between utterances.
  void compute(const float* pcm, int64_t n, float* out);

 private:
  // One 768-value feature per frame, frame-major.
  std::vector<float> features(const float* pcm, int64_t n, int64_t frames);
  void decode(const std::vector<float>& centred, int64_t frames, float* out);

  Ort::SessionOptions options_;
  Ort::Session encoder_{nullptr};
  Ort::Session decoder_{nullptr};
  Ort::MemoryInfo memory_{nullptr};
  Ort::RunOptions runOptions_;
  std::vector<float> window_;  // one encoder window, reused
};

}  // namespace le
