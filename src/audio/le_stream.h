// The offline stream: one whole utterance to finished canvas frames. Deltas
// come from FcaDeltas, the base pose from walking the bundle's idle keypoints
// back and forth, and crops are rendered on a second thread, a few ahead of
// the pastes on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/le_fca.h"
#include "context/le_context.h"

namespace le {

// Canvas frame indices for `frames` consecutive frames over `frameCount`
// idle frames, bouncing at both ends: 0, 1, ..., NT-1, NT-2, ..., 0, 1, ...
// A single idle frame gives index 0 throughout.
std::vector<int> bounceWalk(int64_t frames, int frameCount);

// Crops rendered ahead of their pastes, with at most this many finished
// crops waiting or being pasted.
inline constexpr int kStreamLead = 4;

// Renders crops 0 .. count-1 on a second thread and pastes them in order on
// the calling thread, the renderer staying at most kStreamLead crops ahead;
// `deliver(k)` follows the paste of crop k. `render(k)` returns a crop of
// `cropFloats` floats that stays valid until its next call. A render or paste
// that throws ends the run (the cause is logged): the result is false, and
// frames delivered before stay delivered. Whatever `deliver` throws reaches
// the caller once the renderer has stopped.
using RenderCropFn = std::function<const float*(int k)>;
using PasteCropFn = std::function<void(int k, const float* crop)>;
using DeliverFn = std::function<void(int k)>;
bool renderAhead(int count, size_t cropFloats, const RenderCropFn& render, const PasteCropFn& paste,
                 const DeliverFn& deliver);

class Stream {
 public:
  // RGB frame `index` (W x H x 3), valid during the call.
  using FrameFn = std::function<void(int index, const uint8_t* rgb)>;

  // Opens `bundle` with the renderer model "render" and `threads` (>= 1)
  // threads, the delta decoder "fca_stream.onnx" of the bundle over the
  // speech encoder `encoderPath`, and the idle keypoints "xs_target.bin".
  // `skip` (>= 0) leading audio frames give no video frame; every delta is
  // scaled by `gain`. A context or decoder that cannot be opened throws
  // capi::CallError with the text its own create call reports.
  Stream(const std::string& bundle, const std::string& encoderPath, int threads, int skip,
         float gain);

  int width() const { return context_->width(); }
  int height() const { return context_->height(); }

  // Renders n samples of 16 kHz mono PCM and hands every frame to `onFrame`
  // (which may be empty) in order; returns the number of frames. Throws
  // std::runtime_error "render/paste failed" when a crop cannot be rendered
  // or pasted, after the frames before it were delivered.
  int run(const float* pcm, int64_t n, const FrameFn& onFrame);

 private:
  std::unique_ptr<RenderContext> context_;
  std::unique_ptr<FcaDeltas> deltas_;
  std::vector<float> idle_;  // NT keypoint sets
  int skip_;
  float gain_;
};

}  // namespace le
