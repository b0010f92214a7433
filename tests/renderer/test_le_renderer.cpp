/*
 * Tests le::Renderer from load to render, checking each configuration against ONNX Runtime on the
 * unrewritten graph, and tests SourcePredictor and SourceConeRing on their own. TestBundle writes
 * a small synthetic bundle into a temporary directory, and load constructs a Renderer while
 * capturing stderr, so a test can match log lines and the exact refusal text. Environment switches
 * are set per case with ScopedEnv before load. Rendering tests compare every route to the Oracle
 * within kRewriteTolerance, ring tests drive FakePrep to hold, fail and watch prefetch runs, and
 * the last test counts heap allocations over a steady render loop.
 */
#include "renderer/le_renderer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bundle/le_bundle.h"
#include "core/le_fs.h"
#include "kernels/le_simd.h"
#include "le/le.h"
#include "renderer/le_conv.h"
#include "ort/le_ort.h"
#include "renderer/le_rewrites.h"
#include "test_util.h"

#include "alloc_hook.h"

namespace {

using le::test::errorOf;
using le::test::ScopedEnv;
using le::test::TempDir;
using le::test::writeFile;

// Floats of keypoints per frame: kHostKpRows rows of x, y and depth.
constexpr int kKp = 3 * le::kHostKpRows;
// Half-float elements per frame of the pooled64 table, matching the [b, 64, 32, 32] tensor the
// Oracle feeds; kFsRed likewise matches [b, 64, 64, 64] for fs_red.
constexpr size_t kPooled = 64 * 32 * 32;
constexpr size_t kFsRed = 64 * 64 * 64;
// Must equal the manifest's crop, since each batch position's output is 3 × kCrop × kCrop floats.
constexpr int kCrop = 32;
// Written as NT in the manifest, so valid source indices are 0 to 9 and the renderer refuses 10.
constexpr int kFrames = 10;

std::string graphFile(const std::string& name, const std::string& subdir = "") {
  // LE_RENDERER_GRAPH_DIR comes from the build; subdir "b3" holds batch-3 variants of the same
  // graphs.
  std::string dir = LE_RENDERER_GRAPH_DIR;
  if (!subdir.empty()) dir += "/" + subdir;
  return dir + "/" + name + ".onnx";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// rfind starting at position 0 only tests for a match at the start.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Restarting one character after each hit counts overlapping matches too.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// n binary16 values uniform in [lo, hi].
std::string halfTable(size_t n, float lo, float hi, uint32_t seed) {
  // Seeded, so every bundle built with the same arguments holds the same bytes; values are drawn
  // as floats, rounded to binary16 by f32ToF16 and returned as raw bytes in host order.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> f(n);
  for (float& v : f) v = u(rng);
  std::vector<uint16_t> h(n);
  le::simd::f32ToF16(f.data(), h.data(), n);
  return std::string(reinterpret_cast<const char*>(h.data()), n * sizeof(uint16_t));
}

// Which raw tables TestBundle writes: a director graph reads P.f16, a FeatSynth graph fs_red.f16.
struct BundleOptions {
  bool prior = true;  // P.f16
  bool synth = false; // fs_red.f16
};

// A bundle directory with an identity small enough for a test: kFrames
// canvas frames at crop kCrop, and the given graph as model_<key>.onnx.
struct TestBundle {
  // The manifest and Identity are loaded last, after every file is written, so they see the whole
  // bundle. Only the last canvas frame file is written, with text that is never decoded.
  TestBundle(const std::string& graph, const std::string& key, BundleOptions o = {}) {
    writeFile(dir / "manifest.json",
              R"({"format": "le-bundle-v0", "agent": "test", "NT": )" + std::to_string(kFrames) +
                  R"(, "H": 48, "W": 64, "crop": )" + std::to_string(kCrop) +
                  R"(, "amount": 1.3, "sigma": 2.0, "ksize": 13, "frames": 4, "M_src_w": 64, "M_src_h": 48})");
    writeFile(dir / "pooled64.f16", halfTable(kFrames * kPooled, -1.0f, 1.0f, 1));
    if (o.prior) writeFile(dir / "P.f16", halfTable(size_t{kFrames} * 3 * kCrop * kCrop, 0.0f, 1.0f, 2));
    if (o.synth) writeFile(dir / "fs_red.f16", halfTable(kFrames * kFsRed, -1.0f, 1.0f, 3));
    std::vector<float> m;
    // Six floats per frame, the same for all kFrames frames, written as M.f32.
    for (int i = 0; i < kFrames; ++i) m.insert(m.end(), {1.0f, 0.0f, 8.0f, 0.0f, 1.0f, 4.0f});
    writeFile(dir / "M.f32", std::string(reinterpret_cast<const char*>(m.data()), m.size() * sizeof(float)));
    // Canvas frames are published as a whole; the last one stands for all.
    writeFile(dir / "target_frames/frame_000009.jpg", "not decoded here");
    // An empty `graph` writes no model, for tests that place their own or need it missing.
    if (!graph.empty()) writeFile(dir / ("model_" + key + ".onnx"), le::fs::readWholeFile(graph));
    manifest = le::loadManifest(dir.path());
    identity = std::make_unique<le::Identity>(manifest);
  }

  TempDir dir;
  le::Manifest manifest;
  std::unique_ptr<le::Identity> identity;
};

// Keypoints of `frames` frames: source rows spread over the image, driving
// rows moved a little from them.
struct Keypoints {
  // Flat arrays of frames × kKp floats, frame after frame.
  std::vector<float> source, driving;
};

Keypoints keypoints(int frames, uint32_t seed) {
  // Driving rows differ from source rows only in x and y, by at most 0.08, and share depth; the
  // seed keeps runs repeatable.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(-0.7f, 0.7f), z(-0.1f, 0.1f), move(-0.08f, 0.08f);
  Keypoints k;
  for (int f = 0; f < frames; ++f) {
    for (int r = 0; r < le::kHostKpRows; ++r) {
      const float x = pos(rng), y = pos(rng), depth = z(rng);
      k.source.insert(k.source.end(), {x, y, depth});
      k.driving.insert(k.driving.end(), {x + move(rng), y + move(rng), depth});
    }
  }
  return k;
}

// ONNX Runtime on the original, unrewritten graph: the oracle.
class Oracle {
 public:
  // One intra-op thread is requested, and the batch is read from dimension 0 of the graph's first
  // input.
  Oracle(const std::string& graph, bool featSynth) : featSynth_(featSynth) {
    Ort::SessionOptions o;
    o.SetIntraOpNumThreads(1);
    session_ = le::ortSessionFromFile(graph, o);
    batch_ = session_.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape()[0];
  }

  // Frames si (one per batch position) with their keypoints.
  std::vector<float> run(const le::Identity& id, const std::vector<int>& si, const float* source,
                         const float* driving) {
    // `si.size()` must equal the graph batch. Each position's pooled64 rows and either its P or
    // fs_red rows are widened to float from the Identity; the two graph kinds take their inputs in
    // a different order and under different names.
    const int64_t b = batch_, c = kCrop;
    EXPECT_EQ(static_cast<int64_t>(si.size()), b);
    std::vector<float> pooled(b * kPooled), table(b * (featSynth_ ? kFsRed : 3 * kCrop * kCrop));
    const size_t per = table.size() / static_cast<size_t>(b);
    for (int64_t j = 0; j < b; ++j) {
      le::simd::f16ToF32(id.pooled64(si[j]), pooled.data() + j * kPooled, kPooled);
      le::simd::f16ToF32(featSynth_ ? id.fsRed(si[j]) : id.P(si[j]), table.data() + j * per, per);
    }
    // Keypoints are copied because CreateTensor takes a non-const pointer; every tensor wraps its
    // vector's storage, so the vectors must outlive Run, which they do as locals.
    std::vector<float> ks(source, source + b * kKp), kd(driving, driving + b * kKp);
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    auto tensor = [&](std::vector<float>& v, std::vector<int64_t> dims) {
      return Ort::Value::CreateTensor<float>(mem, v.data(), v.size(), dims.data(), dims.size());
    };
    std::vector<Ort::Value> inputs;
    std::vector<const char*> names;
    if (featSynth_) {
      inputs.push_back(tensor(table, {b, 64, 64, 64}));
      inputs.push_back(tensor(pooled, {b, 64, 32, 32}));
      names = {"fs_red", "pooled", "kd", "ks"};
    } else {
      inputs.push_back(tensor(pooled, {b, 64, 32, 32}));
      inputs.push_back(tensor(table, {b, 3, c, c}));
      names = {"pooled64", "P_rgb", "kp_driving", "kp_source"};
    }
    inputs.push_back(tensor(kd, {b, le::kHostKpRows, 3}));
    inputs.push_back(tensor(ks, {b, le::kHostKpRows, 3}));
    const char* output = "rgb";
    auto out = session_.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), &output, 1);
    const float* data = out[0].GetTensorData<float>();
    // The result is copied out of the ORT output before `out` is destroyed.
    return std::vector<float>(data, data + b * 3 * c * c);
  }

 private:
  bool featSynth_;
  Ort::Session session_{nullptr};
  int64_t batch_ = 0;
};

float maxAbsDiff(const float* a, const float* b, size_t n) {
  float worst = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = std::fabs(a[i] - b[i]);
    // A comparison with NaN is false, so !(d <= worst) also takes a NaN difference.
    if (!(d <= worst)) worst = d;  // NaN counts as the worst
  }
  return worst;
}

constexpr size_t kCropFloats = 3 * kCrop * kCrop;
// Largest absolute difference allowed between a rewritten route and the oracle, and between
// routes.
constexpr float kRewriteTolerance = 1e-4f;

// Captures standard error around a renderer construction.
struct Loaded {
  // After load, renderer is set when construction succeeded and error otherwise; log holds
  // whatever construction wrote to stderr.
  std::unique_ptr<le::Renderer> renderer;
  std::string log;
  std::string error;
};

// The tsan build runs every session with one intra-op thread whatever this
// asks (src/ort/le_ort.cpp).
constexpr int kIntraOpThreads = 2;

Loaded load(const TestBundle& b, const std::string& key, const std::string& ep = "", int threads = kIntraOpThreads) {
  // Catching the exception lets GetCapturedStderr always run, ending the capture even when
  // construction fails.
  Loaded l;
  testing::internal::CaptureStderr();
  try {
    l.renderer = std::make_unique<le::Renderer>(b.manifest, *b.identity, key, threads, ep);
  } catch (const std::exception& e) {
    l.error = e.what();
  }
  l.log = testing::internal::GetCapturedStderr();
  return l;
}

// Tail of the refusal for any ep starting with xnnpack; the full message is "Renderer: ep '" + the
// requested ep + this text.
const std::string kXnnpackTail =
    "' is REFUSED. This renderer rewrites its graph to taviMorn custom-domain nodes "
    "(com.tavimorn::GridSampleFast, and com.tavimorn::WarpDirector wherever LE_WARP_NODE is on), and "
    "ORT's XNNPACK execution provider SEGFAULTS while partitioning a graph that carries them \xE2\x80\x94 "
    "measured 2026-09-15 on a published corvane2-android AAR, null deref inside libonnxruntime.so at "
    "session create, on both a door-served and a hand-staged copy of the same identity. It is a signal, "
    "not an exception, so it cannot be caught and reported. Use the default ep (\"\", the ORT CPU EP), "
    "which opens the same bundle on the same bytes.";

// ------------------------------------------------------------ construction

TEST(RendererLoad, ExecutionProviderRequests) {
  // LE_CONV_BACKEND is cleared for the whole test so the caller's environment cannot leak in, then
  // each case sets its own. "neon" without a native engine logs the fallback and loads on CPU;
  // LE_CONV_BACKEND asks for the engine only when ep is empty; CoreML is absent from this runtime,
  // so every coreml request falls back to the CPU EP; every xnnpack request is refused; provider
  // names are case-sensitive.
  ScopedEnv noConv("LE_CONV_BACKEND", std::nullopt);
  TestBundle b(graphFile("director"), "b1");
  const std::string neonLine =
      "[le] fp16 NEON backend requested but unavailable on this build/CPU; using ORT\n";
  const std::string coremlLine = "[le] CoreML EP session refused: ";
  const std::string fellBack = " \xE2\x80\x94 falling back to the ORT CPU EP\n";
  const struct {
    const char* name;
    std::string ep;
    std::optional<std::string> convBackend;
    std::string error;  // empty: loads, with ep label "cpu"
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
  } cases[] = {
      {"empty is the CPU provider", "", std::nullopt, "", {"[le] director ep=cpu (ORT CPU EP)\n"}, {neonLine}},
      {"neon without the engine behaves as empty", "neon", std::nullopt, "",
       {neonLine, "[le] director ep=cpu (ORT CPU EP)\n"}, {}},
      {"LE_CONV_BACKEND=neon asks for the engine", "", "neon", "", {neonLine}, {}},
      {"LE_CONV_BACKEND only acts on an empty request", "coreml:cpu", "neon", "", {coremlLine}, {neonLine}},
      {"coreml is absent from this runtime: CPU fallback", "coreml", std::nullopt, "",
       {coremlLine, fellBack, "[le] director ep=cpu (ORT CPU EP)\n"}, {}},
      {"coreml with units falls back too", "coreml:ane", std::nullopt, "", {coremlLine, fellBack}, {}},
      {"xnnpack is refused", "xnnpack", std::nullopt, "Renderer: ep 'xnnpack" + kXnnpackTail, {}, {}},
      {"any xnnpack request is refused", "xnnpack:anything", std::nullopt,
       "Renderer: ep 'xnnpack:anything" + kXnnpackTail, {}, {coremlLine}},
      {"unknown provider", "cuda", std::nullopt, "Renderer: unknown ep 'cuda'", {}, {}},
      {"case matters", "CoreML", std::nullopt, "Renderer: unknown ep 'CoreML'", {}, {}},
  };
  for (const auto& c : cases) {
    ScopedEnv conv("LE_CONV_BACKEND", c.convBackend);
    Loaded l = load(b, "b1", c.ep);
    EXPECT_EQ(l.error, c.error) << c.name;
    for (const std::string& line : c.logged) EXPECT_TRUE(contains(l.log, line)) << c.name << ": " << line << "\n" << l.log;
    for (const std::string& line : c.notLogged) EXPECT_FALSE(contains(l.log, line)) << c.name << ": " << line;
    // Every case that loads ends on the CPU EP with the ORT backend at batch 1, and that CPU
    // attempt applies the source-cone hoist.
    if (c.error.empty() && l.renderer) {
      EXPECT_STREQ(l.renderer->ep(), "cpu") << c.name;
      EXPECT_STREQ(l.renderer->backend(), "ort") << c.name;
      EXPECT_STREQ(l.renderer->directorNote(), "") << c.name;
      EXPECT_EQ(l.renderer->batch(), 1) << c.name;
      // The fallback is a fresh CPU attempt, with the hoist it allows.
      EXPECT_TRUE(contains(l.log, "[le] source-cone hoist: 'boundary'")) << c.name;
    }
  }
}

TEST(RendererLoad, NativeEngineIsAbsentFromThisBuild) {
  // This build has no native conv engine: availability and graph support are false, and create
  // throws.
  EXPECT_FALSE(le::ConvBackend::available());
  EXPECT_FALSE(le::ConvBackend::graphSupported(graphFile("director")));
  EXPECT_EQ(errorOf([] { le::ConvBackend::create(graphFile("director"), 1); }),
            "le_conv: fp16 NEON not supported on this CPU");
}

TEST(RendererLoad, CoremlNaming) {
  // coremlUnitSuffix takes what follows "coreml:" or "coreml_", defaulting to "all"; only cpu, gpu
  // and ane map to a named unit set, anything else to ALL. The cache directory sits under the
  // bundle's .coreml_cache.
  const struct {
    const char* ep;
    const char* suffix;
    const char* units;
  } cases[] = {
      {"coreml", "all", "ALL"},       {"coreml:", "all", "ALL"},
      {"coreml:cpu", "cpu", "CPUOnly"}, {"coreml:gpu", "gpu", "CPUAndGPU"},
      {"coreml:ane", "ane", "CPUAndNeuralEngine"}, {"coreml:xyz", "xyz", "ALL"},
      {"coreml:gpu2", "gpu2", "ALL"},  // only a three-letter suffix names a unit set
      {"coreml_cpu", "cpu", "CPUOnly"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(le::coremlUnitSuffix(c.ep), c.suffix) << c.ep;
    EXPECT_STREQ(le::coremlComputeUnits(le::coremlUnitSuffix(c.ep)), c.units) << c.ep;
  }
  EXPECT_TRUE(startsWith(le::coremlCacheDir("/b"), "/b/.coreml_cache/ort1."));
}

TEST(RendererLoad, ModelPathResolvesEitherSpelling) {
  // Key b1 maps to model_b1.onnx, and b24_fp32 to render_model.batch24.fp32.onnx once that file
  // exists. The bundle is built without a model, so loading b1 cannot open it.
  TestBundle b("", "b1");
  EXPECT_EQ(b.manifest.modelPath("b1"), b.manifest.dir + "/model_b1.onnx");
  writeFile(b.dir / "render_model.batch24.fp32.onnx", "x");
  EXPECT_EQ(b.manifest.modelPath("b24_fp32"), b.manifest.dir + "/render_model.batch24.fp32.onnx");
  Loaded l = load(b, "b1");
  EXPECT_EQ(l.error, "Renderer: cannot open " + b.manifest.dir + "/model_b1.onnx");
}

TEST(RendererLoad, InputScanAndHostKeypointContract) {
  // A symbolic batch fails the pooled64 check, and a keypoint input whose row count differs from
  // kHostKpRows is refused with the host keypoint contract text; the width-row sentence appears
  // only for 22 rows, one more than 21. A dynamic or two-dimensional keypoint input loads.
  const std::string dash = " \xE2\x80\x94 ";
  const std::string widthRow = "That is the recipe_v4 / kd_v4 shape: row 21 is the WIDTH ROW";
  const std::string tail =
      "REFUSING AT LOAD rather than dying inside ORT at the first Run. This build must not have been "
      "published to a host that links this renderer: training/recipe/host_kp_contract.py is the "
      "publish gate that exists to prevent it.";
  const struct {
    const char* graph;
    const char* head;  // what the refusal begins with after the path; "" loads
    bool widthRowNamed;
  } cases[] = {
      {"symbolic_batch", "pooled64 input not found / bad shape", false},
      {"kp_driving_22", "the graph declares kp_driving with 22 keypoint rows, and this renderer feeds "
                        "21 (le::kHostKpRows, le/le.h). ", true},
      {"kp_driving_20", "the graph declares kp_driving with 20 keypoint rows, and this renderer feeds "
                        "21 (le::kHostKpRows, le/le.h). ", false},
      {"kp_source_22", "the graph declares kp_source with 22 keypoint rows, and this renderer feeds "
                       "21 (le::kHostKpRows, le/le.h). ", true},
      {"kp_driving_dynamic", "", false},
      {"kp_driving_2d", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.graph);
    TestBundle b(graphFile(c.graph), "b1");
    Loaded l = load(b, "b1");
    EXPECT_EQ(l.renderer != nullptr, l.error.empty());
    const std::string head = c.head;
    if (head.empty()) {
      EXPECT_EQ(l.error, "");
    } else if (!startsWith(head, "the graph")) {
      EXPECT_EQ(l.error, head);
    } else {
      // Contract refusals are checked by their opening, the width-row sentence and their fixed
      // ending rather than as one string.
      const std::string opening =
          "Renderer: HOST KEYPOINT CONTRACT MISMATCH on " + b.manifest.modelPath("b1") + dash + head;
      EXPECT_TRUE(startsWith(l.error, opening)) << l.error;
      EXPECT_EQ(contains(l.error, widthRow), c.widthRowNamed) << l.error;
      EXPECT_TRUE(l.error.size() >= tail.size() &&
                  l.error.compare(l.error.size() - tail.size(), tail.size(), tail) == 0)
          << l.error;
    }
  }
}

TEST(RendererLoad, RefusesBundlesWithoutTheTableTheGraphReads) {
  // A director graph reads P_rgb and needs P.f16, so a bundle with only fs_red.f16 is refused; a
  // FeatSynth graph needs fs_red.f16 and is refused without it even when P.f16 is present.
  const std::string missingPrior =
      "m4b graph (P_rgb input) but this bundle carries no raw warp prior: neither P.f16 nor fs_red.f16 is "
      "present, so le::Identity mapped NOTHING and Identity::P(si) would be an offset from a null pointer "
      "\xE2\x80\x94 a SEGFAULT on the first frame, not a refusal. A serve-distributed bundle ships "
      "P_hevc.mov instead; expand it with recipe/pkv_wrap.py (or any tier's rehydrate_P_f16) before "
      "pointing le_render at it. REFUSING to create a session.";
  {
    TestBundle b(graphFile("director"), "b1", {.prior = false, .synth = true});
    EXPECT_EQ(load(b, "b1").error, missingPrior);
  }
  {
    TestBundle b(graphFile("featsynth"), "b1", {.prior = true, .synth = false});
    EXPECT_EQ(load(b, "b1").error, "FeatSynth graph but bundle lacks fs_red.f16");
  }
}

TEST(RendererLoad, GridSampleSwitches) {
  // By default one GridSample node is rewritten to the custom fast op. LE_GS_REWRITE=0 keeps the
  // standard node and logs that once; LE_GS_FAST=0 keeps it as well and leaves the custom domain
  // unregistered, so adding LE_WARP_NODE=1 makes construction fail on the fused warp node.
  TestBundle b(graphFile("director"), "b1");
  const std::string fastLine = "[le] std GridSample -> com.tavimorn::GridSampleFast load-time rewrite: 1 node(s) (b1)\n";
  const std::string disabled = "[le] LE_GS_REWRITE=0: std GridSample -> com.tavimorn::GridSampleFast";

  {
    Loaded l = load(b, "b1");
    EXPECT_TRUE(contains(l.log, fastLine)) << l.log;
    EXPECT_FALSE(contains(l.log, disabled));
  }
  {
    ScopedEnv off("LE_GS_REWRITE", "0");
    Loaded l = load(b, "b1");
    ASSERT_EQ(l.error, "");
    EXPECT_EQ(occurrences(l.log, disabled), 1u) << l.log;
    EXPECT_FALSE(contains(l.log, fastLine));
  }
  {
    // ORT's own GridSample, no custom domain: a standard graph still loads.
    ScopedEnv off("LE_GS_FAST", "0");
    Loaded l = load(b, "b1");
    EXPECT_EQ(l.error, "");
    EXPECT_FALSE(contains(l.log, fastLine));
  }
  {
    // With the domain left unregistered, a fused warp node has no kernel.
    ScopedEnv off("LE_GS_FAST", "0");
    ScopedEnv warp("LE_WARP_NODE", "1");
    Loaded l = load(b, "b1");
    EXPECT_TRUE(contains(l.log, "[le] director warp -> com.tavimorn::WarpDirector")) << l.log;
    EXPECT_TRUE(contains(l.error, "WarpDirector")) << l.error;
  }

  // A graph that already carries the custom node cannot run without it.
  const std::string original = le::fs::readWholeFile(graphFile("director"));
  // rewriteGridSampleToFast edits the bytes in place and returns how many nodes it rewrote. A
  // bundle carrying that graph must refuse LE_GS_FAST=0 with the text below and load with
  // LE_GS_FAST=1.
  std::vector<uint8_t> baked(original.begin(), original.end());
  ASSERT_EQ(le::rewriteGridSampleToFast(baked), 1u);
  TestBundle bakedBundle("", "b1");
  writeFile(bakedBundle.dir / "model_b1.onnx", std::string(baked.begin(), baked.end()));
  {
    ScopedEnv off("LE_GS_FAST", "0");
    Loaded l = load(bakedBundle, "b1");
    EXPECT_EQ(l.error,
              "Renderer: LE_GS_FAST=0 (or TAVIMORN_CORVANE2_GRIDSAMPLE_FAST=0, which sets it) was asked for, "
              "but " + bakedBundle.manifest.modelPath("b1") +
                  " has com.tavimorn::GridSampleFast BAKED INTO THE GRAPH. That flag disables the custom-op "
                  "registration, so there would be no kernel to bind and this session would die inside ORT "
                  "with 'GridSampleFast(-1) is not a registered function/op'. There is no standard-GridSample "
                  "arm on this bundle to measure: the artifact itself is non-standard. Run the A/B on a "
                  "STANDARD-ONNX bundle (the shipping format since INFERENCE_STANDARDIZATION.md #1), or "
                  "unset the flag to load this one.");
  }
  {
    ScopedEnv on("LE_GS_FAST", "1");
    EXPECT_EQ(load(bakedBundle, "b1").error, "");
  }
}

TEST(RendererLoad, RewriteAndHoistLog) {
  const std::string dash = " \xE2\x80\x94 ";
  // Each case lists log lines that must and must not appear. The batch-3 graph keeps its cone; a
  // second Concat on P_rgb or a cone value read outside the cone blocks the hoist; the warp node
  // removes the cone so the hoist is skipped, and when it declines the hoist is tried and refused
  // as usual. A FeatSynth bundle without P.f16 makes no hoist attempt.
  const struct {
    const char* name;
    const char* graph;
    const char* subdir;
    const char* key;
    BundleOptions bundle;
    bool warpNode;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
  } cases[] = {
      {"director: every rewrite and the hoist", "director", "", "b1", {}, false,
       {"[le] std GridSample -> com.tavimorn::GridSampleFast load-time rewrite: 1 node(s) (b1)\n",
        "[le] L3 student blend MatMul -> Gemm load-time normalisation: 1 node(s) (b1)" + dash +
            "a pre-2026-09-11 student; as MatMul this graph aborts Apple's MPSGraph compiler on every "
            "CoreML unit that includes the GPU\n",
        "[le] head cubic x2 -> Pad(edge,2)+Conv5x5(dw)+DepthToSpace(2,CRD) load-time rewrite: 1 node(s) (b1)" +
            dash +
            "the same filter to fp32 round-off; ORT's cubic Resize kernel is the pole on every CPU-class EP "
            "and no CoreML/NNAPI EP can claim it\n",
        "[le] source-cone hoist: 'boundary' [1,12,32,32] leaves the per-frame graph and is prefetched per "
        "SOURCE FRAME on one spare core (b1)\n"},
       // Neither split graph carries an initializer its nodes do not read,
       // which ONNX Runtime would warn about once per initializer.
       {"NOT applied", "SKIPPED", "WarpDirector", "Removing initializer"}},
      {"batch 3 keeps the cone", "director", "b3", "b3", {}, false,
       {"[le] source-cone hoist NOT applied (b3): batch-1 lever; this graph declares batch 3\n"},
       {"[le] source-cone hoist: "}},
      {"two Concats on P_rgb", "two_concat", "", "b1", {}, false,
       {"[le] source-cone hoist NOT applied (b1): expected exactly one Concat consuming P_rgb, found 2\n"}, {}},
      {"a cone value read outside the cone", "cone_escape", "", "b1", {}, false,
       {"[le] source-cone hoist NOT applied (b1): cone value '"}, {}},
      {"the warp node takes the cone", "director", "", "b1", {}, true,
       {"[le] director warp -> com.tavimorn::WarpDirector (",
        " nodes removed, the source cone with them)\n",
        "[le] source-cone hoist SKIPPED (b1): the warp node subsumes the cone" + dash +
            "there is nothing left to hoist\n"},
       {"GridSampleFast load-time rewrite", "source-cone hoist: ", "hoist NOT applied"}},
      {"the warp node declined", "two_concat", "", "b1", {}, true,
       {"[le] director warp NOT moved to one node (not one Concat consuming P_rgb)" + dash +
        "the graph loads exactly as it did before\n",
        "hoist NOT applied (b1): expected exactly one Concat consuming P_rgb, found 2"},
       {"SKIPPED"}},
      {"FeatSynth with a prior in the bundle", "featsynth", "", "b1", {.prior = true, .synth = true}, false,
       {"[le] source-cone hoist NOT applied (b1): expected exactly one Concat consuming P_rgb, found 0\n"}, {}},
      {"FeatSynth without a prior: no hoist attempt", "featsynth", "", "b1", {.prior = false, .synth = true},
       false, {"[le] director ep=cpu (ORT CPU EP)\n"}, {"hoist"}},
  };
  for (const auto& c : cases) {
    ScopedEnv warp("LE_WARP_NODE", c.warpNode ? std::optional<std::string>("1") : std::nullopt);
    TestBundle b(graphFile(c.graph, c.subdir), c.key, c.bundle);
    Loaded l = load(b, c.key);
    EXPECT_EQ(l.error, "") << c.name;
    for (const std::string& line : c.logged) EXPECT_TRUE(contains(l.log, line)) << c.name << ": " << line << "\n" << l.log;
    for (const std::string& line : c.notLogged)
      EXPECT_FALSE(contains(l.log, line)) << c.name << ": " << line << "\n" << l.log;
  }
  // "0" and an empty value leave the warp block alone.
  for (const char* value : {"0", ""}) {
    // LE_WARP_NODE set to "0" or empty counts as off, leaving the hoist in place.
    ScopedEnv warp("LE_WARP_NODE", value);
    TestBundle b(graphFile("director"), "b1");
    Loaded l = load(b, "b1");
    EXPECT_FALSE(contains(l.log, "director warp")) << value;
    EXPECT_TRUE(contains(l.log, "[le] source-cone hoist: ")) << value;
  }
}

TEST(RendererLoad, ProfilingEndsWithTheRenderer) {
  // LE_ORT_PROFILE gives a path prefix; the profile's path is logged after "[le_ort_profile] "
  // when the renderer is destroyed. One render first gives the profile something to record.
  TempDir out;
  ScopedEnv profile("LE_ORT_PROFILE", out / "prof");
  TestBundle b(graphFile("director"), "b1");
  Loaded l = load(b, "b1");
  ASSERT_EQ(l.error, "");
  const Keypoints k = keypoints(1, 5);
  const int si = 2;
  l.renderer->render(&si, k.source.data(), k.driving.data(), 1);
  testing::internal::CaptureStderr();
  l.renderer.reset();
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string tag = "[le_ort_profile] ";
  const size_t at = log.find(tag);
  ASSERT_NE(at, std::string::npos) << log;
  // The path runs from after the tag to the end of that line.
  const std::string file = log.substr(at + tag.size(), log.find('\n', at) - at - tag.size());
  EXPECT_TRUE(contains(file, "prof")) << file;
  EXPECT_TRUE(le::fs::isRegularFile(file)) << file;
}

// ------------------------------------------------------------ rendering

struct Route {
  // One renderer configuration; an empty optional leaves its environment variable unset.
  const char* name;
  const char* graph;
  const char* subdir;
  const char* key;
  bool featSynth;
  std::optional<std::string> warpNode;
  std::optional<std::string> gsRewrite;
};

// Director routes come before FeatSynth ones, and the first, the hoisted director, is the
// reference the other director routes are compared with.
const Route kRoutes[] = {
    {"hoisted director", "director", "", "b1", false, std::nullopt, std::nullopt},
    {"director at batch 3 (cone in the graph)", "director", "b3", "b3", false, std::nullopt, std::nullopt},
    {"fused warp node", "director", "", "b1", false, "1", std::nullopt},
    {"ORT's GridSample", "director", "", "b1", false, std::nullopt, "0"},
    {"FeatSynth", "featsynth", "", "b1", true, std::nullopt, std::nullopt},
    {"FeatSynth at batch 3", "featsynth", "b3", "b3", true, std::nullopt, std::nullopt},
};

TEST(RendererRender, EveryRouteMatchesTheOriginalGraph) {
  // The repeated 4 and the jump from 3 to 9 give the hoist both cache hits and misses.
  const std::vector<int> frames = {0, 1, 2, 3, 9, 4, 4, 7};
  const Keypoints k = keypoints(static_cast<int>(frames.size()), 11);
  // Per frame, the output of each director route, to compare the routes.
  std::vector<std::vector<std::vector<float>>> directorOutputs;
  for (const Route& r : kRoutes) {
    ScopedEnv warp("LE_WARP_NODE", r.warpNode);
    ScopedEnv gs("LE_GS_REWRITE", r.gsRewrite);
    TestBundle b(graphFile(r.graph, r.subdir), r.key, {.prior = true, .synth = r.featSynth});
    Loaded l = load(b, r.key);
    ASSERT_EQ(l.error, "") << r.name;
    Oracle oracle(graphFile(r.graph, r.subdir), r.featSynth);
    const int batch = l.renderer->batch();
    std::vector<std::vector<float>> outputs;
    // Frames that do not fill a whole batch are skipped: at batch 3 the eight frames give two
    // batches, six frames, hence the ASSERT_GE below.
    for (size_t f = 0; f + batch <= frames.size(); f += batch) {
      std::vector<int> si(frames.begin() + f, frames.begin() + f + batch);
      const float* got = l.renderer->render(si.data(), k.source.data() + f * kKp, k.driving.data() + f * kKp, batch);
      const std::vector<float> want = oracle.run(*b.identity, si, k.source.data() + f * kKp, k.driving.data() + f * kKp);
      EXPECT_LE(maxAbsDiff(got, want.data(), want.size()), kRewriteTolerance) << r.name << " frame " << f;
      // Each batch position is stored as one frame's crop so routes of different batch can be
      // compared frame by frame.
      for (int j = 0; j < batch; ++j) outputs.emplace_back(got + j * kCropFloats, got + (j + 1) * kCropFloats);
    }
    if (!r.featSynth) directorOutputs.push_back(std::move(outputs));
  }
  // The same director weights at every batch: all routes agree frame by frame.
  for (size_t route = 1; route < directorOutputs.size(); ++route) {
    // Only frames rendered by both routes are compared.
    const size_t n = std::min(directorOutputs[0].size(), directorOutputs[route].size());
    ASSERT_GE(n, 6u);
    for (size_t f = 0; f < n; ++f) {
      EXPECT_LE(maxAbsDiff(directorOutputs[0][f].data(), directorOutputs[route][f].data(), kCropFloats),
                kRewriteTolerance)
          << "route " << route << " frame " << f;
    }
  }
}

TEST(RendererRender, PartialBatchesRepeatTheLastFrame) {
  // When n is below the batch, the remaining positions repeat the last given frame and its
  // keypoints. The oracle runs on three copies of frame 5 to match, and the padding must equal
  // position 0 exactly.
  for (const bool featSynth : {false, true}) {
    const char* graph = featSynth ? "featsynth" : "director";
    TestBundle b(graphFile(graph, "b3"), "b3", {.prior = true, .synth = featSynth});
    Loaded l = load(b, "b3");
    ASSERT_EQ(l.error, "");
    ASSERT_EQ(l.renderer->batch(), 3);
    Oracle oracle(graphFile(graph, "b3"), featSynth);
    const Keypoints k = keypoints(3, 21);

    // A full batch first, so that stale inputs would show in the padding.
    const int full[3] = {3, 7, 1};
    l.renderer->render(full, k.source.data(), k.driving.data(), 3);

    const int one = 5;
    const float* got = l.renderer->render(&one, k.source.data() + kKp, k.driving.data() + kKp, 1);
    std::vector<float> ks, kd;
    for (int j = 0; j < 3; ++j) {
      ks.insert(ks.end(), k.source.begin() + kKp, k.source.begin() + 2 * kKp);
      kd.insert(kd.end(), k.driving.begin() + kKp, k.driving.begin() + 2 * kKp);
    }
    const std::vector<float> want = oracle.run(*b.identity, {5, 5, 5}, ks.data(), kd.data());
    EXPECT_LE(maxAbsDiff(got, want.data(), want.size()), kRewriteTolerance) << graph;
    for (int j = 1; j < 3; ++j) {
      EXPECT_EQ(maxAbsDiff(got, got + j * kCropFloats, kCropFloats), 0.0f) << graph << " position " << j;
    }

    // With two frames, position 2 must repeat position 1, frame 0.
    const int two[2] = {8, 0};
    got = l.renderer->render(two, k.source.data(), k.driving.data(), 2);
    EXPECT_EQ(maxAbsDiff(got + kCropFloats, got + 2 * kCropFloats, kCropFloats), 0.0f) << graph;
  }
}

TEST(RendererRender, RefusesBadCallsAndStaysUsable) {
  // n must lie in [1, batch] and every source index in [0, kFrames); a refused call must leave the
  // renderer able to render.
  for (const char* subdir : {"", "b3"}) {
    const std::string key = *subdir ? "b3" : "b1";
    TestBundle b(graphFile("director", subdir), key);
    Loaded l = load(b, key);
    ASSERT_EQ(l.error, "");
    const Keypoints k = keypoints(4, 3);
    const int si[4] = {0, 1, 2, 3};
    const int batch = l.renderer->batch();
    le::Renderer& r = *l.renderer;
    EXPECT_EQ(errorOf([&] { r.render(si, k.source.data(), k.driving.data(), 0); }), "render: bad n");
    EXPECT_EQ(errorOf([&] { r.render(si, k.source.data(), k.driving.data(), batch + 1); }), "render: bad n");
    for (int bad : {-1, kFrames, 1 << 30}) {
      const int frames[3] = {0, 0, bad};
      const int n = std::min(batch, 3);
      // Points at the last n entries so the bad index is always among them; at batch 1 the call
      // sees only it.
      const int* at = frames + 3 - n;
      EXPECT_EQ(errorOf([&] { r.render(at, k.source.data(), k.driving.data(), n); }),
                "render: source frame index " + std::to_string(bad) + " outside [0, 10)")
          << key;
    }
    EXPECT_NE(r.render(si, k.source.data(), k.driving.data(), batch), nullptr);
  }
}

// An owner that shuts down stops a render another thread has under way;
// the renderer refuses until the cancel is lifted, then renders as before.
TEST(RendererRender, CancelStopsRendersUntilLifted) {
  // The thread renders until a call throws, and the main thread cancels only after one render has
  // completed. The stop text is only checked to be non-empty and is printed. After cancel(false)
  // the same inputs must give the same output as before the cancel.
  TestBundle b(graphFile("director"), "b1");
  Loaded l = load(b, "b1");
  ASSERT_EQ(l.error, "");
  le::Renderer& r = *l.renderer;
  const Keypoints k = keypoints(1, 5);
  const int si = 2;
  const float* out = r.render(&si, k.source.data(), k.driving.data(), 1);
  const std::vector<float> before(out, out + kCropFloats);

  std::atomic<bool> started{false};
  std::string stopped;
  std::thread renderer([&] {
    try {
      for (;;) {
        r.render(&si, k.source.data(), k.driving.data(), 1);
        started = true;
      }
    } catch (const std::exception& e) {
      stopped = e.what();
    }
  });
  while (!started) std::this_thread::yield();
  r.cancel(true);
  renderer.join();
  EXPECT_NE(stopped, "");
  std::printf("[   INFO   ] the render under way stopped with: %s\n", stopped.c_str());
  EXPECT_EQ(errorOf([&] { r.render(&si, k.source.data(), k.driving.data(), 1); }), "render: cancelled");

  r.cancel(false);
  out = r.render(&si, k.source.data(), k.driving.data(), 1);
  EXPECT_EQ(std::vector<float>(out, out + kCropFloats), before);
}

// ------------------------------------------------------------ prediction

TEST(SourcePredictor, FollowsBouncesAndWraps) {
  // next(f, w) returns the frame expected after f among w frames, keeping a step of +1 or -1. At
  // either end it predicts a bounce until a wrap from the last frame to 0 is seen, then predicts
  // wrapping; repeats and jumps keep the step, and with w of 0 it returns f. After 3 then 7 the
  // step stays +1, so it predicts 8.
  const struct {
    const char* name;
    int w;
    std::vector<int> frames;
    std::vector<int> predicted;
  } cases[] = {
      {"forward", 10, {0, 1, 2, 3}, {1, 2, 3, 4}},
      {"bounces off the end", 10, {5, 6, 7, 8, 9, 8, 7}, {6, 7, 8, 9, 8, 7, 6}},
      {"bounces off the start", 10, {2, 1, 0}, {3, 0, 1}},
      {"a wrap switches to wrapping", 10, {7, 8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {8, 9, 8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
      {"wrapping backwards", 10, {8, 9, 0, 9, 8, 0}, {9, 8, 1, 0, 7, 9}},
      {"two frames: 1 -> 0 turns round", 2, {1, 0, 1}, {0, 1, 0}},
      {"a repeat keeps the step", 10, {3, 4, 4, 4}, {4, 5, 5, 5}},
      {"a repeat keeps a backward step", 10, {5, 4, 4}, {6, 3, 3}},
      {"a jump keeps the step", 10, {2, 3, 7, 2}, {3, 4, 8, 3}},
      {"one frame", 1, {0, 0}, {0, 0}},
      {"no identity", 0, {5, 6}, {5, 6}},
  };
  for (const auto& c : cases) {
    le::SourcePredictor p;
    std::vector<int> got;
    for (int f : c.frames) got.push_back(p.next(f, c.w));
    EXPECT_EQ(got, c.predicted) << c.name;
  }
  le::SourcePredictor two;
  two.next(1, 2);
  two.next(0, 2);
  // With two frames, 1 then 0 is taken as a backward step and the predictor counts as cyclic.
  EXPECT_EQ(two.step, -1);
  EXPECT_TRUE(two.cyclic);
}

// ------------------------------------------------------------ the ring

// A prep run that can be held, made to fail, and watched.
struct FakePrep {
  // Every call is recorded under the mutex with its thread. While hold is true the call blocks,
  // and a call for `failing` throws only after its counters are updated, so finished counts failed
  // runs too; `changed` is notified on each change so waiters recheck.
  struct Run {
    int si;
    int slot;
    std::thread::id thread;
  };

  void operator()(int si, int slot) {
    std::unique_lock<std::mutex> lock(mutex);
    runs.push_back({si, slot, std::this_thread::get_id()});
    ++running;
    changed.notify_all();
    // wait releases the mutex while blocked, so setHold can take it and lift the hold.
    changed.wait(lock, [&] { return !hold; });
    --running;
    ++finished;
    changed.notify_all();
    if (si == failing) throw std::runtime_error(failure + std::to_string(si));
  }

  void waitRunning() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return running > 0; });
  }
  void setHold(bool h) {
    std::lock_guard<std::mutex> lock(mutex);
    hold = h;
    changed.notify_all();
  }
  std::vector<Run> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  int running = 0;
  int finished = 0;
  int failing = -1;
  std::string failure = "prep failed on ";
  std::vector<Run> runs;
};

// Waits until the ring has no pending request.
void settle(const le::SourceConeRing& ring) {
  while (ring.state().requestedSource >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(SourceConeRing, AcquireAndRequestProtocol) {
  // acquire(si) returns the slot holding si's boundary, running prep on the caller's thread when
  // no slot holds it; request(si) starts a prefetch on another thread into a slot other than the
  // one in use, and returns false while a request is pending or when si is cached. settle polls
  // state() until requestedSource drops below 0, meaning nothing is pending.
  FakePrep prep;
  le::SourceConeRing ring(2, [&](int si, int slot) { prep(si, slot); });
  const auto caller = std::this_thread::get_id();

  // Nothing cached: the first boundary is computed on the caller's thread.
  EXPECT_EQ(ring.acquire(4), 0);
  ASSERT_EQ(prep.snapshot().size(), 1u);
  EXPECT_EQ(prep.snapshot()[0].thread, caller);

  // The request goes to the slot that is not in use, on the prefetch thread.
  prep.setHold(true);
  EXPECT_TRUE(ring.request(5));
  prep.waitRunning();
  auto s = ring.state();
  EXPECT_EQ(s.sources, (std::vector<int>{4, -1}));
  EXPECT_EQ(s.requestedSource, 5);
  EXPECT_EQ(s.requestedSlot, 1);
  EXPECT_EQ(s.slotInUse, 0);
  EXPECT_FALSE(ring.request(6)) << "one request at a time";
  prep.setHold(false);
  settle(ring);
  EXPECT_EQ(ring.state().sources, (std::vector<int>{4, 5}));
  EXPECT_NE(prep.snapshot()[1].thread, caller);

  EXPECT_FALSE(ring.request(5)) << "already cached";
  EXPECT_FALSE(ring.request(4)) << "already cached";

  // A cached boundary costs no prep run.
  EXPECT_EQ(ring.acquire(5), 1);
  EXPECT_EQ(prep.snapshot().size(), 2u);
  // The slot in use is never refilled behind the main run's back.
  EXPECT_TRUE(ring.request(6));
  settle(ring);
  EXPECT_EQ(ring.state().sources, (std::vector<int>{6, 5}));
  EXPECT_EQ(prep.snapshot().back().slot, 0);

  // A miss: acquire forgets the slot in use and refills the first slot.
  EXPECT_EQ(ring.acquire(7), 0);
  EXPECT_EQ(prep.snapshot().back().thread, caller);
  // Slot 1 keeps 5; only slot 0 is refilled.
  EXPECT_EQ(ring.state().sources, (std::vector<int>{7, 5}));

  // An acquire for the source being prefetched waits for it, without a
  // second run.
  prep.setHold(true);
  ASSERT_TRUE(ring.request(8));
  prep.waitRunning();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    prep.setHold(false);
  });
  // Blocks until the release thread lifts the hold about 20 ms later, then returns the prefetched
  // slot.
  EXPECT_EQ(ring.acquire(8), 1);
  release.join();
  const auto runs = prep.snapshot();
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const FakePrep::Run& r) { return r.si == 8; }), 1);
}

TEST(SourceConeRing, SmallRings) {
  // With zero slots acquire throws and request refuses; with one slot that slot is always in use,
  // so request refuses and each new source is computed into slot 0 on acquire.
  FakePrep prep;
  {
    le::SourceConeRing none(0, [&](int si, int slot) { prep(si, slot); });
    EXPECT_EQ(errorOf([&] { none.acquire(0); }), "Renderer: source-cone ring exhausted");
    EXPECT_FALSE(none.request(1));
  }
  le::SourceConeRing one(1, [&](int si, int slot) { prep(si, slot); });
  EXPECT_EQ(one.acquire(1), 0);
  EXPECT_FALSE(one.request(2)) << "the only slot is in use";
  EXPECT_EQ(one.acquire(2), 0);
  EXPECT_EQ(one.state().sources, std::vector<int>{2});
}

TEST(SourceConeRing, APrepFailureIsSticky) {
  // Once prep fails, the first error is kept and every later acquire throws it behind this prefix,
  // even for a cached source; request refuses and prep is not run again. An empty message and a
  // non-standard exception are replaced by fixed texts.
  const std::string prefix = "Renderer: the hoisted source cone failed in ORT \xE2\x80\x94 ";
  {
    // A synchronous run fails: that render and every later one.
    FakePrep prep;
    prep.failing = 3;
    le::SourceConeRing ring(2, [&](int si, int slot) { prep(si, slot); });
    EXPECT_EQ(errorOf([&] { ring.acquire(3); }), prefix + "prep failed on 3");
    // The failed run leaves both slots empty.
    EXPECT_EQ(ring.state().sources, (std::vector<int>{-1, -1}));
    EXPECT_EQ(errorOf([&] { ring.acquire(1); }), prefix + "prep failed on 3");
    EXPECT_FALSE(ring.request(1));
    EXPECT_EQ(prep.snapshot().size(), 1u);
  }
  {
    // A prefetch fails: the next render reports it; the first error wins.
    FakePrep prep;
    prep.failing = 5;
    le::SourceConeRing ring(2, [&](int si, int slot) { prep(si, slot); });
    EXPECT_EQ(ring.acquire(4), 0);
    EXPECT_TRUE(ring.request(5));
    settle(ring);
    EXPECT_EQ(ring.state().prepError, "prep failed on 5");
    EXPECT_EQ(errorOf([&] { ring.acquire(4); }), prefix + "prep failed on 5");
  }
  {
    // An exception without a message still stops the ring (an empty text
    // must not read as "no error" and send acquire round again).
    FakePrep prep;
    prep.failing = 2;
    prep.failure = "";
    le::SourceConeRing ring(2, [&](int si, int slot) {
      prep(si, slot);
      // prep itself succeeds for 6, since failing is 2; the wrapper then throws an empty message.
      if (si == 6) throw std::runtime_error("");
    });
    EXPECT_EQ(errorOf([&] { ring.acquire(6); }), prefix + "an exception without a message");
    EXPECT_EQ(prep.snapshot().size(), 1u);
  }
  {
    le::SourceConeRing ring(2, [&](int, int) { throw 42; });
    EXPECT_EQ(errorOf([&] { ring.acquire(0); }), prefix + "a non-standard exception");
  }
}

TEST(SourceConeRing, DestructionWaitsForARunningPrefetch) {
  // The ring is destroyed while a prefetch is held; reset returns only once it ends, so both runs,
  // the acquire and the prefetch, have finished by then.
  FakePrep prep;
  auto ring = std::make_unique<le::SourceConeRing>(2, [&](int si, int slot) { prep(si, slot); });
  ring->acquire(0);
  prep.setHold(true);
  ASSERT_TRUE(ring->request(1));
  prep.waitRunning();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    prep.setHold(false);
  });
  ring.reset();
  {
    std::lock_guard<std::mutex> lock(prep.mutex);
    EXPECT_EQ(prep.finished, 2);
    EXPECT_EQ(prep.running, 0);
  }
  release.join();
}

// Source indices as a talking loop and a host would produce them: runs that
// wrap, runs that bounce, repeats and jumps.
std::vector<int> restlessSequence(int w, int length, uint32_t seed) {
  // Runs of 3 to 2w+2 steps in one of four modes. In the bouncing mode the direction flips every w
  // steps of the run and the frame is clamped to [0, w-1]; the last mode draws frames at random,
  // giving repeats and jumps. The final run is cut to `length`.
  std::mt19937 rng(seed);
  std::vector<int> seq;
  int f = 0;
  while (static_cast<int>(seq.size()) < length) {
    const int mode = static_cast<int>(rng() % 4);
    const int run = 3 + static_cast<int>(rng() % (2 * w));
    for (int i = 0; i < run; ++i) {
      seq.push_back(f);
      if (mode == 0) f = (f + 1) % w;                           // forward, wrapping
      else if (mode == 1) f = f == 0 ? w - 1 : f - 1;            // backward, wrapping
      else if (mode == 2) f = (i / w) % 2 ? std::max(f - 1, 0) : std::min(f + 1, w - 1);  // bouncing
      else f = static_cast<int>(rng() % w);                     // jumps and repeats
    }
  }
  seq.resize(static_cast<size_t>(length));
  return seq;
}

TEST(SourceConeRing, StressedRingNeverHandsOutAPartialSlot) {
  // Prep writes si into every value of its slot, so any value other than f in the acquired slot
  // shows a stale or half-written slot. The slot is checked again after request, while the
  // prefetch may be writing the other one.
  constexpr int kW = 10;
  constexpr size_t kValues = 1 << 12;
  std::vector<int> data[2] = {std::vector<int>(kValues, -1), std::vector<int>(kValues, -1)};
  le::SourceConeRing ring(2, [&](int si, int slot) {
    for (int& v : data[slot]) v = si;
  });
  le::SourcePredictor predictor;
  size_t wrong = 0;
  for (int f : restlessSequence(kW, 4000, 7)) {
    const int slot = ring.acquire(f);
    for (int v : data[slot]) wrong += v != f;
    ring.request(predictor.next(f, kW));
    // The main run reads its slot while the prefetch fills the other one.
    for (int v : data[slot]) wrong += v != f;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(RendererRender, HoistedLoopJumpsWrapsAndBounces) {
  // Step-by-step check of the hoisted director on a restless sequence with prefetch hits and
  // misses; ASSERT stops at the first divergence.
  TestBundle b(graphFile("director"), "b1");
  Loaded l = load(b, "b1");
  ASSERT_EQ(l.error, "");
  ASSERT_TRUE(contains(l.log, "[le] source-cone hoist: "));
  Oracle oracle(graphFile("director"), false);
  const std::vector<int> frames = restlessSequence(kFrames, 48, 3);
  const Keypoints k = keypoints(static_cast<int>(frames.size()), 9);
  for (size_t i = 0; i < frames.size(); ++i) {
    const float* got = l.renderer->render(&frames[i], k.source.data() + i * kKp, k.driving.data() + i * kKp, 1);
    const auto want = oracle.run(*b.identity, {frames[i]}, k.source.data() + i * kKp, k.driving.data() + i * kKp);
    ASSERT_LE(maxAbsDiff(got, want.data(), want.size()), kRewriteTolerance) << "step " << i << " frame " << frames[i];
  }
}

// ------------------------------------------------------------ allocation

TEST(RendererRender, SteadyLoopAllocatesNothingOnOurSide) {
#ifdef LE_NO_ALLOC_HOOK
  GTEST_SKIP() << "the allocation hook is left out of sanitizer builds";
#else
  // The hook must report a nonzero executable range and at least one runtime before its counts are
  // used.
  alloc_hook::setUp();
  ASSERT_NE(alloc_hook::executable.hi, 0u);
  ASSERT_GE(alloc_hook::runtimeCount, 1);

  // The hook itself: an allocation made here is ours.
  alloc_hook::ours = 0;
  alloc_hook::armed = true;
  // The volatile pointer keeps the compiler from removing the new/delete pair, which C++ permits,
  // so the hook sees one allocation.
  void* volatile probe = ::operator new(64);
  alloc_hook::armed = false;
  ::operator delete(probe);
  ASSERT_EQ(alloc_hook::ours.load(), 1);

  // The custom kernels are measured apart: they are not the renderer's code,
  // and a kernel that allocates must not hide the renderer's own count.
  const struct {
    // renderOnly routes use ORT's own kernels (LE_GS_REWRITE=0) and must allocate nothing in our
    // code; the others include the custom kernels, so their counts are only printed.
    const char* route;
    const char* subdir;
    std::optional<std::string> gsRewrite, warpNode;
    bool renderOnly;
  } cases[] = {
      {"hoisted, ORT kernels only", "", "0", std::nullopt, true},
      {"batch 3 padded, ORT kernels only", "b3", "0", std::nullopt, true},
      {"hoisted, default load", "", std::nullopt, std::nullopt, false},
      {"batch 3 padded, default load", "b3", std::nullopt, std::nullopt, false},
      {"fused warp node", "", std::nullopt, "1", false},
  };
  for (const auto& c : cases) {
    ScopedEnv gs("LE_GS_REWRITE", c.gsRewrite);
    ScopedEnv warp("LE_WARP_NODE", c.warpNode);
    const std::string key = *c.subdir ? "b3" : "b1";
    TestBundle b(graphFile("director", c.subdir), key);
    Loaded l = load(b, key);
    ASSERT_EQ(l.error, "");
    const int batch = l.renderer->batch();
    const Keypoints k = keypoints(batch, 4);
    std::vector<int> si(static_cast<size_t>(batch));
    auto renderAt = [&](int call) {
      // Source indices move by one each call so the hoist keeps prefetching new frames; at batch
      // 3, n is 2, so every call also pads a position.
      for (int j = 0; j < batch; ++j) si[j] = (call + j) % kFrames;
      l.renderer->render(si.data(), k.source.data(), k.driving.data(), batch == 1 ? 1 : batch - 1);
    };
    // The first render runs before the counters are armed, so one-time allocations are not
    // counted.
    renderAt(0);
    alloc_hook::ours = 0;
    alloc_hook::theirs = 0;
    alloc_hook::armed = true;
    for (int call = 1; call <= 100; ++call) renderAt(call);
    alloc_hook::armed = false;
    if (c.renderOnly) {
      EXPECT_EQ(alloc_hook::ours.load(), 0) << c.route;
    }
    std::printf("[   INFO   ] %s: 100 renders, %ld allocations inside ONNX Runtime, %ld in our code%s\n",
                c.route, alloc_hook::theirs.load(), alloc_hook::ours.load(),
                c.renderOnly ? "" : " (custom kernels included)");
  }
#endif
}

}  // namespace
