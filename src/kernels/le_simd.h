// Vector kernels of the hot loops. Each kernel is compiled once per processor
// target and chosen at run time; every target returns the bits of the scalar
// definition written above it.
//
// Half-precision values are IEEE binary16 stored as uint16_t. Conversions
// between binary16 and binary32 follow IEEE 754: round to nearest even,
// subnormals kept, overflow to infinity. A NaN stays a NaN of the same sign,
// is made quiet and keeps the top bits of its payload (the hardware rule of
// x86 F16C and AArch64):
//   f32 -> f16: sign | 0x7E00 | (mantissa >> 13)
//   f16 -> f32: sign | 0x7FC00000 | (mantissa << 13)
//
// Float arithmetic is IEEE binary32 in the order written, never fused. Where
// two NaNs meet in a sum or product, which payload survives is the hardware's
// choice; a NaN result is a NaN on every target.
//
// The kernels read and write plain arrays, allocate nothing and are safe to
// call from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace le::simd {

// dst[i] = f32(src[i]) for i in [0, n).
void f16ToF32(const uint16_t* src, float* dst, size_t n);

// dst[i] = f16(src[i]) for i in [0, n).
void f32ToF16(const float* src, uint16_t* dst, size_t n);

// For i in [0, n) and c in {0, 1, 2}:
//   dst[c * planeStride + i] = f16(float(rgb[3i + c]) / 255.0f)
// (a float division, then one rounding to binary16).
void rgb8ToPlanarF16(const uint8_t* rgb, uint16_t* dst, size_t planeStride,
                     size_t n);

// 3x3 convolution, stride 1, zero padding 1, planes channel-major, for the
// output planes c in [c0, c1). With coutPerImage == 0 the image is 0 and the
// filter is c; otherwise the image is c / coutPerImage and the filter
// c % coutPerImage. Each output sample is
//   acc = bias[filter]
//   for ci in [0, cin), ky in 0..2, kx in 0..2:
//     acc = acc + weight[filter][ci][ky][kx] * in[image][ci][y+ky-1][x+kx-1]
//   out[c][y][x] = acc
// where a sample outside [0, h) x [0, w) reads as +0.0f and its product is
// still added: every output sample sums the same 9 * cin products wherever it
// lies, so an infinite or NaN weight makes the border NaN like the interior
// and a vector lane never differs from the scalar edge code. `batch` is not
// read. Writes only planes [c0, c1), so callers can split [c0, c1) across
// threads.
void conv3x3Range(const float* in, int batch, int cin, int h, int w,
                  const float* weight, const float* bias, int coutPerImage,
                  float* out, int c0, int c1);

// a, b: three binary16 rows of length n (channel c at c * n); weight: n
// binary16 values. With h() rounding a float to binary16 and back:
//   d_c = h(a[c*n+i] - b[c*n+i])               for c = 0, 1, 2
//   m   = h(((|d_0| + |d_1|) + |d_2|) / 3.0f)
//   t   = h(weight[i] * m)
//   sum = ((0.0f + t_0) + t_1) + ...           in increasing i
// The binary16 roundings reproduce a half-precision reference computation.
float retrieveTermPooled(const uint16_t* a, const uint16_t* b,
                         const uint16_t* weight, size_t n);

// As retrieveTermPooled over i in [lo, min(hi, n)), with a float weight: an
// entry whose weight compares equal to 0 is skipped, even where its
// difference is infinite or NaN, and t = weight[i] * m stays a float (m is
// still rounded to binary16). An empty range gives 0.
float retrieveTermExactRange(const uint16_t* a, const uint16_t* b,
                             const float* weight, size_t n, size_t lo,
                             size_t hi);

// retrieveTermExactRange(a, b, weight, n, 0, n).
float retrieveTermExact(const uint16_t* a, const uint16_t* b,
                        const float* weight, size_t n);

// Name of the target the kernels dispatch to on this processor, such as
// "AVX3_DL", "AVX2", "NEON" or "SVE2".
const char* target();

}  // namespace le::simd
