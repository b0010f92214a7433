// Per-target kernels of the paste compositor; le_paste_simd.h states the
// arithmetic each one reproduces. This file is compiled once per target by
// Highway's foreach_target.
#include "compositing/le_paste_simd.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "compositing/le_paste_simd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

// Floats per vector of the Lanczos row kernel: four RGBA pixels on 512-bit
// targets, two on 256-bit ones, one elsewhere (including every AArch64
// target, where 128 bits is the width that is guaranteed).
#undef LE_PASTE_ROW_FLOATS
#if HWY_TARGET == HWY_SCALAR
#define LE_PASTE_ROW_FLOATS 0
#elif HWY_ARCH_X86 && HWY_MAX_BYTES >= 64
#define LE_PASTE_ROW_FLOATS 16
#elif HWY_ARCH_X86 && HWY_MAX_BYTES >= 32
#define LE_PASTE_ROW_FLOATS 8
#else
#define LE_PASTE_ROW_FLOATS 4
#endif

HWY_BEFORE_NAMESPACE();
namespace le::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// ---------------------------------------------------------------- unsharp

// For x in [0, n): the ksize-tap sum over rows(i)[x], i in order, handed
// to emit(d, x, sum) a vector at a time. Four independent vectors per step
// keep the adders busy; a ragged end is done by a last step that overlaps
// the one before, so emit must give the same result when called twice for
// an x (it only depends on the inputs, which it must not overwrite).
template <class Rows, class Emit>
HWY_INLINE void tapSums(Rows rows, const float* HWY_RESTRICT g, int ksize, size_t n, Emit emit) {
  const hn::ScalableTag<float> d;
  const size_t lanes = hn::Lanes(d);
  const auto block = [&](size_t x) {
    auto a0 = hn::Zero(d), a1 = hn::Zero(d), a2 = hn::Zero(d), a3 = hn::Zero(d);
    for (int i = 0; i < ksize; ++i) {
      const float* p = rows(i) + x;
      const auto w = hn::Set(d, g[i]);
      a0 = hn::Add(a0, hn::Mul(w, hn::LoadU(d, p)));
      a1 = hn::Add(a1, hn::Mul(w, hn::LoadU(d, p + lanes)));
      a2 = hn::Add(a2, hn::Mul(w, hn::LoadU(d, p + 2 * lanes)));
      a3 = hn::Add(a3, hn::Mul(w, hn::LoadU(d, p + 3 * lanes)));
    }
    emit(d, x, a0);
    emit(d, x + lanes, a1);
    emit(d, x + 2 * lanes, a2);
    emit(d, x + 3 * lanes, a3);
  };
  if (n >= 4 * lanes) {
    size_t x = 0;
    for (; n - x >= 4 * lanes; x += 4 * lanes) block(x);
    if (x < n) block(n - 4 * lanes);
    return;
  }
  size_t x = 0;
  for (; n - x >= lanes; x += lanes) {
    auto a = hn::Zero(d);
    for (int i = 0; i < ksize; ++i)
      a = hn::Add(a, hn::Mul(hn::Set(d, g[i]), hn::LoadU(d, rows(i) + x)));
    emit(d, x, a);
  }
  const hn::CappedTag<float, 1> d1;
  for (; x < n; ++x) {
    auto a = hn::Zero(d1);
    for (int i = 0; i < ksize; ++i)
      a = hn::Add(a, hn::Mul(hn::Set(d1, g[i]), hn::LoadU(d1, rows(i) + x)));
    emit(d1, x, a);
  }
}

void pasteBlurRowImpl(const float* HWY_RESTRICT src, float scale, int side,
                      const float* HWY_RESTRICT g, int ksize, float* HWY_RESTRICT pad,
                      float* HWY_RESTRICT out, int x0, int x1) {
  if (side <= 0 || ksize <= 0 || x0 < 0 || x1 > side || x0 >= x1) return;
  const int r = ksize / 2;
  const int p0 = x0, p1 = x1 + ksize - 1;
  // Padded positions [r, r + side) copy the row itself; the others reflect.
  const int m0 = p0 > r ? p0 : r, m1 = p1 < r + side ? p1 : r + side;
  for (int p = p0; p < m0 && p < p1; ++p) pad[p] = src[pasteReflect(p - r, side)] * scale;
  if (m0 < m1) {
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    const auto k = hn::Set(d, scale);
    const size_t n = static_cast<size_t>(m1 - m0);
    const float* from = src + (m0 - r);
    float* to = pad + m0;
    size_t i = 0;
    for (; n - i >= lanes; i += lanes) hn::StoreU(hn::Mul(hn::LoadU(d, from + i), k), d, to + i);
    for (; i < n; ++i) to[i] = from[i] * scale;
  }
  for (int p = m1 > m0 ? m1 : m0; p < p1; ++p) pad[p] = src[pasteReflect(p - r, side)] * scale;
  const float* base = pad + x0;
  float* to = out + x0;
  tapSums([base](int i) { return base + i; }, g, ksize, static_cast<size_t>(x1 - x0),
          [to](auto d, size_t x, auto sum) { hn::StoreU(sum, d, to + x); });
}

void pasteSharpenRowImpl(const float* const* HWY_RESTRICT rows, const float* HWY_RESTRICT g,
                         int ksize, const float* HWY_RESTRICT src, float scale, float amount,
                         float* HWY_RESTRICT out, int count) {
  if (count <= 0 || ksize <= 0) return;
  const float keep = 1.0f + amount;
  tapSums([rows](int i) { return rows[i]; }, g, ksize, static_cast<size_t>(count),
          [&](auto d, size_t x, auto blur) {
            const auto v = hn::Mul(hn::LoadU(d, src + x), hn::Set(d, scale));
            auto t = hn::Sub(hn::Mul(v, hn::Set(d, keep)), hn::Mul(blur, hn::Set(d, amount)));
            t = hn::IfThenElseZero(hn::Gt(t, hn::Zero(d)), t);
            const auto top = hn::Set(d, 255.0f);
            hn::StoreU(hn::IfThenElse(hn::Lt(t, top), t, top), d, out + x);
          });
}

void pasteInterleaveImpl(const float* HWY_RESTRICT r, const float* HWY_RESTRICT g,
                         const float* HWY_RESTRICT b, float* HWY_RESTRICT rgba, size_t begin,
                         size_t end) {
  const hn::ScalableTag<float> d;
  const size_t n = hn::Lanes(d);
  const auto zero = hn::Zero(d);
  size_t i = begin;
  for (; i < end && end - i >= n; i += n)
    hn::StoreInterleaved4(hn::LoadU(d, r + i), hn::LoadU(d, g + i), hn::LoadU(d, b + i), zero, d,
                          rgba + 4 * i);
  for (; i < end; ++i) {
    rgba[4 * i] = r[i];
    rgba[4 * i + 1] = g[i];
    rgba[4 * i + 2] = b[i];
    rgba[4 * i + 3] = 0.0f;
  }
}

// ---------------------------------------------------------------- Lanczos row

#if LE_PASTE_ROW_FLOATS > 0
using RowTag = hn::FixedTag<float, LE_PASTE_ROW_FLOATS>;
using PixelTag = hn::FixedTag<float, 4>;
constexpr size_t kRowFloats = LE_PASTE_ROW_FLOATS;

// H for the columns of vector block v (columns v*P .. v*P + P - 1 and the
// same plus 4, P pixels per vector): the eight rows summed per column, then
// the two column sums weighted. `src` points at tap (0, 0), `stride` is the
// row pitch in floats, `wx` the phase's tap weights each repeated four times.
template <size_t v>
HWY_INLINE hn::Vec<RowTag> columnPairs(const float* HWY_RESTRICT src, size_t stride,
                                       const float* HWY_RESTRICT ly, const float* HWY_RESTRICT wx) {
  const RowTag d;
  const float* p = src + v * kRowFloats;
  auto lo = hn::Zero(d), hi = hn::Zero(d);
  for (int k = 0; k < 8; ++k, p += stride) {
    const auto w = hn::Set(d, ly[k]);
    lo = hn::Add(lo, hn::Mul(w, hn::LoadU(d, p)));
    hi = hn::Add(hi, hn::Mul(w, hn::LoadU(d, p + 16)));
  }
  return hn::Add(hn::Mul(hn::Load(d, wx + v * kRowFloats), lo),
                 hn::Mul(hn::Load(d, wx + 16 + v * kRowFloats), hi));
}

// (H_0 + H_2) + (H_1 + H_3) for the four channels of one pixel.
HWY_INLINE hn::Vec<PixelTag> lanczosValue(const float* HWY_RESTRICT src, size_t stride,
                                          const float* HWY_RESTRICT ly,
                                          const float* HWY_RESTRICT wx) {
  const PixelTag dq;
#if LE_PASTE_ROW_FLOATS == 16
  const hn::FixedTag<float, 8> dh;
  const auto h = columnPairs<0>(src, stride, ly, wx);
  const auto s = hn::Add(hn::LowerHalf(dh, h), hn::UpperHalf(dh, h));
  return hn::Add(hn::LowerHalf(dq, s), hn::UpperHalf(dq, s));
#elif LE_PASTE_ROW_FLOATS == 8
  const auto s = hn::Add(columnPairs<0>(src, stride, ly, wx), columnPairs<1>(src, stride, ly, wx));
  return hn::Add(hn::LowerHalf(dq, s), hn::UpperHalf(dq, s));
#else
  (void)dq;
  return hn::Add(hn::Add(columnPairs<0>(src, stride, ly, wx), columnPairs<2>(src, stride, ly, wx)),
                 hn::Add(columnPairs<1>(src, stride, ly, wx), columnPairs<3>(src, stride, ly, wx)));
#endif
}

HWY_INLINE void lanczosPixel(const float* HWY_RESTRICT src, size_t stride,
                             const float* HWY_RESTRICT ly, const float* HWY_RESTRICT wx,
                             float* HWY_RESTRICT value) {
  hn::Store(lanczosValue(src, stride, ly, wx), PixelTag(), value);
}

#else
HWY_INLINE void lanczosPixel(const float* HWY_RESTRICT src, size_t stride,
                             const float* HWY_RESTRICT ly, const float* HWY_RESTRICT wx,
                             float* HWY_RESTRICT value) {
  for (size_t c = 0; c < 4; ++c) {
    float col[8];
    for (size_t t = 0; t < 8; ++t) {
      float sum = 0.0f;
      for (size_t k = 0; k < 8; ++k) sum = sum + ly[k] * src[k * stride + 4 * t + c];
      col[t] = sum;
    }
    float h[4];
    for (size_t g = 0; g < 4; ++g) h[g] = wx[4 * g] * col[g] + wx[4 * g + 16] * col[g + 4];
    value[c] = (h[0] + h[2]) + (h[1] + h[3]);
  }
}
#endif

// Pixels of a row handled per block: their alphas and colours are gathered
// first, then blended a vector of pixels at a time.
constexpr int kBlock = 256;

// pasteBlendPixel for the pixels [0, n) of a block, a vector of pixels at a
// time. A pixel with alpha 0 (and a finite colour, zeroed by the caller)
// gets its own bytes back, so no lane needs masking.
HWY_INLINE void blendBlock(const float* HWY_RESTRICT alphas, const float* HWY_RESTRICT values,
                           int n, uint8_t* HWY_RESTRICT out) {
  int i = 0;
#if LE_PASTE_ROW_FLOATS > 0
  const hn::FixedTag<float, kRowFloats> df;
  const hn::FixedTag<int32_t, kRowFloats> di;
  const hn::FixedTag<uint8_t, kRowFloats> du8;
  const auto zero = hn::Zero(df), one = hn::Set(df, 1.0f), top = hn::Set(df, 255.0f);
  for (; i + static_cast<int>(kRowFloats) <= n; i += static_cast<int>(kRowFloats)) {
    uint8_t* o = out + 3 * static_cast<size_t>(i);
    hn::Vec<decltype(du8)> r, g, b;
    hn::LoadInterleaved3(du8, o, r, g, b);
    hn::Vec<decltype(df)> vr, vg, vb, vz;
    hn::LoadInterleaved4(df, values + 4 * static_cast<size_t>(i), vr, vg, vb, vz);
    const auto alpha = hn::Load(df, alphas + i);
    const auto keep = hn::Sub(one, alpha);
    const auto blend = [&](hn::Vec<decltype(du8)> bytes, hn::Vec<decltype(df)> value) {
      auto v = hn::Add(hn::Mul(hn::ConvertTo(df, hn::PromoteTo(di, bytes)), keep),
                       hn::Mul(alpha, value));
      v = hn::IfThenElseZero(hn::Gt(v, zero), v);
      v = hn::IfThenElse(hn::Lt(v, top), v, top);
      return hn::DemoteTo(du8, hn::ConvertTo(di, v));
    };
    hn::StoreInterleaved3(blend(r, vr), blend(g, vg), blend(b, vb), du8, o);
  }
#endif
  for (; i < n; ++i)
    if (alphas[i] > 0.0f)
      pasteBlendPixel(out + 3 * static_cast<size_t>(i), alphas[i], values + 4 * i);
}

// What the first pass found out about a pixel of a block.
enum PixelState : int32_t {
  kSkip = 0,       // outside the crop, or alpha 0
  kAlphaToDo = 1,  // inside; alpha not computed yet (mask taps past the edge, or no vectors)
  kCovered = 2,    // alpha > 0 and stored
};

#if LE_PASTE_ROW_FLOATS > 0
// Source positions, states and alphas of pixels [i, i + kRowFloats) of a
// block, a vector at a time. Alphas come from two 4-byte gathers per pixel
// (mask row iy from ix, row iy + 1 from ix - 2 so that no read runs past
// the mask) and exact float arithmetic; pixels whose mask taps are not all
// inside are left to the scalar code.
HWY_INLINE void classifyVector(const int* HWY_RESTRICT colX, const int* HWY_RESTRICT colY, int rowX,
                               int rowY, int side, const uint8_t* HWY_RESTRICT mask,
                               const float* HWY_RESTRICT bilinear, int i,
                               int32_t* HWY_RESTRICT posX, int32_t* HWY_RESTRICT posY,
                               int32_t* HWY_RESTRICT state, float* HWY_RESTRICT alphas) {
  const hn::FixedTag<int32_t, kRowFloats> di;
  const hn::FixedTag<float, kRowFloats> df;
  const auto X = hn::Add(hn::Set(di, rowX), hn::LoadU(di, colX + i));
  const auto Y = hn::Add(hn::Set(di, rowY), hn::LoadU(di, colY + i));
  const auto ix = hn::ShiftRight<10>(X), iy = hn::ShiftRight<10>(Y);
  const auto phase = hn::Set(di, 1023);
  const auto fx = hn::ShiftRight<5>(hn::And(X, phase)), fy = hn::ShiftRight<5>(hn::And(Y, phase));
  const auto sideV = hn::Set(di, side), edge = hn::Set(di, side - 1), none = hn::Set(di, -1);
  const auto low = hn::Set(di, -1025);
  const auto valid = hn::And(hn::And(hn::Gt(X, low), hn::Gt(Y, low)),
                             hn::And(hn::Lt(ix, sideV), hn::Lt(iy, sideV)));
  const auto inner = hn::And(valid, hn::And(hn::And(hn::Gt(ix, none), hn::Gt(iy, none)),
                                            hn::And(hn::Lt(ix, edge), hn::Lt(iy, edge))));
  // Lanes outside read mask byte 0; clamping first keeps iy * side small.
  const auto at =
      hn::Add(hn::Mul(hn::IfThenElseZero(inner, iy), sideV), hn::IfThenElseZero(inner, ix));
  const int32_t* words = reinterpret_cast<const int32_t*>(mask);
  const auto top = hn::GatherOffset(di, words, at);
  const auto bottom = hn::GatherOffset(di, words, hn::Add(at, hn::Set(di, side - 2)));
  const auto byte = hn::Set(di, 0xFF);
  const auto m00 = hn::ConvertTo(df, hn::And(top, byte));
  const auto m01 = hn::ConvertTo(df, hn::And(hn::ShiftRight<8>(top), byte));
  const auto m10 = hn::ConvertTo(df, hn::And(hn::ShiftRight<16>(bottom), byte));
  const auto m11 = hn::ConvertTo(df, hn::And(hn::ShiftRight<24>(bottom), byte));
  const auto tx = hn::Add(fx, fx), ty = hn::Add(fy, fy);
  const auto bx0 = hn::GatherIndex(df, bilinear, tx), bx1 = hn::GatherIndex(df, bilinear + 1, tx);
  const auto by0 = hn::GatherIndex(df, bilinear, ty), by1 = hn::GatherIndex(df, bilinear + 1, ty);
  const auto a = hn::Add(hn::Mul(by0, hn::Add(hn::Mul(bx0, m00), hn::Mul(bx1, m01))),
                         hn::Mul(by1, hn::Add(hn::Mul(bx0, m10), hn::Mul(bx1, m11))));
  const auto level = hn::Round(a);
  const auto covered = hn::And(hn::RebindMask(df, inner), hn::Gt(level, hn::Zero(df)));
  hn::Store(hn::IfThenElseZero(covered, hn::Div(level, hn::Set(df, 255.0f))), df, alphas + i);
  const auto st = hn::Or(hn::IfThenElseZero(hn::AndNot(inner, valid), hn::Set(di, kAlphaToDo)),
                         hn::IfThenElseZero(hn::RebindMask(di, covered), hn::Set(di, kCovered)));
  hn::Store(st, di, state + i);
  hn::Store(X, di, posX + i);
  hn::Store(Y, di, posY + i);
}
#endif

void pasteLanczos8RowImpl(const float* HWY_RESTRICT interleaved, int side,
                          const uint8_t* HWY_RESTRICT mask, const float* HWY_RESTRICT lanczos,
                          const float* HWY_RESTRICT bilinear, const int* HWY_RESTRICT colX,
                          const int* HWY_RESTRICT colY, int rowX, int rowY, int x0, int x1,
                          uint8_t* HWY_RESTRICT outRow) {
  if (x1 < x0 || side <= 0) return;
  // Horizontal weights laid out per RGBA lane, so a vector of P pixels
  // multiplies by the weights of its P columns with one aligned load.
  HWY_ALIGN float wx[32 * 32];
  for (size_t f = 0; f < 32; ++f)
    for (size_t t = 0; t < 8; ++t)
      for (size_t c = 0; c < 4; ++c) wx[32 * f + 4 * t + c] = lanczos[8 * f + t];
  HWY_ALIGN float window[8 * 8 * 4];
  HWY_ALIGN float alphas[kBlock];
  HWY_ALIGN float values[4 * kBlock];
  HWY_ALIGN int32_t posX[kBlock], posY[kBlock];
  HWY_ALIGN int32_t state[kBlock];
  const size_t stride = static_cast<size_t>(side) * 4;
  // The gathers index the mask with 32-bit products iy * side.
  const bool gather = side >= 2 && side <= 32768;
  for (int start = x0; start <= x1; start += kBlock) {
    const int n = x1 - start + 1 < kBlock ? x1 - start + 1 : kBlock;
    const int* cx = colX + (start - x0);
    const int* cy = colY + (start - x0);
    std::memset(values, 0, 4 * sizeof(float) * static_cast<size_t>(n));
    int i = 0;
#if LE_PASTE_ROW_FLOATS > 0
    if (gather) {
      for (; n - i >= static_cast<int>(kRowFloats); i += static_cast<int>(kRowFloats))
        classifyVector(cx, cy, rowX, rowY, side, mask, bilinear, i, posX, posY, state, alphas);
    }
#else
    (void)gather;
#endif
    for (; i < n; ++i) {
      const int X = rowX + cx[i], Y = rowY + cy[i];
      posX[i] = X;
      posY[i] = Y;
      alphas[i] = 0.0f;
      state[i] =
          X >= -1024 && Y >= -1024 && (X >> 10) < side && (Y >> 10) < side ? kAlphaToDo : kSkip;
    }
    bool covered = false;
    for (i = 0; i < n; ++i) {
      if (state[i] == kSkip) continue;
      const int X = posX[i], Y = posY[i];
      const int ix = X >> 10, iy = Y >> 10;
      const int fx = (X & 1023) >> 5, fy = (Y & 1023) >> 5;
      if (state[i] == kAlphaToDo) {
        const float level =
            pasteMaskLevel(mask, side, ix, iy, bilinear + 2 * fx, bilinear + 2 * fy);
        if (!(level > 0.0f)) continue;
        alphas[i] = level / 255.0f;
      }
      covered = true;
      const float* ly = lanczos + 8 * fy;
      const float* w = wx + 32 * fx;
      if (ix >= 3 && iy >= 3 && ix + 4 < side && iy + 4 < side) {
        lanczosPixel(interleaved + (static_cast<size_t>(iy - 3) * side + (ix - 3)) * 4, stride, ly,
                     w, values + 4 * i);
        continue;
      }
      // Taps outside the crop become zeros: the running sums start at +0,
      // so adding a zero product leaves them bit for bit as skipping would.
      std::memset(window, 0, sizeof window);
      for (int k = 0; k < 8; ++k) {
        const int r = iy - 3 + k;
        if (r < 0 || r >= side) continue;
        const int c0 = ix - 3 < 0 ? 0 : ix - 3;
        const int c1 = ix + 4 < side ? ix + 4 : side - 1;
        if (c0 > c1) continue;
        std::memcpy(window + 32 * k + 4 * (c0 - (ix - 3)),
                    interleaved + (static_cast<size_t>(r) * side + c0) * 4,
                    static_cast<size_t>(c1 - c0 + 1) * 4 * sizeof(float));
      }
      lanczosPixel(window, 32, ly, w, values + 4 * i);
    }
    if (covered) blendBlock(alphas, values, n, outRow + 3 * static_cast<size_t>(start));
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace le::simd {

HWY_EXPORT(pasteBlurRowImpl);
HWY_EXPORT(pasteSharpenRowImpl);
HWY_EXPORT(pasteInterleaveImpl);
HWY_EXPORT(pasteLanczos8RowImpl);

void pasteBlurRow(const float* src, float scale, int side, const float* g, int ksize, float* pad,
                  float* out, int x0, int x1) {
  HWY_DYNAMIC_DISPATCH(pasteBlurRowImpl)(src, scale, side, g, ksize, pad, out, x0, x1);
}

void pasteSharpenRow(const float* const* rows, const float* g, int ksize, const float* src,
                     float scale, float amount, float* out, int n) {
  HWY_DYNAMIC_DISPATCH(pasteSharpenRowImpl)(rows, g, ksize, src, scale, amount, out, n);
}

void pasteInterleave(const float* r, const float* g, const float* b, float* rgba, size_t begin,
                     size_t end) {
  HWY_DYNAMIC_DISPATCH(pasteInterleaveImpl)(r, g, b, rgba, begin, end);
}

void pasteLanczos8Row(const float* interleaved, int side, const uint8_t* mask, const float* lanczos,
                      const float* bilinear, const int* colX, const int* colY, int rowX, int rowY,
                      int x0, int x1, uint8_t* outRow) {
  HWY_DYNAMIC_DISPATCH(pasteLanczos8RowImpl)
  (interleaved, side, mask, lanczos, bilinear, colX, colY, rowX, rowY, x0, x1, outRow);
}

}  // namespace le::simd
#endif  // HWY_ONCE
