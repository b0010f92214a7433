// The speech-feature frontend: the wav2vec-style encoder shared by every
// streaming session of a process (and its optional short-window trunk and
// head pair), the rules by which they are opened, and the two procedures
// that fill a session's feature frames from its audio.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/le_speech.h"

namespace le::w2v {

// Size of a file in bytes; -1 when `path` is null or empty or the file
// cannot be opened or measured.
long fileBytes(const char* path);

// The CUDA memory limit: LE_A2X_CUDA_MEM_MIB MiB when that parses to a
// positive integer, else 3072 MiB.
size_t cudaMemLimitBytes();

// Appends the CUDA execution provider to `options` when LE_A2X_CUDA is
// exactly "1" and `tag` qualifies ("w2v" always, any tag when
// LE_A2X_CUDA_ALL is exactly "1"). A runtime that cannot append it leaves
// `options` on the CPU and says so in one log line.
void maybeCuda(Ort::SessionOptions& options, const char* tag);

// True for the creation failure of a float16 Gelu that the level-2 fusion
// made and the CPU cannot run: the message names both "Gelu" and "float16".
bool isGeluFusionFailure(const std::string& message);

// Creates a session with `create`; when that fails with the Gelu fusion
// failure, logs it, lowers `options` to basic optimisation (for every
// later session made with them too) and creates once more, letting that
// attempt's failure through. Other failures pass unchanged.
using SessionFactory = std::function<Ort::Session(const Ort::SessionOptions&)>;
Ort::Session openWithGeluFallback(const std::string& path, Ort::SessionOptions& options,
                                  const SessionFactory& create);

// openWithGeluFallback on the model file `path`.
Ort::Session openSession(const std::string& path, Ort::SessionOptions& options);

// The frontend's session options: `threads` intra-op threads (the pool's
// count when below 1), threads that never spin, every optimisation, and
// CUDA when maybeCuda(options, "w2v") grants it.
Ort::SessionOptions frontendOptions(int threads);

// The short-window pair to use beside the full encoder at `w2vPath`:
// LE_A2X_W2V_WIN_ONNX and LE_A2X_W2V_HEAD_ONNX when both are set and not
// empty, else the first sibling pair of the encoder's directory that opens
// for reading ("audio_encoder_fp16_window_{trunk,head}.onnx", then
// "w2v_trunk32.onnx" + "w2v_head32.onnx"); nullopt when none qualifies.
struct PairPaths {
  std::string trunk;
  std::string head;
};
std::optional<PairPaths> findWindowPair(const std::string& w2vPath);

// Writes frame i of an encoder output (12 x 200 x 768 floats, layer-major)
// to dst as one feature frame (12 x 768), every value half-rounded.
void storeEmbeddingFrame(const float* emb, int i, float* dst);

// Feature frames of one stream, 12 x 768 floats each, appended in order.
// Frames below release()'s bound are dropped; reading one is a fault.
class FeatureFrames {
 public:
  int64_t end() const { return base_ + count_; }
  // Appends frame end() and returns it for writing.
  float* append();
  const float* at(int64_t f) const;
  // Frees frames below `bound` (in batches, to keep moves rare).
  void release(int64_t bound);
  void clear();

 private:
  std::vector<float> data_;
  int64_t base_ = 0;
  int64_t count_ = 0;
};

// What a stream's frontend has seen: the first `usable` samples of `pcm`
// may be used, and `finished` says no more audio will come.
struct AudioView {
  const float* pcm;
  int64_t usable;
  bool finished;
};

// A stream's position in its frontend: the legacy window start (frames)
// or the next block's first frame, and the frames already final.
struct FrontendCursor {
  int64_t windowStart = 0;
  int64_t filled = 0;
};

// The process-wide encoder sessions and the silence embedding. Tests make
// their own; sessions of the library share sharedFrontend().
class Frontend {
 public:
  Frontend() = default;
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // The full encoder, loaded from `path` on the first call that succeeds;
  // every later call gets that one, whatever path it names. Load failures
  // throw and leave the next call to try again.
  Ort::Session* encoder(const std::string& path, int threads);
  // The path the full encoder was loaded from; "" before.
  std::string encoderPath();

  // True when the short-window pair is loaded; the first call looks for it
  // beside `w2vPath` (findWindowPair) and loads it, and a pair that is
  // missing or fails to load is never looked for again. Never throws.
  bool windowPair(int threads, const std::string& w2vPath) noexcept;

  // The full encoder's output for 8 s of silence, 12 x 200 x 768 floats
  // (layer, frame, value), computed once. Needs the encoder loaded.
  const std::vector<float>& silenceEmbedding();

  // The legacy window procedure: makes features final until `need` frames
  // are, from 8 s windows of the full encoder every 4 s. Before the end of
  // the stream a frame also needs `right` frames of audio after it; a
  // window that runs into that bound stops the procedure and is computed
  // again once more audio is usable.
  void fillLegacy(FeatureFrames& features, FrontendCursor& cursor, const AudioView& audio,
                  int right, int64_t need);

  // The short-window block procedure: blocks of 8 frames, each from one
  // trunk run over the 2 s ending `block` frames after it and one head
  // run, until `need` frames are final or (before the end of the stream)
  // the next block's trunk window is not all usable yet.
  void fillBlocks(FeatureFrames& features, FrontendCursor& cursor, const AudioView& audio,
                  int block, int64_t need);

  // The trunk's time length: its static one, or the one learned from its
  // first run (0 until then).
  int trunkSteps() const { return trunkSteps_.load(); }

 private:
  // Runs the full encoder on one normalised 128000-sample window and
  // returns "audio_emb" (12 x 200 x 768 floats).
  std::vector<float> runEncoder(std::vector<float>& window);
  void loadPair(int threads, const std::string& w2vPath);
  // One trunk run over the window ending at sample `end`; x receives its
  // output as floats, channel-major.
  int runTrunk(const AudioView& audio, int64_t end, std::vector<float>& x);

  std::mutex loadMutex_;
  std::unique_ptr<Ort::Session> encoder_;
  std::string encoderPath_;
  std::unique_ptr<Ort::Session> trunk_;
  std::unique_ptr<Ort::Session> head_;
  bool pairTried_ = false;
  std::string trunkOutput_;
  std::atomic<int> trunkSteps_{0};

  std::mutex silenceMutex_;
  std::vector<float> silence_;
};

// The frontend every session of the process shares; never destroyed.
Frontend& sharedFrontend();

// Loads the shared full encoder from `path`, or from $W2V_ONNX when `path`
// is null or empty, with the pool's thread count; true when it is loaded.
// Throws "no path and $W2V_ONNX unset" and the load's own failures.
bool preloadSharedEncoder(const char* path);

}  // namespace le::w2v
