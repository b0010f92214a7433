/*
 * Checks the paste compositor against PasteReference and against literal definitions, byte for
 * byte and bit for bit. Fixtures build planar crops, masks, random canvases and 2x3 matrices from
 * fixed seeds, so each run sees the same data. ScopedEnv sets LE_PASTE_KSIZE and LE_PASTE_FAST
 * before each le::Paste is built, and the construction tests read back the kernel length and mode
 * they pick. Composite tests run the reference first and then le::Paste inside forEachTarget,
 * comparing the two with firstDifference. Kernel tests call the le::simd row functions directly
 * with the reference's tables, and a death test checks the banner on standard error.
 */
#include "compositing/le_paste.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compositing/le_paste_simd.h"
#include "compositing/paste_reference.h"
#include "kernels/le_pool.h"
#include "kernels/le_simd.h"
#include "simd_test_util.h"
#include "test_util.h"

namespace {

using le::test::forEachTarget;
using le::test::PasteReference;
using le::test::ScopedEnv;

// ------------------------------------------------------------ fixtures

// Three planes of smooth gradients with noise, a little outside 0..1 so the
// clamps take part.
std::vector<float> makeCrop(int side, uint32_t seed) {
  // The base spans 0.05..0.95 and the noise ±0.15, so values run from -0.10 to 1.10. Scaled by 255
  // they reach about -25 and 280, which makes the sharpen clamp act.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(-0.15f, 0.15f);
  const size_t n = static_cast<size_t>(side) * side;
  std::vector<float> crop(3 * n);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const float u = static_cast<float>(x) / side, v = static_cast<float>(y) / side;
        const float base = 0.5f + 0.45f * std::sin(6.0f * u + 4.0f * v + static_cast<float>(c));
        crop[c * n + static_cast<size_t>(y) * side + x] = base + noise(rng);
      }
  return crop;
}

enum class MaskKind { Full, Ellipse, Random, Empty, Sparse };

std::vector<uint8_t> makeMask(int side, MaskKind kind) {
  std::vector<uint8_t> mask(static_cast<size_t>(side) * side);
  // The seed is the same on each call, so two masks of one side and kind are identical. The
  // reference and le::Paste each get their own copy and rely on this.
  std::mt19937 rng(11);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      uint8_t v = 0;
      switch (kind) {
        case MaskKind::Full:
          v = 255;
          break;
        case MaskKind::Empty:
          v = 0;
          break;
        case MaskKind::Random:
          v = static_cast<uint8_t>(rng());
          break;
        // Lone pixels at the corners, on the edges and inside; most rows empty.
        case MaskKind::Sparse:
          // The value 200 gives these lone pixels partial alpha.
          v = ((x == 0 || x == side - 1 || x == side / 2) && (y % 7 == 0 || y == side - 1)) ||
                      (x == 5 && y == 3)
                  ? 200
                  : 0;
          break;
        case MaskKind::Ellipse: {
          // u and w map pixel centres to -1..1. An r below 0.75 gives 255, an r of 1 or more gives
          // 0, and r = 0.875 gives lround(127.5) = 128.
          const double u = (x + 0.5) / side * 2 - 1, w = (y + 0.5) / side * 2 - 1;
          const double r = std::sqrt(u * u / 0.8 + w * w / 0.95);
          v = static_cast<uint8_t>(std::lround(255 * std::clamp((1.0 - r) / 0.25, 0.0, 1.0)));
          break;
        }
      }
      mask[static_cast<size_t>(y) * side + x] = v;
    }
  return mask;
}

std::vector<uint8_t> makeCanvas(int W, int H, uint32_t seed) {
  std::vector<uint8_t> canvas(static_cast<size_t>(W) * H * 3);
  std::mt19937 rng(seed);
  for (auto& b : canvas) b = static_cast<uint8_t>(rng());
  return canvas;
}

// The six floats are the row-major 2x3 map that composite() applies from crop to canvas.
struct Matrix {
  float m[6];
};

Matrix identityAt(float c, float f) { return {{1, 0, c, 0, 1, f}}; }

// Scaled by s and rotated by deg about the crop centre, which lands on the
// canvas point (cx, cy).
Matrix similarity(int side, float s, double deg, double cx, double cy) {
  // The translation is chosen so that the crop centre (h, h) lands on (cx, cy). With scale 1,
  // angle 0 and side 64, it is (cx - 32, cy - 32).
  const double r = deg * std::numbers::pi / 180.0;
  const double a = s * std::cos(r), b = -s * std::sin(r);
  const double d = s * std::sin(r), e = s * std::cos(r);
  const double h = side / 2.0;
  return {{static_cast<float>(a), static_cast<float>(b), static_cast<float>(cx - (a * h + b * h)),
           static_cast<float>(d), static_cast<float>(e), static_cast<float>(cy - (d * h + e * h))}};
}

// Returns an empty string on a match, so an EXPECT_EQ against "" prints the count and the first
// mismatch only on failure. Byte 250 with W 80 is pixel 83: x 3, y 1, channel 1. want is indexed
// over got's length, so it must be at least as long.
std::string firstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want,
                            int W) {
  size_t count = 0, first = got.size();
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) {
      if (count++ == 0) first = i;
    }
  if (count == 0) return "";
  const size_t px = first / 3;
  return std::to_string(count) + " bytes differ; first at x=" + std::to_string(px % W) +
         " y=" + std::to_string(px / W) + " channel " + std::to_string(first % 3) + ": got " +
         std::to_string(got[first]) + ", want " + std::to_string(want[first]);
}

// LE_PASTE_FAST takes the mode number as text.
std::string fastEnv(int mode) { return std::to_string(mode); }

// ------------------------------------------------------------ construction

TEST(PasteConstruction, RefusesWhatItCannotPlace) {
  struct Case {
    const char* name;
    int side;
    size_t maskBytes;
    le::Unsharp u;
    const char* message;
  };
  // clang-format off
  const Case cases[] = {
      {"mask one byte short", 16, 16 * 16 - 1, {1.3f, 2.0f, 5}, "paste: mask size"},
      {"mask one byte long", 16, 16 * 16 + 1, {1.3f, 2.0f, 5}, "paste: mask size"},
      {"even kernel", 16, 16 * 16, {1.3f, 2.0f, 4}, "paste: ksize must be odd"},
      {"zero kernel", 16, 16 * 16, {1.3f, 2.0f, 0}, "paste: ksize must be odd"},
      {"negative odd kernel", 16, 16 * 16, {1.3f, 2.0f, -3},
       "paste: ksize must be at least 1, got -3"},
      {"empty crop", 0, 0, {1.3f, 2.0f, 5}, "paste: side must be at least 1, got 0"},
      {"negative side, square mask", -4, 16, {1.3f, 2.0f, 5},
       "paste: side must be at least 1, got -4"},
      {"zero sigma", 16, 16 * 16, {1.3f, 0.0f, 5},
       "paste: sigma must be a positive finite number, got 0.000000"},
      {"NaN sigma", 16, 16 * 16, {1.3f, std::nanf(""), 5},
       "paste: sigma must be a positive finite number, got nan"},
      {"infinite amount", 16, 16 * 16, {INFINITY, 2.0f, 5},
       "paste: amount must be finite, got inf"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Each case must throw std::runtime_error with exactly this text. The side cases pass
    // side·side mask bytes (0 for side 0, 16 for side -4), so the side check, not the mask-size
    // check, has to answer. A ksize of 0 must report oddness, while -3, being odd, must report the
    // lower bound.
    SCOPED_TRACE(c.name);
    try {
      le::Paste paste(std::vector<uint8_t>(c.maskBytes, 255), c.side, c.u);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(PasteConstruction, EnvironmentPicksKernelLengthAndMode) {
  struct Case {
    const char* name;
    std::optional<std::string> ksizeEnv;
    std::optional<std::string> fastEnv;
    int wantKsize;
    int wantMode;
  };
  // LE_PASTE_KSIZE may only shorten the constructed kernel, to an odd length of at least 3.
  // Anything else keeps 5, including 1, text and the empty string. LE_PASTE_FAST 1 and 2 select
  // cubic and bilinear; any other number selects Lanczos.
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, 5, 0},
      {"shorter odd kernel is taken", "3", std::nullopt, 3, 0},
      {"equal kernel is taken", "5", std::nullopt, 5, 0},
      {"longer kernel is ignored", "7", std::nullopt, 5, 0},
      {"even kernel is ignored", "4", std::nullopt, 5, 0},
      {"one tap is ignored", "1", std::nullopt, 5, 0},
      {"text is ignored", "abc", std::nullopt, 5, 0},
      {"empty is unset", "", std::nullopt, 5, 0},
      {"cubic", std::nullopt, "1", 5, 1},
      {"bilinear", std::nullopt, "2", 5, 2},
      {"unknown mode is Lanczos", std::nullopt, "3", 5, 0},
      {"negative mode is Lanczos", std::nullopt, "-1", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv k("LE_PASTE_KSIZE", c.ksizeEnv);
    ScopedEnv f("LE_PASTE_FAST", c.fastEnv);
    le::Paste paste(std::vector<uint8_t>(20 * 20, 255), 20, {1.3f, 2.0f, 5});
    EXPECT_EQ(paste.ksize(), c.wantKsize);
    // The padded side follows the chosen kernel: 20 + 3 - 1 = 22 in the three-tap case.
    EXPECT_EQ(paste.paddedSide(), 20 + c.wantKsize - 1);
    EXPECT_EQ(paste.fastMode(), c.wantMode);
  }
}

// ------------------------------------------------------------ composite

struct CompositeCase {
  const char* name;
  int side;
  int W, H;
  Matrix M;
  MaskKind mask;
  le::Unsharp u;
  // The mode goes both to the reference and, through LE_PASTE_FAST, to le::Paste.
  int mode;
  bool unchanged;  // the canvas must come back as it went in
};

// The unchanged cases: a shift of 200 puts the footprint's left edge at 196, past column 79. {1,
// 2, 0.5, 1} has determinant 1 - 2·0.5 = 0. An empty mask gives alpha 0 everywhere.
std::vector<CompositeCase> compositeCases() {
  // Unsharp aggregates are {amount, sigma, ksize}. bundle's 13 taps are wider than the 4-pixel and
  // 1-pixel crops, so reflection folds more than once. none sharpens with amount 0, leaving only
  // the clamp, and hard uses a short, strong kernel.
  const le::Unsharp bundle{1.3f, 2.0f, 13};
  const le::Unsharp none{0.0f, 1.0f, 5};
  const le::Unsharp hard{2.5f, 0.8f, 3};
  // clang-format off
  return {
      {"identity, integer offset", 48, 80, 64, identityAt(9, 7), MaskKind::Ellipse, bundle, 0, false},
      {"identity, half-pixel offset", 48, 80, 64, identityAt(9.5f, 6.5f), MaskKind::Random, hard, 0,
       false},
      {"0.8 scale, 3 degrees, centred on 1080p", 512, 1920, 1080,
       similarity(512, 0.8f, 3.0, 960, 540), MaskKind::Ellipse, bundle, 0, false},
      {"0.8 scale, 3 degrees, small", 64, 120, 96, similarity(64, 0.8f, 3.0, 60, 48),
       MaskKind::Random, bundle, 0, false},
      {"1.7 scale, -31 degrees, full mask", 40, 128, 112, similarity(40, 1.7f, -31.0, 64, 56),
       MaskKind::Full, hard, 0, false},
      {"mirrored and sheared", 40, 100, 90, {{-0.9f, 0.35f, 70, 0.2f, 1.1f, 12}},
       MaskKind::Random, bundle, 0, false},
      {"partly outside the canvas", 64, 100, 80, similarity(64, 1.2f, 10.0, 8, 75),
       MaskKind::Full, bundle, 0, false},
      {"amount 0", 48, 80, 64, similarity(48, 0.9f, 5.0, 40, 32), MaskKind::Ellipse, none, 0,
       false},
      {"kernel wider than the crop", 4, 24, 20, similarity(4, 2.5f, 20.0, 12, 10),
       MaskKind::Full, bundle, 0, false},
      {"one-pixel crop", 1, 16, 16, similarity(1, 6.0f, 10.0, 8, 8), MaskKind::Full, bundle, 0,
       false},
      {"sparse mask, 2.6 scale", 30, 96, 96, similarity(30, 2.6f, 17.0, 48, 48),
       MaskKind::Sparse, bundle, 0, false},
      {"cubic", 64, 120, 96, similarity(64, 0.8f, 3.0, 60, 48), MaskKind::Random, bundle, 1,
       false},
      {"cubic, partly outside", 48, 64, 64, similarity(48, 1.3f, -12.0, 58, 4), MaskKind::Full,
       hard, 1, false},
      {"cubic, sparse mask", 30, 96, 96, similarity(30, 2.6f, 17.0, 48, 48), MaskKind::Sparse,
       hard, 1, false},
      {"bilinear", 64, 120, 96, similarity(64, 0.8f, 3.0, 60, 48), MaskKind::Random, bundle, 2,
       false},
      {"bilinear, partly outside", 48, 64, 64, similarity(48, 1.3f, 40.0, 3, 60), MaskKind::Full,
       hard, 2, false},
      {"bilinear, sparse mask", 30, 96, 96, similarity(30, 2.6f, -17.0, 48, 48),
       MaskKind::Sparse, hard, 2, false},
      {"footprint wholly outside", 48, 80, 64, identityAt(200, 10), MaskKind::Full, bundle, 0,
       true},
      {"singular matrix", 48, 80, 64, {{1, 2, 10, 0.5f, 1, 10}}, MaskKind::Full, bundle, 0, true},
      {"empty mask", 48, 80, 64, similarity(48, 0.9f, 5.0, 40, 32), MaskKind::Empty, bundle, 0,
       true},
  };
  // clang-format on
}

TEST(PasteComposite, EveryTargetMatchesTheScalarReference) {
  for (const CompositeCase& c : compositeCases()) {
    SCOPED_TRACE(c.name);
    // Clearing LE_PASTE_KSIZE keeps each case's own ksize.
    ScopedEnv fast("LE_PASTE_FAST", fastEnv(c.mode));
    ScopedEnv k("LE_PASTE_KSIZE", std::nullopt);
    const std::vector<float> crop = makeCrop(c.side, 3);
    const std::vector<uint8_t> canvas = makeCanvas(c.W, c.H, 5);
    std::vector<uint8_t> want = canvas;
    PasteReference ref(makeMask(c.side, c.mask), c.side, c.u.amount, c.u.sigma, c.u.ksize, c.mode);
    ref.composite(crop.data(), 255.0f, c.M.m, want.data(), c.W, c.H);
    // The reference must paint or not exactly as the case says. Otherwise a case that paints
    // nothing would pass just by matching the untouched canvas.
    if (c.unchanged) {
      ASSERT_EQ(want, canvas) << "the reference itself painted";
    } else {
      ASSERT_NE(want, canvas) << "the case paints nothing";
    }

    // One le::Paste serves each target in turn, so nothing left from an earlier call may affect
    // the next.
    le::Paste paste(makeMask(c.side, c.mask), c.side, c.u);
    std::vector<float> other = crop;  // the negative: stale values would stand out
    for (float& v : other) v = 1.0f - v;
    // This matrix is unscaled and centred on the canvas, so the negative crop is painted over the
    // canvas middle and refills the planes before the real call.
    const Matrix wide = similarity(c.side, 1.0f, 0.0, c.W / 2.0, c.H / 2.0);
    forEachTarget([&] {
      // A composite of another crop first: nothing of it may show through.
      std::vector<uint8_t> scratch = canvas;
      // The scratch canvas is thrown away; only the state this call leaves behind matters.
      paste.composite(other.data(), 255.0f, wide.m, scratch.data(), c.W, c.H);
      std::vector<uint8_t> got = canvas;
      paste.composite(crop.data(), 255.0f, c.M.m, got.data(), c.W, c.H);
      EXPECT_EQ(firstDifference(got, want, c.W), "");
    });
  }
}

TEST(PasteComposite, ShorterKernelFromEnvironmentBlursWithThreeTaps) {
  const int side = 40, W = 70, H = 60;
  const std::vector<float> crop = makeCrop(side, 8);
  const std::vector<uint8_t> canvas = makeCanvas(W, H, 9);
  const Matrix M = similarity(side, 1.1f, 7.0, 35, 30);
  // le::Paste is built inside the ScopedEnv, while the variable is set.
  const auto run = [&](std::optional<std::string> env) {
    ScopedEnv k("LE_PASTE_KSIZE", env);
    le::Paste paste(makeMask(side, MaskKind::Full), side, {1.3f, 2.0f, 5});
    std::vector<uint8_t> out = canvas;
    paste.composite(crop.data(), 255.0f, M.m, out.data(), W, H);
    return out;
  };
  const auto reference = [&](int ksize) {
    PasteReference ref(makeMask(side, MaskKind::Full), side, 1.3f, 2.0f, ksize, 0);
    std::vector<uint8_t> out = canvas;
    ref.composite(crop.data(), 255.0f, M.m, out.data(), W, H);
    return out;
  };
  // The two references must differ, or the kernel length could not be seen in the output. "7" is
  // longer than the constructed 5, so it must be ignored.
  const std::vector<uint8_t> three = reference(3), five = reference(5);
  ASSERT_NE(three, five);
  EXPECT_EQ(firstDifference(run("3"), three, W), "");
  EXPECT_EQ(firstDifference(run("7"), five, W), "");
}

// With M the identity plus an integer shift and a full mask, every source
// position is a whole pixel: phase 0 picks one tap in every mode, alpha is
// exactly 1, and the canvas receives the sharpened crop, truncated. With
// amount 0 the sharpening is only the clamp, so the expectation needs no
// blur at all.
TEST(PasteComposite, IdentityWithFullMaskCopiesTheSharpenedCrop) {
  const int side = 32, W = 50, H = 44, dx = 7, dy = 5;
  const std::vector<float> crop = makeCrop(side, 21);
  const std::vector<uint8_t> canvas = makeCanvas(W, H, 22);
  const Matrix M = identityAt(dx, dy);
  // The mode and the amount both vary. The reference serves only for its sharpened planes.
  for (int mode : {0, 1, 2}) {
    for (float amount : {0.0f, 1.3f}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ", amount " << amount);
      ScopedEnv fast("LE_PASTE_FAST", fastEnv(mode));
      PasteReference ref(makeMask(side, MaskKind::Full), side, amount, 2.0f, 13, mode);
      ref.sharpen(crop.data(), 255.0f);
      le::Paste paste(makeMask(side, MaskKind::Full), side, {amount, 2.0f, 13});
      std::vector<uint8_t> out = canvas;
      paste.composite(crop.data(), 255.0f, M.m, out.data(), W, H);
      size_t wrong = 0;
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          for (int c = 0; c < 3; ++c) {
            const size_t at = (static_cast<size_t>(y) * W + x) * 3 + c;
            const int sx = x - dx, sy = y - dy;
            // Pixels outside the crop keep the canvas value. At x = 6, for example, X = -7152 +
            // 6144 = -1008, giving ix -1 and phase 0, so only the missing mask tap has weight and
            // alpha is 0.
            int want = canvas[at];
            if (sx >= 0 && sx < side && sy >= 0 && sy < side) {
              const size_t i = static_cast<size_t>(sy) * side + sx;
              const float v = amount == 0.0f
                                  ? std::clamp(crop[c * side * side + i] * 255.0f, 0.0f, 255.0f)
                                  : ref.plane(c)[i];
              // The cast truncates, as the blend does at alpha 1.
              want = static_cast<int>(v);
            }
            // Every mismatch is counted, but only the first five are reported.
            if (out[at] != want && wrong++ < 5)
              ADD_FAILURE() << "x=" << x << " y=" << y << " c=" << c << ": got " << int(out[at])
                            << ", want " << want;
          }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// A uniform crop under an identity map has exact colour values, so the blend
// is seen alone: it truncates, never rounds, and clamps.
TEST(PasteComposite, BlendTruncatesAndClamps) {
  struct Case {
    const char* name;
    float value;
    uint8_t maskValue;
    uint8_t canvasValue;
    uint8_t want;
  };
  // At mask 128, 100·127/255 + 101·128/255 = 25628/255 ≈ 100.50, which truncates to 100. At mask
  // 127 the sum is 25627/255 ≈ 100.498, also 100. At value 103 it is 25884/255 = 101.5, which
  // gives 101.
  const Case cases[] = {
      {"half alpha, 100.5 truncates to 100", 101, 128, 100, 100},
      {"just under half alpha", 101, 127, 100, 100},
      {"101.5 truncates to 101", 103, 128, 100, 101},
      {"full alpha copies", 101, 255, 100, 101},
      {"darker value, 98.5 truncates to 98", 97, 128, 100, 98},
      {"crop above 255 is clamped first", 300, 255, 0, 255},
      {"crop below 0 is clamped first", -20, 255, 200, 0},
      {"zero alpha leaves the canvas", 250, 0, 17, 17},
  };
  const int side = 12, W = 20, H = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv fast("LE_PASTE_FAST", std::nullopt);
    std::vector<float> crop(3 * side * side, c.value);
    // Amount 0, scale 1 and a uniform crop make each plane value the clamped crop value. A
    // constant sampled at phase 0 comes back unchanged, and the uniform mask gives alpha =
    // mask/255.
    le::Paste paste(std::vector<uint8_t>(side * side, c.maskValue), side, {0.0f, 1.0f, 3});
    std::vector<uint8_t> out(static_cast<size_t>(W) * H * 3, c.canvasValue);
    const Matrix M = identityAt(4, 4);
    paste.composite(crop.data(), 1.0f, M.m, out.data(), W, H);
    // Canvas (9, 9) maps to crop (5, 5), so no taps are missing.
    const size_t at = (static_cast<size_t>(9) * W + 9) * 3;  // inside the crop
    EXPECT_EQ(int(out[at]), int(c.want));
    EXPECT_EQ(int(out[at + 2]), int(c.want));
    // Canvas (0, 0) maps to crop (-4, -4), below the -1 limit, so it must keep its value.
    EXPECT_EQ(int(out[0]), int(c.canvasValue)) << "outside the crop";
  }
}

// Half a pixel to the left and up, canvas column and row 0 sample the crop at
// -0.5: the mask and colour taps at -1 read as zero and the pixel is still
// blended (with alpha 128/255).
TEST(PasteComposite, SourcePositionMinusOneIsBlendedWithMissingTapsAsZero) {
  const int side = 16, W = 24, H = 24;
  std::vector<float> crop(3 * side * side, 200.0f);
  const std::vector<uint8_t> canvas(static_cast<size_t>(W) * H * 3, 10);
  const Matrix M = identityAt(0.5f, 0.5f);
  // A uniform colour of 200, a full mask, amount 0 and scale 1 leave only the edge behaviour to
  // compare.
  PasteReference ref(std::vector<uint8_t>(side * side, 255), side, 0.0f, 1.0f, 3, 0);
  std::vector<uint8_t> want = canvas;
  ref.composite(crop.data(), 1.0f, M.m, want.data(), W, H);
  le::Paste paste(std::vector<uint8_t>(side * side, 255), side, {0.0f, 1.0f, 3});
  std::vector<uint8_t> got = canvas;
  paste.composite(crop.data(), 1.0f, M.m, got.data(), W, H);
  EXPECT_EQ(firstDifference(got, want, W), "");
  // Canvas (0, 8) samples crop x = -0.5, where the mask sum is 127.5.
  const size_t edge = (static_cast<size_t>(8) * W + 0) * 3;  // x = 0, y = 8
  EXPECT_NE(got[edge], 10) << "column 0 was not blended";
  EXPECT_LT(got[edge], 200) << "the missing taps were renormalised";
  // Byte 8·3 is the pixel at x 8, y 0.
  EXPECT_NE(got[8 * 3], 10) << "row 0 was not blended";
}

TEST(PasteComposite, DegenerateMatricesLeaveTheCanvasUntouched) {
  struct Case {
    const char* name;
    Matrix M;
  };
  // In the squeezed case the determinant is about 1e-12, not zero, but the inverse scales by 1e6,
  // so x·ia·1024 is far past 2^29. The huge translation puts the footprint's left edge near 3e9,
  // past the canvas.
  const Case cases[] = {
      {"singular", {{2, 4, 10, 1, 2, 10}}},
      {"all zero", {{0, 0, 0, 0, 0, 0}}},
      {"NaN entry", {{1, 0, std::nanf(""), 0, 1, 0}}},
      {"infinite entry", {{INFINITY, 0, 0, 0, 1, 0}}},
      // Squeezes the crop below a pixel: the inverse is too steep for 22.10
      // fixed point and would overflow its terms.
      {"crop squeezed to a dot", {{1e-6f, 0, 30, 0, 1e-6f, 30}}},
      {"huge translation", {{1, 0, 3e9f, 0, 1, 0}}},
  };
  const int side = 16, W = 64, H = 64;
  const std::vector<float> crop = makeCrop(side, 1);
  const std::vector<uint8_t> canvas = makeCanvas(W, H, 2);
  // One le::Paste is shared by all cases, and each rejected call must leave the canvas as it was.
  le::Paste paste(makeMask(side, MaskKind::Full), side, {1.3f, 2.0f, 5});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out = canvas;
    paste.composite(crop.data(), 255.0f, c.M.m, out.data(), W, H);
    EXPECT_EQ(out, canvas);
  }
}

// Construction accepts side 1025, but composite must refuse it with this message and write
// nothing. The shift of -500 keeps part of the crop over the 8x8 canvas, so an empty footprint
// cannot explain an untouched canvas.
TEST(PasteComposite, RefusesCropsWiderThan1024) {
  const int side = 1025, W = 8, H = 8;
  le::Paste paste(std::vector<uint8_t>(static_cast<size_t>(side) * side, 255), side,
                  {1.3f, 2.0f, 3});
  const std::vector<float> crop(3 * static_cast<size_t>(side) * side, 0.5f);
  const std::vector<uint8_t> canvas = makeCanvas(W, H, 4);
  std::vector<uint8_t> out = canvas;
  const Matrix M = identityAt(-500, -500);
  try {
    paste.composite(crop.data(), 255.0f, M.m, out.data(), W, H);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "paste: side > 1024");
  }
  EXPECT_EQ(out, canvas);
}

// ------------------------------------------------------------ row kernel

// The row kernel alone, on a crop so small that most pixels take the
// bounds-tested path, with colours far outside 0..255 so the blend clamps,
// and every phase on both axes.
TEST(PasteKernel, RowKernelMatchesReferenceOnBorderHeavyRows) {
  const int side = 11, W = 600;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> colour(-80.0f, 340.0f);
  std::vector<float> planes[3];
  for (auto& p : planes) {
    p.resize(side * side);
    for (float& v : p) v = colour(rng);
  }
  // The row kernel takes colours interleaved as four floats per pixel, with the fourth set to 0.
  std::vector<float> interleaved(4 * side * side);
  for (int i = 0; i < side * side; ++i) {
    for (int c = 0; c < 3; ++c) interleaved[4 * i + c] = planes[c][i];
    interleaved[4 * i + 3] = 0.0f;
  }
  std::vector<uint8_t> mask(side * side);
  // About a third of the mask values are 255 and the rest random, so alpha 1, partial alpha and
  // alpha 0 all occur.
  for (auto& m : mask) m = static_cast<uint8_t>(rng() % 3 == 0 ? 255 : rng());
  // The sharpen settings have no effect here: setPlanes replaces the planes, and composite() is
  // never called.
  PasteReference ref(mask, side, 0.0f, 1.0f, 3, 0);
  ref.setPlanes(planes);

  // Source positions from -2 to side + 1 on both axes, in 1/1024 steps.
  std::uniform_int_distribution<int> pos(-2 * 1024, (side + 1) * 1024);
  // Columns before x0 and after x1 must come back unchanged.
  const int x0 = 3, x1 = W - 4;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    std::vector<int> colX(x1 - x0 + 1), colY(x1 - x0 + 1);
    for (size_t i = 0; i < colX.size(); ++i) {
      colX[i] = pos(rng);
      colY[i] = pos(rng);
    }
    // rowX and rowY are added to each column's position, as composite() adds its per-row term to
    // the per-column one.
    const int rowX = static_cast<int>(rng() % 64) - 32, rowY = static_cast<int>(rng() % 64) - 32;
    std::vector<uint8_t> row(3 * W);
    for (auto& b : row) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> want = row;
    for (int x = x0; x <= x1; ++x)
      ref.pixel(rowX + colX[x - x0], rowY + colY[x - x0], want.data() + 3 * x);
    ASSERT_NE(want, row);
    forEachTarget([&] {
      std::vector<uint8_t> got = row;
      // The kernel gets the reference's own tables, so only arithmetic and order can differ.
      le::simd::pasteLanczos8Row(interleaved.data(), side, mask.data(), ref.lanczosTable(),
                                 ref.bilinearTable(), colX.data(), colY.data(), rowX, rowY, x0, x1,
                                 got.data());
      EXPECT_EQ(firstDifference(got, want, W), "");
    });
  }
}

// Alternating weights on rows of alternating sign: every 8x8 sum cancels
// partial sums near 2^30 down to a few hundred, so any change in the order
// of the additions (or a fused multiply-add) moves the result by multiples
// of 32 and shows in the bytes. Border pixels check that the taps the
// kernel reads as zeros change nothing the reference skips.
TEST(PasteKernel, RowKernelKeepsTheDefinedSummationOrder) {
  const int side = 24, W = 700;
  std::mt19937 rng(29);
  std::vector<float> planes[3];
  for (auto& p : planes) {
    p.resize(side * side);
    // Rows alternate ±2^25. At that size a float step is 4, so adding 4·k for k from 0 to 15 stays
    // exact.
    for (int r = 0; r < side; ++r)
      for (int c = 0; c < side; ++c)
        p[r * side + c] =
            (r % 2 ? -33554432.0f : 33554432.0f) + 4.0f * static_cast<float>(rng() % 16);
  }
  std::vector<float> interleaved(4 * side * side);
  for (int i = 0; i < side * side; ++i) {
    for (int c = 0; c < 3; ++c) interleaved[4 * i + c] = planes[c][i];
    interleaved[4 * i + 3] = 0.0f;
  }
  // This table replaces the Lanczos weights. The sign alternates by tap, and the magnitude steps
  // by 0.125 through each group of eight phases.
  float table[256];
  for (int j = 0; j < 32; ++j)
    for (int t = 0; t < 8; ++t)
      table[8 * j + t] = (t % 2 ? -1.0f : 1.0f) * (1.0f + 0.125f * (j % 8));
  const std::vector<uint8_t> mask(side * side, 255);
  PasteReference ref(mask, side, 0.0f, 1.0f, 3, 0);
  ref.setPlanes(planes);
  ref.setLanczosTable(table);

  std::uniform_int_distribution<int> pos(-2 * 1024, (side + 1) * 1024);
  const int x0 = 0, x1 = W - 1;
  // painted counts the bytes the reference changed; between counts those left strictly between 0
  // and 255.
  size_t between = 0, painted = 0;
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(testing::Message() << "trial " << trial);
    std::vector<int> colX(W), colY(W);
    for (int i = 0; i < W; ++i) {
      colX[i] = pos(rng);
      colY[i] = pos(rng);
    }
    std::vector<uint8_t> row(3 * W, 77);
    std::vector<uint8_t> want = row;
    for (int x = x0; x <= x1; ++x) ref.pixel(colX[x], colY[x], want.data() + 3 * x);
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i] == row[i]) continue;
      ++painted;
      between += want[i] != 0 && want[i] != 255;
    }
    forEachTarget([&] {
      std::vector<uint8_t> got = row;
      le::simd::pasteLanczos8Row(interleaved.data(), side, mask.data(), table, ref.bilinearTable(),
                                 colX.data(), colY.data(), 0, 0, x0, x1, got.data());
      EXPECT_EQ(firstDifference(got, want, W), "");
    });
  }
  // Not a clamp test: most painted bytes carry the cancelled sum itself.
  EXPECT_GT(between, painted / 10) << painted << " painted";
}

// The unsharp passes produce floats, so they are compared bit for bit with
// their definitions, on values whose sums round differently in any other
// order. Crops narrower than the kernel make the padding fold more than once.
TEST(PasteKernel, BlurAndSharpenRowsMatchTheirDefinitionBitForBit) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> wide(-3000.0f, 3000.0f);
  // This is the same reflection as PasteReference's, written out again so the expectation shares
  // no code with it.
  const auto reflect = [](int i, int n) {
    if (n == 1) return 0;
    while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - i - 2;
    return i;
  };
  for (int ksize : {1, 3, 13}) {
    for (int side : {1, 2, 5, 37}) {
      SCOPED_TRACE(testing::Message() << "ksize " << ksize << ", side " << side);
      const int r = ksize / 2, padded = side + ksize - 1;
      std::vector<float> g(ksize);
      // Random, unnormalised weights and values of mixed sign make the sums round differently in
      // any other order.
      for (float& w : g) w = wide(rng) / 3000.0f;
      std::vector<float> src(static_cast<size_t>(side) * side);
      for (float& v : src) v = wide(rng) / 2000.0f;
      const float scale = 255.0f, amount = 1.3f;
      // The padded plane and its flat blur, literally.
      std::vector<float> pad(static_cast<size_t>(padded) * padded);
      for (int q = 0; q < padded; ++q)
        for (int p = 0; p < padded; ++p)
          pad[static_cast<size_t>(q) * padded + p] =
              src[static_cast<size_t>(reflect(q - r, side)) * side + reflect(p - r, side)] * scale;
      // The flat horizontal pass runs over the whole padded buffer, as in PasteReference. Its row
      // y + r is source row y blurred across.
      std::vector<float> flat(pad.size(), 0.0f);
      for (size_t j = 0; j + (ksize - 1) < pad.size(); ++j) {
        float acc = 0.0f;
        for (int i = 0; i < ksize; ++i) acc = acc + g[i] * pad[j + i];
        flat[j] = acc;
      }
      std::vector<float> wantPlane(src.size());
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
          float blur = 0.0f;
          for (int i = 0; i < ksize; ++i)
            blur = blur + g[i] * flat[static_cast<size_t>(y + i) * padded + x];
          const float v = src[static_cast<size_t>(y) * side + x] * scale;
          const float t = v * (1.0f + amount) - blur * amount;
          wantPlane[static_cast<size_t>(y) * side + x] =
              t > 0.0f ? (t < 255.0f ? t : 255.0f) : 0.0f;
        }
      forEachTarget([&] {
        // One more float on each row catches a write past its end.
        std::vector<float> blurred(static_cast<size_t>(side) * side + 1, -7.0f);
        std::vector<float> scratch(padded);
        for (int y = 0; y < side; ++y) {
          float* row = blurred.data() + static_cast<size_t>(y) * side;
          const float* in = src.data() + static_cast<size_t>(y) * side;
          // A part of the row first: only its columns may change.
          const int x0 = side / 3, x1 = side - side / 4;
          // The output must equal the flat pass on padded row y + r for columns x0 up to but not
          // including x1.
          le::simd::pasteBlurRow(in, scale, side, g.data(), ksize, scratch.data(), row, x0, x1);
          for (int x = 0; x < side; ++x) {
            const float want =
                x >= x0 && x < x1 ? flat[static_cast<size_t>(y + r) * padded + x] : -7.0f;
            ASSERT_EQ(0, std::memcmp(&row[x], &want, sizeof want)) << "part y=" << y << " x=" << x;
          }
          // The full row then overwrites the part, so the sharpen pass below reads a whole blurred
          // plane.
          le::simd::pasteBlurRow(in, scale, side, g.data(), ksize, scratch.data(), row, 0, side);
          for (int x = 0; x < side; ++x) {
            const float want = flat[static_cast<size_t>(y + r) * padded + x];
            ASSERT_EQ(0, std::memcmp(&row[x], &want, sizeof want)) << "blur y=" << y << " x=" << x;
          }
        }
        // The sentinel past the last row shows that no call wrote beyond side·side floats.
        ASSERT_EQ(blurred.back(), -7.0f);
        std::vector<float> plane(static_cast<size_t>(side) * side + 1, -7.0f);
        std::vector<const float*> rows(ksize);
        for (int y = 0; y < side; ++y) {
          for (int i = 0; i < ksize; ++i)
            rows[i] = blurred.data() + static_cast<size_t>(reflect(y + i - r, side)) * side;
          // The result must match the clamped v·(1 + amount) - blur·amount of the literal loop,
          // bit for bit.
          le::simd::pasteSharpenRow(rows.data(), g.data(), ksize,
                                    src.data() + static_cast<size_t>(y) * side, scale, amount,
                                    plane.data() + static_cast<size_t>(y) * side, side);
        }
        ASSERT_EQ(0, std::memcmp(plane.data(), wantPlane.data(), wantPlane.size() * sizeof(float)));
        ASSERT_EQ(plane.back(), -7.0f);
      });
    }
  }
}

// ------------------------------------------------------------ banner

// Two composites after a singular one, in a fresh process.
void compositeThreeTimesAndExit() {
  le::Paste paste(makeMask(16, MaskKind::Full), 16, {1.3f, 2.0f, 5});
  const std::vector<float> crop = makeCrop(16, 1);
  std::vector<uint8_t> out = makeCanvas(32, 32, 1);
  const Matrix singular = {{1, 1, 0, 1, 1, 0}};
  // The singular matrix returns without painting, so the banner belongs to the first identity
  // composite.
  paste.composite(crop.data(), 255.0f, singular.m, out.data(), 32, 32);
  const Matrix M = identityAt(4, 4);
  paste.composite(crop.data(), 255.0f, M.m, out.data(), 32, 32);
  paste.composite(crop.data(), 255.0f, M.m, out.data(), 32, 32);
  // Exits explicitly, so EXPECT_EXIT sees code 0 after all three calls.
  std::exit(0);
}

// The death-test child re-runs this binary for this test alone, so its
// banner flag starts clear whatever the other tests printed: the banner must
// come with the first composite that paints and never again.
TEST(PasteBanner, PrintedOncePerProcessOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The regex must match all of standard error. It allows one line, anchored by ^ and $, carrying
  // the side, the kernel length and the pool's thread count. A second banner would add a line and
  // fail the match.
  const std::string pattern = "^\\[le-paste\\] executor=cpu \\(side=16, ksize=5, threads=" +
                              std::to_string(le::pool::threads()) + "\\) [^\n]+ 1080p composite\n$";
  EXPECT_EXIT(compositeThreeTimesAndExit(), testing::ExitedWithCode(0), pattern);
}

}  // namespace
