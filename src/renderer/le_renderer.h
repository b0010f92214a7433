// The face-crop renderer: one batch of (source frame, source keypoints,
// driving keypoints) in, RGB crops of the bundle's crop size out. The
// renderer graph is rewritten in memory at load, its tensors are bound once
// over buffers allocated at construction, and when the graph allows it the
// part that depends only on the source frame (the source cone) is computed
// once per source frame, ahead of time, on a spare core.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bundle/le_bundle.h"

namespace le {

// dir + "/.coreml_cache/ort" + the ONNX Runtime version ("unknown" when the
// runtime reports none).
std::string coremlCacheDir(const std::string& dir);

// The compute-unit suffix of a "coreml..." request: the request from its 8th
// character on ("coreml:gpu" -> "gpu"), "all" when it is shorter.
std::string coremlUnitSuffix(const std::string& ep);

// The CoreML MLComputeUnits value for a suffix: "cpu" -> "CPUOnly",
// "gpu" -> "CPUAndGPU", "ane" -> "CPUAndNeuralEngine", anything else "ALL".
const char* coremlComputeUnits(const std::string& suffix);

// Guesses which source frame a talking loop renders next, from the frames
// it rendered so far: it follows the last direction of travel, bounces off
// either end, and wraps around once it has seen the loop jump from the last
// frame back to frame 0.
struct SourcePredictor {
  int last = -1;        // the previous frame, -1 before the first
  int step = 1;         // direction of travel
  bool cyclic = false;  // a wrap from the last frame to 0 was seen

  // Records that frame f (of w canvas frames; w < 1 when unknown) is being
  // rendered and returns the frame expected after it.
  int next(int f, int w);
};

// The boundary cache of a renderer whose source cone was hoisted: which
// source frame each slot holds, at most one outstanding prefetch request,
// and the thread that serves it. The slot data itself belongs to the owner;
// `prep` fills one slot and is only ever running once at a time, so what it
// writes besides the slot (an input buffer, a binding) has one user.
class SourceConeRing {
 public:
  // Computes the boundary of source frame si into `slot`; called with no
  // lock held, on the prefetch thread or inside acquire. Throws on failure.
  using Prep = std::function<void(int si, int slot)>;

  // Starts the prefetch thread.
  SourceConeRing(int slots, Prep prep);
  // Stops the prefetch thread, waiting for a prep run in progress.
  ~SourceConeRing();
  SourceConeRing(const SourceConeRing&) = delete;
  SourceConeRing& operator=(const SourceConeRing&) = delete;

  // The slot holding source si, computed on the calling thread first when no
  // slot holds it and no prefetch is on its way. The slot stays the slot in
  // use (never chosen for a prefetch) until the next acquire. Throws
  // "Renderer: the hoisted source cone failed in ORT — <first failure>" once
  // any prep run has failed, and "Renderer: source-cone ring exhausted" when
  // there is no slot to fill.
  int acquire(int si);

  // Asks the prefetch thread for source `predicted`, into the first slot
  // that is neither in use nor holding it — unless a request is pending, a
  // prep run has failed, or a slot already holds it. True when a request was
  // made.
  bool request(int predicted);

  struct State {
    std::vector<int> sources;  // per slot; -1 = empty or being filled
    int requestedSource = -1;
    int requestedSlot = -1;
    int slotInUse = -1;
    std::string prepError;
  };
  State state() const;

 private:
  void runPrepL(int si, int slot, std::unique_lock<std::mutex>& lock);
  void prefetchLoop();

  Prep prep_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> source_;
  int requestedSource_ = -1;
  int requestedSlot_ = -1;
  int slotInUse_ = -1;
  bool stop_ = false;
  std::string prepError_;
  std::thread thread_;  // last: it starts once everything above exists
};

class Renderer {
 public:
  // `model` is the renderer model key ("b1", "b24_fp32": the bundle member
  // model_<key>.onnx), `threads` the intra-op thread count (< 1: the worker
  // pool's count), `ep` the execution-provider request: "" (ONNX Runtime on
  // the CPU), "neon" (the native fp16 engine, ONNX Runtime when it is not
  // available), "coreml" or "coreml:<cpu|gpu|ane>". `identity` must outlive
  // the renderer. Throws std::runtime_error (or ONNX Runtime's exception).
  Renderer(const Manifest& manifest, const Identity& identity, const std::string& model, int threads,
           const std::string& ep);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  int batch() const;                // frames per render call
  const char* ep() const;           // "neon", the CoreML request, or "cpu"
  const char* backend() const;      // "neon" when the native engine runs, else "ort"
  const char* directorNote() const; // always ""

  // n frames (1 <= n <= batch): source frame indices si[0..n), 63 source and
  // 63 driving keypoint floats per frame. Returns batch x 3 x crop x crop
  // floats, planar RGB per frame, of which the first n frames are valid;
  // the buffer is the renderer's and the next call overwrites it. Throws
  // "render: bad n", a frame-index refusal, the source-cone failures of
  // SourceConeRing::acquire, or ONNX Runtime's run error (after which the
  // renderer stays usable). One caller at a time.
  const float* render(const int* si, const float* kpSource, const float* kpDriving, int n);

  // While cancelled, renders stop early: one in progress is asked to end
  // between operators (ONNX Runtime's terminate flag; it then throws that
  // runtime's error) and later ones throw "render: cancelled" at once. For
  // an owner that must stop another thread's render to shut down promptly.
  // Any thread may call it.
  void cancel(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace le
