/*
 * Tests the fast bilinear grid-sample kernels against three oracles: a scalar per-pixel formula
 * that must match bit for bit on every Highway target, ONNX Runtime's own GridSample run through
 * sessions, and the ONNX backend node-test data read from TensorProto files. Smaller tests pin
 * down edge behaviour: grid landmarks, NaN grids, band clipping and splitting, parsing of the
 * environment switches, and the operator's refusal messages for grids that do not fit X. The
 * environment settings are read once per process, so their test runs this same binary again in a
 * child with the variables set and checks only the exit status. The ONNX Runtime tests go through
 * opSession and runSession, which load graphs written once per process by the op-graph helper.
 */
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ops_test_util.h"
#include "renderer/gridsample_fast.h"
#include "renderer/le_warp.h"

namespace {

using le::test::sameBits;
using le::test::randomVec;

using le::GridSampleOrder;

// ------------------------------------------------------------ scalar oracle
// The sampling formula written out per pixel, sharing nothing with the
// vector code but the arithmetic it promises.

int clampIndex(float v, int size) {
  // `!(v >= 0)` is true for negative values and for NaN, so both give index 0; casting NaN to int
  // would be undefined behaviour.
  if (!(v >= 0.0f)) return 0;  // also NaN
  // Values past the last index, including +inf and 1e30, clamp here before the cast, so the int
  // conversion never sees a value it cannot hold.
  if (v > static_cast<float>(size - 1)) return size - 1;
  // Here v lies in [0, size-1], so truncation equals floor.
  return static_cast<int>(v);
}

// Maps a grid point from [-1, 1] to pixel space with align_corners off and border padding: the two
// taps on each axis are clamped one by one, so a tap off the image reuses the edge pixel.
float refSample(const float* xc, int H, int W, float gx, float gy, GridSampleOrder order) {
  // Example with W = 4: gx = -1 gives ix = -0.5, gx = 1 gives 3.5, and gx = -0.75 gives ((0.25) *
  // 0.5) * 4 - 0.5 = 0, the centre of pixel 0.
  const float ix = ((gx + 1.0f) * 0.5f) * static_cast<float>(W) - 0.5f;
  const float iy = ((gy + 1.0f) * 0.5f) * static_cast<float>(H) - 0.5f;
  const float x0 = std::floor(ix), y0 = std::floor(iy);
  // fx and fy in [0, 1) are the weights of the right and lower neighbours. For ix = -0.5: x0 = -1,
  // fx = 0.5, and both xa and xb clamp to 0, so the sample equals pixel 0. A NaN coordinate keeps
  // the indices at 0 but makes the weights NaN, so the result is NaN.
  const float fx = ix - x0, fy = iy - y0;
  const int xa = clampIndex(x0, W), xb = clampIndex(x0 + 1.0f, W);
  const int ya = clampIndex(y0, H), yb = clampIndex(y0 + 1.0f, H);
  // a and b are the upper-left and upper-right taps; c and d are the lower pair.
  const float a = xc[ya * W + xa], b = xc[ya * W + xb], c = xc[yb * W + xa], d = xc[yb * W + xb];
  // The two orders differ only in how the weight products are grouped and in the order of the
  // sums. Float addition is not associative, so each order has its own formula, and the vector
  // code must reproduce it exactly.
  if (order == GridSampleOrder::PixelOuter) {
    return (((1 - fx) * (1 - fy)) * a + (fx * (1 - fy)) * b) + ((1 - fx) * fy) * c + (fx * fy) * d;
  }
  // ChannelOuter multiplies (1-fy) by fx and adds the b term before the a term.
  return (((1 - fy) * fx) * b + ((1 - fy) * (1 - fx)) * a) + ((1 - fx) * fy) * c + (fy * fx) * d;
}

// The output is channel-major, [C][Ho*Wo]. The grid interleaves (gx, gy) per output pixel and is
// shared by all channels. Channel c reads the input plane at offset c*H*W.
std::vector<float> refImage(const std::vector<float>& x, const std::vector<float>& grid, int C,
                            int H, int W, int Ho, int Wo, GridSampleOrder order) {
  // Casting C to size_t first makes the whole product size_t, not int.
  std::vector<float> out(static_cast<size_t>(C) * Ho * Wo);
  for (int c = 0; c < C; ++c) {
    for (int p = 0; p < Ho * Wo; ++p) {
      out[static_cast<size_t>(c) * Ho * Wo + p] = refSample(
          x.data() + static_cast<size_t>(c) * H * W, H, W, grid[2 * p], grid[2 * p + 1], order);
    }
  }
  return out;
}

// A grid of random points with the landmarks mixed in: corners, pixel
// centres, exact pixel edges, far outside, NaN.
std::vector<float> awkwardGrid(int H, int W, uint32_t seed) {
  // The random points reach 0.3 past each edge of [-1, 1], so many samples hit clamped taps.
  std::vector<float> g = randomVec(static_cast<size_t>(H) * W * 2, -1.3f, 1.3f, seed);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float specials[][2] = {{-1, -1},       {1, 1},
                               {-1, 1},        {1, -1},
                               {0, 0},         {1e30f, -1e30f},
                               {-1e30f, 3.0f}, {nan, 0.5f},
                               {0.25f, nan},   {std::numeric_limits<float>::infinity(), 0.0f}};
  // Specials go to every third point (0, 3, ..., 27) and stop once the grid has too few points. A
  // 1x1 grid holds only {-1, -1}.
  size_t p = 0;
  for (const auto& s : specials) {
    if (p >= g.size() / 2) break;
    g[2 * p] = s[0];
    g[2 * p + 1] = s[1];
    // When all ten specials fit, p ends at 30. For the 1x37 case the pixel centres then land at
    // points 30 and 35; 40 is past the end.
    p += 3;
  }
  // Pixel centres: ix = x exactly when gx = (2x + 1) / W - 1.
  for (int k = 0; k < 4 && p < g.size() / 2; ++k, p += 5) {
    // k % W and k % H keep the chosen pixel inside narrow images. For W = 2 and k = 3, x = 1 and
    // gx = 3/2 - 1 = 0.5.
    g[2 * p] = (2.0f * static_cast<float>(k % W) + 1.0f) / static_cast<float>(W) - 1.0f;
    g[2 * p + 1] = (2.0f * static_cast<float>(k % H) + 1.0f) / static_cast<float>(H) - 1.0f;
  }
  return g;
}

// Runs `body` once per SIMD target this processor has and the kernels were
// built for, with dispatch pinned to it.
template <class Body>
void forEachTarget(Body&& body) {
  // Lists only targets that were compiled in and that this CPU runs. Pinning each one in turn
  // makes dynamic dispatch pick it.
  for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  // Passing 0 lifts the pin, so later tests dispatch as usual.
  hwy::SetSupportedTargetsForTest(0);
}

// ------------------------------------------------------------ sampling

TEST(GridSampleFast, EveryTargetGivesTheScalarFormulasBits) {
  struct Case {
    const char* name;
    int C, H, W;
  };
  // Covers a single pixel, odd widths, a width of 2, odd sizes in both directions, and the
  // 12-channel size named after the renderer.
  const Case cases[] = {
      {"one pixel", 2, 1, 1},   {"one row, odd width", 3, 1, 37},  {"narrow", 1, 9, 2},
      {"odd sizes", 3, 13, 21}, {"renderer boundary", 12, 16, 48},
  };
  forEachTarget([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Fixed seeds give every target and both orders the same inputs, so a failure can be
      // reproduced.
      const auto x = randomVec(static_cast<size_t>(c.C) * c.H * c.W, -2.0f, 2.0f, 7);
      const auto grid = awkwardGrid(c.H, c.W, 11);
      for (GridSampleOrder order : {GridSampleOrder::PixelOuter, GridSampleOrder::ChannelOuter}) {
        const auto want = refImage(x, grid, c.C, c.H, c.W, c.H, c.W, order);
        // Filled with -7 so that an output the kernel skips fails the comparison.
        std::vector<float> got(want.size(), -7.0f);
        // Rows 0 to H cover the whole output; here Ho = H and Wo = W, so there is one grid point
        // per input pixel.
        le::gridsampleFastRows(x.data(), c.C, c.H, c.W, grid.data(), c.H, c.W, got.data(), 0, c.H,
                               order);
        for (size_t i = 0; i < want.size(); ++i) {
          // sameBits accepts any NaN for a NaN, so NaN grid points pass whatever payload comes
          // out.
          ASSERT_TRUE(sameBits(got[i], want[i])) << "order " << static_cast<int>(order) << " at "
                                                 << i << ": " << got[i] << " vs " << want[i];
        }
      }
    }
  });
}

TEST(GridSampleFast, LandmarksOfTheGrid) {
  const int C = 2, H = 5, W = 7;
  std::vector<float> x(static_cast<size_t>(C) * H * W);
  // Each pixel value is distinct (i * 0.5 + 1), so a sample equal to one of them identifies which
  // pixel it came from.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) * 0.5f + 1.0f;
  const auto at = [&](int c, int y, int xx) {
    return x[(static_cast<size_t>(c) * H + y) * W + xx];
  };
  // Both work out to 0: (2*3+1)/7 - 1 = 0 and (2*2+1)/5 - 1 = 0. Traced through the mapping, ix =
  // 1 * 0.5 * 7 - 0.5 = 3 and iy = 2.5 - 0.5 = 2, pixel (2, 3).
  const float centreGx = (2.0f * 3 + 1) / W - 1, centreGy = (2.0f * 2 + 1) / H - 1;
  struct Case {
    const char* name;
    float gx, gy;
    int y, x;  // the pixel the sample must equal
  };
  // Corner -1 gives ix = -0.5, whose two taps clamp to 0. Corner 1 gives ix = W - 0.5 = 6.5, whose
  // upper tap clamps to 6. In the far case x clamps to W-1 and y to 0.
  const Case cases[] = {
      {"top-left corner samples pixel (0,0)", -1.0f, -1.0f, 0, 0},
      {"bottom-right corner samples the last pixel", 1.0f, 1.0f, H - 1, W - 1},
      {"pixel centre returns that pixel", centreGx, centreGy, 2, 3},
      {"far outside clamps to the border", 1e30f, -1e30f, 0, W - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every grid point holds the same coordinate, so every output pixel of every channel must
    // equal the one expected pixel.
    std::vector<float> grid(static_cast<size_t>(H) * W * 2);
    for (size_t p = 0; p < grid.size(); p += 2) {
      grid[p] = c.gx;
      grid[p + 1] = c.gy;
    }
    std::vector<float> out(x.size());
    le::gridsample_fast(x.data(), grid.data(), out.data(), C, H, W);
    for (int ch = 0; ch < C; ++ch) {
      for (int p = 0; p < H * W; ++p) {
        // FLOAT_EQ allows a few ulps of difference instead of requiring identical bits.
        ASSERT_FLOAT_EQ(out[static_cast<size_t>(ch) * H * W + p], at(ch, c.y, c.x)) << p;
      }
    }
  }
}

TEST(GridSampleFast, NanGridGivesNanAndStaysInTheImage) {
  const int H = 3, W = 4;
  // Every input pixel is 1, so any output that is not NaN shows that a NaN weight was dropped.
  std::vector<float> x(static_cast<size_t>(H) * W, 1.0f);
  std::vector<float> grid(static_cast<size_t>(H) * W * 2, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> out(x.size(), 0.0f);
  le::gridsample_fast(x.data(), grid.data(), out.data(), 1, H, W);
  // The claim about staying in the image is checked only by the call completing.
  for (float v : out) EXPECT_TRUE(std::isnan(v));
}

TEST(GridSampleFast, BandsClipToTheImage) {
  const int C = 2, H = 6, W = 5;
  const auto x = randomVec(static_cast<size_t>(C) * H * W, 0.0f, 1.0f, 3);
  // full is the whole-image result; each band call must reproduce exactly its rows of it.
  const auto grid = randomVec(static_cast<size_t>(H) * W * 2, -1.0f, 1.0f, 4);
  std::vector<float> full(x.size());
  le::gridsample_fast(x.data(), grid.data(), full.data(), C, H, W);
  struct Case {
    const char* name;
    int y0, y1;
    int first, last;  // rows expected written: [first, last)
  };
  // The band call writes rows [max(y0, 0), min(y1, H)). Cases with first == last == 0 expect no
  // row written.
  const Case cases[] = {
      {"y0 below 0 starts at row 0", -4, 2, 0, 2},
      {"y1 past H stops at H", 3, 99, 3, H},
      {"both out of range cover the image", -1, H + 1, 0, H},
      {"y0 == y1 writes nothing", 2, 2, 0, 0},
      {"y0 > y1 writes nothing", 5, 1, 0, 0},
      {"band entirely below the image writes nothing", H, H + 16, 0, 0},
  };
  // x lies in [0, 1), so a bilinear blend of it can never equal the sentinel.
  const float sentinel = -1234.5f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out(x.size(), sentinel);
    le::gridsample_fast_band(x.data(), grid.data(), out.data(), C, H, W, c.y0, c.y1);
    for (int ch = 0; ch < C; ++ch) {
      for (int y = 0; y < H; ++y) {
        for (int xx = 0; xx < W; ++xx) {
          const size_t i = (static_cast<size_t>(ch) * H + y) * W + xx;
          if (y >= c.first && y < c.last) {
            // Exact equality: a band must give the same floats as the whole image.
            ASSERT_EQ(out[i], full[i]) << y;
          } else {
            ASSERT_EQ(out[i], sentinel) << y;
          }
        }
      }
    }
  }
}

TEST(GridSampleFast, RowBands) {
  struct Case {
    int H, band;
    std::vector<std::pair<int, int>> bands;
  };
  // bandCount is the rounded-up H / band, and the last band is short. H = 40 with band 16 gives 3
  // bands, the last being [32, 40). H = 0 gives none.
  const Case cases[] = {
      {40, 16, {{0, 16}, {16, 32}, {32, 40}}},
      {32, 16, {{0, 16}, {16, 32}}},
      {5, 16, {{0, 5}}},
      {3, 1, {{0, 1}, {1, 2}, {2, 3}}},
      {0, 16, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("H=" + std::to_string(c.H) + " band=" + std::to_string(c.band));
    ASSERT_EQ(le::bandCount(c.H, c.band), static_cast<int>(c.bands.size()));
    for (size_t i = 0; i < c.bands.size(); ++i) {
      const le::RowBand b = le::rowBand(static_cast<int>(i), c.band, c.H);
      EXPECT_EQ(b.y0, c.bands[i].first);
      EXPECT_EQ(b.y1, c.bands[i].second);
    }
  }
}

TEST(GridSampleFast, EnvironmentSwitches) {
  struct BandCase {
    const char* value;
    int rows;
  };
  // Unset, empty, zero, negative or non-numeric values all give the default of 16. A leading
  // number is taken even with trailing text, so "32rows" gives 32.
  const BandCase bands[] = {{nullptr, 16}, {"", 16}, {"0", 16}, {"-5", 16},
                            {"abc", 16},   {"1", 1}, {"8", 8},  {"32rows", 32}};
  for (const BandCase& c : bands) {
    EXPECT_EQ(le::bandRowsFrom(c.value), c.rows) << (c.value ? c.value : "(unset)");
  }
  EXPECT_EQ(le::gridSampleOrderFrom("couter"), GridSampleOrder::ChannelOuter);
  // Only the exact lowercase "couter" selects ChannelOuter; case and a trailing space both fall
  // back to PixelOuter.
  for (const char* v : {(const char*)nullptr, "", "COUTER", "couter ", "pouter"}) {
    EXPECT_EQ(le::gridSampleOrderFrom(v), GridSampleOrder::PixelOuter) << (v ? v : "(unset)");
  }
}

// The kernels read LE_GSF_BAND, LE_GSF_ORDER and LE_WARP_BAND once per
// process, so each setting is checked in a fresh child process: this test
// runs itself with the variables set and LE_OPS_ENV_CHILD holding what the
// child must see ("gsfBand,warpBand,channelOuter").
TEST(GridSampleFastEnv, KernelsReadTheirVariables) {
  // When LE_OPS_ENV_CHILD is set this run is the child. It compares the kernels' cached settings
  // with the expected triple and stops there.
  if (const char* expect = std::getenv("LE_OPS_ENV_CHILD")) {
    int gsfBand = 0, warpBand = 0, channelOuter = 0;
    ASSERT_EQ(std::sscanf(expect, "%d,%d,%d", &gsfBand, &warpBand, &channelOuter), 3);
    EXPECT_EQ(le::gridSampleBandRows(), gsfBand);
    EXPECT_EQ(le::warpBandRows(), warpBand);
    EXPECT_EQ(le::gridSampleOrder(),
              channelOuter ? GridSampleOrder::ChannelOuter : GridSampleOrder::PixelOuter);
    return;
  }
  struct Case {
    const char* env;
    const char* expect;
  };
  // Anything other than "couter", such as "pixel", gives PixelOuter. Empty values fall back to the
  // defaults.
  const Case cases[] = {
      {"LE_GSF_BAND=0 LE_WARP_BAND=-5 LE_GSF_ORDER=couter", "16,16,1"},
      {"LE_GSF_BAND=8 LE_WARP_BAND=24 LE_GSF_ORDER=pixel", "8,24,0"},
      {"LE_GSF_BAND= LE_WARP_BAND=", "16,16,0"},
  };
  // readlink writes no terminating NUL. The zeroed buffer and the size - 1 limit keep the path
  // terminated.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  for (const Case& c : cases) {
    // `env -u LE_GSF_ORDER` clears an inherited order, so a case that does not set one sees the
    // default. The filter runs only this test, and the output is discarded: only the exit status
    // counts, and gtest exits non-zero when a check fails.
    const std::string cmd = std::string("env -u LE_GSF_ORDER ") + c.env +
                            " LE_OPS_ENV_CHILD=" + c.expect + " '" + self +
                            "' --gtest_filter=GridSampleFastEnv.KernelsReadTheirVariables"
                            " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c.env;
  }
}

// ------------------------------------------------------------ on ONNX Runtime

struct OrtCase {
  const char* name;
  int N, C, H, W;
  int Ho, Wo;  // the grid's (and so the output's) spatial size
};

// ONNX Runtime's own GridSample is the oracle: random images and grids
// reaching past the border on every side. The output takes its size from
// the grid, which may be smaller or larger than X in either direction.
TEST(GridSampleFastOrt, MatchesOnnxRuntimeGridSample) {
  const OrtCase cases[] = {
      {"renderer boundary", 1, 12, 64, 64, 64, 64},
      {"rgb, odd size", 1, 3, 37, 53, 37, 53},
      {"batch of two", 2, 5, 19, 24, 19, 24},
      {"H=40 runs three bands", 1, 4, 40, 33, 40, 33},
      {"grid half the size of X", 1, 3, 64, 64, 32, 32},
      {"grid larger than X, not square", 1, 4, 20, 28, 45, 37},
      {"grid wide and short, batch of two", 2, 5, 19, 24, 7, 50},
      {"grid tall and narrow over a wide X", 1, 2, 9, 61, 35, 3},
  };
  // The reference graph uses the plain GridSample with no custom domain. The fast session
  // registers the custom operator and uses two intra-op threads, so its bands are spread over the
  // pool.
  Ort::Session reference = le::test::opSession("gridsample", {});
  Ort::Session fast = le::test::opSession("gridsample_fast", {true, false}, 2);
  float worst = 0.0f;
  for (const OrtCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> xd{c.N, c.C, c.H, c.W}, gd{c.N, c.Ho, c.Wo, 2};
    const std::vector<int64_t> yd{c.N, c.C, c.Ho, c.Wo};
    const auto x = randomVec(le::test::elementCount(xd), -1.0f, 1.0f, 21);
    // Grid values reach 0.15 past [-1, 1] on every side, so border clamping is exercised.
    const auto grid = randomVec(le::test::elementCount(gd), -1.15f, 1.15f, 22);
    const std::vector<le::test::TensorIn> in{{"X", xd, x.data()}, {"Grid", gd, grid.data()}};
    const auto want = le::test::runSession(reference, in);
    const auto got = le::test::runSession(fast, in);
    ASSERT_EQ(want.dims, yd);
    ASSERT_EQ(got.dims, yd);
    float maxAbs = 0.0f;
    for (size_t i = 0; i < want.data.size(); ++i) {
      maxAbs = std::max(maxAbs, std::fabs(got.data[i] - want.data[i]));
    }
    // A tolerance instead of exact bits, because ONNX Runtime's kernel groups its arithmetic in
    // its own way.
    EXPECT_LE(maxAbs, 1e-5f);
    worst = std::max(worst, maxAbs);
    // The operator's bands through the intra-op pool give exactly the pure
    // function's result.
    const size_t image = static_cast<size_t>(c.C) * c.H * c.W;
    const size_t outImage = static_cast<size_t>(c.C) * c.Ho * c.Wo;
    const size_t gridImage = static_cast<size_t>(c.Ho) * c.Wo * 2;
    std::vector<float> pure(got.data.size());
    for (int n = 0; n < c.N; ++n) {
      le::gridsampleFastRows(x.data() + n * image, c.C, c.H, c.W, grid.data() + n * gridImage, c.Ho,
                             c.Wo, pure.data() + n * outImage, 0, c.Ho, le::gridSampleOrder());
    }
    // Exact equality: splitting into bands across threads must not change any value.
    EXPECT_EQ(got.data, pure);
  }
  std::printf("[ measured ] GridSampleFast vs ORT GridSample: max abs difference %.3g\n", worst);
}

// The graph declares no shapes, so every one of these reaches the operator.
TEST(GridSampleFastOrt, RefusesAGridThatDoesNotFitX) {
  // The unshaped graph keeps ONNX Runtime from rejecting these shapes itself, so the operator's
  // own checks produce the messages.
  Ort::Session fast = le::test::opSession("gridsample_fast_unshaped", {true, false});
  const std::string op = "com.tavimorn::GridSampleFast: ";
  const std::string needs =
      "; this operator needs the grid as [N,Ho,Wo,2] with X's N and gives [N,C,Ho,Wo]. Refusing "
      "rather than reading outside the grid.";
  struct Case {
    const char* name;
    std::vector<int64_t> xd, gd;
    std::string message;
  };
  const Case cases[] = {
      {"batch differs", {2, 1, 4, 4}, {1, 4, 4, 2},
       op + "the grid is [1,4,4,2] but X is [2,1,4,4]" + needs},
      {"three values per grid point", {1, 1, 4, 4}, {1, 4, 4, 3},
       op + "the grid is [1,4,4,3] but X is [1,1,4,4]" + needs},
      {"grid of rank 3", {1, 1, 4, 4}, {1, 16, 2}, op + "the grid is [1,16,2] but X is [1,1,4,4]" + needs},
      {"X of rank 3", {1, 4, 4}, {1, 4, 4, 2}, op + "X must be [N,C,H,W], found [1,4,4]."},
      {"X without pixels but the grid asks for some", {1, 2, 0, 4}, {1, 3, 3, 2},
       op + "X [1,2,0,4] has no pixels, yet the grid [1,3,3,2] asks for samples of it. Refusing "
            "rather than reading outside X."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One extra element keeps every buffer non-empty, so even a zero-sized shape gets a real data
    // pointer.
    std::vector<float> x(le::test::elementCount(c.xd) + 1), g(le::test::elementCount(c.gd) + 1);
    const std::string msg = le::test::thrownMessage([&] {
      le::test::runSession(fast, {{"X", c.xd, x.data()}, {"Grid", c.gd, g.data()}});
    });
    // A substring search allows whatever text ONNX Runtime puts around the operator's message.
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
  // An empty grid is a valid, empty answer.
  const std::vector<int64_t> xd{1, 2, 4, 4}, gd{1, 0, 5, 2};
  // With Ho = 0 the grid has no points, so the output is [1, 2, 0, 5]. g has one element only so
  // that it has a data pointer.
  std::vector<float> x(le::test::elementCount(xd)), g(1);
  const auto out = le::test::runSession(fast, {{"X", xd, x.data()}, {"Grid", gd, g.data()}});
  EXPECT_EQ(out.dims, (std::vector<int64_t>{1, 2, 0, 5}));
}

TEST(GridSampleFastOrt, DomainIsSharedAndRegistersTwice) {
  // Both calls give equal results, so all registrations use one shared domain.
  EXPECT_EQ(le::tavimornDomain(), le::tavimornDomain());
  // One name, one set of operators.
  EXPECT_EQ(le::test::thrownMessage([] { le::ortCustomDomain("com.tavimorn", {}); }),
            "The custom-operator domain 'com.tavimorn' was made with 2 operators and is asked for "
            "again with another set of 0.");
  // Registering both operators (and the int8 domain twice) on one set of
  // options must not add a domain twice, which ORT refuses.
  Ort::SessionOptions options;
  le::registerGridSampleFast(options);
  le::registerWarpDirector(options);
  le::registerInt8ConvVNNI(options);
  // The duplicate int8 registration, together with the domain shared by the two operators, must
  // still leave one copy of each domain on the options.
  le::registerInt8ConvVNNI(options);
  Ort::Session session = le::ortSessionFromFile(le::test::opGraph("gridsample_fast"), options);
  // An all-zero grid samples the middle of the 2x2 image: ix = 0.5 * 2 - 0.5 = 0.5, so the result
  // is an equal blend of four 2.0 values, which is 2.0.
  std::vector<float> x(4, 2.0f), g(8, 0.0f);
  const auto out = le::test::runSession(
      session, {{"X", {1, 1, 2, 2}, x.data()}, {"Grid", {1, 2, 2, 2}, g.data()}});
  EXPECT_EQ(out.data, std::vector<float>(4, 2.0f));
}

// ------------------------------------------------------------ ONNX backend data

// A TensorProto .pb, as much of it as these files use: dims, data_type,
// name, raw_data or float_data.
struct PbTensor {
  std::string name;
  std::vector<int64_t> dims;
  std::vector<float> data;
};

// Reads a base-128 varint, 7 bits per byte with the high bit meaning more bytes follow. The bytes
// 0x96 0x01 give 0x16 | (1 << 7) = 150. It throws at the end of the input or after ten bytes
// without an end.
uint64_t readVarint(const std::string& b, size_t& i) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (i >= b.size()) throw std::runtime_error("truncated varint");
    const uint8_t byte = static_cast<uint8_t>(b[i++]);
    v |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return v;
  }
  throw std::runtime_error("bad varint");
}

// Each key splits into field = key >> 3 and wire = key & 7. Varints, length-delimited fields and
// fixed32 values are read; fixed64 fields are skipped. Dims may come unpacked (wire 0) or packed
// (wire 2).
PbTensor readTensorPb(const std::string& path) {
  const std::string b = le::test::readFile(path);
  PbTensor t;
  int dataType = 0;
  for (size_t i = 0; i < b.size();) {
    const uint64_t key = readVarint(b, i);
    const int field = static_cast<int>(key >> 3), wire = static_cast<int>(key & 7);
    if (wire == 0) {
      const uint64_t v = readVarint(b, i);
      if (field == 1) t.dims.push_back(static_cast<int64_t>(v));
      if (field == 2) dataType = static_cast<int>(v);
    } else if (wire == 2) {
      const size_t len = readVarint(b, i);
      // The length is checked before substr, so a truncated file throws instead of yielding a
      // short field.
      if (i + len > b.size()) throw std::runtime_error("truncated field in " + path);
      const std::string bytes = b.substr(i, len);
      i += len;
      if (field == 1) {  // packed dims
        for (size_t j = 0; j < bytes.size();)
          t.dims.push_back(static_cast<int64_t>(readVarint(bytes, j)));
      } else if (field == 8) {
        t.name = bytes;
      } else if (field == 9 || field == 4) {  // raw_data, packed float_data
        // The byte count is divided by 4 and rounded down, and the bytes are copied as floats in
        // host byte order.
        t.data.resize(bytes.size() / 4);
        std::memcpy(t.data.data(), bytes.data(), t.data.size() * 4);
      }
    } else if (wire == 5) {
      // Unpacked float_data arrives as one fixed32 field per element, appended in order.
      if (field == 4) {
        float f;
        std::memcpy(&f, b.data() + i, 4);
        t.data.push_back(f);
      }
      i += 4;
    } else if (wire == 1) {
      i += 8;
    } else {
      throw std::runtime_error("unexpected wire type in " + path);
    }
  }
  // Data type 1 is FLOAT in ONNX's TensorProto. The element count must equal the product of the
  // dims, or the file is refused.
  if (dataType != 1) throw std::runtime_error(path + " is not a FLOAT tensor");
  if (t.data.size() != le::test::elementCount(t.dims))
    throw std::runtime_error(path + ": size mismatch");
  return t;
}

// The backend node tests of GridSample. GridSampleFast is bilinear, border,
// align_corners 0, so it answers the border_padding test (bilinear by
// default) everywhere. The other two pad with zeros; there a sample agrees
// wherever every tap lies inside the image (ix in [0, W-1], iy in
// [0, H-1]), which is where the padding mode does not matter, and only those
// outputs are compared. Each grid has its own size; the pure function runs
// all three, the operator the border_padding one (checked last).
TEST(GridSampleFastBackendData, NodeTestsWhereTheSemanticsApply) {
  struct Case {
    const char* dir;
    bool everywhere;
    size_t compared;  // how many outputs the rule above selects
  };
  const Case cases[] = {
      {"test_gridsample_border_padding", true, 8},
      {"test_gridsample_bilinear", false, 6},
      {"test_gridsample", false, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // Each case reads input_0 (X), input_1 (Grid) and output_0 (the expected Y) from the node
    // test's first data set.
    const std::string base = std::string(LE_ONNX_NODE_DATA) + "/" + c.dir + "/test_data_set_0/";
    const PbTensor x = readTensorPb(base + "input_0.pb");
    const PbTensor grid = readTensorPb(base + "input_1.pb");
    const PbTensor want = readTensorPb(base + "output_0.pb");
    ASSERT_EQ(x.dims.size(), 4u);
    const int N = static_cast<int>(x.dims[0]), C = static_cast<int>(x.dims[1]);
    const int H = static_cast<int>(x.dims[2]), W = static_cast<int>(x.dims[3]);
    // The grid is [N, Ho, Wo, 2], so the output's spatial size comes from the grid.
    const int Ho = static_cast<int>(grid.dims[1]), Wo = static_cast<int>(grid.dims[2]);
    ASSERT_EQ(want.dims, (std::vector<int64_t>{N, C, Ho, Wo}));
    std::vector<float> got(want.data.size());
    const size_t compared = [&] {
      size_t count = 0;
      for (int n = 0; n < N; ++n) {
        const float* g = grid.data.data() + static_cast<size_t>(n) * Ho * Wo * 2;
        float* o = got.data() + static_cast<size_t>(n) * C * Ho * Wo;
        le::gridsampleFastRows(x.data.data() + static_cast<size_t>(n) * C * H * W, C, H, W, g, Ho,
                               Wo, o, 0, Ho, GridSampleOrder::PixelOuter);
        for (int p = 0; p < Ho * Wo; ++p) {
          // Algebraically the same as the kernel's ((gx + 1) * 0.5) * W - 0.5. At ix = W-1 the
          // out-of-image tap has weight fx = 0, so zero padding and border padding agree there
          // too.
          const float ix = ((g[2 * p] + 1) * W - 1) / 2, iy = ((g[2 * p + 1] + 1) * H - 1) / 2;
          const bool inside = ix >= 0 && ix <= W - 1 && iy >= 0 && iy <= H - 1;
          if (!c.everywhere && !inside) continue;
          for (int ch = 0; ch < C; ++ch) {
            const size_t i = (static_cast<size_t>(n) * C + ch) * Ho * Wo + p;
            EXPECT_NEAR(got[i], want.data[i], 1e-5f) << "output " << i;
            ++count;
          }
        }
      }
      return count;
    }();
    // Checking the count catches a selection rule that silently compares fewer outputs than
    // expected.
    EXPECT_EQ(compared, c.compared);
  }
  // Through the operator: the border_padding data, whose grid has another
  // size than its input, gives the expected output.
  Ort::Session fast = le::test::opSession("gridsample_fast", {true, false});
  const std::string base =
      std::string(LE_ONNX_NODE_DATA) + "/test_gridsample_border_padding/test_data_set_0/";
  const PbTensor x = readTensorPb(base + "input_0.pb"), grid = readTensorPb(base + "input_1.pb");
  const PbTensor want = readTensorPb(base + "output_0.pb");
  // Confirms that the grid's spatial size differs from X's, so the operator must size its output
  // from the grid.
  ASSERT_NE(grid.dims[1] * grid.dims[2], x.dims[2] * x.dims[3]);
  const auto got = le::test::runSession(
      fast, {{"X", x.dims, x.data.data()}, {"Grid", grid.dims, grid.data.data()}});
  ASSERT_EQ(got.dims, want.dims);
  for (size_t i = 0; i < want.data.size(); ++i) {
    EXPECT_NEAR(got.data[i], want.data[i], 1e-5f) << "output " << i;
  }
}

}  // namespace
