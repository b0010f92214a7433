/*
 * Tests the graph rewrites that work on serialized ONNX model bytes. Each check looks at the
 * graph's structure through summarise, then runs the original and the rewritten model in ONNX
 * Runtime on the same random inputs and bounds the largest absolute difference. Fixture graphs
 * come from fixtureGraph, and small graphs built with ModelWriter probe single rules. A refused
 * rewrite must return zero and leave the bytes identical; the warp and source-cone code must also
 * give an exact reason string. The last test truncates a model and expects every entry point to
 * throw the same decoding error without touching its input.
 */
#include "renderer/le_rewrites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "renderer/graph_util.h"
#include "renderer/gridsample_fast.h"
#include "renderer/le_onnx_edit.h"
#include "ort/le_ort.h"

namespace {

using Bytes = std::vector<uint8_t>;
using le::test::fixtureGraph;
using le::test::summarise;

// ------------------------------------------------------------ ORT oracle

struct Tensor {
  // name binds the tensor to a graph input or output, and data is row-major with shape's product
  // elements.
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// Multiplies the dimensions together. An empty shape gives 1, the scalar count, and any zero
// dimension gives 0.
size_t elements(const std::vector<int64_t>& shape) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  return n;
}

// Each call builds fresh options: two intra-op threads, no spinning, full graph optimisation, and
// le::registerGridSampleFast applied so rewritten graphs can be opened with them.
Ort::SessionOptions sessionOptions() {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(2);
  o.SetInterOpNumThreads(1);
  o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  le::registerGridSampleFast(o);
  return o;
}

// Runs `model` on the given inputs and returns its first output.
Tensor run(const Bytes& model, const std::vector<Tensor>& inputs) {
  // A new session is built on every call, so each run loads and optimises the model from scratch.
  Ort::SessionOptions options = sessionOptions();
  Ort::Session session = le::ortSessionFromBytes(model, options);
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> names;
  for (const auto& t : inputs) {
    // CreateTensor wraps t.data in place rather than copying it, so `inputs` must outlive
    // session.Run. The const_cast only satisfies the API's non-const pointer.
    values.push_back(Ort::Value::CreateTensor<float>(mem, const_cast<float*>(t.data.data()), t.data.size(),
                                                     t.shape.data(), t.shape.size()));
    // names points into the Tensor strings and stays index-aligned with values, as Run pairs them
    // by position.
    names.push_back(t.name.c_str());
  }
  Ort::AllocatorWithDefaultOptions alloc;
  // Copied into a std::string because the allocated name is freed when the temporary pointer dies
  // at the end of this statement.
  const std::string outName = session.GetOutputNameAllocated(0, alloc).get();
  const char* outNames[] = {outName.c_str()};
  // Only the first output is requested, and its name comes from the session rather than from the
  // caller.
  auto outs = session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(), outNames, 1);
  Tensor out{outName, outs[0].GetTensorTypeAndShapeInfo().GetShape(), {}};
  const float* p = outs[0].GetTensorData<float>();
  // Copies out of the buffer owned by outs before outs is destroyed. The output is read as float.
  out.data.assign(p, p + elements(out.shape));
  return out;
}

// A shape mismatch is recorded as a test failure but the comparison goes on. A size mismatch
// returns infinity, so any EXPECT_LE bound on the result fails.
float maxAbsDiff(const Tensor& a, const Tensor& b) {
  EXPECT_EQ(a.shape, b.shape);
  if (a.data.size() != b.data.size()) return INFINITY;
  float m = 0.0f;
  for (size_t i = 0; i < a.data.size(); ++i) {
    const float d = std::fabs(a.data[i] - b.data[i]);
    if (!(d <= m)) m = d;  // NaN wins
  }
  return m;
}

// Prints the measured difference with three significant digits, so the logs show how much margin
// each bound really has.
void report(const std::string& what, float diff) {
  std::printf("[measured] %s: max abs difference %.3g\n", what.c_str(), static_cast<double>(diff));
}

// Random director inputs. Keypoint displacements are large enough to push
// the grid past the image edge, so border handling is part of every check.
std::vector<Tensor> directorInputs(int64_t batch, int64_t crop, unsigned seed) {
  // The seed fixes the whole draw sequence, so two calls with one seed yield identical tensors.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f), centred(-1.0f, 1.0f), shift(-0.15f, 0.15f);
  // Names and shapes match the director graph's inputs: 64x32x32 pooled features, a 3-channel
  // crop, and 21 keypoints of 3 values each.
  Tensor pooled{"pooled64", {batch, 64, 32, 32}, {}}, prgb{"P_rgb", {batch, 3, crop, crop}, {}};
  Tensor kd{"kp_driving", {batch, 21, 3}, {}}, ks{"kp_source", {batch, 21, 3}, {}};
  // Draw order is pooled, then the image, then the keypoints interleaved. Reordering these loops
  // changes every value for a given seed.
  for (size_t i = 0; i < elements(pooled.shape); ++i) pooled.data.push_back(normal(rng));
  for (size_t i = 0; i < elements(prgb.shape); ++i) prgb.data.push_back(unit(rng));
  for (size_t i = 0; i < elements(kd.shape); ++i) {
    kd.data.push_back(centred(rng));
    // Each source coordinate is the driving one just drawn plus a shift within ±0.15, so both sets
    // stay close but differ.
    ks.data.push_back(kd.data.back() + shift(rng));
  }
  return {pooled, prgb, kd, ks};
}

// Builds inputs for the featsynth graph. The two keypoint tensors, whose names start with 'k', are
// uniform in [-1, 1]; the others are standard normal.
std::vector<Tensor> featSynthInputs(unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> centred(-1.0f, 1.0f);
  std::vector<Tensor> t = {{"fs_red", {1, 64, 64, 64}, {}}, {"pooled", {1, 64, 32, 32}, {}},
                           {"kd", {1, 21, 3}, {}}, {"ks", {1, 21, 3}, {}}};
  for (auto& x : t)
    for (size_t i = 0; i < elements(x.shape); ++i) x.data.push_back(x.name[0] == 'k' ? centred(rng) : normal(rng));
  return t;
}

// name and subdir select the fixture graph. batch and crop size the director inputs and are
// ignored for featsynth.
struct Fixture {
  const char* name;
  const char* subdir;
  int64_t batch, crop;
};

const Fixture kDirector{"director", "", 1, 64};
// The "b2" variant runs a batch of two at a 32-pixel crop, so the rewrites are also checked away
// from batch 1 and 64 pixels.
const Fixture kDirectorBatch2{"director", "b2", 2, 32};

std::vector<Tensor> inputsFor(const Fixture& f, unsigned seed) {
  // Only the name "featsynth" gets featsynth inputs. Every other fixture, the gs_* and blend_*
  // graphs included, is fed director inputs.
  return std::string(f.name) == "featsynth" ? featSynthInputs(seed) : directorInputs(f.batch, f.crop, seed);
}

// Runs the original and the rewritten graph on the same random inputs.
float oracleDiff(const Fixture& f, const Bytes& original, const Bytes& rewritten, unsigned seed = 7) {
  // One input set feeds both runs, so any difference comes from the rewrite alone.
  const auto inputs = inputsFor(f, seed);
  return maxAbsDiff(run(original, inputs), run(rewritten, inputs));
}

// ----------------------------------------------------- reference director

// The fixture the oracles rest on must behave like a renderer: the source
// comes back (plus a small refinement) when the keypoints agree, and moving
// one keypoint moves the image around it and nowhere else.
TEST(ReferenceDirector, HoldsStillWhenKeypointsAgreeAndMovesLocally) {
  const Bytes model = fixtureGraph("director");
  const int64_t s = 64;
  auto inputs = directorInputs(1, s, 5);
  // inputs[1] is P_rgb. It is overwritten with a horizontal sinusoid of period 16 pixels in [0.1,
  // 0.9], with the phase shifted by the channel index.
  std::vector<float>& src = inputs[1].data;
  for (int64_t c = 0; c < 3; ++c)
    for (int64_t y = 0; y < s; ++y)
      for (int64_t x = 0; x < s; ++x)
        src[static_cast<size_t>((c * s + y) * s + x)] =
            0.5f + 0.4f * std::sin(6.2831853f * static_cast<float>(x) / 16.0f + static_cast<float>(c));
  std::vector<float>& kd = inputs[2].data;
  std::vector<float>& ks = inputs[3].data;
  // All 21 keypoints are parked at (0.9, 0.9) in both sets, then keypoint 0 is placed at the
  // centre, so driving and source agree everywhere.
  for (size_t k = 0; k < 21; ++k) {
    kd[3 * k] = ks[3 * k] = 0.9f;  // away from the centre
    kd[3 * k + 1] = ks[3 * k + 1] = 0.9f;
  }
  kd[0] = ks[0] = 0.0f;
  kd[1] = ks[1] = 0.0f;
  const Tensor still = run(model, inputs);
  double meanAbs = 0.0;
  // Compares the output with P_rgb by flat index, reading the output in the same 3xsxs layout. A
  // mean below 0.05 leaves room for the refinement.
  for (size_t i = 0; i < src.size(); ++i) meanAbs += std::fabs(still.data[i] - src[i]);
  meanAbs /= static_cast<double>(src.size());
  EXPECT_LT(meanAbs, 0.05);

  // Normalised coordinates span 64 pixels over [-1, 1], so 0.15 is 0.15*32 pixels.
  ks[0] = 0.15f;  // the centre keypoint's source lies 4.8 pixels to the right
  const Tensor moved = run(model, inputs);
  // Reads channel 0 of batch 0 only.
  auto at = [&](const Tensor& t, int64_t y, int64_t x) { return t.data[static_cast<size_t>(y * s + x)]; };
  // The centre pixel must change by more than 0.1, while the corner (2,2), far from the moved
  // keypoint, must stay within 1e-4.
  EXPECT_GT(std::fabs(at(moved, 32, 32) - at(still, 32, 32)), 0.1f);
  EXPECT_LT(std::fabs(at(moved, 2, 2) - at(still, 2, 2)), 1e-4f);
}

// ----------------------------------------------------- GridSampleFast

TEST(RewriteGridSampleToFast, RewritesOnlyBilinearBorderAlignCornersZero) {
  // rewritten is the expected count of GridSample nodes replaced. gs_twice holds two qualifying
  // nodes; the four variant graphs are expected to yield none.
  struct Case {
    Fixture graph;
    size_t rewritten;
  } cases[] = {
      {kDirector, 1},
      {kDirectorBatch2, 1},
      {{"featsynth", "", 1, 64}, 1},
      {{"gs_twice", "", 1, 64}, 2},
      {{"gs_nearest", "", 1, 64}, 0},
      {{"gs_zeros", "", 1, 64}, 0},
      {{"gs_align_corners", "", 1, 64}, 0},
      {{"gs_no_mode", "", 1, 64}, 0},
  };
  for (const auto& c : cases) {
    // For example "director/b2", or "director/" when there is no subdirectory.
    const std::string label = std::string(c.graph.name) + "/" + c.graph.subdir;
    const Bytes original = fixtureGraph(c.graph.name, c.graph.subdir);
    Bytes model = original;
    // No fixture starts with the baked op, so the predicate is checked in both states.
    EXPECT_FALSE(le::graphHasBakedGridSampleFast(model)) << label;
    ASSERT_EQ(le::rewriteGridSampleToFast(model), c.rewritten) << label;
    // A zero count must leave the bytes untouched.
    if (c.rewritten == 0) {
      EXPECT_EQ(model, original) << label;
      continue;
    }
    EXPECT_TRUE(le::graphHasBakedGridSampleFast(model)) << label;
    const auto before = summarise(original), after = summarise(model);
    EXPECT_EQ(after.countOp("GridSample"), 0u) << label;
    EXPECT_EQ(after.countOp("GridSampleFast"), c.rewritten) << label;
    EXPECT_EQ(after.tavimornImports, 1u) << label;
    // The replacement happens in place: node count, names and inputs match index by index, and
    // only the op and its domain change.
    ASSERT_EQ(after.nodes.size(), before.nodes.size());
    for (size_t i = 0; i < after.nodes.size(); ++i) {
      EXPECT_EQ(after.names[i], before.names[i]);
      EXPECT_EQ(after.nodes[i].inputs, before.nodes[i].inputs);
      if (after.nodes[i].op == "GridSampleFast") {
        EXPECT_EQ(after.domains[i], "com.tavimorn");
      }
    }
    const float diff = oracleDiff(c.graph, original, model);
    report("GridSample -> GridSampleFast on " + label, diff);
    EXPECT_LE(diff, 1e-5f) << label;
  }
}

// Puts an opset import into the model beforehand, so the rewrite finds one already there and must
// not add a second.
TEST(RewriteGridSampleToFast, AddsTheOpsetImportOnlyOnce) {
  Bytes model = fixtureGraph("director");
  const Bytes opset = {0x0A, 0x0C, 'c', 'o', 'm', '.', 't', 'a', 'v', 'i', 'm', 'o', 'r', 'n', 0x10, 0x01};
  // The bytes go into the model as field 8, and summarise then counts exactly one such import.
  le::gsPutBytes(model, 8, opset.data(), opset.size());
  ASSERT_EQ(summarise(model).tavimornImports, 1u);
  ASSERT_EQ(le::rewriteGridSampleToFast(model), 1u);
  EXPECT_EQ(summarise(model).tavimornImports, 1u);
  // Compared against a fresh copy of the fixture, since `model` was changed before the rewrite.
  const float diff = oracleDiff(kDirector, fixtureGraph("director"), model);
  EXPECT_LE(diff, 1e-5f);
}

// A standard GridSample whose grid has another size than its input, which
// ONNX allows: the output takes the grid's size. The rewrite must leave such
// a graph computing what ORT's own GridSample computes.
TEST(RewriteGridSampleToFast, GridOfAnotherSizeStillComputesTheGraph) {
  struct Case {
    const char* name;
    int64_t batch, channels, h, w, ho, wo;
  } cases[] = {
      {"grid half the size of X", 1, 3, 64, 64, 32, 32},
      {"grid larger than X, not square", 1, 12, 24, 40, 50, 33},
      {"batch of two, grid wide and short", 2, 4, 30, 18, 6, 45},
  };
  for (const auto& c : cases) {
    // A one-node graph whose attributes are the three settings the rewrite accepts: "bilinear",
    // border padding and align_corners 0.
    le::test::ModelWriter w;
    w.input("x", {c.batch, c.channels, c.h, c.w});
    w.input("grid", {c.batch, c.ho, c.wo, 2});
    w.output("y", {c.batch, c.channels, c.ho, c.wo});
    std::vector<uint8_t> attrs;
    le::hcAttrS(attrs, "bilinear");
    le::test::attrS(attrs, "padding_mode", "border");
    le::hcAttrI(attrs, "align_corners", 0);
    w.node("GridSample", {"x", "grid"}, "y", "/sample", attrs);
    const Bytes original = w.model();
    Bytes model = original;
    ASSERT_EQ(le::rewriteGridSampleToFast(model), 1u) << c.name;
    ASSERT_EQ(summarise(model).countOp("GridSampleFast"), 1u) << c.name;
    std::mt19937 rng(17);
    // Coordinates reach ±1.2, so some samples fall past the image edge and border clamping is
    // exercised.
    std::uniform_real_distribution<float> image(0.0f, 1.0f), coord(-1.2f, 1.2f);
    Tensor x{"x", {c.batch, c.channels, c.h, c.w}, {}}, grid{"grid", {c.batch, c.ho, c.wo, 2}, {}};
    for (size_t i = 0; i < elements(x.shape); ++i) x.data.push_back(image(rng));
    for (size_t i = 0; i < elements(grid.shape); ++i) grid.data.push_back(coord(rng));
    const Tensor want = run(original, {x, grid});
    // Confirms ONNX Runtime itself gives the output the grid's spatial size before the two results
    // are compared.
    ASSERT_EQ(want.shape, (std::vector<int64_t>{c.batch, c.channels, c.ho, c.wo})) << c.name;
    const float diff = maxAbsDiff(want, run(model, {x, grid}));
    report(std::string("GridSample -> GridSampleFast, ") + c.name, diff);
    EXPECT_LE(diff, 1e-5f) << c.name;
  }
}

// ----------------------------------------------------- student blend

TEST(NormaliseStudentBlend, RewritesOnlyTheExactTwoInputMatMul) {
  // Only the two-input MatMul in director and featsynth qualifies. A third input, an attribute or
  // a longer name each make the rewrite refuse.
  struct Case {
    const char* graph;
    size_t rewritten;
  } cases[] = {
      {"director", 1},
      {"featsynth", 1},
      {"blend_third_input", 0},
      {"blend_attribute", 0},
      {"blend_long_name", 0},
  };
  for (const auto& c : cases) {
    const Bytes original = fixtureGraph(c.graph);
    Bytes model = original;
    ASSERT_EQ(le::normaliseStudentBlend(model), c.rewritten) << c.graph;
    if (c.rewritten == 0) {
      EXPECT_EQ(model, original) << c.graph;
      continue;
    }
    const auto before = summarise(original), after = summarise(model);
    // Exactly one MatMul becomes a Gemm.
    EXPECT_EQ(after.countOp("MatMul"), before.countOp("MatMul") - 1) << c.graph;
    ASSERT_EQ(after.countOp("Gemm"), 1u) << c.graph;
    for (size_t i = 0; i < after.nodes.size(); ++i) {
      if (after.nodes[i].op != "Gemm") continue;
      // before.nodes[i] is read at the same index, which relies on the rewrite keeping node order.
      EXPECT_EQ(after.names[i], "/s2/blend");
      EXPECT_EQ(after.nodes[i].inputs, before.nodes[i].inputs);
      EXPECT_EQ(after.nodes[i].outputs, before.nodes[i].outputs);
    }
    // Gemm is a standard op, so no custom-domain import may appear.
    EXPECT_EQ(after.tavimornImports, 0u);
    const float diff = oracleDiff({c.graph, "", 1, 64}, original, model);
    report(std::string("MatMul -> Gemm on ") + c.graph, diff);
    EXPECT_LE(diff, 1e-5f) << c.graph;
  }
}

// ----------------------------------------------------- head cubic x2

// x [1,C,H,W] -> Add(per-channel bias) -> Resize(cubic x2) -> depthwise 1x1
// Conv -> y, with knobs for the rules the rewrite checks.
struct HeadShape {
  // Defaults: 4 channels on a 9x9 input, upscaled to 18x18.
  int64_t channels = 4, size = 9;
  std::string resizeName = "/up";
  // Only when set is cubic_coeff_a written, with the value in coeff; otherwise the Resize relies
  // on the attribute's default.
  bool withCoeff = false;
  float coeff = -0.75f;
  // Writes the scales initializer from hand-built bytes instead of through w.floats.
  bool scalesAsFloatData = false;
  bool excludeOutside = false;
  // Adds an Identity that also reads the Resize output.
  bool secondReader = false;
  std::string extraValue;  // an Identity output named so
  int64_t biasChannels = 0;  // 0: the channel count
};

// The default head with one change.
HeadShape withChange(const std::function<void(HeadShape&)>& change) {
  // Starts from the defaults and applies one lambda, so each case differs from the default head in
  // a single respect.
  HeadShape s;
  change(s);
  return s;
}

Bytes headGraph(const HeadShape& s) {
  le::test::ModelWriter w;
  const int64_t c = s.channels;
  w.input("x", {1, c, s.size, s.size});
  w.output("y", {1, c, 2 * s.size, 2 * s.size});
  // A zero biasChannels means the bias matches the channel count.
  const int64_t bc = s.biasChannels ? s.biasChannels : c;
  std::vector<float> bias(bc);
  // Bias is 0.1 per channel index: 0, 0.1, 0.2, 0.3 for four channels. Shape {bc,1,1} broadcasts
  // over H and W.
  for (int64_t i = 0; i < bc; ++i) bias[i] = 0.1f * static_cast<float>(i);
  w.floats("bias", {bc, 1, 1}, bias);
  if (s.scalesAsFloatData) {
    std::vector<uint8_t> t = {0x08, 0x04, 0x10, 0x01, 0x42, 0x06, 's', 'c', 'a', 'l', 'e', 's', 0x22, 0x10};
    // The four scale floats are appended raw in host byte order after the hand-built header, and
    // the result goes into the graph as field 5.
    const float v[4] = {1, 1, 2, 2};
    const auto* b = reinterpret_cast<const uint8_t*>(v);
    t.insert(t.end(), b, b + 16);
    le::gsPutBytes(w.graph, 5, t.data(), t.size());
  } else {
    w.floats("scales", {4}, {1, 1, 2, 2});
  }
  std::vector<float> dw(c);
  // Depthwise weights 1, 1.25, 1.5, 1.75 for four channels.
  for (int64_t i = 0; i < c; ++i) dw[i] = 1.0f + 0.25f * static_cast<float>(i);
  w.floats("dw", {c, 1, 1, 1}, dw);
  w.node("Add", {"x", "bias"}, "biased", "/bias");
  std::vector<uint8_t> ra;
  le::hcAttrS(ra, "cubic");
  le::test::attrS(ra, "coordinate_transformation_mode", "half_pixel");
  if (s.withCoeff) le::test::attrF(ra, "cubic_coeff_a", s.coeff);
  if (s.excludeOutside) le::hcAttrI(ra, "exclude_outside", 1);
  // The empty second input leaves roi unset; the scales double only H and W.
  w.node("Resize", {"biased", "", "scales"}, "up", s.resizeName, ra);
  std::vector<uint8_t> ca;
  // group equal to the channel count, with weights shaped {c,1,1,1}, makes the Conv depthwise.
  le::hcAttrI(ca, "group", c);
  w.node("Conv", {"up", "dw"}, "y", "/conv", ca);
  if (s.secondReader) w.node("Identity", {"up"}, "up_copy", "/copy");
  // Adds an Identity whose output takes the given name, so a test can occupy a name the rewrite
  // would generate.
  if (!s.extraValue.empty()) w.node("Identity", {"x"}, s.extraValue, "/extra");
  return w.model();
}

// A single standard-normal x of the head's shape.
std::vector<Tensor> headInputs(const HeadShape& s, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Tensor x{"x", {1, s.channels, s.size, s.size}, {}};
  for (size_t i = 0; i < elements(x.shape); ++i) x.data.push_back(normal(rng));
  return {x};
}

TEST(RewriteHeadCubicResize, ReplacesTheDirectorsHeadResize) {
  for (const Fixture& f : {kDirector, kDirectorBatch2}) {
    const Bytes original = fixtureGraph(f.name, f.subdir);
    Bytes model = original;
    ASSERT_EQ(le::rewriteHeadCubicResize(model), 1u);
    const auto before = summarise(original), after = summarise(model);
    size_t index = 0;
    while (before.names[index] != "/head/Resize") ++index;
    const std::string prefix = "rz" + std::to_string(index);
    // The Resize becomes Pad, depthwise Conv and DepthToSpace, a net gain of two nodes. The tail
    // keeps the Resize's outputs, so downstream readers are unchanged.
    EXPECT_EQ(after.nodes.size(), before.nodes.size() + 2);
    EXPECT_EQ(after.names[index], "/head/Resize/pad");
    EXPECT_EQ(after.names[index + 1], "/head/Resize/dwconv");
    EXPECT_EQ(after.names[index + 2], "/head/Resize/d2s");
    EXPECT_EQ(after.nodes[index].inputs, (std::vector<std::string>{before.nodes[index].inputs[0], prefix + "_pads"}));
    EXPECT_EQ(after.nodes[index + 2].outputs, before.nodes[index].outputs);
    // Two initializers are added, the pads and the filter weights, with the weights last.
    EXPECT_EQ(after.initializers.size(), before.initializers.size() + 2);
    EXPECT_EQ(after.initializers.back(), prefix + "_dw_w");
    // The other Resize in the graph is left as it is.
    EXPECT_EQ(after.countOp("Resize"), 1u);  // the motion field's linear Resize stays
    const float diff = oracleDiff(f, original, model);
    report(std::string("head cubic Resize -> Pad+Conv+DepthToSpace on director ") + f.subdir, diff);
    // Bounded at 1e-4, looser than the 1e-5 used for GridSample.
    EXPECT_LE(diff, 1e-4f);
  }
}

TEST(RewriteHeadCubicResize, RefusesWhatItCannotPlace) {
  struct Case {
    const char* name;
    Bytes model;
  } cases[] = {
      {"two cubic x2 Resize nodes", fixtureGraph("two_cubic")},
      {"align_corners transform", fixtureGraph("cubic_align_corners")},
      {"per-channel bias of another width upstream", fixtureGraph("channel_mismatch")},
      {"exclude_outside", headGraph(withChange([](HeadShape& s) { s.excludeOutside = true; }))},
      {"Resize output read twice", headGraph(withChange([](HeadShape& s) { s.secondReader = true; }))},
      {"new name already taken", headGraph(withChange([](HeadShape& s) { s.extraValue = "rz1_convout"; }))},
      {"bias of one channel", headGraph(withChange([](HeadShape& s) { s.biasChannels = 1; }))},
      {"featsynth (linear Resize only)", fixtureGraph("featsynth")},
      {"no graph", {0x08, 0x08}},
  };
  // Every refusal must return 0 and leave the bytes identical. The two-byte "no graph" model
  // included.
  for (const auto& c : cases) {
    Bytes model = c.model;
    EXPECT_EQ(le::rewriteHeadCubicResize(model), 0u) << c.name;
    EXPECT_EQ(model, c.model) << c.name;
  }
}

// Values of a FLOAT initializer in a model.
std::vector<float> initializerValues(const Bytes& model, const std::string& name) {
  // Scans the graph's field-5 entries for one whose field-8 string equals name, then reads its
  // field-9 bytes as floats. Trailing bytes beyond a multiple of 4 are dropped, and an empty
  // vector means no match.
  le::GsReader r(le::gsGraphOf(model));
  le::GsField f;
  while (r.next(f)) {
    if (f.field != 5 || le::gsFirstStr(f.payload, 8) != name) continue;
    const std::string raw = le::gsFirstStr(f.payload, 9);
    std::vector<float> v(raw.size() / 4);
    std::memcpy(v.data(), raw.data(), v.size() * 4);
    return v;
  }
  return {};
}

TEST(RewriteHeadCubicResize, UnnamedResizeAndDefaultCoefficient) {
  // With the name cleared, generated node names fall back to the "/Resize" prefix.
  Bytes model = headGraph(withChange([](HeadShape& s) { s.resizeName.clear(); }));
  ASSERT_EQ(le::rewriteHeadCubicResize(model), 1u);
  const auto s = summarise(model);
  EXPECT_EQ(s.names[1], "/Resize/pad");
  EXPECT_EQ(s.names[2], "/Resize/dwconv");
  EXPECT_EQ(s.names[3], "/Resize/d2s");
  // a = -0.75: W(1.75), W(0.75), W(0.25), W(1.25) for phase 0, which sum to 1.
  const double phase0[5] = {-0.03515625, 0.26171875, 0.87890625, -0.10546875, 0.0};
  // phase1 is phase0 reversed. Both sum to 1: -0.03515625 + 0.26171875 + 0.87890625 - 0.10546875 =
  // 1.0.
  const double phase1[5] = {0.0, -0.10546875, 0.87890625, 0.26171875, -0.03515625};
  const std::vector<float> w = initializerValues(model, "rz1_dw_w");
  // 4 channels × 4 phases × 5×5 taps = 400 weights.
  ASSERT_EQ(w.size(), 4u * 4u * 25u);
  for (int c = 0; c < 4; ++c)
    for (int py = 0; py < 2; ++py)
      for (int px = 0; px < 2; ++px)
        for (int r = 0; r < 5; ++r)
          for (int k = 0; k < 5; ++k) {
            // Each kernel is the outer product of a row phase and a column phase.
            const double want = (py ? phase1 : phase0)[r] * (px ? phase1 : phase0)[k];
            // Output channel 4c+2py+px holds phase (py,px) of channel c. For example c=1, py=1,
            // px=0 is channel 6, with weights starting at 150.
            EXPECT_NEAR(w[((4 * c + 2 * py + px) * 5 + r) * 5 + k], want, 1e-7);
          }
}

// The filter against ORT's cubic Resize, pixel by pixel, borders included.
TEST(RewriteHeadCubicResize, FilterMatchesTheCubicResizeIncludingBorders) {
  struct Case {
    const char* name;
    HeadShape head;
  } cases[] = {
      {"default a", {}},
      {"a = -0.5", withChange([](HeadShape& s) {
         s.withCoeff = true;
         s.coeff = -0.5f;
       })},
      {"scales as float_data", withChange([](HeadShape& s) { s.scalesAsFloatData = true; })},
      {"16 channels, odd size", withChange([](HeadShape& s) {
         s.channels = 16;
         s.size = 13;
       })},
  };
  for (const auto& c : cases) {
    const Bytes original = headGraph(c.head);
    Bytes model = original;
    ASSERT_EQ(le::rewriteHeadCubicResize(model), 1u) << c.name;
    const auto inputs = headInputs(c.head, 3);
    const Tensor want = run(original, inputs), got = run(model, inputs);
    ASSERT_EQ(want.shape, got.shape);
    // n is the upscaled side, twice the input size.
    const int64_t n = 2 * c.head.size;
    float border = 0.0f, interior = 0.0f;
    for (int64_t ch = 0; ch < c.head.channels; ++ch)
      for (int64_t y = 0; y < n; ++y)
        for (int64_t x = 0; x < n; ++x) {
          const size_t i = static_cast<size_t>((ch * n + y) * n + x);
          const float d = std::fabs(want.data[i] - got.data[i]);
          // The outer three rows and columns on each side are reported apart from the interior, so
          // any error there shows up on its own.
          const bool edge = y < 3 || x < 3 || y >= n - 3 || x >= n - 3;
          float& m = edge ? border : interior;
          m = std::max(m, d);
        }
    report(std::string("head filter vs cubic Resize (") + c.name + "), border", border);
    report(std::string("head filter vs cubic Resize (") + c.name + "), interior", interior);
    EXPECT_LE(border, 1e-4f) << c.name;
    EXPECT_LE(interior, 1e-4f) << c.name;
  }
}

// ----------------------------------------------------- warp block

TEST(FindWarpBlock, FindsTheDirectorsBlock) {
  // Returns the block's node count; the reason is filled when nothing is found.
  le::WarpBlock block;
  std::string reason;
  EXPECT_EQ(le::findWarpBlock(fixtureGraph("director"), &block, reason), 11u) << reason;
  EXPECT_EQ(block.exit, "warped");
  EXPECT_EQ(block.grid, "grid");
  EXPECT_EQ(block.boundary, "boundary");
  EXPECT_EQ(block.nodes, 11u);
  // The bench's warp-only graph holds the same block.
  EXPECT_EQ(le::findWarpBlock(fixtureGraph("warp_block"), &block, reason), 11u) << reason;
  EXPECT_EQ(block.grid, "grid");
  // After the GridSample rewrite the block is found on GridSampleFast.
  Bytes fast = fixtureGraph("director");
  ASSERT_EQ(le::rewriteGridSampleToFast(fast), 1u);
  // A null block pointer is accepted when only the count is needed.
  EXPECT_EQ(le::findWarpBlock(fast, nullptr, reason), 11u) << reason;
}

TEST(RewriteWarpBlock, RefusesWithTheReason) {
  struct Case {
    const char* graph;
    const char* reason;
    // For the last two fixtures findWarpBlock succeeds and only the rewrite's cone step refuses.
    bool foundBeforeTheCone;  // findWarpBlock accepts it; only the cone refuses
  } cases[] = {
      {"gs_nearest", "the fused GridSample is not bilinear/border/align_corners=0", false},
      {"gs_zeros", "the fused GridSample is not bilinear/border/align_corners=0", false},
      {"gs_align_corners", "the fused GridSample is not bilinear/border/align_corners=0", false},
      {"gs_twice", "two GridSamples on the cone's tip", false},
      {"two_concat", "not one Concat consuming P_rgb", false},
      {"featsynth", "not one Concat consuming P_rgb", false},
      {"boundary_shared", "the boundary 'boundary' is also read by ReduceMean", false},
      {"exit_to_add", "the recombination has 2 exits, not 1", false},
      {"warp_block_grid_input", "the grid has no producer", false},
      {"prgb_outside", "P_rgb is also read outside the cone by Mul", true},
      {"cone_escape", "cone value 'dxx' escapes to Mul", true},
  };
  for (const auto& c : cases) {
    const Bytes original = fixtureGraph(c.graph);
    std::string reason;
    // A nonzero count counts as found.
    EXPECT_EQ(le::findWarpBlock(original, nullptr, reason) > 0, c.foundBeforeTheCone) << c.graph;
    if (!c.foundBeforeTheCone) {
      // The find's reason is only compared when the find itself fails.
      EXPECT_EQ(reason, c.reason) << c.graph;
    }
    Bytes model = original;
    // Cleared so that only the rewrite's own message is compared.
    reason.clear();
    EXPECT_EQ(le::rewriteWarpBlockToCustomOp(model, reason), 0u) << c.graph;
    EXPECT_EQ(reason, c.reason) << c.graph;
    EXPECT_EQ(model, original) << c.graph;
  }
}

TEST(RewriteWarpBlock, OneWarpDirectorNodeReplacesConeSampleAndRecombination) {
  for (const Fixture& f : {kDirector, kDirectorBatch2}) {
    const Bytes original = fixtureGraph(f.name, f.subdir);
    Bytes model = original;
    std::string reason;
    ASSERT_EQ(le::rewriteWarpBlockToCustomOp(model, reason), 11u) << reason;
    const auto before = summarise(original), after = summarise(model);
    // One node takes the place of the 11 block nodes, the cone (Pad, three
    // Convs, Concat) and what fed only them: the Constant of the Pad and the
    // curvature weights from the grid (11 nodes per axis and their product),
    // which ONNX Runtime would otherwise go on computing for nobody.
    EXPECT_EQ(after.nodes.size(), before.nodes.size() - 11 - 5 - 24 + 1);
    EXPECT_EQ(after.countOp("Floor"), 0u);
    EXPECT_EQ(after.countOp("Constant"), 0u);
    EXPECT_EQ(after.countOp("Transpose"), before.countOp("Transpose") - 2);
    EXPECT_EQ(after.countOp("GridSample"), 0u);
    EXPECT_EQ(after.countOp("Concat"), 0u);
    EXPECT_EQ(after.countOp("Pad"), 0u);
    EXPECT_EQ(after.countOp("Slice"), before.countOp("Slice") - 6);  // 4 sampled, 2 grid
    EXPECT_EQ(after.tavimornImports, 1u);
    ASSERT_EQ(after.countOp("WarpDirector"), 1u);
    for (size_t i = 0; i < after.nodes.size(); ++i) {
      if (after.nodes[i].op != "WarpDirector") continue;
      EXPECT_EQ(after.names[i], "le_warp_director");
      EXPECT_EQ(after.domains[i], "com.tavimorn");
      // The new node reads P_rgb and the grid directly and writes "warped", the block's former
      // exit, so consumers are untouched.
      EXPECT_EQ(after.nodes[i].inputs, (std::vector<std::string>{"P_rgb", "grid"}));
      EXPECT_EQ(after.nodes[i].outputs, (std::vector<std::string>{"warped"}));
    }
    const float diff = oracleDiff(f, original, model);
    report(std::string("warp block -> WarpDirector on director ") + f.subdir, diff);
    EXPECT_LE(diff, 1e-4f);
  }
}

TEST(Rewrites, AllInTheRenderersOrderStillComputeTheDirector) {
  const Bytes original = fixtureGraph("director");
  Bytes model = original;
  std::string reason;
  EXPECT_EQ(le::rewriteWarpBlockToCustomOp(model, reason), 11u) << reason;
  // The warp rewrite has already consumed the only GridSample, so this finds nothing.
  EXPECT_EQ(le::rewriteGridSampleToFast(model), 0u);  // the warp took the only one
  EXPECT_EQ(le::normaliseStudentBlend(model), 1u);
  EXPECT_EQ(le::rewriteHeadCubicResize(model), 1u);
  // Two rewrites add custom-domain nodes, yet only one import results.
  EXPECT_EQ(summarise(model).tavimornImports, 1u);
  const float diff = oracleDiff(kDirector, original, model);
  report("all rewrites on director", diff);
  EXPECT_LE(diff, 1e-4f);
}

// ----------------------------------------------------- source cone

TEST(SourceCone, CountsTheConcatsReadingPrgb) {
  struct Case {
    const char* graph;
    size_t count;
    const char* name;
  } cases[] = {
      {"director", 1, "boundary"},
      {"two_concat", 2, ""},
      {"featsynth", 0, ""},
  };
  for (const auto& c : cases) {
    // Starts as "stale" to show the name is overwritten in every case: with the boundary for a
    // single Concat, and with an empty string for two or none.
    std::string name = "stale";
    EXPECT_EQ(le::findSourceConeBoundary(fixtureGraph(c.graph), name), c.count) << c.graph;
    EXPECT_EQ(name, c.name) << c.graph;
  }
}

// The Neg output is both a graph output and a Concat input, so a cone value escapes to the
// outputs.
Bytes coneOutputGraph() {
  le::test::ModelWriter w;
  w.input("P_rgb", {1, 3, 4, 4});
  w.output("rgb", {1, 6, 4, 4});
  w.output("negated", {1, 3, 4, 4});
  w.node("Neg", {"P_rgb"}, "negated", "/neg");
  std::vector<uint8_t> axis;
  le::hcAttrI(axis, "axis", 1);
  w.node("Concat", {"P_rgb", "negated"}, "rgb", "/concat", axis);
  return w.model();
}

TEST(SourceCone, BuildersRefuseWithTheReason) {
  struct Case {
    const char* name;
    Bytes model;
    std::string boundary;
    const char* reason;
  } cases[] = {
      {"P_rgb read by a Mul outside", fixtureGraph("prgb_outside"), "boundary",
       "P_rgb is also read outside the cone by Mul"},
      {"Dxx read by a Mul outside", fixtureGraph("cone_escape"), "boundary", "cone value 'dxx' escapes to Mul"},
      {"cone value is a graph output", coneOutputGraph(), "rgb", "cone value 'negated' escapes to the graph outputs"},
      {"no P_rgb input", fixtureGraph("featsynth"), "warped", "no P_rgb input"},
      {"no graph", {0x08, 0x08}, "boundary", "no graph"},
      {"cone reaches another input", fixtureGraph("director"), "blend", "cone reads graph input 'pooled64'"},
      {"unknown boundary", fixtureGraph("director"), "nothing", "cone leaf 'nothing' has no producer"},
  };
  // The same dimensions are handed to the per-frame builder in every case; they must not change
  // which refusal comes first.
  const int64_t dims[4] = {1, 12, 64, 64};
  for (const auto& c : cases) {
    // Starts non-empty, as an output buffer that already holds something.
    Bytes out{9};
    std::string reason;
    EXPECT_FALSE(le::buildSourceConePrep(c.model, c.boundary, out, reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    reason.clear();
    // Both builders must refuse each model with the same reason as the prep builder.
    EXPECT_FALSE(le::buildSourceConePerFrame(c.model, c.boundary, dims, 4, out, reason)) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// Initializers of `model` that none of its nodes reads; ONNX Runtime warns
// about each one when it opens the model.
std::vector<std::string> unreadInitializers(const Bytes& model) {
  // Collects every value any node reads, then keeps the initializers outside that set.
  const auto s = summarise(model);
  std::unordered_set<std::string> read;
  for (const auto& n : s.nodes) read.insert(n.inputs.begin(), n.inputs.end());
  std::vector<std::string> unread;
  for (const auto& name : s.initializers)
    if (!read.count(name)) unread.push_back(name);
  return unread;
}

TEST(SourceCone, PrepThenPerFrameReproducesTheDirector) {
  for (const Fixture& f : {kDirector, kDirectorBatch2}) {
    const Bytes original = fixtureGraph(f.name, f.subdir);
    std::string boundary, reason;
    // Exactly one Concat reads P_rgb, and its output becomes the boundary.
    ASSERT_EQ(le::findSourceConeBoundary(original, boundary), 1u);
    Bytes prep;
    ASSERT_TRUE(le::buildSourceConePrep(original, boundary, prep, reason)) << reason;
    const auto p = summarise(prep);
    EXPECT_EQ(p.inputs, (std::vector<std::string>{"P_rgb"}));
    EXPECT_EQ(p.outputs, (std::vector<std::string>{"boundary"}));
    EXPECT_EQ(p.countOp("Concat"), 1u);
    EXPECT_EQ(p.countOp("GridSample"), 0u);
    // The prep graph carries only what the cone reads, not the whole graph's
    // weights.
    EXPECT_EQ(unreadInitializers(prep), std::vector<std::string>{});
    EXPECT_FALSE(p.initializers.empty());

    // The renderer reads the boundary's dimensions from the prep session.
    Ort::SessionOptions options = sessionOptions();
    Ort::Session prepSession = le::ortSessionFromBytes(prep, options);
    const auto declared = prepSession.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    // The declared output shape must be concrete, since the renderer reads it from the session.
    EXPECT_EQ(declared, (std::vector<int64_t>{f.batch, 12, f.crop, f.crop}));

    const auto inputs = directorInputs(f.batch, f.crop, 11);
    const Tensor cone = run(prep, {inputs[1]});
    ASSERT_EQ(cone.shape, (std::vector<int64_t>{f.batch, 12, f.crop, f.crop}));
    for (bool symbolicBatch : {false, true}) {
      std::vector<int64_t> dims = cone.shape;
      // A -1 batch dimension checks the per-frame graph with a symbolic batch.
      if (symbolicBatch) dims[0] = -1;
      Bytes perFrame;
      ASSERT_TRUE(le::buildSourceConePerFrame(original, boundary, dims.data(), dims.size(), perFrame, reason))
          << reason;
      const auto s = summarise(perFrame);
      EXPECT_EQ(s.inputs, (std::vector<std::string>{"pooled64", "kp_driving", "kp_source", "boundary"}));
      EXPECT_EQ(s.countOp("Concat"), 0u);
      EXPECT_EQ(s.countOp("GridSample"), 1u);
      // ... and the per-frame graph none of the cone's.
      EXPECT_EQ(unreadInitializers(perFrame), std::vector<std::string>{});
      // Per-frame inputs are the director's other three inputs plus the boundary computed by the
      // prep graph.
      std::vector<Tensor> frameInputs = {inputs[0], inputs[2], inputs[3], {"boundary", cone.shape, cone.data}};
      // Chains prep and per-frame against the whole director on the same inputs, with a bound of
      // 1e-5.
      const float diff = maxAbsDiff(run(original, inputs), run(perFrame, frameInputs));
      report(std::string("prep + per-frame vs director ") + f.subdir + (symbolicBatch ? " (symbolic batch)" : ""),
             diff);
      EXPECT_LE(diff, 1e-5f);
    }
  }
}

// ----------------------------------------------------- malformed bytes

TEST(Rewrites, MalformedModelsThrowTheDecodingError) {
  const Bytes director = fixtureGraph("director");
  // The graph's length now runs past the end of the model.
  const Bytes cut(director.begin(), director.end() - director.size() / 3);
  // Each entry point is wrapped to take the mutable bytes, so one loop can drive them all.
  std::vector<std::pair<const char*, std::function<void(Bytes&)>>> calls = {
      {"graphHasBakedGridSampleFast", [](Bytes& m) { le::graphHasBakedGridSampleFast(m); }},
      {"rewriteGridSampleToFast", [](Bytes& m) { le::rewriteGridSampleToFast(m); }},
      {"normaliseStudentBlend", [](Bytes& m) { le::normaliseStudentBlend(m); }},
      {"rewriteHeadCubicResize", [](Bytes& m) { le::rewriteHeadCubicResize(m); }},
      {"findWarpBlock", [](Bytes& m) { std::string r; le::findWarpBlock(m, nullptr, r); }},
      {"rewriteWarpBlockToCustomOp", [](Bytes& m) { std::string r; le::rewriteWarpBlockToCustomOp(m, r); }},
      {"findSourceConeBoundary", [](Bytes& m) { std::string n; le::findSourceConeBoundary(m, n); }},
      {"buildSourceConePrep", [](Bytes& m) { Bytes o; std::string r; le::buildSourceConePrep(m, "boundary", o, r); }},
      {"buildSourceConePerFrame",
       [](Bytes& m) {
         Bytes o;
         std::string r;
         const int64_t d[1] = {1};
         le::buildSourceConePerFrame(m, "boundary", d, 1, o, r);
       }},
  };
  for (auto& [name, call] : calls) {
    Bytes m = cut;
    try {
      // The call must throw std::runtime_error with "onnx: truncated". Returning normally is a
      // failure, and any other exception type escapes to gtest.
      call(m);
      ADD_FAILURE() << name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "onnx: truncated") << name;
    }
    // Even a call that throws must leave the bytes unchanged.
    EXPECT_EQ(m, cut) << name;
  }
}

}  // namespace
