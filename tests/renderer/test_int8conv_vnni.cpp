/*
 * Tests an int8 convolution at three levels: the integer kernel against a scalar reference on
 * every compiled SIMD target with both dot-product paths, the quantization parameters and shape
 * checks on their own, and the operator inside ONNX Runtime against a float Conv. Shapes come from
 * makeShape, and inputs come from randomInts or randomVec with fixed seeds, so every failure
 * reproduces. The ORT tests also require the session output to match a direct int8Conv call bit
 * for bit. A last test reruns this binary in child processes to see whether profiling totals are
 * printed at exit.
 */
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops_test_util.h"
#include "renderer/int8conv_vnni.h"

namespace {

using le::test::randomVec;

using le::Int8ConvShape;

// Builds a shape with a square k x k kernel. strides and dil are read as {H, W} and pads as {top,
// left, bottom, right}. The vectors are indexed without checks, so they must hold at least 2, 4
// and 2 values.
Int8ConvShape makeShape(int n, int cin, int h, int w, int cout, int k, std::vector<int> strides,
                        std::vector<int> pads, std::vector<int> dil) {
  Int8ConvShape s;
  s.n = n;
  s.cin = cin;
  s.h = h;
  s.w = w;
  s.cout = cout;
  s.kh = s.kw = k;
  s.strideH = strides[0];
  s.strideW = strides[1];
  s.padTop = pads[0];
  s.padLeft = pads[1];
  s.padBottom = pads[2];
  s.padRight = pads[3];
  s.dilationH = dil[0];
  s.dilationW = dil[1];
  return s;
}

// The integer result as written for the operator: the sum over valid taps of
// W * q, minus zp times the sum of the valid taps' weights.
std::vector<int32_t> refIntegers(const Int8ConvShape& s, const std::vector<int8_t>& w,
                                 const std::vector<uint8_t>& q, int zp) {
  // Walks the NCHW output and, for each output, every tap of the OIHW weights. The input row is iy
  // = oy * strideH + ky * dilationH - padTop, so with padTop 1 the first tap of row 0 falls at iy
  // = -1 and is skipped.
  const int ho = s.outH(), wo = s.outW();
  std::vector<int32_t> out(static_cast<size_t>(s.n) * s.cout * ho * wo);
  for (int n = 0; n < s.n; ++n) {
    for (int oc = 0; oc < s.cout; ++oc) {
      for (int oy = 0; oy < ho; ++oy) {
        for (int ox = 0; ox < wo; ++ox) {
          // 64-bit sums keep the reference itself from overflowing before the final narrowing to
          // int32.
          int64_t acc = 0, wsum = 0;
          for (int ky = 0; ky < s.kh; ++ky) {
            for (int kx = 0; kx < s.kw; ++kx) {
              const int iy = oy * s.strideH + ky * s.dilationH - s.padTop;
              const int ix = ox * s.strideW + kx * s.dilationW - s.padLeft;
              // A skipped tap adds to neither acc nor wsum, which is the same as padding with q =
              // zp. For example, W = 2 and zp = 97 would give 2 * 97 - 97 * 2 = 0.
              if (iy < 0 || iy >= s.h || ix < 0 || ix >= s.w) continue;
              for (int ci = 0; ci < s.cin; ++ci) {
                // Weights are laid out as [cout][cin][kh][kw] and the input as [n][cin][h][w].
                const int wv = w[((static_cast<size_t>(oc) * s.cin + ci) * s.kh + ky) * s.kw + kx];
                acc += wv * q[((static_cast<size_t>(n) * s.cin + ci) * s.h + iy) * s.w + ix];
                wsum += wv;
              }
            }
          }
          out[((static_cast<size_t>(n) * s.cout + oc) * ho + oy) * wo + ox] =
              static_cast<int32_t>(acc - zp * wsum);
        }
      }
    }
  }
  return out;
}

// Pairs a shape with the label that SCOPED_TRACE prints when a case fails.
struct ShapeCase {
  const char* name;
  Int8ConvShape shape;
};

// Channel counts run from 2 to 96, with 3, 5 and 7 mixed in, across stride, dilation, asymmetric
// pads and 1x1 kernels. "one output pixel" is a 3x3 input under a 3x3 kernel with no pads, giving
// a 1x1 output.
std::vector<ShapeCase> shapeCases() {
  return {
      {"24 channels, 3x3, pads 1", makeShape(1, 24, 9, 37, 24, 3, {1, 1}, {1, 1, 1, 1}, {1, 1})},
      {"Cin 5, Cout 7, stride 2", makeShape(1, 5, 11, 10, 7, 3, {2, 2}, {1, 1, 1, 1}, {1, 1})},
      {"Cin 3, dilation 2, pads 2", makeShape(2, 3, 10, 9, 6, 3, {1, 1}, {2, 2, 2, 2}, {2, 2})},
      {"asymmetric pads", makeShape(1, 6, 9, 13, 4, 3, {1, 1}, {0, 1, 2, 0}, {1, 1})},
      {"5x5, mixed stride and dilation",
       makeShape(1, 4, 12, 15, 9, 5, {2, 1}, {1, 0, 0, 2}, {1, 2})},
      {"1x1, no pads", makeShape(1, 8, 5, 3, 5, 1, {1, 1}, {0, 0, 0, 0}, {1, 1})},
      {"one output pixel", makeShape(1, 2, 3, 3, 3, 3, {1, 1}, {0, 0, 0, 0}, {1, 1})},
      {"96 channels", makeShape(1, 96, 6, 6, 96, 3, {1, 1}, {1, 1, 1, 1}, {1, 1})},
  };
}

// Draws each value uniformly from the closed range [lo, hi] as an int, then casts it to T. The
// caller keeps the range inside T. The same seed always gives the same vector.
template <class T>
std::vector<T> randomInts(size_t n, int lo, int hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(lo, hi);
  std::vector<T> v(n);
  for (T& x : v) x = static_cast<T>(u(rng));
  return v;
}

// ------------------------------------------------------------ integer paths

// Every SIMD target, with its dot-product instruction and with the portable
// loop, gives the exact integers; extremes of q, zp and W included.
TEST(Int8ConvIntegers, EveryPathGivesTheExactIntegers) {
  // Collects the path names so the test can print which paths it actually ran.
  std::set<std::string> paths;
  // Restricts Highway dispatch to one target at a time. The call at the end with 0 restores normal
  // dispatch for later tests.
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    for (le::Int8Dot dot : {le::Int8Dot::Best, le::Int8Dot::Portable}) {
      const std::string path = le::int8DotName(dot);
      paths.insert(path);
      SCOPED_TRACE(path);
      // The seed restarts at 1 for each path, so every target and dot-product path sees identical
      // inputs.
      uint32_t seed = 1;
      for (const ShapeCase& c : shapeCases()) {
        SCOPED_TRACE(c.name);
        const Int8ConvShape& s = c.shape;
        const size_t wn = static_cast<size_t>(s.cout) * s.cin * s.kh * s.kw;
        const size_t qn = static_cast<size_t>(s.n) * s.cin * s.h * s.w;
        struct Fill {
          const char* name;
          int qlo, qhi, wlo, whi, zp;
        };
        // The extreme fills make every product the same. With 96 channels and 9 taps (864 taps),
        // 255 * 127 * 864 = 27,980,640 and 255 * -128 * 864 = -28,200,960, both within int32. Zero
        // point 255 gives the largest subtraction.
        const Fill fills[] = {{"random", 0, 255, -128, 127, 97},
                              {"largest positive sums", 255, 255, 127, 127, 0},
                              {"largest negative sums", 255, 255, -128, -128, 0},
                              {"zero point 255", 0, 255, -128, 127, 255}};
        for (const Fill& f : fills) {
          SCOPED_TRACE(f.name);
          const auto w = randomInts<int8_t>(wn, f.wlo, f.whi, ++seed);
          const auto q = randomInts<uint8_t>(qn, f.qlo, f.qhi, ++seed);
          const le::Int8ConvWeights prepared(s.cout, s.cin, s.kh, s.kw, w.data());
          const auto want = refIntegers(s, w, q, f.zp);
          // Filling got with 12345 makes any output the kernel leaves unwritten fail the
          // comparison.
          std::vector<int32_t> got(want.size(), 12345);
          le::int8ConvIntegers(s, prepared, q.data(), f.zp, got.data(), dot);
          ASSERT_EQ(got, want);
        }
      }
    }
  }
  // Resets dispatch so later tests run on the best supported target.
  hwy::SetSupportedTargetsForTest(0);
  std::string all;
  for (const std::string& p : paths) all += " " + p;
  std::printf("[ paths    ]%s\n", all.c_str());
}

TEST(Int8ConvIntegers, QuantizationParameters) {
  struct Case {
    float lo, hi;
    float scale;
    int zp;
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f, 0},              // all-zero input
      {0.0f, 2.55f, 2.55f / 255.0f, 0},   // all-positive input keeps min 0
      {-1.0f, 0.0f, 1.0f / 255.0f, 255},  // all-negative input
      // scale 1/64 makes -lo / scale an exact tie, which goes to the even side
      {-127.5f / 64, 127.5f / 64, 1.0f / 64, 128},
      {-126.5f / 64, 128.5f / 64, 1.0f / 64, 126},
      {-0.5f, 2.0f, 2.5f / 255.0f, 51},
  };
  for (const Case& c : cases) {
    const le::Int8Quant q = le::int8QuantFromRange(c.lo, c.hi);
    EXPECT_FLOAT_EQ(q.scale, c.scale) << c.lo << ".." << c.hi;
    EXPECT_EQ(q.zeroPoint, c.zp) << c.lo << ".." << c.hi;
  }
}

// Each shape must throw, and the message must contain the expected text. The overflow case has
// 8000 * 3 * 3 = 72000 taps per output, and the first case has a 3-row kernel over a 2-row input
// with no pads.
TEST(Int8ConvIntegers, RefusesShapesItCannotRun) {
  struct Case {
    const char* name;
    Int8ConvShape shape;
    const char* message;
  };
  const Case cases[] = {
      {"kernel larger than the padded input",
       makeShape(1, 1, 2, 8, 1, 3, {1, 1}, {0, 0, 0, 0}, {1, 1}),
       "Int8ConvVNNI: the 3x3 (dilated) kernel does not fit the padded 2x8 input."},
      {"zero stride", makeShape(1, 1, 4, 4, 1, 3, {0, 1}, {1, 1, 1, 1}, {1, 1}),
       "strides and dilations must be at least 1"},
      {"negative pad", makeShape(1, 1, 4, 4, 1, 3, {1, 1}, {1, -1, 1, 1}, {1, 1}),
       "pads must not be negative"},
      {"accumulator could overflow", makeShape(1, 8000, 4, 4, 1, 3, {1, 1}, {1, 1, 1, 1}, {1, 1}),
       "72000 taps per output could overflow the 32-bit accumulator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = le::test::thrownMessage([&] { le::checkInt8ConvShape(c.shape); });
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

// ------------------------------------------------------------ on ONNX Runtime

struct ConvCase {
  // Label used in failure traces.
  const char* name;
  // The suffix picks both the conv_ and int8conv_ graphs, so the float and int8 sessions share one
  // attribute set.
  const char* graph;  // op_graphs.py suite attribute set
  Int8ConvShape shape;
  // Closed range from which the float input is drawn.
  float xlo, xhi;
};

// Output bound against a float convolution with weights Wf = W * wscale:
// quantizing moves each input by at most half a step, so an output moves by
// at most 0.5 * scale * sum over valid taps of |Wf|. Float rounding adds at
// most about K * 2^-24 of sum |Wf * x| + |bias| in the float convolution
// (K = taps per output) and a few roundings of the result here; 2K + 8
// units of 2^-24 cover both.
TEST(Int8ConvOrt, MatchesAFloatConvWithinTheQuantizationBound) {
  const ConvCase cases[] = {
      {"[1,24,H,W] 3x3 pads 1", "p1", makeShape(1, 24, 20, 28, 24, 3, {1, 1}, {1, 1, 1, 1}, {1, 1}),
       -1.0f, 2.0f},
      {"[1,96,32,32] 3x3 pads 1", "p1",
       makeShape(1, 96, 32, 32, 96, 3, {1, 1}, {1, 1, 1, 1}, {1, 1}), -1.0f, 2.0f},
      {"stride 2", "s2", makeShape(1, 8, 17, 14, 12, 3, {2, 2}, {1, 1, 1, 1}, {1, 1}), -3.0f, 1.0f},
      {"dilation 2, Cin 3", "d2", makeShape(2, 3, 15, 16, 5, 3, {1, 1}, {2, 2, 2, 2}, {2, 2}),
       -0.5f, 0.5f},
      {"asymmetric pads, Cin 7", "asym", makeShape(1, 7, 12, 9, 6, 3, {1, 1}, {0, 1, 2, 0}, {1, 1}),
       -1.0f, 1.0f},
      {"mixed stride, dilation and pads, 5x5", "mixed",
       makeShape(1, 5, 19, 21, 7, 5, {2, 1}, {1, 0, 0, 2}, {1, 2}), -2.0f, 2.0f},
      {"no attributes, 1x1", "plain", makeShape(1, 10, 7, 9, 3, 1, {1, 1}, {0, 0, 0, 0}, {1, 1}),
       -1.0f, 1.0f},
      {"all-positive input quantizes with zero point 0", "p1",
       makeShape(1, 6, 9, 10, 4, 3, {1, 1}, {1, 1, 1, 1}, {1, 1}), 0.5f, 2.0f},
  };
  // Track the largest error and the largest error-to-bound ratio across all cases, for the summary
  // line.
  double worstRatio = 0.0, worstAbs = 0.0;
  uint32_t seed = 40;
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Int8ConvShape& s = c.shape;
    Ort::Session floatConv = le::test::opSession(std::string("conv_") + c.graph, {});
    Ort::Session int8Conv = le::test::opSession(std::string("int8conv_") + c.graph, {false, true});
    const size_t wn = static_cast<size_t>(s.cout) * s.cin * s.kh * s.kw;
    const auto x = randomVec(static_cast<size_t>(s.n) * s.cin * s.h * s.w, c.xlo, c.xhi, ++seed);
    const auto w = randomInts<int8_t>(wn, -127, 127, ++seed);
    // One scale per output channel, as the float reference weights Wf = W * wscale need.
    const auto wscale = randomVec(static_cast<size_t>(s.cout), 0.002f, 0.02f, ++seed);
    const auto bias = randomVec(static_cast<size_t>(s.cout), -0.3f, 0.3f, ++seed);
    std::vector<float> wf(wn);
    for (size_t i = 0; i < wn; ++i) {
      // i / (cin * kh * kw) is the output channel of weight i. With cin 24 and a 3x3 kernel, each
      // channel holds 216 weights, so i = 500 belongs to channel 2.
      wf[i] = static_cast<float>(w[i]) * wscale[i / (static_cast<size_t>(s.cin) * s.kh * s.kw)];
    }
    const std::vector<int64_t> xd{s.n, s.cin, s.h, s.w}, wd{s.cout, s.cin, s.kh, s.kw}, cd{s.cout};
    const auto want = le::test::runSession(
        floatConv, {{"X", xd, x.data()}, {"W", wd, wf.data()}, {"bias", cd, bias.data()}});
    const auto got =
        le::test::runSession(int8Conv, {{"X", xd, x.data()},
                                        {"W", wd, w.data(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8},
                                        {"wscale", cd, wscale.data()},
                                        {"bias", cd, bias.data()}});
    const int ho = s.outH(), wo = s.outW();
    ASSERT_EQ(got.dims, (std::vector<int64_t>{s.n, s.cout, ho, wo}));
    ASSERT_EQ(want.dims, got.dims);

    // Recomputes the quantization the bound needs from the input's actual range. lo and hi start
    // at 0, so the range always contains zero, and an all-positive input keeps lo = 0.
    float lo = 0.0f, hi = 0.0f, maxAbsX = 0.0f;
    for (float v : x) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      maxAbsX = std::max(maxAbsX, std::fabs(v));
    }
    const le::Int8Quant quant = le::int8QuantFromRange(lo, hi);
    if (c.xlo > 0) {
      // With lo at 0, the zero point must be 0, as in the quantization table above.
      EXPECT_EQ(quant.zeroPoint, 0);
    }
    // Counts every tap, padded ones included, so K here never understates the taps per output.
    const double taps = static_cast<double>(s.cin) * s.kh * s.kw;
    for (int n = 0; n < s.n; ++n) {
      for (int oc = 0; oc < s.cout; ++oc) {
        for (int oy = 0; oy < ho; ++oy) {
          for (int ox = 0; ox < wo; ++ox) {
            double sumAbsW = 0.0;
            for (int ky = 0; ky < s.kh; ++ky) {
              for (int kx = 0; kx < s.kw; ++kx) {
                const int iy = oy * s.strideH + ky * s.dilationH - s.padTop;
                const int ix = ox * s.strideW + kx * s.dilationW - s.padLeft;
                // Padded taps add nothing to sumAbsW, matching the valid-tap sum in the bound.
                if (iy < 0 || iy >= s.h || ix < 0 || ix >= s.w) continue;
                for (int ci = 0; ci < s.cin; ++ci) {
                  sumAbsW += std::fabs(
                      wf[((static_cast<size_t>(oc) * s.cin + ci) * s.kh + ky) * s.kw + kx]);
                }
              }
            }
            // First term: half a quantization step on every valid input. Second term: float
            // rounding, (2K + 8) units of 2^-24 on the magnitude of the float sum plus bias.
            const double bound =
                0.5 * quant.scale * sumAbsW +
                (2 * taps + 8) * 0x1p-24 * (sumAbsW * maxAbsX + std::fabs(bias[oc]));
            const size_t i = ((static_cast<size_t>(n) * s.cout + oc) * ho + oy) * wo + ox;
            // Both outputs are widened to double, so the difference itself adds no float32
            // rounding.
            const double err = std::fabs(static_cast<double>(got.data[i]) - want.data[i]);
            ASSERT_LE(err, bound) << "output " << i;
            // The ratio shows how close the case came to its bound, not just whether it passed.
            worstRatio = std::max(worstRatio, err / bound);
            worstAbs = std::max(worstAbs, err);
          }
        }
      }
    }
    // The operator on ORT and the pure function agree bit for bit, and the
    // portable loop gives the same floats as the best one.
    const le::Int8ConvWeights prepared(s.cout, s.cin, s.kh, s.kw, w.data());
    // The same scratch serves both calls, so the second call also runs with scratch left over from
    // the first.
    le::Int8ConvScratch scratch;
    std::vector<float> best(got.data.size()), portable(got.data.size());
    le::int8Conv(s, prepared, x.data(), wscale.data(), bias.data(), best.data(), scratch);
    le::int8Conv(s, prepared, x.data(), wscale.data(), bias.data(), portable.data(), scratch,
                 le::Int8Dot::Portable);
    // Exact equality: the ORT operator and the direct call must produce identical floats.
    EXPECT_EQ(got.data, best);
    EXPECT_EQ(best, portable);
  }
  std::printf("[ measured ] Int8ConvVNNI vs float Conv: max abs %.3g, max error/bound %.3f\n",
              worstAbs, worstRatio);
}

// With every input 0, the quantization table expects scale 0 and zero point 0. Each output must
// then equal its channel's bias exactly, with no tolerance.
TEST(Int8ConvOrt, AllZeroInputGivesTheBias) {
  Ort::Session int8Conv = le::test::opSession("int8conv_p1", {false, true}, 2);
  const int cin = 6, cout = 5, h = 7, w = 9;
  std::vector<float> x(static_cast<size_t>(cin) * h * w, 0.0f);
  const auto weights = randomInts<int8_t>(static_cast<size_t>(cout) * cin * 9, -127, 127, 3);
  const auto wscale = randomVec(cout, 0.01f, 0.02f, 4);
  const auto bias = randomVec(cout, -1.0f, 1.0f, 5);
  const auto got = le::test::runSession(
      int8Conv, {{"X", {1, cin, h, w}, x.data()},
                 {"W", {cout, cin, 3, 3}, weights.data(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8},
                 {"wscale", {cout}, wscale.data()},
                 {"bias", {cout}, bias.data()}});
  ASSERT_EQ(got.data.size(), static_cast<size_t>(cout) * h * w);
  // Batch is 1, so i / (h * w) is the output channel of element i.
  for (size_t i = 0; i < got.data.size(); ++i) ASSERT_EQ(got.data[i], bias[i / (h * w)]) << i;
}

// Weights that arrive as a graph input may change from one run to the next;
// each run must use its own.
TEST(Int8ConvOrt, WeightsThatChangeBetweenRunsAreUsed) {
  // The same session runs three times, so nothing derived from one run's weights may carry into
  // the next.
  Ort::Session int8Conv = le::test::opSession("int8conv_p1", {false, true});
  const Int8ConvShape s = makeShape(1, 4, 6, 6, 3, 3, {1, 1}, {1, 1, 1, 1}, {1, 1});
  const auto x = randomVec(4 * 36, -1.0f, 1.0f, 9);
  const auto wscale = randomVec(3, 0.01f, 0.02f, 10);
  const std::vector<float> bias(3, 0.0f);
  // Seed 11 returns after 12, so reusing the second run's weights would show as a mismatch on the
  // third.
  for (uint32_t seed : {11u, 12u, 11u}) {
    const auto w = randomInts<int8_t>(3 * 4 * 9, -127, 127, seed);
    const auto got = le::test::runSession(
        int8Conv, {{"X", {1, 4, 6, 6}, x.data()},
                   {"W", {3, 4, 3, 3}, w.data(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8},
                   {"wscale", {3}, wscale.data()},
                   {"bias", {3}, bias.data()}});
    // Weights are prepared fresh for each seed, so each expected result depends only on that run's
    // weights.
    const le::Int8ConvWeights prepared(3, 4, 3, 3, w.data());
    le::Int8ConvScratch scratch;
    std::vector<float> want(got.data.size());
    le::int8Conv(s, prepared, x.data(), wscale.data(), bias.data(), want.data(), scratch);
    EXPECT_EQ(got.data, want) << "weights of seed " << seed;
  }
}

TEST(Int8ConvOrt, Refusals) {
  // Attributes the operator cannot run are refused when the session is made.
  struct GraphCase {
    const char* graph;
    const char* message;
  };
  const GraphCase graphs[] = {
      {"int8conv_group2", "Int8ConvVNNI: group=2 is not supported"},
      {"int8conv_badstrides",
       "Int8ConvVNNI: attribute 'strides' must hold 2 values of at least 1, "
       "found [1,1,1]."},
  };
  for (const GraphCase& c : graphs) {
    SCOPED_TRACE(c.graph);
    // Building the session must throw, and its message must contain the expected text.
    const std::string msg = le::test::thrownMessage([&] {
      le::test::opSession(c.graph, {false, true});
    });
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }

  // Inputs it cannot run are refused at run time.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct RunCase {
    const char* name;
    const char* graph;
    std::vector<int64_t> xd, wd, sd;
    float xfill;
    const char* message;
  };
  const RunCase runs[] = {
      {"W expects other input channels",
       "int8conv_p1",
       {1, 4, 5, 5},
       {2, 3, 3, 3},
       {2},
       1.0f,
       "Int8ConvVNNI: W [2,3,3,3] expects 3 input channels but X [1,4,5,5] has 4."},
      {"one scale short",
       "int8conv_p1",
       {1, 3, 5, 5},
       {2, 3, 3, 3},
       {1},
       1.0f,
       "the weight scale [1] and bias [2] must both be [2]"},
      {"NaN input",
       "int8conv_p1",
       {1, 3, 5, 5},
       {2, 3, 3, 3},
       {2},
       nan,
       "Int8ConvVNNI: the input holds a NaN or an infinity"},
      {"kernel larger than the input",
       "int8conv_plain",
       {1, 3, 2, 2},
       {2, 3, 3, 3},
       {2},
       1.0f,
       "does not fit the padded 2x2 input"},
  };
  for (const RunCase& c : runs) {
    SCOPED_TRACE(c.name);
    Ort::Session session = le::test::opSession(c.graph, {false, true});
    // The whole input takes xfill, so the NaN case fills every element with NaN.
    std::vector<float> x(le::test::elementCount(c.xd), c.xfill);
    // All weights are 1. Only the shapes and the input fill differ between cases.
    std::vector<int8_t> w(le::test::elementCount(c.wd), 1);
    // The bias length always comes from W's output channels, so in "one scale short" only the
    // scale has the wrong length.
    std::vector<float> scale(le::test::elementCount(c.sd), 0.1f), bias(c.wd[0], 0.0f);
    const std::string msg = le::test::thrownMessage([&] {
      le::test::runSession(session, {{"X", c.xd, x.data()},
                                     {"W", c.wd, w.data(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8},
                                     {"wscale", c.sd, scale.data()},
                                     {"bias", {c.wd[0]}, bias.data()}});
    });
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

// LE_INT8_PROF is read once per process and its totals printed at exit, so
// each setting runs one convolution in a child process: this binary, run
// again on one test.
TEST(Int8ConvProfile, PrintedAtExitOnlyWhenAsked) {
  // readlink writes no terminating zero. The zeroed buffer, read with one byte less than its size,
  // keeps one in place.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  le::test::TempDir dir;
  const struct {
    const char* env;
    bool printed;
  } cases[] = {{"LE_INT8_PROF=1", true}, {"LE_INT8_PROF=0", false}, {"LE_INT8_PROF=", false}};
  for (const auto& c : cases) {
    const std::string log = dir / "stderr.txt";
    // The child runs only the all-zero-input test, with stdout discarded and stderr captured in a
    // file. The executable path is quoted in case it contains spaces.
    const std::string cmd = std::string("env ") + c.env + " '" + self +
                            "' --gtest_filter=Int8ConvOrt.AllZeroInputGivesTheBias > /dev/null 2> '" +
                            log + "'";
    // A nonzero status means the child test failed or could not start.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.env;
    const std::string text = le::test::readFile(log);
    // The profile line is printed to stderr at exit, so its marker must appear in the log exactly
    // when the setting asks for it.
    EXPECT_EQ(text.find("[le] int8 profile: minmax ") != std::string::npos, c.printed)
        << c.env << "\n" << text;
  }
}

}  // namespace
