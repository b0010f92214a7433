// Int8ConvVNNI: range finding, quantization and the integer convolution
// (compiled once per SIMD target, with the processor's u8 x s8 dot-product
// instruction where it has one), and the ONNX Runtime operator.
//
// The quantized input is kept as 32-bit words of four consecutive input
// channels, in planes [image][padded row][channel group][padded column]. The
// pad border holds the zero point, so every tap of every output reads a
// word and the loop has no border cases; an out-of-image tap then adds
// W * zp, and subtracting zp * (sum of all weights) leaves exactly
// sum over valid taps of W * (q - zp). Output pixels lie in the vector
// lanes, so one word load feeds a whole row segment and the results are
// stored as rows of the NCHW output.

// The kernel keeps vectors in arrays, which the sizeless vector types of SVE
// and RVV cannot be; on AArch64 it runs as NEON.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif

#include "renderer/int8conv_vnni.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#ifndef LE_INT8CONV_SHARED
#define LE_INT8CONV_SHARED
namespace le::int8detail {

// One convolution's integer pass over the padded words.
struct ConvJob {
  const uint32_t* q;
  size_t hp, wp, groups;  // padded rows, channel groups, padded columns
  const int32_t* packed;  // Int8ConvWeights::packed()
  const uint32_t* pairs;  // the same weights as 16-bit pairs (w0, w2), (w1, w3)
  const int32_t* zpSums;  // zp * sum of weights, per output channel (padded to 4)
  int blocks;             // output channels / 4, rounded up
  int kh, kw, sh, sw, dh, dw;
};

// Quantization of whole input rows into the padded words.
struct QuantJob {
  const float* x;
  int cin, h, w;
  float scale;
  int zp;
  uint32_t* q;
  size_t hp, wp, groups;
  int padTop, padLeft, padRight;
};

inline uint32_t zpWord(int zp) { return 0x01010101u * static_cast<uint32_t>(zp); }

// AVX-VNNI beside AVX2 (leaf 7, sub-leaf 1, EAX bit 4).
bool cpuHasAvxVnni();

}  // namespace le::int8detail
#endif  // LE_INT8CONV_SHARED

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "renderer/int8conv_vnni.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace le::int8detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// ------------------------------------------------------------ range

// lo = min(0, x...), hi = max(0, x...); finite = 0 when some x is NaN or
// infinite (x - x is then NaN, else 0).
void minMaxImpl(const float* x, size_t n, float* lo, float* hi, int* finite) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  auto vlo = hn::Zero(df), vhi = hn::Zero(df), bad = hn::Zero(df);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto v = hn::LoadU(df, x + i);
    vlo = hn::Min(vlo, v);
    vhi = hn::Max(vhi, v);
    bad = hn::Add(bad, hn::Sub(v, v));
  }
  float l = hn::GetLane(hn::MinOfLanes(df, vlo));
  float h = hn::GetLane(hn::MaxOfLanes(df, vhi));
  float b = hn::GetLane(hn::SumOfLanes(df, bad));
  for (; i < n; ++i) {
    l = std::min(l, x[i]);
    h = std::max(h, x[i]);
    b += x[i] - x[i];
  }
  *lo = l;
  *hi = h;
  *finite = b == 0.0f ? 1 : 0;
}

// ------------------------------------------------------------ quantize

// clamp(zp + nearest-even(x / scale), 0, 255) for finite x: the rounded
// quotient is clamped to [-zp, 255 - zp] while still a float, so no
// conversion can overflow.
template <class DF, class VF = hn::Vec<DF>>
HWY_INLINE hn::Vec<hn::RebindToSigned<DF>> quantizeVec(DF /*df*/, VF x, VF scale, VF lo, VF hi,
                                                       hn::Vec<hn::RebindToSigned<DF>> zp) {
  const hn::RebindToSigned<DF> di;
  const VF r = hn::Min(hn::Max(hn::Round(hn::Div(x, scale)), lo), hi);
  return hn::Add(hn::ConvertTo(di, r), zp);
}

void quantizeRowsImpl(const QuantJob& j, size_t r0, size_t r1) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const size_t N = hn::Lanes(df);
  const auto scale = hn::Set(df, j.scale);
  const auto lo = hn::Set(df, static_cast<float>(-j.zp));
  const auto hi = hn::Set(df, static_cast<float>(255 - j.zp));
  const auto zp = hn::Set(di, j.zp);
  const uint32_t zpw = zpWord(j.zp);
  const size_t w = static_cast<size_t>(j.w), h = static_cast<size_t>(j.h);
  const auto quantizeOne = [&](float v) {
    const float r = std::min(std::max(std::nearbyint(v / j.scale), static_cast<float>(-j.zp)),
                             static_cast<float>(255 - j.zp));
    return static_cast<uint32_t>(static_cast<int32_t>(r) + j.zp);
  };
  for (size_t r = r0; r < r1; ++r) {
    const size_t n = r / h, iy = r % h;
    for (size_t g = 0; g < j.groups; ++g) {
      uint32_t* row = j.q + ((n * j.hp + iy + static_cast<size_t>(j.padTop)) * j.groups + g) * j.wp;
      std::fill(row, row + j.padLeft, zpw);
      std::fill(row + j.padLeft + w, row + j.padLeft + w + j.padRight, zpw);
      uint32_t* dst = row + j.padLeft;
      const float* plane[4];
      for (int k = 0; k < 4; ++k) {
        const size_t ci = 4 * g + static_cast<size_t>(k);
        plane[k] = ci < static_cast<size_t>(j.cin)
                       ? j.x + ((n * static_cast<size_t>(j.cin) + ci) * h + iy) * w
                       : nullptr;
      }
      const auto channel = [&](int k, size_t ix) {
        return plane[k] ? quantizeVec(df, hn::LoadU(df, plane[k] + ix), scale, lo, hi, zp) : zp;
      };
      size_t ix = 0;
      for (; ix + N <= w; ix += N) {
        const auto word =
            hn::Or(hn::Or(channel(0, ix), hn::ShiftLeft<8>(channel(1, ix))),
                   hn::Or(hn::ShiftLeft<16>(channel(2, ix)), hn::ShiftLeft<24>(channel(3, ix))));
        hn::StoreU(word, di, reinterpret_cast<int32_t*>(dst + ix));
      }
      for (; ix < w; ++ix) {
        uint32_t word = 0;
        for (int k = 0; k < 4; ++k) {
          const uint32_t q = plane[k] ? quantizeOne(plane[k][ix]) : static_cast<uint32_t>(j.zp);
          word |= q << (8 * k);
        }
        dst[ix] = word;
      }
    }
  }
}

// ------------------------------------------------------------ integer loop

// Four output channels by two vectors of output pixels; each step folds one
// tap and one group of four input channels into the eight accumulators.
template <class D>
struct Acc8 {
  hn::Vec<D> a[4][2];
};

#if HWY_TARGET == HWY_AVX3_DL
// vpdpbusd: each 32-bit lane adds the four u8 x s8 products of its bytes.
// Written as assembly so that no function needs an extra target attribute;
// the AVX3_DL target implies AVX-512 VNNI.
struct DotVnni512 {
  template <class D>
  static HWY_INLINE void step(D d, hn::Vec<D> x0, hn::Vec<D> x1, const int32_t* w,
                              const uint32_t* /*pairs*/, Acc8<D>& acc) {
    for (int o = 0; o < 4; ++o) {
      const auto wv = hn::Set(d, w[o]);
      asm("vpdpbusd %2, %1, %0" : "+v"(acc.a[o][0].raw) : "v"(x0.raw), "v"(wv.raw));
      asm("vpdpbusd %2, %1, %0" : "+v"(acc.a[o][1].raw) : "v"(x1.raw), "v"(wv.raw));
    }
  }
};
#endif

#if HWY_TARGET == HWY_AVX2
// The VEX form (AVX-VNNI) of the same instruction, for processors that have
// it beside AVX2; callers check cpuHasAvxVnni first.
struct DotAvxVnni {
  template <class D>
  static HWY_INLINE void step(D d, hn::Vec<D> x0, hn::Vec<D> x1, const int32_t* w,
                              const uint32_t* /*pairs*/, Acc8<D>& acc) {
    for (int o = 0; o < 4; ++o) {
      const auto wv = hn::Set(d, w[o]);
      asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc.a[o][0].raw) : "x"(x0.raw), "x"(wv.raw));
      asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc.a[o][1].raw) : "x"(x1.raw), "x"(wv.raw));
    }
  }
};
#endif

#if HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
// Without a dot-product instruction: the bytes widened to 16 bits and
// multiplied pairwise into 32-bit sums (pmaddwd), (b0 w0 + b2 w2) and then
// (b1 w1 + b3 w3). Every product fits 16 bits signed (255 * 128), every
// pair sum 32 bits.
struct DotPortable {
  template <class D>
  static HWY_INLINE void step(D d, hn::Vec<D> x0, hn::Vec<D> x1, const int32_t* /*w*/,
                              const uint32_t* pairs, Acc8<D>& acc) {
    const hn::Repartition<int16_t, D> d16;
    const hn::Repartition<uint16_t, D> du16;
    const hn::RebindToUnsigned<D> du;
    const auto lowBytes = hn::Set(d, 0x00FF00FF);
    const auto even0 = hn::BitCast(d16, hn::And(x0, lowBytes));
    const auto even1 = hn::BitCast(d16, hn::And(x1, lowBytes));
    const auto odd0 = hn::BitCast(d16, hn::ShiftRight<8>(hn::BitCast(du16, x0)));
    const auto odd1 = hn::BitCast(d16, hn::ShiftRight<8>(hn::BitCast(du16, x1)));
    for (int o = 0; o < 4; ++o) {
      const auto we = hn::BitCast(d16, hn::Set(du, pairs[2 * o]));
      const auto wo = hn::BitCast(d16, hn::Set(du, pairs[2 * o + 1]));
      hn::Vec<D> unused = hn::Zero(d);  // x86 keeps every sum in the first accumulator
      acc.a[o][0] = hn::ReorderWidenMulAccumulate(d, even0, we, acc.a[o][0], unused);
      acc.a[o][0] = hn::ReorderWidenMulAccumulate(d, odd0, wo, acc.a[o][0], unused);
      acc.a[o][1] = hn::ReorderWidenMulAccumulate(d, even1, we, acc.a[o][1], unused);
      acc.a[o][1] = hn::ReorderWidenMulAccumulate(d, odd1, wo, acc.a[o][1], unused);
    }
  }
};
#else
// Elsewhere each byte is taken out into a 32-bit lane and multiplied there
// (the pairwise widening multiply does not keep lane order on every target).
struct DotPortable {
  template <class D>
  static HWY_INLINE void step(D d, hn::Vec<D> x0, hn::Vec<D> x1, const int32_t* w,
                              const uint32_t* /*pairs*/, Acc8<D>& acc) {
    const hn::RebindToUnsigned<D> du;
    const auto byte = hn::Set(d, 0xFF);
    const auto u0 = hn::BitCast(du, x0), u1 = hn::BitCast(du, x1);
    hn::Vec<D> b0[4], b1[4];
    b0[0] = hn::And(x0, byte);
    b1[0] = hn::And(x1, byte);
    b0[1] = hn::And(hn::BitCast(d, hn::ShiftRight<8>(u0)), byte);
    b1[1] = hn::And(hn::BitCast(d, hn::ShiftRight<8>(u1)), byte);
    b0[2] = hn::And(hn::BitCast(d, hn::ShiftRight<16>(u0)), byte);
    b1[2] = hn::And(hn::BitCast(d, hn::ShiftRight<16>(u1)), byte);
    b0[3] = hn::BitCast(d, hn::ShiftRight<24>(u0));
    b1[3] = hn::BitCast(d, hn::ShiftRight<24>(u1));
    for (int o = 0; o < 4; ++o) {
      const uint32_t word = static_cast<uint32_t>(w[o]);
      for (int k = 0; k < 4; ++k) {
        const auto wk = hn::Set(d, static_cast<int32_t>(static_cast<int8_t>(word >> (8 * k))));
        acc.a[o][0] = hn::Add(acc.a[o][0], hn::Mul(b0[k], wk));
        acc.a[o][1] = hn::Add(acc.a[o][1], hn::Mul(b1[k], wk));
      }
    }
  }
};
#endif

// One output row (image n, row oy): rowAcc[oc][ox] = acc - zp * sum W[oc],
// for every output channel of the padded blocks and ox below woPad (a
// multiple of twice the lane count; lanes past the row's end read padding or
// slack words and are never used).
template <class Dot>
HWY_INLINE void convRowBody(const ConvJob& j, size_t n, size_t oy, int32_t* rowAcc, size_t woPad) {
  using D = hn::ScalableTag<int32_t>;
  const D d;
  const size_t N = hn::Lanes(d);
  const auto lanes = hn::Mul(hn::Iota(d, 0), hn::Set(d, j.sw));
  const size_t sw = static_cast<size_t>(j.sw);
  for (int blk = 0; blk < j.blocks; ++blk) {
    const int32_t* zps = j.zpSums + 4 * blk;
    for (size_t ox = 0; ox < woPad; ox += 2 * N) {
      Acc8<D> acc;
      for (int o = 0; o < 4; ++o) acc.a[o][0] = acc.a[o][1] = hn::Zero(d);
      for (int ky = 0; ky < j.kh; ++ky) {
        const size_t iy = oy * static_cast<size_t>(j.sh) + static_cast<size_t>(ky * j.dh);
        const uint32_t* rowBase = j.q + (n * j.hp + iy) * j.groups * j.wp;
        for (int kx = 0; kx < j.kw; ++kx) {
          const size_t col = ox * sw + static_cast<size_t>(kx * j.dw);
          const size_t tap = (static_cast<size_t>(blk) * j.kh + ky) * j.kw + kx;
          const int32_t* w = j.packed + tap * j.groups * 4;
          const uint32_t* pairs = j.pairs + tap * j.groups * 8;
          for (size_t g = 0; g < j.groups; ++g) {
            const int32_t* src = reinterpret_cast<const int32_t*>(rowBase + g * j.wp + col);
            hn::Vec<D> x0, x1;
            if (sw == 1) {
              x0 = hn::LoadU(d, src);
              x1 = hn::LoadU(d, src + N);
            } else {
              x0 = hn::GatherIndex(d, src, lanes);
              x1 = hn::GatherIndex(d, src + N * sw, lanes);
            }
            Dot::step(d, x0, x1, w + 4 * g, pairs + 8 * g, acc);
          }
        }
      }
      for (int o = 0; o < 4; ++o) {
        const auto zs = hn::Set(d, zps[o]);
        int32_t* dst = rowAcc + static_cast<size_t>(4 * blk + o) * woPad + ox;
        hn::StoreU(hn::Sub(acc.a[o][0], zs), d, dst);
        hn::StoreU(hn::Sub(acc.a[o][1], zs), d, dst + N);
      }
    }
  }
}

void convRowImpl(const ConvJob& j, size_t n, size_t oy, int32_t* rowAcc, size_t woPad,
                 int portable) {
#if HWY_TARGET == HWY_AVX3_DL
  if (!portable) return convRowBody<DotVnni512>(j, n, oy, rowAcc, woPad);
#elif HWY_TARGET == HWY_AVX2
  if (!portable && cpuHasAvxVnni()) return convRowBody<DotAvxVnni>(j, n, oy, rowAcc, woPad);
#endif
  (void)portable;
  convRowBody<DotPortable>(j, n, oy, rowAcc, woPad);
}

const char* dotNameImpl(int portable) {
#if HWY_TARGET == HWY_AVX3_DL
  if (!portable) return "AVX3_DL/avx512vnni";
#elif HWY_TARGET == HWY_AVX2
  if (!portable && cpuHasAvxVnni()) return "AVX2/avxvnni";
#endif
  (void)portable;
  static const std::string name = std::string(hwy::TargetName(HWY_TARGET)) + "/portable";
  return name.c_str();
}

// out[oc][ox] = float(rowAcc[oc][ox]) * factor[oc] + bias[oc] for ox < wo.
void requantRowImpl(const int32_t* rowAcc, size_t woPad, int cout, const float* factor,
                    const float* bias, float* out, size_t planeStride, size_t wo) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const size_t N = hn::Lanes(df);
  for (int oc = 0; oc < cout; ++oc) {
    const int32_t* src = rowAcc + static_cast<size_t>(oc) * woPad;
    float* dst = out + static_cast<size_t>(oc) * planeStride;
    const auto f = hn::Set(df, factor[oc]);
    const auto b = hn::Set(df, bias[oc]);
    size_t ox = 0;
    for (; ox + N <= wo; ox += N) {
      hn::StoreU(hn::Add(hn::Mul(hn::ConvertTo(df, hn::LoadU(di, src + ox)), f), b), df, dst + ox);
    }
    for (; ox < wo; ++ox) dst[ox] = static_cast<float>(src[ox]) * factor[oc] + bias[oc];
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le::int8detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#if HWY_ARCH_X86
#include <cpuid.h>
#endif

#include <hwy/aligned_allocator.h>

#include "core/le_env.h"
#include "core/le_log.h"
#include "kernels/le_pool.h"
#include "ort/le_ort.h"

namespace le {
namespace int8detail {

HWY_EXPORT(minMaxImpl);
HWY_EXPORT(quantizeRowsImpl);
HWY_EXPORT(convRowImpl);
HWY_EXPORT(dotNameImpl);
HWY_EXPORT(requantRowImpl);

bool cpuHasAvxVnni() {
#if HWY_ARCH_X86
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 1, &a, &b, &c, &d)) return false;
    return (a & (1u << 4)) != 0;
  }();
  return has;
#else
  return false;
#endif
}

namespace {

// Time totals of every call in the process, printed at exit when
// LE_INT8_PROF begins with '1'. minmax and transpose are wall time of their
// phases; the integer loop and the conversion alternate row by row on every
// pool thread, so gemm and requant are summed over those threads.
struct Profile {
  bool enabled;
  std::atomic<uint64_t> minmax{0}, transpose{0}, gemm{0}, requant{0};

  Profile() : enabled(env::nonEmpty("LE_INT8_PROF").value_or("").starts_with('1')) {}
  ~Profile() {
    if (!enabled) return;
    log::line("le",
              "int8 profile: minmax %.0f  transpose %.0f  gemm %.0f  requant %.0f  (ms total over "
              "all convs/runs)",
              minmax.load() / 1e6, transpose.load() / 1e6, gemm.load() / 1e6,
              requant.load() / 1e6);
  }
};

Profile profile;

uint64_t nowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

constexpr size_t kRowAlign = 32;  // twice the widest lane count

size_t roundUp(size_t v, size_t m) { return (v + m - 1) / m * m; }

// Everything a call needs besides the buffers.
struct Layout {
  size_t hp, wp, groups, woPad, words;
};

Layout layoutOf(const Int8ConvShape& s) {
  Layout l;
  l.hp = static_cast<size_t>(s.h) + s.padTop + s.padBottom;
  l.wp = static_cast<size_t>(s.w) + s.padLeft + s.padRight;
  l.groups = static_cast<size_t>((s.cin + 3) / 4);
  l.woPad = roundUp(static_cast<size_t>(s.outW()), kRowAlign);
  // Lanes past a row's end read at most (woPad - wo) * stride words beyond
  // the last valid one.
  const size_t slack = (kRowAlign + 1) * static_cast<size_t>(s.strideW) + 16;
  l.words = static_cast<size_t>(s.n) * l.hp * l.groups * l.wp + slack;
  return l;
}

void checkWeights(const Int8ConvShape& s, const Int8ConvWeights& w) {
  if (w.cout() != s.cout || w.cin() != s.cin || w.kh() != s.kh || w.kw() != s.kw) {
    throw std::runtime_error("Int8ConvVNNI: the prepared weights are [" + std::to_string(w.cout()) +
                             "," + std::to_string(w.cin()) + "," + std::to_string(w.kh()) + "," +
                             std::to_string(w.kw()) + "] but the convolution needs [" +
                             std::to_string(s.cout) + "," + std::to_string(s.cin) + "," +
                             std::to_string(s.kh) + "," + std::to_string(s.kw) + "].");
  }
}

// Fills the pad rows above and below every image with the zero point; the
// pad columns are written with each quantized row.
void fillPadRows(const Int8ConvShape& s, const Layout& l, uint32_t* q, uint32_t word) {
  const size_t rowWords = l.groups * l.wp;
  for (size_t n = 0; n < static_cast<size_t>(s.n); ++n) {
    uint32_t* image = q + n * l.hp * rowWords;
    std::fill(image, image + static_cast<size_t>(s.padTop) * rowWords, word);
    std::fill(image + (static_cast<size_t>(s.padTop) + s.h) * rowWords, image + l.hp * rowWords,
              word);
  }
}

struct Prepared {
  std::vector<int32_t> zpSums;
  ConvJob job;
};

Prepared prepare(const Int8ConvShape& s, const Int8ConvWeights& w, const Layout& l,
                 const uint32_t* q, int zp) {
  Prepared p;
  const int blocks = (s.cout + 3) / 4;
  p.zpSums.assign(static_cast<size_t>(blocks) * 4, 0);
  for (int oc = 0; oc < s.cout; ++oc) p.zpSums[oc] = zp * w.weightSum(oc);
  ConvJob& j = p.job;
  j.q = q;
  j.hp = l.hp;
  j.wp = l.wp;
  j.groups = l.groups;
  j.packed = w.packed();
  j.pairs = w.pairs();
  j.zpSums = p.zpSums.data();
  j.blocks = blocks;
  j.kh = s.kh;
  j.kw = s.kw;
  j.sh = s.strideH;
  j.sw = s.strideW;
  j.dh = s.dilationH;
  j.dw = s.dilationW;
  return p;
}

}  // namespace
}  // namespace int8detail

using namespace int8detail;

// ------------------------------------------------------------ shapes

int Int8ConvShape::outH() const {
  return (h + padTop + padBottom - dilationH * (kh - 1) - 1) / strideH + 1;
}

int Int8ConvShape::outW() const {
  return (w + padLeft + padRight - dilationW * (kw - 1) - 1) / strideW + 1;
}

void checkInt8ConvShape(const Int8ConvShape& s) {
  const auto fail = [](const std::string& what) {
    throw std::runtime_error("Int8ConvVNNI: " + what);
  };
  if (s.n < 1 || s.cin < 1 || s.h < 1 || s.w < 1) {
    fail("the input [" + std::to_string(s.n) + "," + std::to_string(s.cin) + "," +
         std::to_string(s.h) + "," + std::to_string(s.w) + "] has an empty dimension.");
  }
  if (s.cout < 1 || s.kh < 1 || s.kw < 1) {
    fail("the weights [" + std::to_string(s.cout) + "," + std::to_string(s.cin) + "," +
         std::to_string(s.kh) + "," + std::to_string(s.kw) + "] have an empty dimension.");
  }
  if (s.strideH < 1 || s.strideW < 1 || s.dilationH < 1 || s.dilationW < 1) {
    fail("strides and dilations must be at least 1.");
  }
  if (s.padTop < 0 || s.padLeft < 0 || s.padBottom < 0 || s.padRight < 0) {
    fail("pads must not be negative.");
  }
  // Keep every index and product below 2^31 with room to spare.
  const int64_t kLimit = int64_t{1} << 24;
  const int64_t spanH = int64_t{s.dilationH} * (s.kh - 1) + 1;
  const int64_t spanW = int64_t{s.dilationW} * (s.kw - 1) + 1;
  const int64_t paddedH = int64_t{s.h} + s.padTop + s.padBottom;
  const int64_t paddedW = int64_t{s.w} + s.padLeft + s.padRight;
  if (spanH > kLimit || spanW > kLimit || paddedH > kLimit || paddedW > kLimit ||
      s.strideH > kLimit || s.strideW > kLimit) {
    fail("sizes beyond 2^24 are not supported.");
  }
  if (paddedH < spanH || paddedW < spanW) {
    fail("the " + std::to_string(spanH) + "x" + std::to_string(spanW) +
         " (dilated) kernel does not fit the padded " + std::to_string(paddedH) + "x" +
         std::to_string(paddedW) + " input.");
  }
  // |W * (q - zp)| <= 128 * 255 per tap; the sum must stay a 32-bit integer.
  const int64_t taps = int64_t{s.cin} * s.kh * s.kw;
  if (taps > std::numeric_limits<int32_t>::max() / (128 * 255)) {
    fail(std::to_string(taps) + " taps per output could overflow the 32-bit accumulator.");
  }
}

Int8Quant int8QuantFromRange(float lo, float hi) {
  Int8Quant q;
  q.scale = (hi - lo) / 255.0f;
  if (q.scale == 0.0f) return q;
  const float zp = std::nearbyint(-lo / q.scale);
  q.zeroPoint = static_cast<int>(std::min(std::max(zp, 0.0f), 255.0f));
  return q;
}

// ------------------------------------------------------------ weights

Int8ConvWeights::Int8ConvWeights(int cout, int cin, int kh, int kw, const int8_t* weights)
    : cout_(cout), cin_(cin), kh_(kh), kw_(kw) {
  if (cout < 1 || cin < 1 || kh < 1 || kw < 1) {
    throw std::runtime_error("Int8ConvVNNI: the weights [" + std::to_string(cout) + "," +
                             std::to_string(cin) + "," + std::to_string(kh) + "," +
                             std::to_string(kw) + "] have an empty dimension.");
  }
  const size_t count = static_cast<size_t>(cout) * cin * kh * kw;
  copy_.assign(weights, weights + count);
  sums_.assign(static_cast<size_t>(cout), 0);
  for (int oc = 0; oc < cout; ++oc) {
    int32_t s = 0;
    for (size_t i = 0; i < static_cast<size_t>(cin) * kh * kw; ++i) {
      s += copy_[static_cast<size_t>(oc) * cin * kh * kw + i];
    }
    sums_[oc] = s;
  }
  const int blocks = (cout + 3) / 4;
  const int groups = (cin + 3) / 4;
  packed_.assign(static_cast<size_t>(blocks) * kh * kw * groups * 4, 0);
  for (int oc = 0; oc < cout; ++oc) {
    for (int ci = 0; ci < cin; ++ci) {
      for (int ky = 0; ky < kh; ++ky) {
        for (int kx = 0; kx < kw; ++kx) {
          const int8_t v = copy_[((static_cast<size_t>(oc) * cin + ci) * kh + ky) * kw + kx];
          const size_t word =
              (((static_cast<size_t>(oc / 4) * kh + ky) * kw + kx) * groups + ci / 4) * 4 + oc % 4;
          uint32_t u = static_cast<uint32_t>(packed_[word]);
          u |= static_cast<uint32_t>(static_cast<uint8_t>(v)) << (8 * (ci % 4));
          packed_[word] = static_cast<int32_t>(u);
        }
      }
    }
  }
  // The same words as 16-bit pairs (w0, w2) and (w1, w3), for the loop that
  // widens bytes instead of using a dot-product instruction.
  const auto half = [](uint32_t word, int k) {
    return static_cast<uint32_t>(
        static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(word >> (8 * k)))));
  };
  pairs_.resize(2 * packed_.size());
  for (size_t i = 0; i < packed_.size(); ++i) {
    const uint32_t word = static_cast<uint32_t>(packed_[i]);
    pairs_[2 * i] = half(word, 0) | (half(word, 2) << 16);
    pairs_[2 * i + 1] = half(word, 1) | (half(word, 3) << 16);
  }
}

bool Int8ConvWeights::holds(int cout, int cin, int kh, int kw, const int8_t* weights) const {
  return cout == cout_ && cin == cin_ && kh == kh_ && kw == kw_ &&
         std::memcmp(weights, copy_.data(), copy_.size()) == 0;
}

const char* int8DotName(Int8Dot dot) {
  return HWY_DYNAMIC_DISPATCH(dotNameImpl)(dot == Int8Dot::Portable ? 1 : 0);
}

namespace {

// Runs the integer pass and the conversion over output rows [r0, r1) of all
// images; `out` null runs only the integer pass into `ints`.
struct RowRunner {
  const Int8ConvShape& s;
  const ConvJob& job;
  size_t woPad;
  int portable;
  const float* factor;
  const float* bias;
  float* out;
  int32_t* ints;

  void operator()(size_t r0, size_t r1) const {
    const size_t ho = static_cast<size_t>(s.outH()), wo = static_cast<size_t>(s.outW());
    const size_t rows = static_cast<size_t>(job.blocks) * 4;
    auto rowAcc = hwy::AllocateAligned<int32_t>(rows * woPad);
    uint64_t gemmNs = 0, requantNs = 0;
    for (size_t r = r0; r < r1; ++r) {
      const size_t n = r / ho, oy = r % ho;
      const uint64_t t0 = profile.enabled ? nowNs() : 0;
      HWY_DYNAMIC_DISPATCH(convRowImpl)(job, n, oy, rowAcc.get(), woPad, portable);
      const uint64_t t1 = profile.enabled ? nowNs() : 0;
      const size_t plane = ho * wo;
      if (out != nullptr) {
        HWY_DYNAMIC_DISPATCH(requantRowImpl)
        (rowAcc.get(), woPad, s.cout, factor, bias, out + n * s.cout * plane + oy * wo, plane, wo);
      } else {
        for (int oc = 0; oc < s.cout; ++oc) {
          std::memcpy(ints + (n * s.cout + oc) * plane + oy * wo, rowAcc.get() + oc * woPad,
                      wo * sizeof(int32_t));
        }
      }
      if (profile.enabled) {
        const uint64_t t2 = nowNs();
        gemmNs += t1 - t0;
        requantNs += t2 - t1;
      }
    }
    if (profile.enabled) {
      profile.gemm += gemmNs;
      profile.requant += requantNs;
    }
  }
};

}  // namespace

void int8ConvIntegers(const Int8ConvShape& s, const Int8ConvWeights& weights, const uint8_t* q,
                      int zp, int32_t* out, Int8Dot dot) {
  checkInt8ConvShape(s);
  checkWeights(s, weights);
  const Layout l = layoutOf(s);
  std::vector<uint32_t> words(l.words, 0);
  std::fill_n(words.begin(), static_cast<size_t>(s.n) * l.hp * l.groups * l.wp, zpWord(zp));
  for (int n = 0; n < s.n; ++n) {
    for (int ci = 0; ci < s.cin; ++ci) {
      for (int iy = 0; iy < s.h; ++iy) {
        for (int ix = 0; ix < s.w; ++ix) {
          uint32_t& word =
              words[((static_cast<size_t>(n) * l.hp + iy + s.padTop) * l.groups + ci / 4) * l.wp +
                    ix + s.padLeft];
          const int shift = 8 * (ci % 4);
          word = (word & ~(0xFFu << shift)) |
                 static_cast<uint32_t>(
                     q[((static_cast<size_t>(n) * s.cin + ci) * s.h + iy) * s.w + ix])
                     << shift;
        }
      }
    }
  }
  const Prepared p = prepare(s, weights, l, words.data(), zp);
  const RowRunner run{s,       p.job,   l.woPad, dot == Int8Dot::Portable ? 1 : 0,
                      nullptr, nullptr, nullptr, out};
  run(0, static_cast<size_t>(s.n) * s.outH());
}

void int8Conv(const Int8ConvShape& s, const Int8ConvWeights& weights, const float* x,
              const float* weightScale, const float* bias, float* out, Int8ConvScratch& scratch,
              Int8Dot dot) {
  checkInt8ConvShape(s);
  checkWeights(s, weights);

  // Range: the parts of at least 4096 values each report their own min and
  // max, combined under a lock.
  const uint64_t t0 = profile.enabled ? nowNs() : 0;
  const size_t count = static_cast<size_t>(s.n) * s.cin * s.h * s.w;
  float lo = 0.0f, hi = 0.0f;
  int finite = 1;
  if (pool::parts(count, 4096) <= 1) {
    HWY_DYNAMIC_DISPATCH(minMaxImpl)(x, count, &lo, &hi, &finite);
  } else {
    std::mutex m;
    pool::parallelRange(count, 4096, [&](size_t b, size_t e) {
      float l = 0.0f, h = 0.0f;
      int f = 1;
      HWY_DYNAMIC_DISPATCH(minMaxImpl)(x + b, e - b, &l, &h, &f);
      std::lock_guard<std::mutex> lock(m);
      lo = std::min(lo, l);
      hi = std::max(hi, h);
      finite &= f;
    });
  }
  if (!finite) {
    throw std::runtime_error(
        "Int8ConvVNNI: the input holds a NaN or an infinity, which no 8-bit scale can "
        "represent.");
  }
  const Int8Quant quant = int8QuantFromRange(lo, hi);
  const uint64_t t1 = profile.enabled ? nowNs() : 0;

  // Quantize into the padded words.
  const Layout l = layoutOf(s);
  if (scratch.words.size() < l.words) scratch.words.assign(l.words, 0);
  uint32_t* q = scratch.words.data();
  const uint32_t zpw = zpWord(quant.zeroPoint);
  if (quant.scale == 0.0f) {
    // The whole input is zero: every word is the zero point.
    std::fill(q, q + s.n * l.hp * l.groups * l.wp, zpw);
  } else {
    fillPadRows(s, l, q, zpw);
    const QuantJob qj{x,    s.cin, s.h,      s.w,      quant.scale, quant.zeroPoint, q,
                      l.hp, l.wp,  l.groups, s.padTop, s.padLeft,   s.padRight};
    pool::parallelRange(static_cast<size_t>(s.n) * s.h, 1, [&](size_t b, size_t e) {
      HWY_DYNAMIC_DISPATCH(quantizeRowsImpl)(qj, b, e);
    });
  }
  if (profile.enabled) {
    const uint64_t t2 = nowNs();
    profile.minmax += t1 - t0;
    profile.transpose += t2 - t1;
  }

  // Integer pass and conversion, row by row.
  std::vector<float> factor(static_cast<size_t>(s.cout));
  for (int oc = 0; oc < s.cout; ++oc) factor[oc] = quant.scale * weightScale[oc];
  const Prepared p = prepare(s, weights, l, q, quant.zeroPoint);
  const RowRunner run{s,    p.job, l.woPad, dot == Int8Dot::Portable ? 1 : 0, factor.data(),
                      bias, out,   nullptr};
  pool::parallelRange(static_cast<size_t>(s.n) * s.outH(), 1, run);
}

// ------------------------------------------------------------ operator

namespace {

// An attribute ORT does not have reads as absent; the kernel then keeps the
// default. (A failed lookup is the normal answer here, not an error.)
std::optional<std::vector<int64_t>> intsAttribute(const OrtKernelInfo* info, const char* name) {
  const OrtApi& api = Ort::GetApi();
  size_t size = 0;
  if (OrtStatus* st = api.KernelInfoGetAttributeArray_int64(info, name, nullptr, &size)) {
    api.ReleaseStatus(st);
    return std::nullopt;
  }
  std::vector<int64_t> values(size);
  if (size) ortCheck(api.KernelInfoGetAttributeArray_int64(info, name, values.data(), &size));
  return values;
}

std::optional<int64_t> intAttribute(const OrtKernelInfo* info, const char* name) {
  const OrtApi& api = Ort::GetApi();
  int64_t value = 0;
  if (OrtStatus* st = api.KernelInfoGetAttribute_int64(info, name, &value)) {
    api.ReleaseStatus(st);
    return std::nullopt;
  }
  return value;
}

struct Int8ConvKernel {
  Int8ConvShape attrs;  // strides, pads and dilations; sizes come per call
  bool weightsConstant = false;

  std::mutex mutex;
  std::shared_ptr<const Int8ConvWeights> weights;
  std::vector<std::unique_ptr<Int8ConvScratch>> idle;

  explicit Int8ConvKernel(const OrtKernelInfo* info) {
    const auto need = [](const std::optional<std::vector<int64_t>>& v, const char* name,
                         size_t count, int64_t minimum) {
      if (!v) return;
      bool ok = v->size() == count;
      for (int64_t x : *v) ok = ok && x >= minimum && x <= (int64_t{1} << 24);
      if (!ok) {
        throw std::runtime_error(std::string("Int8ConvVNNI: attribute '") + name + "' must hold " +
                                 std::to_string(count) + " values of at least " +
                                 std::to_string(minimum) + ", found " + shapeText(*v) + ".");
      }
    };
    const auto strides = intsAttribute(info, "strides");
    const auto pads = intsAttribute(info, "pads");
    const auto dilations = intsAttribute(info, "dilations");
    need(strides, "strides", 2, 1);
    need(pads, "pads", 4, 0);
    need(dilations, "dilations", 2, 1);
    if (strides) {
      attrs.strideH = static_cast<int>((*strides)[0]);
      attrs.strideW = static_cast<int>((*strides)[1]);
    }
    if (pads) {
      attrs.padTop = static_cast<int>((*pads)[0]);
      attrs.padLeft = static_cast<int>((*pads)[1]);
      attrs.padBottom = static_cast<int>((*pads)[2]);
      attrs.padRight = static_cast<int>((*pads)[3]);
    }
    if (dilations) {
      attrs.dilationH = static_cast<int>((*dilations)[0]);
      attrs.dilationW = static_cast<int>((*dilations)[1]);
    }
    const int64_t group = intAttribute(info, "group").value_or(1);
    if (group != 1) {
      throw std::runtime_error("Int8ConvVNNI: group=" + std::to_string(group) +
                               " is not supported; this operator runs single-group "
                               "convolutions only.");
    }
    int isConstant = 0;
    Ort::ConstKernelInfo(info).GetTensorConstantInput(1, &isConstant);
    weightsConstant = isConstant != 0;
  }

  // Weights are prepared once. Weights that are not an initializer may
  // change between runs; they are compared with the prepared copy and
  // prepared again when they differ.
  std::shared_ptr<const Int8ConvWeights> weightsFor(const Int8ConvShape& s, const int8_t* w) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool sameShape = weights && weights->cout() == s.cout && weights->cin() == s.cin &&
                           weights->kh() == s.kh && weights->kw() == s.kw;
    if (!sameShape || (!weightsConstant && !weights->holds(s.cout, s.cin, s.kh, s.kw, w))) {
      weights = std::make_shared<const Int8ConvWeights>(s.cout, s.cin, s.kh, s.kw, w);
    }
    return weights;
  }

  std::unique_ptr<Int8ConvScratch> takeScratch() {
    std::lock_guard<std::mutex> lock(mutex);
    if (idle.empty()) return std::make_unique<Int8ConvScratch>();
    auto s = std::move(idle.back());
    idle.pop_back();
    return s;
  }

  void giveScratch(std::unique_ptr<Int8ConvScratch> s) {
    std::lock_guard<std::mutex> lock(mutex);
    idle.push_back(std::move(s));
  }

  OrtStatusPtr ComputeV2(OrtKernelContext* raw) {
    return ortGuard([&] { compute(Ort::KernelContext(raw)); });
  }

  void compute(const Ort::KernelContext& ctx) {
    const Ort::ConstValue xv = ctx.GetInput(0);
    const Ort::ConstValue wv = ctx.GetInput(1);
    const Ort::ConstValue sv = ctx.GetInput(2);
    const Ort::ConstValue bv = ctx.GetInput(3);
    const std::vector<int64_t> xd = ortShape(xv), wd = ortShape(wv), sd = ortShape(sv),
                               bd = ortShape(bv);
    const int64_t kIntMax = std::numeric_limits<int32_t>::max();
    const auto fits = [&](const std::vector<int64_t>& d) {
      for (int64_t v : d) {
        if (v > kIntMax) return false;
      }
      return true;
    };
    if (xd.size() != 4 || wd.size() != 4 || !fits(xd) || !fits(wd)) {
      throw std::runtime_error("Int8ConvVNNI: X " + shapeText(xd) + " and W " + shapeText(wd) +
                               " must both be 4-dimensional.");
    }
    if (wd[1] != xd[1]) {
      throw std::runtime_error("Int8ConvVNNI: W " + shapeText(wd) + " expects " +
                               std::to_string(wd[1]) + " input channels but X " + shapeText(xd) +
                               " has " + std::to_string(xd[1]) + ".");
    }
    const auto oneDim = [&](const std::vector<int64_t>& d) {
      return d.size() == 1 && d[0] == wd[0];
    };
    if (!oneDim(sd) || !oneDim(bd)) {
      throw std::runtime_error("Int8ConvVNNI: the weight scale " + shapeText(sd) + " and bias " +
                               shapeText(bd) + " must both be [" + std::to_string(wd[0]) +
                               "], one per output channel of W " + shapeText(wd) + ".");
    }
    Int8ConvShape s = attrs;
    s.n = static_cast<int>(xd[0]);
    s.cin = static_cast<int>(xd[1]);
    s.h = static_cast<int>(xd[2]);
    s.w = static_cast<int>(xd[3]);
    s.cout = static_cast<int>(wd[0]);
    s.kh = static_cast<int>(wd[2]);
    s.kw = static_cast<int>(wd[3]);
    // An empty batch still has to be a shape this node could run.
    Int8ConvShape one = s;
    one.n = std::max(s.n, 1);
    checkInt8ConvShape(one);
    if (s.n == 0) {
      ctx.GetOutput(0, {0, wd[0], s.outH(), s.outW()});
      return;
    }
    Ort::UnownedValue output = ctx.GetOutput(0, {xd[0], wd[0], s.outH(), s.outW()});
    const auto prepared = weightsFor(s, wv.GetTensorData<int8_t>());
    auto scratch = takeScratch();
    int8Conv(s, *prepared, xv.GetTensorData<float>(), sv.GetTensorData<float>(),
             bv.GetTensorData<float>(), output.GetTensorMutableData<float>(), *scratch);
    giveScratch(std::move(scratch));
  }
};

struct Int8ConvOp : Ort::CustomOpBase<Int8ConvOp, Int8ConvKernel, true> {
  OrtStatusPtr CreateKernelV2(const OrtApi& /*api*/, const OrtKernelInfo* info,
                              void** kernel) const {
    return ortGuard([&] { *kernel = new Int8ConvKernel(info); });
  }
  const char* GetName() const { return "Int8ConvVNNI"; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return 4; }
  ONNXTensorElementDataType GetInputType(size_t index) const {
    return index == 1 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t /*index*/) const {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
};

}  // namespace

void registerInt8ConvVNNI(Ort::SessionOptions& options) {
  static const Int8ConvOp op;
  ortAddCustomDomain(options, "com.tavimorn.int8", {&op});
}

}  // namespace le
#endif  // HWY_ONCE
