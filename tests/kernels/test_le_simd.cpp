#include "kernels/le_simd.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <hwy/tests/hwy_gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

// GCC 12 and Clang 15 have _Float16 on x86-64; libgcc converts it in
// software, which makes it an oracle independent of the hardware and of us.
#if defined(__FLT16_MAX__) && (!defined(__clang__) || __clang_major__ >= 15)
#define LE_TEST_HAVE_FLOAT16 1
#else
#define LE_TEST_HAVE_FLOAT16 0
#endif

namespace {

using le::test::bitsOf;
using le::test::fromBits;

// Equal bits, or both NaN: a NaN's payload after two NaNs meet in an
// addition is the hardware's choice (see le_simd.h).
bool sameFloat(float a, float b) {
  return bitsOf(a) == bitsOf(b) || (std::isnan(a) && std::isnan(b));
}

std::string hex(uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// ------------------------------------------------------------ scalar oracle
// Written from IEEE 754 in double arithmetic, sharing nothing with the
// kernels' bit tricks.

float refF16ToF32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const int e = (h >> 10) & 0x1F;
  const uint32_t m = h & 0x3FFu;
  if (e == 31) return fromBits(sign | (m != 0 ? 0x7FC00000u | (m << 13) : 0x7F800000u));
  const double mag = e == 0 ? std::ldexp(static_cast<double>(m), -24)
                            : std::ldexp(static_cast<double>(1024 + m), e - 25);
  return fromBits(sign | bitsOf(static_cast<float>(mag)));
}

uint16_t refF32ToF16(float f) {
  const uint32_t bits = bitsOf(f);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  if (std::isnan(f)) return static_cast<uint16_t>(sign | 0x7E00u | ((bits & 0x7FFFFFu) >> 13));
  const double a = std::fabs(static_cast<double>(f));
  // 65520 lies halfway between 65504 and 65536 (the first power of two past
  // the largest half); the tie goes to the even 65536, which overflows.
  if (a >= 65520.0) return static_cast<uint16_t>(sign | 0x7C00u);
  // nearbyint rounds to nearest even in the default rounding mode.
  if (a < 0x1p-14) return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(a * 0x1p24)));
  int k;
  std::frexp(a, &k);  // a = f * 2^k with f in [0.5, 1)
  int e = k - 1;
  double q = std::nearbyint(std::ldexp(a, 10 - e));  // 1024 .. 2048
  if (q == 2048.0) {
    ++e;
    q = 1024.0;
  }
  return static_cast<uint16_t>(sign | ((e + 15) << 10) | (static_cast<int>(q) - 1024));
}

float refRoundHalf(float v) { return refF16ToF32(refF32ToF16(v)); }

// ------------------------------------------------------------ inputs

std::vector<uint16_t> allHalves() {
  std::vector<uint16_t> h(65536);
  for (uint32_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint16_t>(i);
  return h;
}

// Every rounding tie and its two neighbours, for the rounding bit at every
// position of every exponent of both signs, under a few patterns of the kept
// bits (odd and even); then a strided walk over all 2^32 bit patterns, and
// the landmarks of the binary16 range.
std::vector<float> floatSweep() {
  std::vector<uint32_t> bits;
  const uint32_t kept[] = {0u, 0x7FFFFFu, 0x2AAAAAu, 0x555555u, 0x12345u, 0x6D2B79u};
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t exp = 0; exp < 256; ++exp) {
      for (int k = 0; k < 23; ++k) {
        for (uint32_t upper : kept) {
          const uint32_t mant = ((upper << (k + 1)) & 0x7FFFFFu) | (1u << k);
          const uint32_t tie = (sign << 31) | (exp << 23) | mant;
          bits.push_back(tie - 1);
          bits.push_back(tie);
          bits.push_back(tie + 1);
        }
      }
    }
  }
  for (uint64_t b = 0; b <= 0xFFFFFFFFull; b += 251) bits.push_back(static_cast<uint32_t>(b));
  const uint32_t landmarks[] = {
      0x00000000u, 0x80000000u, 0x00000001u, 0x807FFFFFu,  // zeros, float subnormals
      0x33000000u, 0x33000001u, 0x337FFFFFu, 0x33800000u,  // around 2^-25 and 2^-24
      0x387FC000u, 0x387FE000u, 0x387FF000u, 0x38800000u,  // top subnormals, 2^-14
      0x477FE000u, 0x477FEFFFu, 0x477FF000u, 0x477FF001u,  // 65504 .. 65520
      0x47800000u, 0x7F7FFFFFu, 0x7F800000u, 0xFF800000u,  // 65536, max, infinities
      0x7F800001u, 0x7FBFFFFFu, 0x7FC00000u, 0x7FFFFFFFu,  // NaNs
      0xFF802000u, 0xFFC00001u, 0x7F801FFFu, 0xFFFFE000u};
  bits.insert(bits.end(), std::begin(landmarks), std::end(landmarks));
  std::vector<float> f(bits.size());
  for (size_t i = 0; i < bits.size(); ++i) f[i] = fromBits(bits[i]);
  return f;
}

// Random binary16 values: mostly moderate, some subnormal; with `specials`
// also values large enough to overflow a difference, infinities and NaNs.
std::vector<uint16_t> randomHalves(std::mt19937& rng, size_t n, bool specials) {
  std::vector<uint16_t> h(n);
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<uint32_t> any(0, 0xFFFF);
  for (uint16_t& v : h) {
    const int p = pick(rng);
    uint32_t bits = any(rng);
    if (p < 80) {
      bits = (bits & 0x83FFu) | (static_cast<uint32_t>(8 + pick(rng) % 14) << 10);  // ~2^-7 .. 2^6
    } else if (p < 90) {
      bits &= 0x83FFu;  // subnormals and zeros
    } else if (specials && p < 95) {
      bits = (bits & 0x83FFu) | (30u << 10);  // 32768 .. 65504: differences overflow
    } else if (specials) {
      bits |= 0x7C00u;  // infinities and NaNs
    } else {
      bits = (bits & 0x83FFu) | (15u << 10);  // 1 .. 2
    }
    v = static_cast<uint16_t>(bits);
  }
  return h;
}

std::vector<float> randomFloats(std::mt19937& rng, size_t n) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> f(n);
  for (float& v : f) v = dist(rng);
  return f;
}

// ------------------------------------------------------------ references

void refConv(const float* in, int cin, int h, int w, const float* weight, const float* bias,
             int coutPerImage, float* out, int c0, int c1) {
  const size_t plane = static_cast<size_t>(h) * w;
  for (int c = c0; c < c1; ++c) {
    const int image = coutPerImage > 0 ? c / coutPerImage : 0;
    const int filter = coutPerImage > 0 ? c % coutPerImage : c;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float acc = bias[filter];
        for (int ci = 0; ci < cin; ++ci) {
          for (int ky = 0; ky < 3; ++ky) {
            for (int kx = 0; kx < 3; ++kx) {
              const int yy = y + ky - 1;
              const int xx = x + kx - 1;
              const float sample =
                  yy >= 0 && yy < h && xx >= 0 && xx < w
                      ? in[(static_cast<size_t>(image) * cin + ci) * plane + yy * w + xx]
                      : 0.0f;
              acc = acc + weight[((static_cast<size_t>(filter) * cin + ci) * 3 + ky) * 3 + kx] *
                              sample;
            }
          }
        }
        out[c * plane + y * w + x] = acc;
      }
    }
  }
}

float refMean(const uint16_t* a, const uint16_t* b, size_t n, size_t i) {
  float d[3];
  for (size_t c = 0; c < 3; ++c)
    d[c] = refRoundHalf(refF16ToF32(a[c * n + i]) - refF16ToF32(b[c * n + i]));
  return refRoundHalf(((std::fabs(d[0]) + std::fabs(d[1])) + std::fabs(d[2])) / 3.0f);
}

float refPooled(const uint16_t* a, const uint16_t* b, const uint16_t* weight, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) sum += refRoundHalf(refF16ToF32(weight[i]) * refMean(a, b, n, i));
  return sum;
}

float refExactRange(const uint16_t* a, const uint16_t* b, const float* weight, size_t n,
                    size_t lo, size_t hi) {
  float sum = 0.0f;
  for (size_t i = lo; i < hi && i < n; ++i) {
    if (weight[i] == 0.0f) continue;
    sum += weight[i] * refMean(a, b, n, i);
  }
  return sum;
}

// ------------------------------------------------------------ oracle check

#if LE_TEST_HAVE_FLOAT16
TEST(HalfReference, AgreesWithCompilerFloat16) {
  for (uint32_t i = 0; i < 65536; ++i) {
    const uint16_t h = static_cast<uint16_t>(i);
    if ((h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0) continue;  // NaN rule checked below
    _Float16 x;
    std::memcpy(&x, &h, sizeof h);
    ASSERT_EQ(bitsOf(static_cast<float>(x)), bitsOf(refF16ToF32(h))) << hex(h);
  }
  for (float f : floatSweep()) {
    if (std::isnan(f)) continue;
    const _Float16 x = static_cast<_Float16>(f);
    uint16_t h;
    std::memcpy(&h, &x, sizeof h);
    ASSERT_EQ(h, refF32ToF16(f)) << hex(bitsOf(f));
  }
}
#endif

TEST(HalfReference, NaNsAreQuietedKeepingTheirTopPayloadBits) {
  EXPECT_EQ(refF32ToF16(fromBits(0x7F800001u)), 0x7E00u);  // payload below the kept bits
  EXPECT_EQ(refF32ToF16(fromBits(0xFF812345u)), 0xFE09u);
  EXPECT_EQ(refF32ToF16(fromBits(0x7FFFFFFFu)), 0x7FFFu);
  EXPECT_EQ(bitsOf(refF16ToF32(0x7C01u)), 0x7FC02000u);
  EXPECT_EQ(bitsOf(refF16ToF32(0xFDFFu)), 0xFFFFE000u);
}

// ------------------------------------------------------------ per target

class SimdTargets : public hwy::TestWithParamTarget {
 protected:
  void SetUp() override {
    hwy::TestWithParamTarget::SetUp();
    // Without this the loop over targets could silently test one target.
    ASSERT_STREQ(le::simd::target(), hwy::TargetName(GetParam()));
  }
};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(SimdTargets);

TEST_P(SimdTargets, HalfToFloatMatchesReferenceForAllHalves) {
  const std::vector<uint16_t> halves = allHalves();
  std::vector<float> floats(halves.size());
  le::simd::f16ToF32(halves.data(), floats.data(), halves.size());
  size_t wrong = 0;
  for (size_t i = 0; i < halves.size(); ++i) {
    if (bitsOf(floats[i]) != bitsOf(refF16ToF32(halves[i])) && ++wrong <= 5)
      ADD_FAILURE() << "half " << hex(halves[i]) << " gave " << hex(bitsOf(floats[i]))
                    << ", expected " << hex(bitsOf(refF16ToF32(halves[i])));
  }
  EXPECT_EQ(wrong, 0u);

  // Every half survives the round trip; a signalling NaN comes back quiet.
  std::vector<uint16_t> back(halves.size());
  le::simd::f32ToF16(floats.data(), back.data(), floats.size());
  for (size_t i = 0; i < halves.size(); ++i) {
    const bool nan = (halves[i] & 0x7C00u) == 0x7C00u && (halves[i] & 0x3FFu) != 0;
    const uint16_t expected = nan ? static_cast<uint16_t>(halves[i] | 0x200u) : halves[i];
    ASSERT_EQ(back[i], expected) << hex(halves[i]);
  }
}

TEST_P(SimdTargets, FloatToHalfMatchesReferenceOnTiesNeighboursAndStridedSweep) {
  static const std::vector<float> floats = floatSweep();
  static const std::vector<uint16_t> expected = [] {
    std::vector<uint16_t> e(floats.size());
    for (size_t i = 0; i < floats.size(); ++i) e[i] = refF32ToF16(floats[i]);
    return e;
  }();
  std::vector<uint16_t> halves(floats.size());
  le::simd::f32ToF16(floats.data(), halves.data(), floats.size());
  size_t wrong = 0;
  for (size_t i = 0; i < floats.size(); ++i) {
    if (halves[i] != expected[i] && ++wrong <= 5)
      ADD_FAILURE() << "float " << hex(bitsOf(floats[i])) << " gave " << hex(halves[i])
                    << ", expected " << hex(expected[i]);
  }
  EXPECT_EQ(wrong, 0u) << "of " << floats.size();
}

// IEEE facts stated by hand, independent of the reference above.
TEST_P(SimdTargets, FloatToHalfNamedValues) {
  const struct {
    const char* what;
    float in;
    uint16_t out;
  } cases[] = {
      {"one", 1.0f, 0x3C00},
      {"one over 255", 1.0f / 255, 0x1C04},
      {"largest half", 65504.0f, 0x7BFF},
      {"just below the overflow tie", 65519.996f, 0x7BFF},
      {"overflow tie goes to infinity", 65520.0f, 0x7C00},
      {"negative overflow", -1e10f, 0xFC00},
      {"infinity", std::numeric_limits<float>::infinity(), 0x7C00},
      {"negative zero", -0.0f, 0x8000},
      {"smallest normal", std::ldexp(1.0f, -14), 0x0400},
      {"smallest subnormal", std::ldexp(1.0f, -24), 0x0001},
      {"half the smallest subnormal ties to zero", std::ldexp(1.0f, -25), 0x0000},
      {"just above that rounds up", std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
      {"1.5 units ties to even 2", std::ldexp(3.0f, -25), 0x0002},
      {"2.5 units ties to even 2", std::ldexp(5.0f, -25), 0x0002},
      {"largest subnormal rounds into the normals", std::ldexp(1023.75f, -24), 0x0400},
      {"float subnormal", fromBits(0x00000001), 0x0000},
      {"negative subnormal", -std::ldexp(1.0f, -24), 0x8001},
      {"tie in the normals to even", 1.0f + std::ldexp(1.0f, -11), 0x3C00},
      {"tie in the normals to odd+1", 1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},
      {"quiet NaN", fromBits(0x7FC00000), 0x7E00},
      {"negative quiet NaN", fromBits(0xFFC00000), 0xFE00},
  };
  for (const auto& c : cases) {
    uint16_t h = 0;
    le::simd::f32ToF16(&c.in, &h, 1);
    EXPECT_EQ(h, c.out) << c.what;
  }
}

#if LE_TEST_HAVE_FLOAT16
// The warp prior promises the half nearest to v / 255; the float division
// in between must not move any entry.
TEST_P(SimdTargets, RgbToPlanarGivesTheNearestHalfOfEveryQuotient) {
  uint8_t rgb[3 * 256];
  for (int v = 0; v < 256; ++v) rgb[3 * v] = rgb[3 * v + 1] = rgb[3 * v + 2] = static_cast<uint8_t>(v);
  std::vector<uint16_t> dst(3 * 256);
  le::simd::rgb8ToPlanarF16(rgb, dst.data(), 256, 256);
  for (int v = 0; v < 256; ++v) {
    const _Float16 nearest = static_cast<_Float16>(static_cast<double>(v) / 255.0);
    uint16_t expect;
    std::memcpy(&expect, &nearest, 2);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(dst[c * 256 + v], expect) << v;
  }
}
#endif

TEST_P(SimdTargets, ConversionsHandleEveryLengthAndWriteNothingPastTheEnd) {
  // n = 0 must not touch the (absent) buffers.
  le::simd::f16ToF32(nullptr, nullptr, 0);
  le::simd::f32ToF16(nullptr, nullptr, 0);
  le::simd::rgb8ToPlanarF16(nullptr, nullptr, 0, 0);

  std::mt19937 rng(7);
  const size_t lengths[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 100};
  for (size_t n : lengths) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    const std::vector<uint16_t> h = randomHalves(rng, n, true);
    std::vector<float> f(n + 8, fromBits(0x7F8DEADu));
    le::simd::f16ToF32(h.data(), f.data(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(bitsOf(f[i]), bitsOf(refF16ToF32(h[i]))) << i;
    for (size_t i = n; i < f.size(); ++i) ASSERT_EQ(bitsOf(f[i]), 0x7F8DEADu) << i;

    const std::vector<float> src = randomFloats(rng, n);
    std::vector<uint16_t> back(n + 8, 0xBEEF);
    le::simd::f32ToF16(src.data(), back.data(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(back[i], refF32ToF16(src[i])) << i;
    for (size_t i = n; i < back.size(); ++i) ASSERT_EQ(back[i], 0xBEEF) << i;
  }
}

TEST_P(SimdTargets, LargeMisalignedConversionsGiveTheSameBits) {
  // Outputs of 8 MiB and more take a different store path (around the
  // caches); start one element past an aligned address so the head, the
  // aligned body and the tail all run.
  const size_t halfCount = (size_t{8} << 20) / sizeof(float) + 77;
  std::vector<uint16_t> halves(halfCount);
  for (size_t i = 0; i < halfCount; ++i) halves[i] = static_cast<uint16_t>(i * 40503u);
  std::vector<float> floats(halfCount + 1);
  le::simd::f16ToF32(halves.data(), floats.data() + 1, halfCount);
  for (size_t i = 0; i < halfCount; ++i)
    ASSERT_EQ(bitsOf(floats[i + 1]), bitsOf(refF16ToF32(halves[i]))) << i;

  static const std::vector<float> source = [] {
    std::mt19937 rng(3);
    std::vector<float> f((size_t{8} << 20) / sizeof(uint16_t) + 51);
    for (float& v : f) v = fromBits(static_cast<uint32_t>(rng()));
    return f;
  }();
  std::vector<uint16_t> out(source.size() + 1);
  le::simd::f32ToF16(source.data(), out.data() + 1, source.size());
  for (size_t i = 0; i < source.size(); ++i) ASSERT_EQ(out[i + 1], refF32ToF16(source[i])) << i;
}

TEST_P(SimdTargets, RgbToPlanarHalvesEveryByteOfEveryChannel) {
  // Pixel i, channel c holds (3i + c) mod 256, so each channel sees all 256
  // values; the lengths cover whole vectors and tails.
  for (size_t n : {size_t{256}, size_t{1}, size_t{19}, size_t{301}}) {
    SCOPED_TRACE(testing::Message() << "n = " << n);
    std::vector<uint8_t> rgb(3 * n);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i);
    const size_t stride = n + 5;  // gaps between planes must stay untouched
    std::vector<uint16_t> dst(3 * stride, 0xBEEF);
    le::simd::rgb8ToPlanarF16(rgb.data(), dst.data(), stride, n);
    for (size_t c = 0; c < 3; ++c) {
      for (size_t i = 0; i < stride; ++i) {
        const uint16_t expected = i < n ? refF32ToF16(static_cast<float>(rgb[3 * i + c]) / 255.0f)
                                        : uint16_t{0xBEEF};
        ASSERT_EQ(dst[c * stride + i], expected) << "channel " << c << " pixel " << i;
      }
    }
  }
}

TEST_P(SimdTargets, Conv3x3MatchesReferenceOnEveryShape) {
  struct Case {
    const char* name;
    int cin, h, w, coutPerImage, planes, c0, c1;
  };
  const Case cases[] = {
      {"single pixel", 2, 1, 1, 0, 3, 0, 3},
      {"one row", 3, 1, 37, 0, 2, 0, 2},
      {"one column", 2, 23, 1, 0, 2, 0, 2},
      {"two by two", 1, 2, 2, 0, 2, 0, 2},
      {"two columns", 2, 5, 2, 0, 1, 0, 1},
      {"wide rows with tails", 3, 6, 41, 0, 4, 1, 3},
      {"exact vector widths", 2, 4, 18, 0, 2, 0, 2},
      {"no input channels", 0, 3, 9, 0, 2, 0, 2},
      {"two images, range across them", 2, 7, 19, 3, 6, 2, 5},
      {"second image only", 4, 9, 33, 2, 4, 2, 4},
      {"empty range", 2, 4, 4, 0, 2, 1, 1},
  };
  std::mt19937 rng(11);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int images = tc.coutPerImage > 0 ? tc.planes / tc.coutPerImage : 1;
    const int filters = tc.coutPerImage > 0 ? tc.coutPerImage : tc.planes;
    const size_t plane = static_cast<size_t>(tc.h) * tc.w;
    const std::vector<float> in = randomFloats(rng, images * tc.cin * plane);
    const std::vector<float> weight = randomFloats(rng, filters * tc.cin * 9);
    const std::vector<float> bias = randomFloats(rng, filters);
    const float untouched = 12345.0f;
    std::vector<float> got(tc.planes * plane, untouched), want(tc.planes * plane, untouched);
    le::simd::conv3x3Range(in.data(), -7, tc.cin, tc.h, tc.w, weight.data(), bias.data(),
                           tc.coutPerImage, got.data(), tc.c0, tc.c1);
    refConv(in.data(), tc.cin, tc.h, tc.w, weight.data(), bias.data(), tc.coutPerImage,
            want.data(), tc.c0, tc.c1);
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(bitsOf(got[i]), bitsOf(want[i])) << "plane " << i / plane << " sample " << i % plane;
  }
}

TEST_P(SimdTargets, Conv3x3AddsPaddedProductsLikeInteriorOnes) {
  // Zero input with an infinite top-left tap: every product of that tap is
  // inf * 0 = NaN, at the padded border as inside, so every sample is NaN.
  // A kernel that skipped padded taps would leave the top row and left
  // column at the bias.
  const int h = 3, w = 21;
  std::vector<float> in(h * w, 0.0f);
  std::vector<float> weight(9, 0.5f);
  weight[0] = INFINITY;
  const float bias = 1.0f;
  std::vector<float> out(h * w, 0.0f);
  le::simd::conv3x3Range(in.data(), 1, 1, h, w, weight.data(), &bias, 0, out.data(), 0, 1);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(std::isnan(out[i])) << i;

  // Bias -0 with negative taps over +0 input: each product is -0 and the sum
  // stays -0 everywhere, border included.
  const float negZero = -0.0f;
  std::vector<float> negative(9, -0.25f);
  le::simd::conv3x3Range(in.data(), 1, 1, h, w, negative.data(), &negZero, 0, out.data(), 0, 1);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(bitsOf(out[i]), 0x80000000u) << i;
}

TEST_P(SimdTargets, RetrieveTermPooledMatchesReference) {
  std::mt19937 rng(5);
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{16}, size_t{33}, size_t{100}, size_t{1000}}) {
    for (bool specials : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n = " << n << (specials ? " with inf/NaN" : ""));
      const std::vector<uint16_t> a = randomHalves(rng, 3 * n, specials);
      const std::vector<uint16_t> b = randomHalves(rng, 3 * n, specials);
      const std::vector<uint16_t> weight = randomHalves(rng, n, false);
      const float got = le::simd::retrieveTermPooled(a.data(), b.data(), weight.data(), n);
      const float want = refPooled(a.data(), b.data(), weight.data(), n);
      EXPECT_TRUE(sameFloat(got, want)) << got << " vs " << want;
      if (!specials) {
        EXPECT_TRUE(std::isfinite(want));  // the plain case checks real sums
      }
    }
  }
}

TEST_P(SimdTargets, RetrieveTermExactRangeMatchesReferenceAndSkipsZeroWeights) {
  std::mt19937 rng(9);
  const size_t n = 203;
  std::vector<uint16_t> a = randomHalves(rng, 3 * n, true);
  std::vector<uint16_t> b = randomHalves(rng, 3 * n, true);
  std::vector<float> weight = randomFloats(rng, n);
  // Zero (and negative zero) weights exactly where a difference is infinite
  // or NaN: those entries must not reach the sum.
  size_t poisoned = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      if (!std::isfinite(refRoundHalf(refF16ToF32(a[c * n + i]) - refF16ToF32(b[c * n + i])))) {
        weight[i] = (poisoned++ % 2 == 0) ? 0.0f : -0.0f;
      }
    }
  }
  ASSERT_GT(poisoned, 10u);

  struct Range {
    size_t lo, hi;
  };
  const Range ranges[] = {{0, n}, {3, n - 2}, {17, 18}, {40, 40}, {50, 20}, {100, n + 50}, {n, n + 3}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(testing::Message() << "[" << r.lo << ", " << r.hi << ")");
    const float got = le::simd::retrieveTermExactRange(a.data(), b.data(), weight.data(), n, r.lo, r.hi);
    const float want = refExactRange(a.data(), b.data(), weight.data(), n, r.lo, r.hi);
    EXPECT_EQ(bitsOf(got), bitsOf(want)) << got << " vs " << want;
    EXPECT_TRUE(std::isfinite(got));
  }
  EXPECT_EQ(bitsOf(le::simd::retrieveTermExact(a.data(), b.data(), weight.data(), n)),
            bitsOf(refExactRange(a.data(), b.data(), weight.data(), n, 0, n)));

  // A nonzero weight on an infinite difference does reach the sum.
  const uint16_t inf = 0x7C00, zero = 0;
  const uint16_t pa[3] = {inf, zero, zero}, pb[3] = {zero, zero, zero};
  const float half = 0.5f, none = 0.0f;
  EXPECT_EQ(le::simd::retrieveTermExact(pa, pb, &none, 1), 0.0f);
  EXPECT_EQ(le::simd::retrieveTermExact(pa, pb, &half, 1), INFINITY);
}

// ------------------------------------------------------------ dispatch

bool cpuHasIceLakeAvx512() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("avx512bitalg") && __builtin_cpu_supports("avx512vpopcntdq") &&
         __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("vaes") &&
         __builtin_cpu_supports("avx512vbmi");
#else
  return false;
#endif
}

TEST(SimdDispatch, ChoosesTheBestCompiledTargetForThisProcessor) {
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  EXPECT_STREQ(le::simd::target(), hwy::TargetName(targets.front()));
  if (cpuHasIceLakeAvx512()) {
    EXPECT_STREQ(le::simd::target(), "AVX3_DL");
  }
}

}  // namespace
