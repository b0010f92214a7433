// Per-target kernels; le_simd.h states the arithmetic each one reproduces.
// This file is compiled once per target by Highway's foreach_target.
#include "kernels/le_simd.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/le_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

// Hardware half conversions are used only where they are exact IEEE with the
// NaN rule of le_simd.h: x86 F16C (every AVX2 and AVX-512 target) and AArch64.
// Elsewhere this Highway release's own float16 conversions truncate instead of
// rounding and mishandle infinities and NaNs, so those targets use the integer
// conversions below.
#undef LE_SIMD_NATIVE_F16
#if (HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2 && !defined(HWY_DISABLE_F16C)) || \
    (HWY_ARCH_ARM_A64 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128)
#define LE_SIMD_NATIVE_F16 1
#else
#define LE_SIMD_NATIVE_F16 0
#endif

// Non-temporal stores of whole vectors of halves need at least 128-bit
// vectors of them, which the x86 targets with F16C have.
#undef LE_SIMD_STREAM
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
#define LE_SIMD_STREAM 1
#else
#define LE_SIMD_STREAM 0
#endif

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// ---------------------------------------------------------------- halves

// binary16 bits (one per 32-bit lane) to binary32.
template <class DF>
HWY_INLINE hn::Vec<DF> halfBitsToF32(DF df, hn::Vec<hn::RebindToUnsigned<DF>> h) {
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const auto sign = hn::ShiftLeft<16>(hn::And(h, hn::Set(du, 0x8000u)));
  const auto mag = hn::And(h, hn::Set(du, 0x7FFFu));
  const auto magI = hn::BitCast(di, mag);
  const auto shifted = hn::ShiftLeft<13>(mag);
  const auto normal = hn::Add(shifted, hn::Set(du, 112u << 23));
  // 2^-14 + m * 2^-24 is a normal float with exactly these bits; taking
  // 2^-14 away again leaves m * 2^-24 with no rounding at all, whatever the
  // flush-to-zero or rounding mode.
  const auto subnormal = hn::BitCast(
      du, hn::Sub(hn::BitCast(df, hn::Add(shifted, hn::Set(du, 113u << 23))),
                  hn::Set(df, 1.0f / 16384.0f)));
  const auto isNaN = hn::RebindMask(du, hn::Gt(magI, hn::Set(di, 0x7C00)));
  const auto special = hn::Or(hn::Add(shifted, hn::Set(du, 224u << 23)),
                              hn::IfThenElseZero(isNaN, hn::Set(du, 0x00400000u)));
  auto bits = hn::IfThenElse(hn::RebindMask(du, hn::Lt(magI, hn::Set(di, 0x0400))),
                             subnormal, normal);
  bits = hn::IfThenElse(hn::RebindMask(du, hn::Gt(magI, hn::Set(di, 0x7BFF))),
                        special, bits);
  return hn::BitCast(df, hn::Or(bits, sign));
}

// binary32 to binary16 bits (one per 32-bit lane, always within 0..0xFFFF).
template <class DF>
HWY_INLINE hn::Vec<hn::RebindToSigned<DF>> f32ToHalfBits(DF df, hn::Vec<DF> v) {
  const hn::RebindToUnsigned<DF> du;
  const hn::RebindToSigned<DF> di;
  const auto bits = hn::BitCast(du, v);
  const auto sign =
      hn::BitCast(di, hn::ShiftRight<16>(hn::And(bits, hn::Set(du, 0x80000000u))));
  const auto mag = hn::BitCast(di, hn::And(bits, hn::Set(du, 0x7FFFFFFFu)));
  // Normal results keep the top 10 mantissa bits. Adding 0xFFF plus the lowest
  // kept bit carries into the kept bits exactly when round-to-nearest-even
  // rounds up; a carry out of the mantissa bumps the exponent, up to infinity.
  const auto odd = hn::And(hn::ShiftRight<13>(mag), hn::Set(di, 1));
  const auto normal = hn::ShiftRight<13>(
      hn::Add(hn::Add(mag, hn::Set(di, -(112 << 23) + 0xFFF)), odd));
  // Below 2^-14 the result is a multiple of 2^-24, which is the spacing of
  // floats in [0.5, 1): adding 0.5f lets the FPU round to nearest even (its
  // default mode, which nothing here changes) and the low bits of the sum are
  // the binary16 subnormal (0x400 when it rounds up to the smallest normal).
  // Float subnormals read as zero under denormals-are-zero, which they round
  // to anyway.
  const auto subnormal = hn::Sub(
      hn::BitCast(di, hn::Add(hn::BitCast(df, mag), hn::Set(df, 0.5f))),
      hn::Set(di, 0x3F000000));
  const auto nan = hn::Or(hn::Set(di, 0x7E00),
                          hn::ShiftRight<13>(hn::And(mag, hn::Set(di, 0x007FFFFF))));
  auto half = hn::IfThenElse(hn::Lt(mag, hn::Set(di, 0x38800000)), subnormal, normal);
  half = hn::IfThenElse(hn::Lt(mag, hn::Set(di, 0x47800000)), half, hn::Set(di, 0x7C00));
  half = hn::IfThenElse(hn::Gt(mag, hn::Set(di, 0x7F800000)), nan, half);
  return hn::Or(half, sign);
}

// Lanes(df) halves from p, widened.
template <class DF>
HWY_INLINE hn::Vec<DF> loadHalves(DF df, const uint16_t* HWY_RESTRICT p) {
  const hn::Rebind<uint16_t, DF> du16;
#if LE_SIMD_NATIVE_F16
  const hn::Rebind<hwy::float16_t, DF> df16;
  return hn::PromoteTo(df, hn::BitCast(df16, hn::LoadU(du16, p)));
#else
  const hn::RebindToUnsigned<DF> du;
  return halfBitsToF32(df, hn::PromoteTo(du, hn::LoadU(du16, p)));
#endif
}

// v as binary16 bits.
template <class DF>
HWY_INLINE hn::Vec<hn::Rebind<uint16_t, DF>> halvesOf(DF df, hn::Vec<DF> v) {
#if LE_SIMD_NATIVE_F16
  const hn::Rebind<hwy::float16_t, DF> df16;
  return hn::BitCast(hn::Rebind<uint16_t, DF>(), hn::DemoteTo(df16, v));
#else
  return hn::DemoteTo(hn::Rebind<uint16_t, DF>(), f32ToHalfBits(df, v));
#endif
}

template <class DF>
HWY_INLINE void storeHalves(DF df, hn::Vec<DF> v, uint16_t* HWY_RESTRICT p) {
  hn::StoreU(halvesOf(df, v), hn::Rebind<uint16_t, DF>(), p);
}

// v rounded to the nearest binary16 and widened again.
template <class DF>
HWY_INLINE hn::Vec<DF> roundToHalf(DF df, hn::Vec<DF> v) {
#if LE_SIMD_NATIVE_F16
  const hn::Rebind<hwy::float16_t, DF> df16;
  return hn::PromoteTo(df, hn::DemoteTo(df16, v));
#else
  return halfBitsToF32(df, hn::BitCast(hn::RebindToUnsigned<DF>(), f32ToHalfBits(df, v)));
#endif
}

#if LE_SIMD_STREAM
// Outputs at least this large bypass the caches: they cannot stay cached
// anyway, and a regular store first reads the line it overwrites, which adds
// half again to the memory traffic of f16ToF32 (measured 2.4x faster over
// 64 MiB of halves on AVX3_DL).
constexpr size_t kStreamBytes = size_t{8} << 20;

// Elements before dst + i is aligned to `align` bytes (all of them if the
// pointer cannot get there).
template <typename T>
HWY_INLINE size_t headToAlignment(const T* dst, size_t n, size_t align) {
  const size_t misalign = reinterpret_cast<uintptr_t>(dst) % align;
  if (misalign == 0) return 0;
  if (misalign % sizeof(T) != 0) return n;
  return std::min(n, (align - misalign) / sizeof(T));
}
#endif

void f16ToF32Impl(const uint16_t* HWY_RESTRICT src, float* HWY_RESTRICT dst, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::CappedTag<float, 1> d1;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
#if LE_SIMD_STREAM
  if (n * sizeof(float) >= kStreamBytes) {
    for (const size_t head = headToAlignment(dst, n, lanes * sizeof(float)); i < head; ++i)
      hn::StoreU(loadHalves(d1, src + i), d1, dst + i);
    for (; i + lanes <= n; i += lanes) hn::Stream(loadHalves(df, src + i), df, dst + i);
    hwy::FlushStream();
  }
#endif
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    const auto v0 = loadHalves(df, src + i);
    const auto v1 = loadHalves(df, src + i + lanes);
    hn::StoreU(v0, df, dst + i);
    hn::StoreU(v1, df, dst + i + lanes);
  }
  for (; i + lanes <= n; i += lanes) hn::StoreU(loadHalves(df, src + i), df, dst + i);
  for (; i < n; ++i) hn::StoreU(loadHalves(d1, src + i), d1, dst + i);
}

void f32ToF16Impl(const float* HWY_RESTRICT src, uint16_t* HWY_RESTRICT dst, size_t n) {
  const hn::ScalableTag<float> df;
  const hn::CappedTag<float, 1> d1;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
#if LE_SIMD_STREAM
  if (n * sizeof(uint16_t) >= kStreamBytes) {
    const hn::Rebind<uint16_t, decltype(df)> du16;
    for (const size_t head = headToAlignment(dst, n, lanes * sizeof(uint16_t)); i < head; ++i)
      storeHalves(d1, hn::LoadU(d1, src + i), dst + i);
    for (; i + lanes <= n; i += lanes)
      hn::Stream(halvesOf(df, hn::LoadU(df, src + i)), du16, dst + i);
    hwy::FlushStream();
  }
#endif
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    const auto v0 = hn::LoadU(df, src + i);
    const auto v1 = hn::LoadU(df, src + i + lanes);
    storeHalves(df, v0, dst + i);
    storeHalves(df, v1, dst + i + lanes);
  }
  for (; i + lanes <= n; i += lanes) storeHalves(df, hn::LoadU(df, src + i), dst + i);
  for (; i < n; ++i) storeHalves(d1, hn::LoadU(d1, src + i), dst + i);
}

// ---------------------------------------------------------------- rgb

template <class DF>
HWY_INLINE void rgbBlock(DF df, const uint8_t* HWY_RESTRICT rgb, uint16_t* HWY_RESTRICT dst,
                         size_t planeStride) {
  const hn::Rebind<uint8_t, DF> du8;
  const hn::RebindToSigned<DF> di;
  hn::Vec<decltype(du8)> r, g, b;
  hn::LoadInterleaved3(du8, rgb, r, g, b);
  const auto k255 = hn::Set(df, 255.0f);
  storeHalves(df, hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, r)), k255), dst);
  storeHalves(df, hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, g)), k255), dst + planeStride);
  storeHalves(df, hn::Div(hn::ConvertTo(df, hn::PromoteTo(di, b)), k255), dst + 2 * planeStride);
}

void rgb8ToPlanarF16Impl(const uint8_t* HWY_RESTRICT rgb, uint16_t* HWY_RESTRICT dst,
                         size_t planeStride, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) rgbBlock(df, rgb + 3 * i, dst + i, planeStride);
  const hn::CappedTag<float, 1> d1;
  for (; i < n; ++i) rgbBlock(d1, rgb + 3 * i, dst + i, planeStride);
}

// ---------------------------------------------------------------- conv

// One output sample the slow way, for the border columns and what is left of
// a row after whole vectors.
HWY_INLINE float convSample(const float* HWY_RESTRICT inImage, size_t planeSize,
                            int cin, int y, int x, int h, int w,
                            const float* HWY_RESTRICT filter, float bias) {
  float acc = bias;
  for (int ci = 0; ci < cin; ++ci) {
    const float* plane = inImage + static_cast<size_t>(ci) * planeSize;
    const float* k = filter + 9 * ci;
    for (int ky = 0; ky < 3; ++ky) {
      const int yy = y + ky - 1;
      const bool rowInside = yy >= 0 && yy < h;
      for (int kx = 0; kx < 3; ++kx) {
        const int xx = x + kx - 1;
        const float sample = rowInside && xx >= 0 && xx < w
                                 ? plane[static_cast<size_t>(yy) * w + xx]
                                 : 0.0f;
        acc = acc + k[3 * ky + kx] * sample;
      }
    }
  }
  return acc;
}

void conv3x3RangeImpl(const float* HWY_RESTRICT in, int cin, int h, int w,
                      const float* HWY_RESTRICT weight, const float* HWY_RESTRICT bias,
                      int coutPerImage, float* HWY_RESTRICT out, int c0, int c1) {
  if (h <= 0 || w <= 0 || c0 >= c1) return;
  cin = std::max(cin, 0);
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  const size_t planeSize = static_cast<size_t>(h) * w;
  const auto zero = hn::Zero(df);
  for (int c = c0; c < c1; ++c) {
    const int image = coutPerImage > 0 ? c / coutPerImage : 0;
    const int filterIndex = coutPerImage > 0 ? c % coutPerImage : c;
    const float* inImage = in + static_cast<size_t>(image) * cin * planeSize;
    const float* filter = weight + static_cast<size_t>(filterIndex) * cin * 9;
    const float b = bias[filterIndex];
    float* plane = out + static_cast<size_t>(c) * planeSize;
    for (int y = 0; y < h; ++y) {
      float* row = plane + static_cast<size_t>(y) * w;
      row[0] = convSample(inImage, planeSize, cin, y, 0, h, w, filter, b);
      // Columns 1 .. w-2 have both horizontal neighbours inside the row.
      int x = 1;
      for (; static_cast<size_t>(x) + lanes <= static_cast<size_t>(w - 1);
           x += static_cast<int>(lanes)) {
        auto acc = hn::Set(df, b);
        for (int ci = 0; ci < cin; ++ci) {
          const float* inPlane = inImage + static_cast<size_t>(ci) * planeSize;
          const float* k = filter + 9 * ci;
          for (int ky = 0; ky < 3; ++ky) {
            const int yy = y + ky - 1;
            const auto k0 = hn::Set(df, k[3 * ky]);
            const auto k1 = hn::Set(df, k[3 * ky + 1]);
            const auto k2 = hn::Set(df, k[3 * ky + 2]);
            if (yy >= 0 && yy < h) {
              const float* src = inPlane + static_cast<size_t>(yy) * w + x;
              acc = hn::Add(acc, hn::Mul(k0, hn::LoadU(df, src - 1)));
              acc = hn::Add(acc, hn::Mul(k1, hn::LoadU(df, src)));
              acc = hn::Add(acc, hn::Mul(k2, hn::LoadU(df, src + 1)));
            } else {
              acc = hn::Add(acc, hn::Mul(k0, zero));
              acc = hn::Add(acc, hn::Mul(k1, zero));
              acc = hn::Add(acc, hn::Mul(k2, zero));
            }
          }
        }
        hn::StoreU(acc, df, row + x);
      }
      for (; x < w; ++x) row[x] = convSample(inImage, planeSize, cin, y, x, h, w, filter, b);
    }
  }
}

// ---------------------------------------------------------------- retrieval

// m = h(((|d_0| + |d_1|) + |d_2|) / 3) for the lanes at i.
template <class DF>
HWY_INLINE hn::Vec<DF> pooledMean(DF df, const uint16_t* HWY_RESTRICT a,
                                  const uint16_t* HWY_RESTRICT b, size_t n, size_t i) {
  const auto d0 = roundToHalf(df, hn::Sub(loadHalves(df, a + i), loadHalves(df, b + i)));
  const auto d1 =
      roundToHalf(df, hn::Sub(loadHalves(df, a + n + i), loadHalves(df, b + n + i)));
  const auto d2 =
      roundToHalf(df, hn::Sub(loadHalves(df, a + 2 * n + i), loadHalves(df, b + 2 * n + i)));
  const auto sum = hn::Add(hn::Add(hn::Abs(d0), hn::Abs(d1)), hn::Abs(d2));
  return roundToHalf(df, hn::Div(sum, hn::Set(df, 3.0f)));
}

// The terms are computed a vector at a time but summed one by one in index
// order, which is what makes the sum the same on every target.
template <class DF>
HWY_INLINE float addInOrder(DF df, hn::Vec<DF> terms, float sum) {
  HWY_ALIGN float lane[hn::MaxLanes(df)];
  hn::Store(terms, df, lane);
  for (size_t j = 0; j < hn::Lanes(df); ++j) sum += lane[j];
  return sum;
}

template <class DF>
HWY_INLINE hn::Vec<DF> pooledTerm(DF df, const uint16_t* HWY_RESTRICT a,
                                  const uint16_t* HWY_RESTRICT b,
                                  const uint16_t* HWY_RESTRICT weight, size_t n, size_t i) {
  return roundToHalf(df, hn::Mul(loadHalves(df, weight + i), pooledMean(df, a, b, n, i)));
}

float retrieveTermPooledImpl(const uint16_t* HWY_RESTRICT a, const uint16_t* HWY_RESTRICT b,
                             const uint16_t* HWY_RESTRICT weight, size_t n) {
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  float sum = 0.0f;
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) sum = addInOrder(df, pooledTerm(df, a, b, weight, n, i), sum);
  const hn::CappedTag<float, 1> d1;
  for (; i < n; ++i) sum += hn::GetLane(pooledTerm(d1, a, b, weight, n, i));
  return sum;
}

// Skipped entries contribute +0.0f. The running sum starts at +0.0f and a
// round-to-nearest sum is -0.0f only when both addends are, so adding +0.0f
// never changes it: zeroing a term is the same as skipping it.
template <class DF>
HWY_INLINE hn::Vec<DF> exactTerm(DF df, const uint16_t* HWY_RESTRICT a,
                                 const uint16_t* HWY_RESTRICT b,
                                 const float* HWY_RESTRICT weight, size_t n, size_t i) {
  const auto w = hn::LoadU(df, weight + i);
  return hn::IfThenZeroElse(hn::Eq(w, hn::Zero(df)),
                            hn::Mul(w, pooledMean(df, a, b, n, i)));
}

float retrieveTermExactRangeImpl(const uint16_t* HWY_RESTRICT a, const uint16_t* HWY_RESTRICT b,
                                 const float* HWY_RESTRICT weight, size_t n, size_t lo,
                                 size_t hi) {
  hi = std::min(hi, n);
  const hn::ScalableTag<float> df;
  const size_t lanes = hn::Lanes(df);
  float sum = 0.0f;
  size_t i = lo;
  for (; i < hi && hi - i >= lanes; i += lanes)
    sum = addInOrder(df, exactTerm(df, a, b, weight, n, i), sum);
  const hn::CappedTag<float, 1> d1;
  for (; i < hi; ++i) sum += hn::GetLane(exactTerm(d1, a, b, weight, n, i));
  return sum;
}

int64_t targetBits() { return HWY_TARGET; }

}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le::simd {

HWY_EXPORT(f16ToF32Impl);
HWY_EXPORT(f32ToF16Impl);
HWY_EXPORT(rgb8ToPlanarF16Impl);
HWY_EXPORT(conv3x3RangeImpl);
HWY_EXPORT(retrieveTermPooledImpl);
HWY_EXPORT(retrieveTermExactRangeImpl);
HWY_EXPORT(targetBits);

void f16ToF32(const uint16_t* src, float* dst, size_t n) {
  HWY_DYNAMIC_DISPATCH(f16ToF32Impl)(src, dst, n);
}

void f32ToF16(const float* src, uint16_t* dst, size_t n) {
  HWY_DYNAMIC_DISPATCH(f32ToF16Impl)(src, dst, n);
}

void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride, size_t n) {
  HWY_DYNAMIC_DISPATCH(rgb8ToPlanarF16Impl)(rgb, dst, planeStride, n);
}

void conv3x3Range(const float* in, int /*batch*/, int cin, int h, int w, const float* weight,
                  const float* bias, int coutPerImage, float* out, int c0, int c1) {
  HWY_DYNAMIC_DISPATCH(conv3x3RangeImpl)(in, cin, h, w, weight, bias, coutPerImage, out, c0, c1);
}

float retrieveTermPooled(const uint16_t* a, const uint16_t* b, const uint16_t* weight,
                         size_t n) {
  return HWY_DYNAMIC_DISPATCH(retrieveTermPooledImpl)(a, b, weight, n);
}

float retrieveTermExactRange(const uint16_t* a, const uint16_t* b, const float* weight,
                             size_t n, size_t lo, size_t hi) {
  return HWY_DYNAMIC_DISPATCH(retrieveTermExactRangeImpl)(a, b, weight, n, lo, hi);
}

float retrieveTermExact(const uint16_t* a, const uint16_t* b, const float* weight, size_t n) {
  return retrieveTermExactRange(a, b, weight, n, 0, n);
}

const char* target() { return hwy::TargetName(HWY_DYNAMIC_DISPATCH(targetBits)()); }

}  // namespace le::simd
#endif  // HWY_ONCE
