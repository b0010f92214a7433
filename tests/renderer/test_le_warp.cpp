/*
 * Checks the fused director warp against a scalar oracle and against ONNX Runtime. The oracle
 * samples each output pixel bilinearly at a grid position and blends the value and its second
 * differences from the four neighbouring taps. It then corrects the result with per-axis weights.
 * The pure kernel must reproduce the oracle's bits on every SIMD target, including NaN, infinite
 * and far-out grid values. Further tests cover pixel-centre sampling, row-band clipping, agreement
 * with the unfused ORT graph within 1e-4, bit equality with the pure kernel and the refusals for
 * wrong shapes.
 */
#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ops_test_util.h"
#include "renderer/le_warp.h"

namespace {

using le::test::sameBits;
using le::test::randomVec;

// ------------------------------------------------------------ scalar oracle
// The fused formula tap by tap, every neighbour clamped on its own, as the
// unfused graph's edge padding would have it.

struct Image {
  const float* s;
  int H, W;
  // Each coordinate is clamped on its own, so off-image taps repeat the nearest edge pixel; with
  // H=1 every y lands on row 0.
  float at(int y, int x) const {
    y = std::clamp(y, 0, H - 1);
    x = std::clamp(x, 0, W - 1);
    return s[static_cast<size_t>(y) * W + x];
  }
  float dyy(int y, int x) const { return (at(y - 1, x) - 2.0f * at(y, x)) + at(y + 1, x); }
  // v, Dxx, Dyy, Dxxyy at (y, x).
  void quantities(int y, int x, float q[4]) const {
    const float v = at(y, x);
    q[0] = v;
    q[1] = (at(y, x - 1) - 2.0f * v) + at(y, x + 1);
    q[2] = dyy(y, x);
    // The horizontal second difference of the vertical ones; each of the three dyy calls clamps
    // its own taps.
    q[3] = (dyy(y, x - 1) - 2.0f * dyy(y, x)) + dyy(y, x + 1);
  }
};

// h is the correction weight, f the bilinear fraction, t0 and t1 the two tap indices along one
// axis.
struct Axis {
  float h, f;
  int t0, t1;
};

Axis refAxis(float g, int size) {
  // Maps g so that -1 and 1 fall on the outer pixel edges, not the centres: g=0 with size 4 gives
  // pos 1.5, taps 1 and 2, f 0.5 and h 0.125.
  const float pos = ((g + 1.0f) * static_cast<float>(size) - 1.0f) * 0.5f;
  const float t = pos - std::floor(pos);
  Axis a;
  // h uses the fraction of the unclamped position, so at g=1 with size 4 (pos 3.5) h stays 0.125
  // while the clamped tap gets f 0.
  a.h = ((1.0f - t) * t) * 0.5f;
  float c;
  if (!(pos >= 0.0f)) {  // below the image (or NaN): all weight on index 0
    c = 0.0f;
  } else {
    c = std::min(pos, static_cast<float>(size - 1));
  }
  const float c0 = std::floor(c);
  a.f = c - c0;
  a.t0 = static_cast<int>(c0);
  // At the last index t1 repeats t0, so a clamped position reads the same tap twice.
  a.t1 = std::min(a.t0 + 1, size - 1);
  return a;
}

float refWarp(const Image& img, float gx, float gy) {
  const Axis ax = refAxis(gx, img.W), ay = refAxis(gy, img.H);
  float q00[4], q01[4], q10[4], q11[4];
  img.quantities(ay.t0, ax.t0, q00);
  img.quantities(ay.t0, ax.t1, q01);
  img.quantities(ay.t1, ax.t0, q10);
  img.quantities(ay.t1, ax.t1, q11);
  const float fx = ax.f, fy = ay.f;
  float b[4];
  for (int k = 0; k < 4; ++k) {
    b[k] = (((1 - fx) * (1 - fy)) * q00[k] + (fx * (1 - fy)) * q01[k]) + ((1 - fx) * fy) * q10[k] +
           (fx * fy) * q11[k];
  }
  // The test compares bits, so the kernel must keep this grouping of sums; regrouping them can
  // round differently.
  return ((b[0] - ax.h * b[1]) - ay.h * b[2]) + (ax.h * ay.h) * b[3];
}

std::vector<float> refImage(const std::vector<float>& src, const std::vector<float>& grid, int W,
                            int H) {
  const size_t plane = static_cast<size_t>(H) * W;
  std::vector<float> out(3 * plane);
  for (int c = 0; c < 3; ++c) {
    // The source is planar, one H*W plane per channel, and all three channels share one
    // interleaved (x, y) grid.
    const Image img{src.data() + c * plane, H, W};
    for (size_t p = 0; p < plane; ++p)
      out[c * plane + p] = refWarp(img, grid[2 * p], grid[2 * p + 1]);
  }
  return out;
}

std::vector<float> awkwardGrid(int H, int W, uint32_t seed) {
  // Values reach past [-1, 1], so clamping is exercised on both sides.
  std::vector<float> g = randomVec(static_cast<size_t>(H) * W * 2, -1.3f, 1.3f, seed);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[][2] = {{-1, -1},     {1, 1},          {-1, 1},          {1, -1},
                               {0, 0},       {1e30f, -1e30f}, {-1e30f, 3.0f},   {nan, 0.5f},
                               {0.25f, nan}, {inf, 0.0f},     {0.999f, -0.999f}};
  size_t p = 0;
  for (const auto& s : specials) {
    if (p >= g.size() / 2) break;
    g[2 * p] = s[0];
    g[2 * p + 1] = s[1];
    // Specials go on every second pixel and stop when the image runs out: a 1x19 image holds 10 of
    // the 11, and a single pixel holds only the first.
    p += 2;
  }
  return g;
}

// ------------------------------------------------------------ pure function

TEST(WarpDirector, EveryTargetGivesTheScalarFormulasBits) {
  struct Case {
    const char* name;
    int H, W;
  };
  const Case cases[] = {{"one pixel", 1, 1},    {"one row", 1, 19},    {"one column", 11, 1},
                        {"two by three", 2, 3}, {"odd sizes", 13, 21}, {"wide", 16, 67}};
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    // Pins dispatch to one target, so each compiled path is compared and not only the best one.
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto src = randomVec(3 * static_cast<size_t>(c.H) * c.W, -1.0f, 2.0f, 5);
      const auto grid = awkwardGrid(c.H, c.W, 6);
      const auto want = refImage(src, grid, c.W, c.H);
      // Filled with -9, so any element the kernel fails to write differs from the oracle.
      std::vector<float> got(want.size(), -9.0f);
      le::warpDirector(src.data(), grid.data(), got.data(), c.W, c.H);
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(sameBits(got[i], want[i])) << i << ": " << got[i] << " vs " << want[i];
      }
    }
  }
  // Restores normal dispatch for the tests that follow.
  hwy::SetSupportedTargetsForTest(0);
}

TEST(WarpDirector, PixelCentreReturnsThePixel) {
  // Powers of two keep the centres' grid values and coordinates exact.
  const int H = 4, W = 8;
  const auto src = randomVec(3 * H * W, 0.0f, 1.0f, 8);
  std::vector<float> grid(static_cast<size_t>(H) * W * 2);
  // Every output pixel samples a different source pixel centre, borders too.
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      // The multipliers 5 and 3 are coprime with 8 and 4, so the indices are permutations that
      // reach every row and column, edges included.
      const int sy = (y * 3 + 1) % H, sx = (x * 5 + 3) % W;
      // (2s+1)/W - 1 maps back to pos exactly s, so f and h are 0 and the result is the pixel
      // itself; with W=8 and sx=3 the grid value is -0.125.
      grid[2 * (y * W + x)] = (2.0f * sx + 1.0f) / W - 1.0f;
      grid[2 * (y * W + x) + 1] = (2.0f * sy + 1.0f) / H - 1.0f;
    }
  }
  std::vector<float> out(src.size());
  le::warpDirector(src.data(), grid.data(), out.data(), W, H);
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const int sy = (y * 3 + 1) % H, sx = (x * 5 + 3) % W;
        ASSERT_EQ(out[(c * H + y) * W + x], src[(c * H + sy) * W + sx])
            << c << "," << y << "," << x;
      }
    }
  }
}

TEST(WarpDirector, BandsClipToTheImage) {
  const int H = 7, W = 6;
  const auto src = randomVec(3 * H * W, 0.0f, 1.0f, 1);
  const auto grid = randomVec(static_cast<size_t>(H) * W * 2, -1.0f, 1.0f, 2);
  std::vector<float> full(src.size());
  le::warpDirector(src.data(), grid.data(), full.data(), W, H);
  struct Case {
    int y0, y1, first, last;
  };
  // Rows are clipped to [0, H): a start below 0 begins at row 0 and an end past H stops at H. An
  // empty or reversed range writes nothing.
  const Case cases[] = {{-3, 2, 0, 2}, {4, 50, 4, H}, {3, 3, 0, 0}, {6, 2, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.y0) + ".." + std::to_string(c.y1));
    std::vector<float> out(src.size(), -5.0f);
    le::warpDirectorBand(src.data(), grid.data(), out.data(), W, H, c.y0, c.y1);
    for (int ch = 0; ch < 3; ++ch) {
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
          const size_t i = (static_cast<size_t>(ch) * H + y) * W + x;
          // Rows outside the band keep the -5 sentinel, and rows inside equal the full-image call.
          ASSERT_EQ(out[i], y >= c.first && y < c.last ? full[i] : -5.0f) << y;
        }
      }
    }
  }
}

// ------------------------------------------------------------ on ONNX Runtime

// The unfused block, as the renderer graph wrote it, run by ONNX Runtime's
// own Pad, Conv, GridSample, Slice and arithmetic nodes.
TEST(WarpDirectorOrt, MatchesTheUnfusedGraph) {
  struct Case {
    const char* name;
    int N, H, W;
  };
  const Case cases[] = {{"square", 1, 64, 64},
                        {"odd size", 1, 37, 53},
                        {"batch of two", 2, 20, 24},
                        {"H=40 runs three bands", 1, 40, 17}};
  Ort::Session unfused = le::test::opSession("warp_unfused", {});
  Ort::Session fused = le::test::opSession("warp_fused", {true, false}, 2);
  float worst = 0.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> sd{c.N, 3, c.H, c.W}, gd{c.N, c.H, c.W, 2};
    const auto src = randomVec(le::test::elementCount(sd), 0.0f, 1.0f, 31);
    const auto grid = randomVec(le::test::elementCount(gd), -1.1f, 1.1f, 32);
    const std::vector<le::test::TensorIn> in{{"S", sd, src.data()}, {"Grid", gd, grid.data()}};
    const auto want = le::test::runSession(unfused, in);
    const auto got = le::test::runSession(fused, in);
    ASSERT_EQ(want.dims, sd);
    ASSERT_EQ(got.dims, sd);
    float maxAbs = 0.0f;
    for (size_t i = 0; i < want.data.size(); ++i) {
      maxAbs = std::max(maxAbs, std::fabs(got.data[i] - want.data[i]));
    }
    // Only rounding may separate the fused node from the unfused graph, up to 1e-4.
    EXPECT_LE(maxAbs, 1e-4f);
    worst = std::max(worst, maxAbs);
    const size_t image = 3 * static_cast<size_t>(c.H) * c.W;
    std::vector<float> pure(got.data.size());
    // Each batch item is its own 3*H*W image with its own H*W*2 slice of the grid.
    for (int n = 0; n < c.N; ++n) {
      le::warpDirector(src.data() + n * image, grid.data() + n * static_cast<size_t>(c.H) * c.W * 2,
                       pure.data() + n * image, c.W, c.H);
    }
    // Inside ORT the fused node must equal the pure function exactly.
    EXPECT_EQ(got.data, pure);
  }
  std::printf("[ measured ] WarpDirector vs unfused ORT graph: max abs difference %.3g\n", worst);
}

TEST(WarpDirectorOrt, Refusals) {
  Ort::Session fused = le::test::opSession("warp_fused", {true, false});
  struct Case {
    const char* name;
    std::vector<int64_t> sd, gd;
    std::string message;
  };
  const Case cases[] = {
      {"the 12-channel boundary instead of the source",
       {1, 12, 32, 32},
       {1, 32, 32, 2},
       "com.tavimorn::WarpDirector: this node warps the director's 3-channel source and the "
       "graph handed it C=12. REFUSING rather than writing a frame nobody asked for."},
      {"one channel", {1, 1, 8, 8}, {1, 8, 8, 2}, "handed it C=1. REFUSING"},
      {"grid of another size",
       {1, 3, 8, 8},
       {1, 4, 8, 2},
       "com.tavimorn::WarpDirector: the grid is [1,4,8,2] but the source is [1,3,8,8]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the shapes differ between cases; the input values stay zero.
    std::vector<float> s(le::test::elementCount(c.sd)), g(le::test::elementCount(c.gd));
    const std::string msg = le::test::thrownMessage([&] {
      le::test::runSession(fused, {{"S", c.sd, s.data()}, {"Grid", c.gd, g.data()}});
    });
    // The expected text only has to occur somewhere in the error, so the shorter cases match a
    // fragment.
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

}  // namespace
