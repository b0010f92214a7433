/*
 * Turns an identity's per-source-frame tables and the host keypoints into rendered RGB frames,
 * either through the native convolution engine or through an ONNX Runtime session. The constructor
 * picks the engine. For ORT, buildSession reads and rewrites the model bytes, may split the source
 * cone off into a prep session (hoistSourceCone), and creates the session; scanInputs then reads
 * the batch and graph kind, and bindTensors binds fixed host buffers once. render converts each
 * frame's binary16 tables into those buffers and runs the session. With a hoisted cone,
 * SourceConeRing runs the prep on a background thread into one of two slots, steered by
 * SourcePredictor's guess of the next source frame, while cancel sets a terminate flag that both
 * render and ORT observe.
 */
#include "renderer/le_renderer.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/le_env.h"
#include "core/le_fs.h"
#include "core/le_log.h"
#include "kernels/le_pool.h"
#include "kernels/le_simd.h"
#include "le/le.h"
#include "renderer/gridsample_fast.h"
#include "renderer/int8conv_vnni.h"
#include "renderer/le_conv.h"
#include "ort/le_ort.h"
#include "renderer/le_rewrites.h"

namespace le {
namespace {

// Per frame, pooled64 holds 64 channels of 32x32 and fs_red 64 channels of 64x64, and the
// keypoints take three floats per host row.
constexpr int64_t kPooledFloats = 64 * 32 * 32;
constexpr int64_t kFsRedFloats = 64 * 64 * 64;
constexpr int64_t kKpFloats = 3 * kHostKpRows;

// compare with a count that runs past the end is clamped to the string's length, so a string
// shorter than the prefix simply fails to match.
bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// An exception's text as a reason; a reason must never read as "no reason".
std::string textOf(const std::exception& e) {
  // A null or empty what() would leave the reason empty, and the callers read an empty reason as
  // success.
  const char* what = e.what();
  return what != nullptr && *what != '\0' ? what : "an exception without a message";
}

std::vector<uint8_t> readModel(const std::string& path) {
  std::string bytes;
  try {
    // After a failed read, the file is probed again only to choose the message: cannot open, or
    // opened but short.
    bytes = fs::readWholeFile(path);
  } catch (const std::exception&) {
    if (!fs::canOpenForReading(path)) throw std::runtime_error("Renderer: cannot open " + path);
    throw std::runtime_error("Renderer: short read on " + path);
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Any ep beginning with xnnpack is refused before a session exists, and buildSession throws this
// text.
std::string xnnpackRefusal(const std::string& ep) {
  return "Renderer: ep '" + ep +
         "' is REFUSED. This renderer rewrites its graph to taviMorn custom-domain nodes "
         "(com.tavimorn::GridSampleFast, and com.tavimorn::WarpDirector wherever LE_WARP_NODE is "
         "on), and ORT's XNNPACK execution provider SEGFAULTS while partitioning a graph that "
         "carries them \u2014 measured 2026-09-15 on a published corvane2-android AAR, null deref "
         "inside libonnxruntime.so at session create, on both a door-served and a hand-staged copy "
         "of the same identity. It is a signal, not an exception, so it cannot be caught and "
         "reported. Use the default ep (\"\", the ORT CPU EP), which opens the same bundle on the "
         "same bytes.";
}

// Thrown only when LE_GS_FAST starts with 0 and the graph either already carries the custom
// GridSample node or cannot be parsed to show that it does not.
std::string bakedGridSampleRefusal(const std::string& path) {
  return "Renderer: LE_GS_FAST=0 (or TAVIMORN_CORVANE2_GRIDSAMPLE_FAST=0, which sets it) was asked "
         "for, but " +
         path +
         " has com.tavimorn::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op "
         "registration, so there would be no kernel to bind and this session would die inside ORT "
         "with 'GridSampleFast(-1) is not a registered function/op'. There is no standard-GridSample "
         "arm on this bundle to measure: the artifact itself is non-standard. Run the A/B on a "
         "STANDARD-ONNX bundle (the shipping format since INFERENCE_STANDARDIZATION.md #1), or unset "
         "the flag to load this one.";
}

std::string hostKpContractRefusal(const std::string& path, const std::string& input, int64_t rows) {
  const std::string host = std::to_string(kHostKpRows);
  std::string text = "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + path + " \u2014 the graph declares " +
                     input + " with " + std::to_string(rows) + " keypoint rows, and this renderer feeds " +
                     host + " (le::kHostKpRows, le/le.h). ";
  // A graph with exactly one more row than the host feeds gets the extra explanation; any other
  // mismatch gets only the generic text.
  if (rows == kHostKpRows + 1) {
    text += "That is the recipe_v4 / kd_v4 shape: row " + host +
            " is the WIDTH ROW (wn, seal, 0), fed from the a2x encoder's second output. This engine "
            "has no width feed (see le_a2x_width / le_a2x_pull_wn in le/le_a2x.h, which nothing on "
            "this path calls yet), so it cannot drive this director. ";
  }
  return text +
         "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not have "
         "been published to a host that links this renderer: training/recipe/host_kp_contract.py is "
         "the publish gate that exists to prevent it.";
}

// Thrown by both the native path and the ORT path when a graph without an fs_red input meets an
// identity that has no P table.
const char* const kMissingWarpPrior =
    "m4b graph (P_rgb input) but this bundle carries no raw warp prior: neither P.f16 nor fs_red.f16 "
    "is present, so le::Identity mapped NOTHING and Identity::P(si) would be an offset from a null "
    "pointer \u2014 a SEGFAULT on the first frame, not a refusal. A serve-distributed bundle ships "
    "P_hevc.mov instead; expand it with recipe/pkv_wrap.py (or any tier's rehydrate_P_f16) before "
    "pointing le_render at it. REFUSING to create a session.";

// The declared shape of input `name`, or nothing when the session has none.
std::optional<std::vector<int64_t>> inputShape(const Ort::Session& session,
                                               const std::vector<std::string>& names,
                                               const std::string& name) {
  // names must list the session's inputs in session order, because the index found here is passed
  // to GetInputTypeInfo.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return session.GetInputTypeInfo(i).GetTensorTypeAndShapeInfo().GetShape();
  }
  return std::nullopt;
}

int nonNegativeMod(int a, int w) {
  // C++ % keeps the sign of the dividend. For example, -1 % 5 gives -1, and adding w turns it into
  // 4.
  const int r = a % w;
  return r < 0 ? r + w : r;
}

}  // namespace

// ------------------------------------------------------------ CoreML naming

std::string coremlCacheDir(const std::string& dir) {
  // The cache sits under the bundle directory in one folder per ORT version string. A missing or
  // empty version string maps to "unknown".
  const char* version = OrtGetApiBase()->GetVersionString();
  return dir + "/.coreml_cache/ort" + (version != nullptr && *version != '\0' ? version : "unknown");
}

// Skips the first seven characters, so an ep such as coreml_gpu yields gpu. Anything shorter than
// eight characters, coreml itself included, means all.
std::string coremlUnitSuffix(const std::string& ep) { return ep.size() < 8 ? "all" : ep.substr(7); }

// Any unrecognised suffix, all included, maps to ORT's ALL unit set.
const char* coremlComputeUnits(const std::string& suffix) {
  if (suffix == "cpu") return "CPUOnly";
  if (suffix == "gpu") return "CPUAndGPU";
  if (suffix == "ane") return "CPUAndNeuralEngine";
  return "ALL";
}

// ------------------------------------------------------------ prediction

int SourcePredictor::next(int f, int w) {
  // w is the number of source frames. Remembers the frame just shown and guesses the next one from
  // the last step of plus or minus one. For example, with w=5, frames 2 then 3 set step to 1 and
  // predict 4.
  const int z = last;
  last = f;
  // With one source frame or none there is nothing to predict, so the current frame is returned.
  if (w <= 1) return f;
  // A jump from the last frame to frame 0 means playback wrapped, so every later prediction also
  // wraps modulo w.
  if (z == w - 1 && f == 0) {
    cyclic = true;
    // Only with two frames is the wrap also a step of one: then it is the
    // loop turning round, not running on.
    if (f - z == -1 || f - z == 1) {
      // With w=2, going from z=1 to f=0 gives f-z = -1, so step becomes -1 and the prediction is
      // frame 1.
      step = -1;
      return w - 1;
    }
    // For w>2 the wrap keeps the earlier step. For example, with w=5 and step 1, it predicts frame
    // 1.
    return nonNegativeMod(step, w);
  }
  // Only moves of exactly one frame update the step; a seek or a repeated frame keeps the previous
  // direction.
  if (z >= 0 && (f - z == -1 || f - z == 1)) step = f - z;
  const int p = f + step;
  // Once a wrap has been seen, running off either end wraps round; before that, a guess past an
  // edge bounces back.
  if (cyclic) return nonNegativeMod(p, w);
  // Past the end, the guess is the second-to-last frame (w=5, f=4, step 1 gives 3); before the
  // start, it is frame 1.
  if (p >= w) return w - 2;
  if (p < 0) return 1;
  return p;
}

// ------------------------------------------------------------ boundary ring

SourceConeRing::SourceConeRing(int slots, Prep prep)
    : prep_(std::move(prep)), source_(static_cast<size_t>(slots > 0 ? slots : 0), -1) {
  // Every slot starts at -1, meaning empty, and the prefetch thread sleeps until request hands it
  // a source. A slot count below 1 gives an empty ring, which refuses every request, and acquire
  // then throws.
  thread_ = std::thread([this] { prefetchLoop(); });
}

SourceConeRing::~SourceConeRing() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // stop_ is set under the lock, so the thread cannot miss it between its check and its wait.
    stop_ = true;
  }
  changed_.notify_all();
  // The join also waits for any prep already running, since the loop checks stop_ only between
  // runs.
  if (thread_.joinable()) thread_.join();
}

// Returns the slot that holds source si's boundary, running the prep on the calling thread when no
// slot has it. The slot returned is kept out of prefetch use until the next acquire.
int SourceConeRing::acquire(int si) {
  std::unique_lock<std::mutex> lock(mutex_);
  // render calls acquire once per frame, so the slot from the previous call is no longer read by a
  // running session.
  slotInUse_ = -1;
  for (;;) {
    // A prep failure, whether here or on the prefetch thread, is sticky: every later acquire
    // throws it.
    if (!prepError_.empty()) {
      throw std::runtime_error("Renderer: the hoisted source cone failed in ORT \u2014 " + prepError_);
    }
    for (size_t s = 0; s < source_.size(); ++s) {
      if (source_[s] == si) {
        slotInUse_ = static_cast<int>(s);
        return slotInUse_;
      }
    }
    // A prefetch is in flight. It may be producing si, or filling a slot this call would pick, so
    // wait for it and then look again.
    if (requestedSource_ >= 0) {
      changed_.wait(lock);
      continue;
    }
    int slot = -1;
    // Because slotInUse_ was cleared above, the first slot not holding si is the one refilled.
    for (size_t s = 0; s < source_.size() && slot < 0; ++s) {
      if (static_cast<int>(s) != slotInUse_ && source_[s] != si) slot = static_cast<int>(s);
    }
    if (slot < 0) throw std::runtime_error("Renderer: source-cone ring exhausted");
    // The slot is marked empty before runPrepL drops the lock, so no caller finds a stale source
    // there while it is overwritten.
    source_[static_cast<size_t>(slot)] = -1;
    // runPrepL drops the lock while ORT runs. The loop then rescans, and either finds si on
    // success or throws the stored error.
    runPrepL(si, slot, lock);
  }
}

bool SourceConeRing::request(int predicted) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused while a prefetch is pending, after any failure, or when there are no slots; false
    // only means no prefetch was started.
    if (requestedSource_ >= 0 || !prepError_.empty() || source_.empty()) return false;
    for (int s : source_) {
      // The predicted source is already resident, so there is nothing to do.
      if (s == predicted) return false;
    }
    int slot = -1;
    for (size_t s = 0; s < source_.size() && slot < 0; ++s) {
      // The slot the current render reads is never overwritten, so with two slots the prefetch
      // always takes the other one.
      if (static_cast<int>(s) != slotInUse_ && source_[s] != predicted) slot = static_cast<int>(s);
    }
    if (slot < 0) return false;
    source_[static_cast<size_t>(slot)] = -1;
    // The request is recorded under the lock, and the thread is woken after the lock is released.
    requestedSource_ = predicted;
    requestedSlot_ = slot;
  }
  changed_.notify_one();
  return true;
}

SourceConeRing::State SourceConeRing::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy taken under one lock, so its fields agree with each other.
  return {source_, requestedSource_, requestedSlot_, slotInUse_, prepError_};
}

// Entered and left with the lock held. The prep itself runs unlocked, so request and state are not
// blocked behind ORT.
void SourceConeRing::runPrepL(int si, int slot, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  std::string failure;
  try {
    prep_(si, slot);
  } catch (const std::exception& e) {
    failure = textOf(e);
  } catch (...) {
    // Anything escaping here would end the prefetch thread with the process.
    failure = "a non-standard exception";
  }
  lock.lock();
  if (!failure.empty()) {
    // Only the first failure is kept, and a slot whose prep failed stays marked empty.
    if (prepError_.empty()) prepError_ = std::move(failure);
  } else {
    // The slot is published only after a successful run, so acquire never hands out a half-written
    // slot.
    source_[static_cast<size_t>(slot)] = si;
  }
}

void SourceConeRing::prefetchLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // stop_ is checked before every wait, so a stop set while a prep was running ends the loop as
    // soon as that prep finishes.
    if (stop_) return;
    if (requestedSource_ < 0) {
      changed_.wait(lock);
      continue;
    }
    // requestedSource_ stays set during the run, which keeps acquire waiting and request refusing
    // until the prep completes.
    runPrepL(requestedSource_, requestedSlot_, lock);
    requestedSource_ = -1;
    requestedSlot_ = -1;
    // notify_all wakes an acquire that was waiting on this prefetch.
    changed_.notify_all();
  }
}

// ------------------------------------------------------------ renderer

struct Renderer::Impl {
  // A boundary buffer and the ORT tensor that wraps its memory. The vector must not be resized
  // once value has been created.
  struct ConeSlot {
    std::vector<float> data;
    Ort::Value value{nullptr};
  };

  ~Impl();

  void buildSession(const Manifest& manifest, const std::string& model, const std::string& path,
                    const std::string& ep);
  bool hoistSourceCone(const std::vector<uint8_t>& bytes, const std::string& model);
  std::string hoistSteps(const std::vector<uint8_t>& bytes, const std::string& boundary);
  void scanInputs(const std::string& path);
  void bindTensors();
  void runPrep(int si, int slot);

  std::string epLabel;
  Ort::SessionOptions options{nullptr};
  Ort::Session session{nullptr};
  Ort::IoBinding binding{nullptr};
  Ort::RunOptions runOptions;
  // Guards `cancelled` and the terminate flag of runOptions together, so a
  // render that saw no cancel runs with the flag as cancel() left it.
  std::mutex cancelMutex;
  bool cancelled = false;
  bool profiling = false;
  const Identity* identity = nullptr;
  int batch = 0;
  int crop = 0;
  int threads = 1;
  // Floats in one frame's P prior: 3 x crop x crop.
  int64_t pSize = 0;
  int64_t fsRedSize = kFsRedFloats;
  bool featSynth = false;
  std::vector<float> pooled;
  std::vector<float> p;
  std::vector<float> fsRed;
  std::vector<float> kpDriving;
  std::vector<float> kpSource;
  std::vector<float> out;
  std::vector<Ort::Value> values;
  // Set only on the native engine path, and then none of the ORT members are used.
  std::unique_ptr<ConvBackend> conv;
  std::string directorNote;
  // Per-frame table pointers handed to the native engine, one entry per batch slot.
  std::vector<const unsigned short*> pooledTables;
  std::vector<const unsigned short*> pTables;

  // Source cone, present only when hoisted.
  Ort::Session prepSession{nullptr};
  Ort::IoBinding prepBinding{nullptr};
  Ort::Value prepInput{nullptr};
  Ort::RunOptions prepRunOptions{nullptr};
  // Name of the tensor at the cut, written by the prep session and read by the per-frame graph.
  std::string boundaryName;
  // Element count of the static boundary shape; for example, [1,8,4,4] gives 128.
  int64_t boundaryCount = 0;
  std::array<int64_t, 4> boundaryDims{};
  std::vector<ConeSlot> slots;
  SourcePredictor predictor;
  std::unique_ptr<SourceConeRing> ring;  // last: stopped before anything it uses goes
};

Renderer::Impl::~Impl() {
  // The ring is reset explicitly so that no prep is still running while profiling ends below.
  ring.reset();
  if (profiling && session) {
    try {
      Ort::AllocatorWithDefaultOptions allocator;
      // Ending profiling writes the trace and returns its file name. A failure is only logged, so
      // nothing escapes the destructor.
      Ort::AllocatedStringPtr file = session.EndProfilingAllocated(allocator);
      le::log::line("le_ort_profile", "%s", file.get());
    } catch (const std::exception& e) {
      le::log::line("le_ort_profile", "FAILED: %s", e.what());
    }
  }
}

// One attempt at the main session (and, when the graph allows it, the prep
// session) for execution-provider request `ep`.
void Renderer::Impl::buildSession(const Manifest& manifest, const std::string& model,
                                  const std::string& path, const std::string& ep) {
  // Clears any prep session and boundary left by a previous attempt, since the CoreML fallback
  // calls this again on the same Impl.
  prepSession = Ort::Session{nullptr};
  boundaryName.clear();
  boundaryCount = 0;

  // The options are rebuilt on every attempt, so providers and custom ops from a failed attempt
  // are not carried over.
  options = ortSessionOptions(threads, OrtThreads::Foreground);
  if (const std::optional<std::string> prefix = env::nonEmpty("LE_ORT_PROFILE")) {
    options.EnableProfiling(prefix->c_str());
    profiling = true;
  }

  const bool cpu = ep.empty();
  std::string units;
  if (!cpu) {
    if (startsWith(ep, "xnnpack")) throw std::runtime_error(xnnpackRefusal(ep));
    if (!startsWith(ep, "coreml")) throw std::runtime_error("Renderer: unknown ep '" + ep + "'");
    units = coremlUnitSuffix(ep);
    // CoreML is asked for the MLProgram format and caches its compiled models under the bundle
    // directory.
    options.AppendExecutionProvider("CoreML", {{"ModelFormat", "MLProgram"},
                                               {"MLComputeUnits", coremlComputeUnits(units)},
                                               {"ModelCacheDirectory", coremlCacheDir(manifest.dir)}});
  }

  std::vector<uint8_t> bytes;
  bool gridSampleRewrite = false;
  // When LE_GS_FAST starts with 0 the custom GridSample op is not registered, so a graph that
  // already uses it must be refused before a session is made.
  if (env::beginsWith("LE_GS_FAST", '0')) {
    try {
      // A read failure is swallowed here: bytes stays empty, and the readModel call below throws
      // it again.
      bytes = readModel(path);
    } catch (const std::exception&) {
      // Reported by the read below.
    }
    bool baked = false;
    if (!bytes.empty()) {
      try {
        baked = graphHasBakedGridSampleFast(bytes);
      } catch (const std::exception&) {
        baked = true;  // cannot show the graph is standard
      }
    }
    if (baked) throw std::runtime_error(bakedGridSampleRefusal(path));
  } else {
    registerGridSampleFast(options);
    // Registration is on. The rewrite of standard GridSample nodes is also on unless LE_GS_REWRITE
    // starts with 0.
    gridSampleRewrite = !env::beginsWith("LE_GS_REWRITE", '0');
    if (!gridSampleRewrite && cpu) {
      le::log::line("le",
                   "LE_GS_REWRITE=0: std GridSample -> com.tavimorn::GridSampleFast load-time "
                   "rewrite DISABLED (%s) \u2014 ORT's own GridSample runs",
                   model.c_str());
    }
  }
  if (!env::beginsWith("LE_INT8", '0')) registerInt8ConvVNNI(options);

  // The model is read here unless the LE_GS_FAST check already read it; every rewrite below edits
  // these bytes in place.
  if (bytes.empty()) bytes = readModel(path);

  size_t warpNodes = 0;
  if (cpu) {
    const std::optional<std::string> warpNode = env::nonEmpty("LE_WARP_NODE");
    // Any value that does not start with 0 turns the warp rewrite on, and it runs only on the CPU
    // EP.
    if (warpNode && (*warpNode)[0] != '0') {
      std::string reason;
      warpNodes = rewriteWarpBlockToCustomOp(bytes, reason);
      if (warpNodes > 0) {
        le::log::line("le",
                     "director warp -> com.tavimorn::WarpDirector (%zu nodes removed, the "
                     "source cone with them)",
                     warpNodes);
      } else {
        le::log::line("le",
                     "director warp NOT moved to one node (%s) \u2014 the graph loads exactly as "
                     "it did before",
                     reason.empty() ? "no reason given" : reason.c_str());
      }
    }
  }
  // The GridSample rewrite also runs only on the CPU EP, so standard GridSample stays in the graph
  // under CoreML.
  const size_t gridSampleNodes = cpu && gridSampleRewrite ? rewriteGridSampleToFast(bytes) : 0;
  const size_t blendNodes = normaliseStudentBlend(bytes);
  const size_t headNodes = rewriteHeadCubicResize(bytes);

  bool hoisted = false;
  // The order of these checks matters: a warp node has already removed the cone, CoreML unit sets
  // that may use the GPU keep the cone in the graph, and otherwise a hoist needs a P table.
  if (warpNodes > 0) {
    le::log::line("le",
                 "source-cone hoist SKIPPED (%s): the warp node subsumes the cone \u2014 there is "
                 "nothing left to hoist",
                 model.c_str());
  } else if (!cpu && (units == "all" || units == "gpu")) {
    le::log::line("le",
                 "source-cone hoist NOT applied (%s): CoreML unit set '%s' can place the "
                 "director on the GPU and the 12.58 MB boundary input would cross that partition "
                 "every frame (measured 0.61x on an M4) \u2014 the cone stays in the graph",
                 model.c_str(), units.c_str());
  } else if (identity->P(0) != nullptr && !bytes.empty()) {
    // On success hoistSourceCone has already created session; on failure it leaves session empty
    // for the code below.
    hoisted = hoistSourceCone(bytes, model);
  }

  if (gridSampleNodes > 0) {
    le::log::line("le",
                 "std GridSample -> com.tavimorn::GridSampleFast load-time rewrite: %zu node(s) "
                 "(%s)",
                 gridSampleNodes, model.c_str());
  }
  if (blendNodes > 0) {
    le::log::line("le",
                 "L3 student blend MatMul -> Gemm load-time normalisation: %zu node(s) (%s) "
                 "\u2014 a pre-2026-09-11 student; as MatMul this graph aborts Apple's MPSGraph "
                 "compiler on every CoreML unit that includes the GPU",
                 blendNodes, model.c_str());
  }
  if (headNodes > 0) {
    le::log::line("le",
                 "head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time "
                 "rewrite: %zu node(s) (%s) \u2014 the same filter to fp32 round-off; ORT's cubic "
                 "Resize kernel is the pole on every CPU-class EP and no CoreML/NNAPI EP can claim "
                 "it",
                 headNodes, model.c_str());
  }

  if (!hoisted) {
    // Unedited bytes are dropped and the session is opened from the file, while edited bytes must
    // be handed over from memory.
    const bool edited = warpNodes + gridSampleNodes + blendNodes + headNodes > 0;
    if (edited) {
      session = ortSessionFromBytes(bytes, options);
    } else {
      bytes = {};
      session = ortSessionFromFile(path, options);
    }
  }

  // Any non-empty ep that reaches here is a CoreML request, so the label is the request itself.
  epLabel = cpu ? "cpu" : ep;
  le::log::line("le", "director ep=%s (%s)", epLabel.c_str(),
               cpu ? "ORT CPU EP"
                   : "ORT CoreML EP; unclaimed nodes on the CPU EP; std GridSample kept in the graph");
}

// Splits the source cone off into its own session; on success the main
// session runs the per-frame graph. Any refusal leaves no trace but a log
// line: the cone then stays in the graph.
bool Renderer::Impl::hoistSourceCone(const std::vector<uint8_t>& bytes, const std::string& model) {
  std::string boundary;
  // The count is the number of Concat nodes reading P_rgb, and only exactly one gives a usable
  // cut.
  const size_t concats = findSourceConeBoundary(bytes, boundary);
  std::string reason;
  if (concats != 1) {
    reason = "expected exactly one Concat consuming P_rgb, found " + std::to_string(concats);
  } else {
    try {
      reason = hoistSteps(bytes, boundary);
    } catch (const std::exception& e) {
      // ORT errors thrown while building either candidate session become the refusal reason.
      reason = textOf(e);
    }
  }
  if (!reason.empty()) {
    // Everything the attempt may have set is cleared, so buildSession opens a fresh main session
    // from the bytes.
    prepSession = Ort::Session{nullptr};
    session = Ort::Session{nullptr};
    boundaryName.clear();
    boundaryCount = 0;
    le::log::line("le", "source-cone hoist NOT applied (%s): %s", model.c_str(), reason.c_str());
    return false;
  }
  le::log::line("le",
               "source-cone hoist: '%s' [%lld,%lld,%lld,%lld] leaves the per-frame graph and is "
               "prefetched per SOURCE FRAME on one spare core (%s)",
               boundaryName.c_str(), static_cast<long long>(boundaryDims[0]),
               static_cast<long long>(boundaryDims[1]), static_cast<long long>(boundaryDims[2]),
               static_cast<long long>(boundaryDims[3]), model.c_str());
  return true;
}

// The hoist after the boundary was found: "" on success, else the reason.
std::string Renderer::Impl::hoistSteps(const std::vector<uint8_t>& bytes, const std::string& boundary) {
  std::vector<uint8_t> prep;
  std::string reason;
  if (!buildSourceConePrep(bytes, boundary, prep, reason)) {
    return reason.empty() ? "the prep graph could not be built" : reason;
  }
  // One thread that never spins, so that it occupies one spare core beside
  // the main session.
  Ort::SessionOptions prepOptions = ortSessionOptions(1, OrtThreads::Background);
  // The prep bytes are released once the session exists.
  Ort::Session prepCandidate = ortSessionFromBytes(prep, prepOptions);
  prep = {};

  const std::vector<int64_t> in = prepCandidate.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  // The prep input must be four-dimensional with batch 1, since runPrep feeds a single frame's
  // P_rgb.
  if (in.size() != 4 || in[0] != 1) {
    return "batch-1 lever; this graph declares batch " + std::to_string(in.empty() ? 0 : in[0]);
  }
  const std::vector<int64_t> dims = prepCandidate.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
  bool fixed = dims.size() == 4;
  int64_t count = 1;
  for (int64_t d : dims) {
    // Each dimension must be at least 1, and the running product must not overflow int64. For
    // example, [1,8,4,4] gives 128.
    fixed = fixed && d >= 1 && count <= std::numeric_limits<int64_t>::max() / d;
    if (fixed) count *= d;
  }
  if (!fixed) return "boundary shape is not static";

  std::vector<uint8_t> perFrame;
  // The per-frame graph takes the boundary as an input declared with these static dims.
  if (!buildSourceConePerFrame(bytes, boundary, dims.data(), 4, perFrame, reason)) {
    return reason.empty() ? "the per-frame graph could not be built" : reason;
  }
  // Built with the main options, so it gets the same EP, thread count and custom ops as an
  // unhoisted session would.
  Ort::Session candidate = ortSessionFromBytes(perFrame, options);
  // The per-frame route feeds one source frame per run, so the rest of the
  // graph must take one frame too, or frames past the first would be
  // rendered from stale buffers.
  const std::vector<std::string> names = ortInputNames(candidate);
  // A missing or rank-0 pooled64 declaration is let through; only a declared batch other than 1
  // refuses.
  if (const auto pooledShape = inputShape(candidate, names, "pooled64");
      pooledShape && !pooledShape->empty() && (*pooledShape)[0] != 1) {
    return "batch-1 lever; this graph declares batch " + std::to_string((*pooledShape)[0]);
  }

  // Nothing is committed until every check has passed, so a refusal leaves the members as
  // hoistSourceCone found them.
  session = std::move(candidate);
  prepSession = std::move(prepCandidate);
  boundaryName = boundary;
  boundaryCount = count;
  for (size_t i = 0; i < 4; ++i) boundaryDims[i] = dims[i];
  return "";
}

// Which graph this is, its batch, and the host keypoint contract.
void Renderer::Impl::scanInputs(const std::string& path) {
  const std::vector<std::string> names = ortInputNames(session);
  featSynth = false;
  // An fs_red input marks the FeatSynth graph, which uses pooled, kd and ks; other graphs use
  // pooled64, kp_driving and kp_source.
  for (const std::string& n : names) featSynth = featSynth || n == "fs_red";
  const std::string pooledName = featSynth ? "pooled" : "pooled64";
  const auto pooledShape = inputShape(session, names, pooledName);
  // The batch comes from the first dimension of the pooled input and must fit an int; a symbolic
  // batch, reported as negative, is refused.
  if (!pooledShape || pooledShape->size() != 4 || (*pooledShape)[0] < 1 ||
      (*pooledShape)[0] > std::numeric_limits<int32_t>::max()) {
    throw std::runtime_error(pooledName + " input not found / bad shape");
  }
  batch = static_cast<int>((*pooledShape)[0]);
  for (const char* kp : featSynth ? std::array{"kd", "ks"} : std::array{"kp_driving", "kp_source"}) {
    const auto shape = inputShape(session, names, kp);
    // Only a fixed row count that differs from kHostKpRows refuses. An absent input, another rank,
    // or symbolic rows all pass.
    if (shape && shape->size() == 3 && (*shape)[1] >= 1 && (*shape)[1] != kHostKpRows) {
      throw std::runtime_error(hostKpContractRefusal(path, kp, (*shape)[1]));
    }
  }
}

void Renderer::Impl::bindTensors() {
  // Every tensor wraps a host vector's memory, so those vectors must keep their size for the
  // renderer's whole lifetime.
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const int64_t b = batch, c = crop;
  auto tensor = [&](std::vector<float>& buffer, std::vector<int64_t> dims) -> const Ort::Value& {
    // values keeps each Ort::Value alive while the binding refers to it. The returned reference is
    // used at once, before the next push_back can move it.
    values.push_back(Ort::Value::CreateTensor<float>(memory, buffer.data(), buffer.size(), dims.data(),
                                                     dims.size()));
    return values.back();
  };

  if (prepSession) {
    // Two slots: one is read by the render in progress while the prefetch can fill the other.
    slots.resize(2);
    for (ConeSlot& slot : slots) {
      slot.data.assign(static_cast<size_t>(boundaryCount), 0.0f);
      slot.value = Ort::Value::CreateTensor<float>(memory, slot.data.data(), slot.data.size(),
                                                   boundaryDims.data(), boundaryDims.size());
    }
    prepBinding = Ort::IoBinding(prepSession);
    // The prep input wraps p with the batch from scanInputs, which is 1 once the hoist has passed
    // its checks.
    const std::array<int64_t, 4> prior{b, 3, c, c};
    prepInput = Ort::Value::CreateTensor<float>(memory, p.data(), p.size(), prior.data(), prior.size());
    prepBinding.BindInput("P_rgb", prepInput);
    prepRunOptions = Ort::RunOptions();
    // The ring is created last, after everything runPrep touches exists, because its thread starts
    // immediately.
    ring = std::make_unique<SourceConeRing>(static_cast<int>(slots.size()),
                                            [this](int si, int slot) { runPrep(si, slot); });
  }

  binding = Ort::IoBinding(session);
  const char* driving = featSynth ? "kd" : "kp_driving";
  const char* source = featSynth ? "ks" : "kp_source";
  if (featSynth) {
    binding.BindInput("fs_red", tensor(fsRed, {b, 64, 64, 64}));
    binding.BindInput("pooled", tensor(pooled, {b, 64, 32, 32}));
  } else {
    binding.BindInput("pooled64", tensor(pooled, {b, 64, 32, 32}));
    // The hoisted graph reads the boundary instead, bound per render.
    if (!prepSession) binding.BindInput("P_rgb", tensor(p, {b, 3, c, c}));
  }
  binding.BindInput(driving, tensor(kpDriving, {b, kHostKpRows, 3}));
  binding.BindInput(source, tensor(kpSource, {b, kHostKpRows, 3}));
  // The output rgb is written straight into out, which render returns.
  binding.BindOutput("rgb", tensor(out, {b, 3, c, c}));
}

void Renderer::Impl::runPrep(int si, int slot) {
  // p is shared by both prep callers. The ring's requestedSource_ handshake keeps acquire from
  // running a prep while a prefetch is in flight.
  simd::f16ToF32(identity->P(si), p.data(), static_cast<size_t>(pSize));
  // The output is rebound on every run so that the result lands in the chosen slot's buffer.
  prepBinding.BindOutput(boundaryName.c_str(), slots[static_cast<size_t>(slot)].value);
  prepSession.Run(prepRunOptions, prepBinding);
}

Renderer::Renderer(const Manifest& manifest, const Identity& identity, const std::string& model, int threads,
                   const std::string& ep)
    : impl_(std::make_unique<Impl>()) {
  Impl& r = *impl_;
  r.identity = &identity;
  r.crop = manifest.crop;
  // A thread count below 1 means the pool's default.
  r.threads = threads < 1 ? pool::threads() : threads;
  const std::string path = manifest.modelPath(model);

  std::string request = ep;
  // The native engine is tried when ep is neon, or when no ep is given and LE_CONV_BACKEND is
  // neon. Each refusal falls back to the ORT CPU EP by clearing the request.
  if (ep == "neon" || (ep.empty() && env::equals("LE_CONV_BACKEND", "neon"))) {
    if (!ConvBackend::available()) {
      le::log::line("le", "fp16 NEON backend requested but unavailable on this build/CPU; using ORT");
      request.clear();
    } else if (!ConvBackend::graphSupported(path)) {
      le::log::line("le",
                   "NEON backend refused: %s is not the fused m4b graph (golden/unified "
                   "director?); using ORT",
                   model.c_str());
      request.clear();
    } else {
      if (manifest.crop != 512) throw std::runtime_error("le_conv: only crop=512 m4b bundles");
      // The engine reads each frame's prior straight from the table.
      if (identity.P(0) == nullptr) throw std::runtime_error(kMissingWarpPrior);
      r.conv = ConvBackend::create(path, r.threads);
      r.epLabel = "neon";
      // The engine fixes the batch, and only out and the two pointer arrays are allocated; the
      // whole ORT setup below is skipped.
      r.batch = r.conv->batch();
      r.out.assign(static_cast<size_t>(r.batch) * static_cast<size_t>(r.crop) * static_cast<size_t>(r.crop) * 3,
                   0.0f);
      r.pooledTables.assign(static_cast<size_t>(r.batch), nullptr);
      r.pTables.assign(static_cast<size_t>(r.batch), nullptr);
      return;
    }
  }

  // Asks ORT to shrink its CPU arena (device cpu:0) at the end of each run made with these
  // options.
  r.runOptions.AddConfigEntry("memory.enable_memory_arena_shrinkage", "cpu:0");
  try {
    r.buildSession(manifest, model, path, request);
  } catch (const std::exception& e) {
    // Only a CoreML request gets a second try; any other failure propagates.
    if (!startsWith(request, "coreml")) throw;
    le::log::line("le", "CoreML EP session refused: %s \u2014 falling back to the ORT CPU EP", e.what());
    // The failed attempt's session is cleared before the retry on the CPU EP.
    r.session = Ort::Session{nullptr};
    r.buildSession(manifest, model, path, "");
  }

  r.scanInputs(path);
  const size_t b = static_cast<size_t>(r.batch);
  // One frame's P holds 3 x crop x crop floats; at crop 512 that is 786432.
  r.pSize = static_cast<int64_t>(r.crop) * r.crop * 3;
  r.pooled.assign(b * kPooledFloats, 0.0f);
  r.kpDriving.assign(b * kKpFloats, 0.0f);
  r.kpSource.assign(b * kKpFloats, 0.0f);
  r.out.assign(b * static_cast<size_t>(r.pSize), 0.0f);
  if (r.featSynth) {
    // Each graph kind needs its own table from the identity, and a null first entry means the
    // bundle lacks it.
    if (identity.fsRed(0) == nullptr) throw std::runtime_error("FeatSynth graph but bundle lacks fs_red.f16");
    r.fsRed.assign(b * kFsRedFloats, 0.0f);
  } else {
    if (identity.P(0) == nullptr) throw std::runtime_error(kMissingWarpPrior);
    r.p.assign(b * static_cast<size_t>(r.pSize), 0.0f);
  }
  // Binding comes last, because it wraps the buffers just sized.
  r.bindTensors();
}

Renderer::~Renderer() = default;

int Renderer::batch() const { return impl_->batch; }

const char* Renderer::ep() const { return impl_->epLabel.c_str(); }

const char* Renderer::backend() const { return impl_->conv ? "neon" : "ort"; }

const char* Renderer::directorNote() const { return impl_->directorNote.c_str(); }

void Renderer::cancel(bool on) {
  Impl& r = *impl_;
  std::lock_guard<std::mutex> lock(r.cancelMutex);
  // Cancel stays on until cancel(false), and every render in between throws before running.
  r.cancelled = on;
  if (on) {
    r.runOptions.SetTerminate();
  } else {
    r.runOptions.UnsetTerminate();
  }
}

const float* Renderer::render(const int* si, const float* kpSource, const float* kpDriving, int n) {
  Impl& r = *impl_;
  {
    std::lock_guard<std::mutex> lock(r.cancelMutex);
    // A render that starts after cancel(true) fails at once, and one already inside Run is stopped
    // by ORT through the terminate flag.
    if (r.cancelled) throw std::runtime_error("render: cancelled");
  }
  // An n above the fixed batch cannot be bound, and an n below 1 has nothing to render.
  if (n < 1 || n > r.batch) throw std::runtime_error("render: bad n");
  const Identity& id = *r.identity;
  // The tables are mapped without bounds; an index past them reads
  // whatever lies beyond the mapping.
  for (int j = 0; j < n; ++j) {
    // Every index is checked before any table is touched, so a bad index leaves the buffers
    // unchanged.
    if (si[j] < 0 || si[j] >= id.nt) {
      throw std::runtime_error("render: source frame index " + std::to_string(si[j]) + " outside [0, " +
                               std::to_string(id.nt) + ")");
    }
  }

  if (r.conv) {
    for (int j = 0; j < n; ++j) {
      // The engine reads the binary16 tables in place, so only pointers are gathered.
      r.pooledTables[static_cast<size_t>(j)] = id.pooled64(si[j]);
      r.pTables[static_cast<size_t>(j)] = id.P(si[j]);
    }
    r.conv->render(r.pooledTables.data(), r.pTables.data(), kpSource, kpDriving, n, r.out.data());
    return r.out.data();
  }

  if (r.ring) {
    // The prep graph takes one frame, so batch and n are 1 here.
    const int slot = r.ring->acquire(si[0]);
    // The boundary input is rebound on each frame to whichever slot holds this source.
    r.binding.BindInput(r.boundaryName.c_str(), r.slots[static_cast<size_t>(slot)].value);
    simd::f16ToF32(id.pooled64(si[0]), r.pooled.data(), kPooledFloats);
    std::memcpy(r.kpSource.data(), kpSource, kKpFloats * sizeof(float));
    std::memcpy(r.kpDriving.data(), kpDriving, kKpFloats * sizeof(float));
    // The prefetch for the predicted next source is requested before Run, so it overlaps the
    // per-frame graph; a refused request is simply ignored.
    r.ring->request(r.predictor.next(si[0], id.nt));
    // The slot acquired above stays out of the prefetch's reach until the next acquire.
    r.session.Run(r.runOptions, r.binding);
    return r.out.data();
  }

  // FeatSynth graphs read fs_red where the other graphs read P, one table per frame either way.
  std::vector<float>& table = r.featSynth ? r.fsRed : r.p;
  const size_t tableSize = static_cast<size_t>(r.featSynth ? r.fsRedSize : r.pSize);
  // Every batch slot is filled, real frames first. For example, batch 4 and n 2 fill slots 2 and 3
  // with copies of slot 1.
  for (int j = 0; j < r.batch; ++j) {
    float* pooledAt = r.pooled.data() + static_cast<size_t>(j) * kPooledFloats;
    float* tableAt = table.data() + static_cast<size_t>(j) * tableSize;
    float* sourceAt = r.kpSource.data() + static_cast<size_t>(j) * kKpFloats;
    float* drivingAt = r.kpDriving.data() + static_cast<size_t>(j) * kKpFloats;
    if (j < n) {
      simd::f16ToF32(id.pooled64(si[j]), pooledAt, kPooledFloats);
      simd::f16ToF32(r.featSynth ? id.fsRed(si[j]) : id.P(si[j]), tableAt, tableSize);
      std::memcpy(sourceAt, kpSource + static_cast<size_t>(j) * kKpFloats, kKpFloats * sizeof(float));
      std::memcpy(drivingAt, kpDriving + static_cast<size_t>(j) * kKpFloats, kKpFloats * sizeof(float));
    } else {
      // Padding repeats the last real frame, so the graph always runs at its
      // fixed batch on inputs it has seen.
      const size_t last = static_cast<size_t>(n - 1);
      std::memcpy(pooledAt, r.pooled.data() + last * kPooledFloats, kPooledFloats * sizeof(float));
      std::memcpy(tableAt, table.data() + last * tableSize, tableSize * sizeof(float));
      std::memcpy(sourceAt, r.kpSource.data() + last * kKpFloats, kKpFloats * sizeof(float));
      std::memcpy(drivingAt, r.kpDriving.data() + last * kKpFloats, kKpFloats * sizeof(float));
    }
  }
  r.session.Run(r.runOptions, r.binding);
  // The returned pointer is the renderer's own buffer, holding the n real frames followed by
  // padding, and the next render overwrites it.
  return r.out.data();
}

}  // namespace le
