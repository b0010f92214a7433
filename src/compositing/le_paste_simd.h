// Per-target kernels of the paste compositor. Each is compiled once per
// processor target and chosen at run time; every target writes the bytes (or
// float bits) of the scalar definition stated above it. Float arithmetic is
// IEEE binary32 in the order written, never fused.
//
// The kernels read and write plain arrays, allocate nothing on the heap and
// may run on several threads at once as long as their outputs are disjoint.
#pragma once

#include <hwy/base.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace le::simd {

// Index i mirrored into [0, n) about the edge pixels without repeating
// them (reflect-101), folding again as often as a kernel wider than the
// crop needs: ... 2 1 | 0 1 2 ... n-2 n-1 | n-2 n-3 ...
HWY_INLINE int pasteReflect(int i, int n) {
  if (i >= 0 && i < n) return i;
  if (n == 1) return 0;
  const int period = 2 * (n - 1);
  i = (i < 0 ? -i : i) % period;
  return i < n ? i : period - i;
}

// The horizontal blur of one crop row over columns [x0, x1). With
// r = ksize / 2, the padded row is
//   pad[p] = src[pasteReflect(p - r, side)] * scale     p in [x0, x1 + ksize - 1)
// (written to the caller's scratch `pad`, which is indexed like the whole
// padded row), and
//   out[x] = g[0]*pad[x] + g[1]*pad[x+1] + ... + g[ksize-1]*pad[x+ksize-1]
// for x in [x0, x1), summed left to right starting from +0.0f. The sum is
// per output element, so it vectorises across x without changing order.
void pasteBlurRow(const float* src, float scale, int side, const float* g, int ksize, float* pad,
                  float* out, int x0, int x1);

// The vertical blur and the sharpening of one crop row, where rows[i] is
// the horizontal blur (pasteBlurRow) of padded row y + i:
//   blur = g[0]*rows[0][x] + ... + g[ksize-1]*rows[ksize-1][x]   (left to
//          right, from +0.0f)
//   v    = src[x] * scale
//   t    = v * (1.0f + amount) - blur * amount
//   out[x] = t > 0 ? (t < 255 ? t : 255) : 0                x in [0, n)
// so a NaN becomes 0 on every target.
void pasteSharpenRow(const float* const* rows, const float* g, int ksize, const float* src,
                     float scale, float amount, float* out, int n);

// rgba[4i .. 4i+3] = (r[i], g[i], b[i], 0) for i in [begin, end).
void pasteInterleave(const float* r, const float* g, const float* b, float* rgba, size_t begin,
                     size_t end);

// One canvas row of the Lanczos composite, pixels x0..x1 (inclusive), bytes
// written at outRow + 3x. `interleaved` holds side x side pixels of
// (R, G, B, 0) floats; `mask` side x side bytes; `lanczos` 32 phases x 8
// taps; `bilinear` 32 phases x 2 taps; colX[x - x0] and colY[x - x0] the
// per-column parts of the 22.10 fixed-point source position, rowX and rowY
// the row parts (phase rounding included).
//
// For each pixel: X = rowX + colX[x - x0], Y = rowY + colY[x - x0];
// ix = X >> 10 (floor), fx = (X & 1023) >> 5, likewise iy, fy. The pixel is
// left alone unless -1024 <= X, ix < side, -1024 <= Y and iy < side.
//   alpha = nearbyint(by0*(bx0*m[iy][ix] + bx1*m[iy][ix+1])
//                     + by1*(bx0*m[iy+1][ix] + bx1*m[iy+1][ix+1])) / 255
// with (bx0, bx1) = bilinear[2fx..], (by0, by1) = bilinear[2fy..] and mask
// bytes outside the crop read as 0 (every product and sum here is exact).
// A pixel with alpha <= 0 keeps its bytes (they may be stored back
// unchanged, so no other thread may write the row meanwhile). With
// lx = lanczos + 8fx, ly = lanczos
// + 8fy and p(k, t) the channel value at row iy-3+k, column ix-3+t, each
// channel is
//   V_t   = ((0 + ly[0]*p(0,t)) + ly[1]*p(1,t)) + ... + ly[7]*p(7,t)   t = 0..7
//   H_g   = lx[g]*V_g + lx[g+4]*V_{g+4}                                g = 0..3
//   value = (H_0 + H_2) + (H_1 + H_3)
// where a tap outside the crop is skipped (its weight is not handed to the
// others). Columns t and t + 4 share a lane so that one vector of four
// pixels holds half of an 8-tap row; the fold of the four halves is the
// fold of a 512-bit vector into 128 bits, and narrower targets fold their
// vectors in the same pairs. Then, per channel, pasteBlendPixel. The row
// must fit the 22.10 grid: rowX + colX[i] and rowY + colY[i] are ints.
void pasteLanczos8Row(const float* interleaved, int side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int* colX, const int* colY, int rowX, int rowY,
                      int x0, int x1, uint8_t* outRow);

// The mask weight of the row kernel and of the compositor's other modes, in
// 1/255 steps: the bilinear sample at integer position (ix, iy), ix and iy
// in [-1, side), with weights (bx[0], bx[1]) and (by[0], by[1]), taps
// outside the crop reading as 0, rounded half to even. The operands are
// bytes and multiples of 1/32, so every product and sum is exact and the
// rounding sees the true value. alpha = level / 255.
HWY_INLINE float pasteMaskLevel(const uint8_t* mask, int side, int ix, int iy, const float* bx,
                                const float* by) {
  float m00 = 0.0f, m01 = 0.0f, m10 = 0.0f, m11 = 0.0f;
  const size_t s = static_cast<size_t>(side);
  if (ix >= 0 && iy >= 0 && ix + 1 < side && iy + 1 < side) {
    const uint8_t* p = mask + static_cast<size_t>(iy) * s + static_cast<size_t>(ix);
    m00 = p[0];
    m01 = p[1];
    m10 = p[s];
    m11 = p[s + 1];
  } else {
    const bool c0 = ix >= 0, c1 = ix + 1 < side, r0 = iy >= 0, r1 = iy + 1 < side;
    const auto at = [&](int r, int c) {
      return static_cast<float>(mask[static_cast<size_t>(r) * s + static_cast<size_t>(c)]);
    };
    if (r0 && c0) m00 = at(iy, ix);
    if (r0 && c1) m01 = at(iy, ix + 1);
    if (r1 && c0) m10 = at(iy + 1, ix);
    if (r1 && c1) m11 = at(iy + 1, ix + 1);
  }
  const float a = by[0] * (bx[0] * m00 + bx[1] * m01) + by[1] * (bx[0] * m10 + bx[1] * m11);
  return std::nearbyint(a);
}

// Blends one RGB pixel in place: o = out * (1 - alpha) + alpha * value,
// clamped to [0, 255] (a NaN gives 0) and truncated toward zero.
HWY_INLINE void pasteBlendPixel(uint8_t* out, float alpha, const float* value) {
  const float keep = 1.0f - alpha;
  for (int c = 0; c < 3; ++c) {
    float o = static_cast<float>(out[c]) * keep + alpha * value[c];
    o = o > 0.0f ? (o < 255.0f ? o : 255.0f) : 0.0f;
    out[c] = static_cast<uint8_t>(o);
  }
}

}  // namespace le::simd
