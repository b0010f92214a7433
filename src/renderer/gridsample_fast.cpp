// GridSampleFast: the sampling kernel, compiled once per SIMD target, and the
// ONNX Runtime operator around it; also the "com.tavimorn" domain that
// carries it and WarpDirector.
#include "renderer/gridsample_fast.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "renderer/gridsample_fast.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace le {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One axis of the sampling formula for a vector of grid values: the
// fraction and the two clamped tap indices.
template <class DF, class VF = hn::Vec<DF>, class VI = hn::Vec<hn::RebindToSigned<DF>>>
HWY_INLINE void axisTaps(DF df, VF g, int size, VF& frac, VI& lo, VI& hi) {
  const hn::RebindToSigned<DF> di;
  const VF one = hn::Set(df, 1.0f);
  const VF pos = hn::Sub(
      hn::Mul(hn::Mul(hn::Add(g, one), hn::Set(df, 0.5f)), hn::Set(df, static_cast<float>(size))),
      hn::Set(df, 0.5f));
  const VF floor = hn::Floor(pos);
  frac = hn::Sub(pos, floor);
  // Clamp the floor to [-1, size - 1] before converting, so that huge or NaN
  // coordinates (NaN fails the comparison) still give indices in the image;
  // clamp(x0, 0, size-1) and clamp(x0 + 1, 0, size-1) are unchanged by it.
  const VF minusOne = hn::Set(df, -1.0f);
  VF c = hn::IfThenElse(hn::Ge(floor, minusOne), floor, minusOne);
  c = hn::Min(c, hn::Set(df, static_cast<float>(size - 1)));
  const VI i = hn::ConvertTo(di, c);
  lo = hn::Max(i, hn::Zero(di));
  hi = hn::Min(hn::Add(i, hn::Set(di, 1)), hn::Set(di, size - 1));
}

// Stores the first `count` (<= lanes) lanes of `r` at `dst`; `buf` is the
// scratch of PixelTaps.
template <class DF>
HWY_INLINE void storeFirst(DF df, hn::Vec<DF> r, size_t count, float* dst, float* buf) {
  if (count == hn::Lanes(df)) {
    hn::StoreU(r, df, dst);
  } else {
    hn::Store(r, df, buf);
    std::copy(buf, buf + count, dst);
  }
}

// Fractions, their complements and the clamped tap indices of `count`
// (<= lanes) output pixels whose grid pairs start at `g`; `buf` holds
// 2 * lanes floats of scratch for a short tail.
template <class DF>
struct PixelTaps {
  using VF = hn::Vec<DF>;
  using VI = hn::Vec<hn::RebindToSigned<DF>>;
  VF fx, fy, gx1, gy1;
  VI xa, xb, ya, yb;

  PixelTaps(DF df, const float* HWY_RESTRICT g, size_t count, int H, int W, float* buf) {
    const size_t N = hn::Lanes(df);
    VF gx, gy;
    if (count == N) {
      hn::LoadInterleaved2(df, g, gx, gy);
    } else {
      std::fill(buf, buf + 2 * N, 0.0f);
      std::copy(g, g + 2 * count, buf);
      hn::LoadInterleaved2(df, buf, gx, gy);
    }
    axisTaps(df, gx, W, fx, xa, xb);
    axisTaps(df, gy, H, fy, ya, yb);
    const VF one = hn::Set(df, 1.0f);
    gx1 = hn::Sub(one, fx);
    gy1 = hn::Sub(one, fy);
  }
};

// Samples `count` (<= lanes) output pixels whose grid pairs start at `g`,
// writing channel c at out + c * outPlane. Pixel-outer: weights and indices
// once, then every channel.
template <class DF>
HWY_INLINE void pixelsAllChannels(DF df, const float* HWY_RESTRICT x, int C, int H, int W,
                                  const float* HWY_RESTRICT g, size_t count, float* out,
                                  size_t outPlane) {
  using VF = hn::Vec<DF>;
  const hn::RebindToSigned<DF> di;
  HWY_ALIGN float buf[2 * HWY_MAX_BYTES / sizeof(float)];
  const PixelTaps<DF> t(df, g, count, H, W, buf);
  const VF fx = t.fx, fy = t.fy, gx1 = t.gx1, gy1 = t.gy1;
  const auto xa = t.xa, xb = t.xb, ya = t.ya, yb = t.yb;
  const VF w00 = hn::Mul(gx1, gy1), w01 = hn::Mul(fx, gy1);
  const VF w10 = hn::Mul(gx1, fy), w11 = hn::Mul(fx, fy);
  const auto width = hn::Set(di, W);
  const auto rowA = hn::Mul(ya, width), rowB = hn::Mul(yb, width);
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
  if (W >= 2) {
    // The two taps of a row are neighbours (or the same pixel at a border),
    // so one 64-bit gather of the pair starting at min(xa, W - 2) fetches
    // both, halving the loads; each tap then picks its half. The values, and
    // so the bits of the result, are those of the separate gathers. Measured
    // faster with AVX-512 only; AVX2's 64-bit gathers and cross-lane
    // shuffles made it slower there.
    const hn::Repartition<int64_t, DF> d64;
    const hn::Repartition<uint64_t, DF> du64;
    const hn::Half<decltype(di)> dh;
    const auto pairX = hn::Min(xa, hn::Set(di, W - 2));
    const auto aHigh = hn::RebindMask(df, hn::Ne(xa, pairX));
    const auto bHigh = hn::RebindMask(df, hn::Ne(xb, pairX));
    const auto top = hn::Add(rowA, pairX), bottom = hn::Add(rowB, pairX);
    const auto bytes = [&](auto half) { return hn::ShiftLeft<2>(hn::PromoteTo(d64, half)); };
    const auto topLo = bytes(hn::LowerHalf(dh, top)), topHi = bytes(hn::UpperHalf(dh, top));
    const auto botLo = bytes(hn::LowerHalf(dh, bottom)), botHi = bytes(hn::UpperHalf(dh, bottom));
    for (int c = 0; c < C; ++c) {
      const uint64_t* xc = reinterpret_cast<const uint64_t*>(x + static_cast<size_t>(c) * plane);
      const VF t0 = hn::BitCast(df, hn::GatherOffset(du64, xc, topLo));
      const VF t1 = hn::BitCast(df, hn::GatherOffset(du64, xc, topHi));
      const VF b0 = hn::BitCast(df, hn::GatherOffset(du64, xc, botLo));
      const VF b1 = hn::BitCast(df, hn::GatherOffset(du64, xc, botHi));
      const VF topFirst = hn::ConcatEven(df, t1, t0), topSecond = hn::ConcatOdd(df, t1, t0);
      const VF botFirst = hn::ConcatEven(df, b1, b0), botSecond = hn::ConcatOdd(df, b1, b0);
      const VF r =
          hn::Add(hn::Add(hn::Add(hn::Mul(w00, hn::IfThenElse(aHigh, topSecond, topFirst)),
                                  hn::Mul(w01, hn::IfThenElse(bHigh, topSecond, topFirst))),
                          hn::Mul(w10, hn::IfThenElse(aHigh, botSecond, botFirst))),
                  hn::Mul(w11, hn::IfThenElse(bHigh, botSecond, botFirst)));
      storeFirst(df, r, count, out + static_cast<size_t>(c) * outPlane, buf);
    }
    return;
  }
#endif
  const auto i00 = hn::Add(rowA, xa), i01 = hn::Add(rowA, xb);
  const auto i10 = hn::Add(rowB, xa), i11 = hn::Add(rowB, xb);
  for (int c = 0; c < C; ++c) {
    const float* xc = x + static_cast<size_t>(c) * plane;
    const VF r = hn::Add(hn::Add(hn::Add(hn::Mul(w00, hn::GatherIndex(df, xc, i00)),
                                         hn::Mul(w01, hn::GatherIndex(df, xc, i01))),
                                 hn::Mul(w10, hn::GatherIndex(df, xc, i10))),
                         hn::Mul(w11, hn::GatherIndex(df, xc, i11)));
    storeFirst(df, r, count, out + static_cast<size_t>(c) * outPlane, buf);
  }
}

// Channel-outer: one channel, weights recomputed, terms in the other order.
template <class DF>
HWY_INLINE void pixelsOneChannel(DF df, const float* HWY_RESTRICT xc, int H, int W,
                                 const float* HWY_RESTRICT g, size_t count, float* dst) {
  using VF = hn::Vec<DF>;
  const hn::RebindToSigned<DF> di;
  HWY_ALIGN float buf[2 * HWY_MAX_BYTES / sizeof(float)];
  const PixelTaps<DF> t(df, g, count, H, W, buf);
  const VF fx = t.fx, fy = t.fy, gx1 = t.gx1, gy1 = t.gy1;
  const auto xa = t.xa, xb = t.xb, ya = t.ya, yb = t.yb;
  const auto width = hn::Set(di, W);
  const auto rowA = hn::Mul(ya, width), rowB = hn::Mul(yb, width);
  const VF r = hn::Add(
      hn::Add(hn::Add(hn::Mul(hn::Mul(gy1, fx), hn::GatherIndex(df, xc, hn::Add(rowA, xb))),
                      hn::Mul(hn::Mul(gy1, gx1), hn::GatherIndex(df, xc, hn::Add(rowA, xa)))),
              hn::Mul(hn::Mul(gx1, fy), hn::GatherIndex(df, xc, hn::Add(rowB, xa)))),
      hn::Mul(hn::Mul(fy, fx), hn::GatherIndex(df, xc, hn::Add(rowB, xb))));
  storeFirst(df, r, count, dst, buf);
}

void gridSampleRowsImpl(const float* x, int C, int H, int W, const float* grid, int Ho, int Wo,
                        float* out, int y0, int y1, int channelOuter) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  const size_t outPlane = static_cast<size_t>(Ho) * static_cast<size_t>(Wo);
  const size_t wo = static_cast<size_t>(Wo);
  if (!channelOuter) {
    for (int y = y0; y < y1; ++y) {
      const size_t row = static_cast<size_t>(y) * wo;
      for (size_t px = 0; px < wo; px += N) {
        pixelsAllChannels(df, x, C, H, W, grid + 2 * (row + px), std::min(N, wo - px),
                          out + row + px, outPlane);
      }
    }
    return;
  }
  const size_t plane = static_cast<size_t>(H) * static_cast<size_t>(W);
  for (int c = 0; c < C; ++c) {
    for (int y = y0; y < y1; ++y) {
      const size_t row = static_cast<size_t>(y) * wo;
      for (size_t px = 0; px < wo; px += N) {
        pixelsOneChannel(df, x + static_cast<size_t>(c) * plane, H, W, grid + 2 * (row + px),
                         std::min(N, wo - px), out + static_cast<size_t>(c) * outPlane + row + px);
      }
    }
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "core/le_env.h"
#include "ort/le_ort.h"
#include "renderer/le_warp.h"

namespace le {

HWY_EXPORT(gridSampleRowsImpl);

void gridsampleFastRows(const float* x, int C, int H, int W, const float* grid, int Ho, int Wo,
                        float* out, int y0, int y1, GridSampleOrder order) {
  y0 = std::max(y0, 0);
  y1 = std::min(y1, Ho);
  if (y0 >= y1 || C <= 0 || H <= 0 || W <= 0 || Wo <= 0) return;
  HWY_DYNAMIC_DISPATCH(gridSampleRowsImpl)
  (x, C, H, W, grid, Ho, Wo, out, y0, y1, order == GridSampleOrder::ChannelOuter ? 1 : 0);
}

void gridsample_fast_band(const float* x, const float* grid, float* out, int C, int H, int W,
                          int y0, int y1) {
  gridsampleFastRows(x, C, H, W, grid, H, W, out, y0, y1, gridSampleOrder());
}

void gridsample_fast(const float* x, const float* grid, float* out, int C, int H, int W) {
  gridsample_fast_band(x, grid, out, C, H, W, 0, H);
}

int bandRowsFrom(const char* value) {
  if (value == nullptr || *value == '\0') return 16;
  const int rows = env::parseInt(value);
  return rows < 1 ? 16 : rows;
}

GridSampleOrder gridSampleOrderFrom(const char* value) {
  return value != nullptr && std::strcmp(value, "couter") == 0 ? GridSampleOrder::ChannelOuter
                                                               : GridSampleOrder::PixelOuter;
}

int gridSampleBandRows() {
  static const int rows = bandRowsFrom(env::nonEmpty("LE_GSF_BAND").value_or("").c_str());
  return rows;
}

GridSampleOrder gridSampleOrder() {
  static const GridSampleOrder order =
      gridSampleOrderFrom(env::nonEmpty("LE_GSF_ORDER").value_or("").c_str());
  return order;
}

int bandCount(int H, int band) {
  if (H <= 0) return 0;
  band = std::max(band, 1);
  return static_cast<int>((static_cast<int64_t>(H) + band - 1) / band);
}

RowBand rowBand(int index, int band, int H) {
  band = std::max(band, 1);
  const int64_t y0 = static_cast<int64_t>(index) * band;
  return RowBand{static_cast<int>(std::min<int64_t>(y0, H)),
                 static_cast<int>(std::min<int64_t>(y0 + band, H))};
}

// ------------------------------------------------------------ operator

namespace {

constexpr const char* kGsfName = "com.tavimorn::GridSampleFast";

// Throws unless X is [N,C,H,W] and the grid [N,Ho,Wo,2] with X's N, with
// planes small enough for the kernel's int indices.
void checkShapes(const std::vector<int64_t>& dims, const std::vector<int64_t>& gridDims) {
  if (dims.size() != 4) {
    throw std::runtime_error(std::string(kGsfName) + ": X must be [N,C,H,W], found " +
                             shapeText(dims) + ".");
  }
  // The grid's size is the output's; anything but [N, Ho, Wo, 2] would be
  // read past its end or sampled at the wrong place.
  if (gridDims.size() != 4 || gridDims[0] != dims[0] || gridDims[3] != 2) {
    throw std::runtime_error(std::string(kGsfName) + ": the grid is " + shapeText(gridDims) +
                             " but X is " + shapeText(dims) +
                             "; this operator needs the grid as [N,Ho,Wo,2] with X's N and gives "
                             "[N,C,Ho,Wo]. Refusing rather than reading outside the grid.");
  }
  const int64_t kIntMax = std::numeric_limits<int32_t>::max();
  const auto tooLarge = [&](int64_t a, int64_t b) {
    return a > kIntMax || b > kIntMax || a * b > kIntMax;
  };
  if (dims[1] > kIntMax || tooLarge(dims[2], dims[3])) {
    throw std::runtime_error(std::string(kGsfName) + ": X " + shapeText(dims) +
                             " is too large (a plane must hold fewer than 2^31 samples).");
  }
  if (tooLarge(gridDims[1], gridDims[2])) {
    throw std::runtime_error(std::string(kGsfName) + ": the grid " + shapeText(gridDims) +
                             " is too large (an output plane must hold fewer than 2^31 samples).");
  }
  const bool outputHasPixels = dims[0] > 0 && dims[1] > 0 && gridDims[1] > 0 && gridDims[2] > 0;
  if ((dims[2] == 0 || dims[3] == 0) && outputHasPixels) {
    throw std::runtime_error(std::string(kGsfName) + ": X " + shapeText(dims) +
                             " has no pixels, yet the grid " + shapeText(gridDims) +
                             " asks for samples of it. Refusing rather than reading outside X.");
  }
}

struct GridSampleFastKernel {
  OrtStatusPtr ComputeV2(OrtKernelContext* raw) {
    return ortGuard([&] { compute(Ort::KernelContext(raw)); });
  }

  void compute(const Ort::KernelContext& ctx) {
    const Ort::ConstValue input = ctx.GetInput(0);
    const Ort::ConstValue gridValue = ctx.GetInput(1);
    const std::vector<int64_t> dims = ortShape(input);
    const std::vector<int64_t> gridDims = ortShape(gridValue);
    checkShapes(dims, gridDims);
    Ort::UnownedValue output = ctx.GetOutput(0, {dims[0], dims[1], gridDims[1], gridDims[2]});
    const int64_t N = dims[0];
    const int C = static_cast<int>(dims[1]), H = static_cast<int>(dims[2]);
    const int W = static_cast<int>(dims[3]);
    const int Ho = static_cast<int>(gridDims[1]), Wo = static_cast<int>(gridDims[2]);
    if (N == 0 || C == 0 || Ho == 0 || Wo == 0) return;
    const float* x = input.GetTensorData<float>();
    const float* grid = gridValue.GetTensorData<float>();
    float* out = output.GetTensorMutableData<float>();
    const size_t image = static_cast<size_t>(C) * H * W;
    const size_t gridImage = static_cast<size_t>(Ho) * Wo * 2;
    const size_t outImage = static_cast<size_t>(C) * Ho * Wo;
    const GridSampleOrder order = gridSampleOrder();
    runRowBands(ctx, N, Ho, gridSampleBandRows(), [&](int64_t n, int y0, int y1) {
      gridsampleFastRows(x + n * image, C, H, W, grid + n * gridImage, Ho, Wo, out + n * outImage,
                         y0, y1, order);
    });
  }
};

const OrtCustomOp* gridSampleFastOp() {
  static const FloatCpuOp<GridSampleFastKernel> op("GridSampleFast", 2);
  return &op;
}

constexpr const char* kTavimorn = "com.tavimorn";

std::vector<const OrtCustomOp*> tavimornOps() { return {gridSampleFastOp(), warpDirectorOp()}; }

}  // namespace

Ort::CustomOpDomain* tavimornDomain() { return &ortCustomDomain(kTavimorn, tavimornOps()); }

// Both add the one domain; ortAddCustomDomain adds it once per options.
void registerGridSampleFast(Ort::SessionOptions& options) {
  ortAddCustomDomain(options, kTavimorn, tavimornOps());
}

void registerWarpDirector(Ort::SessionOptions& options) {
  ortAddCustomDomain(options, kTavimorn, tavimornOps());
}

}  // namespace le
#endif  // HWY_ONCE
