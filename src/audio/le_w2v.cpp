/*
 * Turns PCM into per-frame speech features (12 layers of 768 values, each rounded to binary16
 * precision) held in a FeatureFrames buffer, by one of two paths on a shared Frontend. The legacy
 * path runs the speech encoder on 8 s windows that start every 4 s; the short-window path runs a 2
 * s trunk and then a head on blocks of 8 frames. Both fill loops advance a FrontendCursor's
 * `filled` and append only at features.end(), so held frames stay contiguous, and both return
 * early when audio is short, picking up from the cursor on a later call. Sessions load lazily
 * under loadMutex_ and are then run outside it: the encoder must be loaded before runEncoder,
 * silenceEmbedding or fillLegacy, and windowPair must have succeeded before fillBlocks.
 * Environment variables switch on CUDA, set its memory limit and can name the trunk/head pair.
 */
#include "audio/le_w2v.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/le_env.h"
#include "core/le_fs.h"
#include "core/le_log.h"
#include "kernels/le_pool.h"
#include "kernels/le_simd.h"
#include "ort/le_ort.h"

namespace le::w2v {
namespace {

using namespace le::speech;

// One encoder output: 12 x 200 x 768 = 1843200 floats, layer-major.
constexpr size_t kEmbeddingFloats = static_cast<size_t>(kLayers) * kWindowFrames * kDim;
constexpr size_t kDefaultCudaMiB = 3072;

size_t elementCount(const Ort::Value& value) {
  return value.GetTensorTypeAndShapeInfo().GetElementCount();
}

// Runs `session` on one float input and returns its output `output`.
Ort::Value runOne(Ort::Session& session, const char* input, Ort::Value& value, const char* output) {
  std::vector<Ort::Value> outs =
      session.Run(Ort::RunOptions{nullptr}, &input, &value, 1, &output, 1);
  return std::move(outs.at(0));
}

}  // namespace

// Returns -1 for a null or empty path, a file that cannot be opened, or anything that is not a
// regular file. The result is only used in log lines.
long fileBytes(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return ok ? static_cast<long>(st.st_size) : -1;
}

size_t cudaMemLimitBytes() {
  const int mib = env::intOr("LE_A2X_CUDA_MEM_MIB", 0);
  // The limit is given in MiB and shifted into bytes. For example, LE_A2X_CUDA_MEM_MIB=2048 gives
  // 2048 << 20 = 2147483648; unset, zero or negative falls back to 3072 MiB.
  return (mib > 0 ? static_cast<size_t>(mib) : kDefaultCudaMiB) << 20;
}

void maybeCuda(Ort::SessionOptions& options, const char* tag) {
  if (!env::equals("LE_A2X_CUDA", "1")) return;
  // The streaming encoder and decoder are small and run a frame at a time;
  // only the speech encoder gains from the GPU unless asked otherwise.
  if (!env::equals("LE_A2X_CUDA_ALL", "1") && std::strcmp(tag, "w2v") != 0) return;
  // A failed append is logged and the options are left without CUDA, so the session opens on CPU
  // instead of the error escaping.
  try {
    const size_t limit = cudaMemLimitBytes();
    Ort::CUDAProviderOptions cuda;
    cuda.Update({{"device_id", "0"},
                 {"arena_extend_strategy", "kSameAsRequested"},
                 {"gpu_mem_limit", std::to_string(limit)},
                 {"cudnn_conv_use_max_workspace", "0"},
                 {"use_tf32", "0"}});
    options.AppendExecutionProvider_CUDA_V2(*cuda);
    le::log::line("le_a2x", "CUDA EP appended (%s, V2: no-max-workspace, mem<=%zuMiB)", tag,
                  limit >> 20);
  } catch (const std::exception& e) {
    le::log::line("le_a2x", "CUDA EP append failed (%s): %s -- falling back to CPU", tag, e.what());
  }
}

// Both words must appear; any other load error is rethrown by openWithGeluFallback.
bool isGeluFusionFailure(const std::string& message) {
  return message.find("Gelu") != std::string::npos &&
         message.find("float16") != std::string::npos;
}

Ort::Session openWithGeluFallback(const std::string& path, Ort::SessionOptions& options,
                                  const SessionFactory& create) {
  try {
    return create(options);
  } catch (const Ort::Exception& e) {
    // Only the Gelu/float16 failure is retried; every other Ort::Exception, and any non-ORT
    // exception, propagates unchanged.
    if (!isGeluFusionFailure(e.what())) throw;
  }
  le::log::line("le_a2x",
                "%s: ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this runtime "
                "has no CPU kernel for; reopening at ORT_ENABLE_BASIC",
                path.c_str());
  // This changes the caller's options object. Sessions opened later with the same options, such as
  // the head after a trunk that fell back, start at the basic level. A second failure propagates.
  options.SetGraphOptimizationLevel(ORT_ENABLE_BASIC);
  return create(options);
}

Ort::Session openSession(const std::string& path, Ort::SessionOptions& options) {
  return openWithGeluFallback(path, options, [&](const Ort::SessionOptions& o) {
    return ortSessionFromFile(path, o);
  });
}

Ort::SessionOptions frontendOptions(int threads) {
  Ort::SessionOptions options =
      ortSessionOptions(threads < 1 ? le::pool::threads() : threads, OrtThreads::NeverSpin);
  maybeCuda(options, "w2v");
  return options;
}

std::optional<PairPaths> findWindowPair(const std::string& w2vPath) {
  const std::optional<std::string> trunk = env::nonEmpty("LE_A2X_W2V_WIN_ONNX");
  const std::optional<std::string> head = env::nonEmpty("LE_A2X_W2V_HEAD_ONNX");
  // When both variables are set they win outright and are not checked for readability; a missing
  // file then fails at load time.
  if (trunk && head) return PairPaths{*trunk, *head};
  const size_t slash = w2vPath.rfind('/');
  // A path with no slash means the current directory. Sibling pairs are tried in this order, and a
  // pair is taken only if both of its files can be opened.
  const std::string dir = slash == std::string::npos ? "." : w2vPath.substr(0, slash);
  static const PairPaths kSiblings[] = {
      {"audio_encoder_fp16_window_trunk.onnx", "audio_encoder_fp16_window_head.onnx"},
      {"w2v_trunk32.onnx", "w2v_head32.onnx"},
  };
  for (const PairPaths& names : kSiblings) {
    PairPaths pair{dir + "/" + names.trunk, dir + "/" + names.head};
    if (fs::canOpenForReading(pair.trunk) && fs::canOpenForReading(pair.head)) return pair;
  }
  return std::nullopt;
}

// `emb` is laid out layer x frame x value, so frame i of layer l starts at l * 153600 + i * 768.
// The 12 slices are packed into one contiguous 9216-float feature frame.
void storeEmbeddingFrame(const float* emb, int i, float* dst) {
  for (int l = 0; l < kLayers; ++l) {
    const float* src = emb + l * kLayerStride + static_cast<size_t>(i) * kDim;
    for (int d = 0; d < kDim; ++d) dst[l * kDim + d] = halfRound(src[d]);
  }
}

// ---- FeatureFrames ----------------------------------------------------

float* FeatureFrames::append() {
  // Any pointer returned earlier, and any pointer from at(), may be invalidated here as the vector
  // grows.
  data_.resize(data_.size() + kFeatureFloats);
  ++count_;
  return data_.data() + data_.size() - kFeatureFloats;
}

const float* FeatureFrames::at(int64_t f) const {
  // Held frames are [base_, end()); asking for a released or not-yet-computed frame is a logic
  // error, not an empty result.
  if (f < base_ || f >= end()) {
    throw std::logic_error("feature frame " + std::to_string(f) + " is not held (held: " +
                           std::to_string(base_) + " to " + std::to_string(end()) + ")");
  }
  return data_.data() + static_cast<size_t>(f - base_) * kFeatureFloats;
}

void FeatureFrames::release(int64_t bound) {
  // 256 frames are 9 MB: dropping them is worth one move of what is left.
  constexpr int64_t kBatch = 256;
  // Bound is clamped to end(), so frames not yet appended are never counted. For example, with
  // base_ 0, end() 300 and bound 280, all 280 frames are dropped, leaving base_ 280 and count_ 20;
  // with bound 200 the 200 droppable frames are under the batch, so nothing happens.
  const int64_t drop = std::min(bound, end()) - base_;
  if (drop < kBatch) return;
  data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(drop * kFeatureFloats));
  base_ += drop;
  count_ -= drop;
}

void FeatureFrames::clear() {
  data_.clear();
  base_ = 0;
  count_ = 0;
}

// ---- Frontend ---------------------------------------------------------

Ort::Session* Frontend::encoder(const std::string& path, int threads) {
  std::lock_guard<std::mutex> lock(loadMutex_);
  // The first caller's path and threads win; later calls return that same session whatever they
  // pass. The load runs under the lock, so concurrent callers wait for it.
  if (!encoder_) {
    Ort::SessionOptions options = frontendOptions(threads);
    encoder_ = std::make_unique<Ort::Session>(openSession(path, options));
    encoderPath_ = path;
  }
  return encoder_.get();
}

std::string Frontend::encoderPath() {
  std::lock_guard<std::mutex> lock(loadMutex_);
  return encoderPath_;
}

bool Frontend::windowPair(int threads, const std::string& w2vPath) noexcept {
  std::lock_guard<std::mutex> lock(loadMutex_);
  // The pair is attempted at most once per Frontend. After a failure, or when no pair was found,
  // every later call returns false without retrying.
  if (trunk_ && head_) return true;
  if (pairTried_) return false;
  pairTried_ = true;
  try {
    loadPair(threads, w2vPath);
  } catch (const std::exception& e) {
    le::log::line("le_a2x", "short-window w2v load FAILED (%s) \u2014 legacy 8s path", e.what());
    // Both sessions are dropped so that a trunk which loaded beside a failed head is never used
    // alone.
    trunk_.reset();
    head_.reset();
  } catch (...) {
    le::log::line("le_a2x", "short-window w2v load FAILED (unknown exception) \u2014 legacy 8s path");
    trunk_.reset();
    head_.reset();
  }
  return trunk_ && head_;
}

void Frontend::loadPair(int threads, const std::string& w2vPath) {
  const std::optional<PairPaths> pair = findWindowPair(w2vPath);
  if (!pair) {
    le::log::line("le_a2x",
                  "short-window audio frontend NOT DEPLOYED on this plane: neither "
                  "LE_A2X_W2V_WIN_ONNX/LE_A2X_W2V_HEAD_ONNX are set nor is the pair beside "
                  "$W2V_ONNX (%s) as audio_encoder_fp16_window_{trunk,head}.onnx (legacy "
                  "w2v_trunk32.onnx/w2v_head32.onnx). Serving the LEGACY 8s window \u2014 same "
                  "reference quality, 2.8-3.9x the audio hop cost. Ship the pair beside the "
                  "encoder (tools/export_w2v_window.py).",
                  w2vPath.c_str());
    return;
  }
  Ort::SessionOptions options = frontendOptions(threads);
  trunk_ = std::make_unique<Ort::Session>(openSession(pair->trunk, options));
  head_ = std::make_unique<Ort::Session>(openSession(pair->head, options));
  Ort::AllocatorWithDefaultOptions allocator;
  trunkOutput_ = trunk_->GetOutputNameAllocated(0, allocator).get();
  const std::vector<int64_t> dims =
      trunk_->GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  // A dynamic or malformed step dimension is stored as 0, which lets runTrunk adopt the count from
  // its first output.
  const int steps = dims.size() == 3 && dims[2] > 0 && dims[2] <= std::numeric_limits<int>::max()
                        ? static_cast<int>(dims[2])
                        : 0;
  trunkSteps_.store(steps);
  le::log::line("le_a2x", "short-window w2v frontend loaded (LT=%s) trunk=%s (%lld B) head=%s (%lld B)",
                steps > 0 ? std::to_string(steps).c_str() : "from-first-run", pair->trunk.c_str(),
                static_cast<long long>(fileBytes(pair->trunk.c_str())), pair->head.c_str(),
                static_cast<long long>(fileBytes(pair->head.c_str())));
}

std::vector<float> Frontend::runEncoder(std::vector<float>& window) {
  Ort::Session* session = nullptr;
  {
    std::lock_guard<std::mutex> lock(loadMutex_);
    // Only the pointer is taken under the lock; the run happens outside it, so concurrent windows
    // do not serialise on loadMutex_.
    session = encoder_.get();
  }
  if (session == nullptr) throw std::runtime_error("w2v: the speech encoder is not loaded");
  Ort::Value input = ortFloatTensor(window.data(), window.size(), {1, kWindowSamples});
  Ort::Value out = runOne(*session, "input_values", input, "audio_emb");
  if (!out.IsTensor() ||
      out.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      elementCount(out) != kEmbeddingFloats) {
    throw std::runtime_error("w2v: audio_emb of the speech encoder is " +
                             shapeText(out.GetTensorTypeAndShapeInfo().GetShape()) +
                             ", expected 1843200 float32 values (12 x 200 x 768)");
  }
  const float* emb = out.GetTensorData<float>();
  return std::vector<float>(emb, emb + kEmbeddingFloats);
}

const std::vector<float>& Frontend::silenceEmbedding() {
  std::lock_guard<std::mutex> lock(silenceMutex_);
  // The silence embedding is computed once under its own mutex. If runEncoder throws, silence_
  // stays empty and the next call tries again.
  if (silence_.empty()) {
    std::vector<float> zeros(kWindowSamples, 0.0f);
    silence_ = runEncoder(zeros);
  }
  return silence_;
}

void Frontend::fillLegacy(FeatureFrames& features, FrontendCursor& cursor,
                          const AudioView& audio, int right, int64_t need) {
  std::vector<float> window;
  while (cursor.filled < need) {
    // Unless the audio is finished, the last `right` frames of usable audio are held back. For
    // example, 64000 usable samples give 100 frames, so right = 10 makes the limit 90.
    const int64_t limit = audio.finished
                              ? std::numeric_limits<int64_t>::max()
                              : std::max<int64_t>(0, framesOf(audio.usable) - right);
    // Without more audio the window would store nothing new: do not run it.
    if (cursor.filled >= limit) return;
    const FrameRange stores = windowStores(cursor.windowStart, cursor.filled, limit);
    // windowStores starts at `filled` or later, so this check holds only if the features end
    // exactly where the cursor says; otherwise frames would land at the wrong index.
    if (stores.begin != features.end()) {
      throw std::logic_error("legacy window would store frame " + std::to_string(stores.begin) +
                             " after frame " + std::to_string(features.end() - 1));
    }
    window.resize(kWindowSamples);
    loadWindow(audio.pcm, audio.usable, cursor.windowStart / kWindowHopFrames, window.data());
    const std::vector<float> emb = runEncoder(window);
    for (int64_t f = stores.begin; f < stores.end; ++f) {
      storeEmbeddingFrame(emb.data(), static_cast<int>(f - cursor.windowStart), features.append());
    }
    // Trace with limit 90: window 0 stores [0, 90) and returns below. Later, with limit 250, it
    // stores [90, 200) and the cursor moves to window 100, which stores [200, 250) because offsets
    // 50..99 are already filled.
    cursor.filled = std::max(cursor.filled, stores.end);
    // A window cut short by missing audio is computed again when it comes.
    if (!audio.finished && limit <= cursor.windowStart + kWindowFrames - 1) return;
    cursor.windowStart += kWindowHopFrames;
  }
}

int Frontend::runTrunk(const AudioView& audio, int64_t end, std::vector<float>& x) {
  Ort::Session* trunk = nullptr;
  std::string output;
  {
    std::lock_guard<std::mutex> lock(loadMutex_);
    trunk = trunk_.get();
    output = trunkOutput_;
  }
  if (trunk == nullptr) throw std::runtime_error("w2v_win: the short-window pair is not loaded");
  // The trunk window is the 32000 samples ending at `end`. When `start` is negative the front
  // stays zero; for example, end 5120 copies the first 5120 samples to offset 26880. Samples past
  // `usable` stay zero as well.
  const int64_t start = end - kTrunkSamples;
  std::vector<float> window(kTrunkSamples, 0.0f);
  const int64_t from = std::max<int64_t>(0, start);
  const int64_t to = std::min(audio.usable, end);
  if (to > from) {
    copySamples(audio.pcm + from, static_cast<size_t>(to - from),
                window.data() + (from - start));
  }
  normaliseWindow(window.data(), window.size());
  Ort::Value input = ortFloatTensor(window.data(), window.size(), {1, kTrunkSamples});
  Ort::Value out = runOne(*trunk, "input_values", input, output.c_str());
  const Ort::TensorTypeAndShapeInfo info = out.GetTensorTypeAndShapeInfo();
  const std::vector<int64_t> dims = info.GetShape();
  const bool laidOut = dims.size() == 3 && dims[0] == 1 && dims[1] == kTrunkChannels &&
                       dims[2] > 0 && dims[2] <= std::numeric_limits<int>::max() / kTrunkChannels;
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 || !laidOut) {
    throw std::runtime_error("w2v_win: trunk output " + output + " is " + shapeText(dims) +
                             ", expected float16 [1,640,steps]");
  }
  const int steps = static_cast<int>(dims[2]);
  int expected = 0;
  // The first output with a step count fixes it when none was declared. After that, any output
  // with a different count throws.
  trunkSteps_.compare_exchange_strong(expected, steps);
  if (expected != 0 && expected != steps) {
    throw std::runtime_error("w2v_win: trunk output has " + std::to_string(steps) +
                             " steps, the trunk declared " + std::to_string(expected));
  }
  x.resize(static_cast<size_t>(kTrunkChannels) * static_cast<size_t>(steps));
  le::simd::f16ToF32(reinterpret_cast<const uint16_t*>(out.GetTensorData<Ort::Float16_t>()),
                     x.data(), x.size());
  return steps;
}

void Frontend::fillBlocks(FeatureFrames& features, FrontendCursor& cursor,
                          const AudioView& audio, int block, int64_t need) {
  Ort::Session* head = nullptr;
  {
    std::lock_guard<std::mutex> lock(loadMutex_);
    head = head_.get();
  }
  if (head == nullptr) throw std::runtime_error("w2v_win: the short-window pair is not loaded");
  std::vector<float> x;
  std::vector<float> inputs(static_cast<size_t>(kBlockFrames) * kTrunkChannels);
  while (cursor.filled < need) {
    const int64_t pos = cursor.filled;
    // `block` shifts the audio that a block needs by that many frames. For example, block 2 and
    // pos 16 give end = (2 + 16 + 8) x 640 = 16640 samples.
    const int64_t end = (block + pos + kBlockFrames) * kFrameSamples;
    if (!audio.finished && audio.usable < end) return;
    const int steps = runTrunk(audio, end, x);
    const int64_t start = end - kTrunkSamples;
    for (int j = 0; j < kBlockFrames; ++j) {
      // Each of the 8 frames is mapped onto a fractional trunk step; headInputs throws if that
      // step falls outside this trunk's output.
      headInputs(x.data(), steps, trunkPosition(pos + j, start),
                 inputs.data() + static_cast<size_t>(j) * kTrunkChannels);
    }
    Ort::Value input = ortFloatTensor(inputs.data(), inputs.size(), {kBlockFrames, kTrunkChannels});
    Ort::Value out = runOne(*head, "x", input, "emb");
    if (out.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        elementCount(out) != static_cast<size_t>(kBlockFrames) * kFeatureFloats) {
      throw std::runtime_error("w2v_win: head output emb is " +
                               shapeText(out.GetTensorTypeAndShapeInfo().GetShape()) +
                               ", expected float32 [8,9216]");
    }
    // Checked after both models have run but before any append, so a mismatch leaves `features`
    // unchanged.
    if (features.end() != pos) {
      throw std::logic_error("short-window block " + std::to_string(pos) +
                             " would follow frame " + std::to_string(features.end() - 1));
    }
    const float* emb = out.GetTensorData<float>();
    for (int j = 0; j < kBlockFrames; ++j) {
      float* dst = features.append();
      const float* src = emb + static_cast<size_t>(j) * kFeatureFloats;
      for (int v = 0; v < kFeatureFloats; ++v) dst[v] = halfRound(src[v]);
    }
    // Blocks are always whole, so `filled` can pass `need` by up to 7 frames.
    cursor.filled = pos + kBlockFrames;
  }
}

Frontend& sharedFrontend() {
  // Never destroyed: sessions of the library may still use it while the
  // process exits.
  static Frontend* frontend = new Frontend();
  return *frontend;
}

bool preloadSharedEncoder(const char* path) {
  // A null or empty path falls back to $W2V_ONNX and throws when that is unset as well. Load
  // errors from encoder() propagate as exceptions.
  std::string file = path != nullptr ? path : "";
  if (file.empty()) {
    const std::optional<std::string> fromEnv = env::nonEmpty("W2V_ONNX");
    if (!fromEnv) throw std::runtime_error("no path and $W2V_ONNX unset");
    file = *fromEnv;
  }
  return sharedFrontend().encoder(file, le::pool::threads()) != nullptr;
}

}  // namespace le::w2v
