// WarpDirector: the fused director warp, compiled once per SIMD target, and
// its ONNX Runtime operator.

// The kernel keeps vectors in arrays, which the sizeless vector types of SVE
// and RVV cannot be; on AArch64 it runs as NEON.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif

#include "renderer/le_warp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "renderer/le_warp.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace le {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The interpolation coordinate of one axis, its curvature weight h, the
// bilinear fraction f of the clamped coordinate, the four columns (or rows)
// around the taps, clamped into the image (a0 = t0 - 1, a1 = t0, a2 = t0 + 1,
// a3 = t0 + 2), and whether the second tap is a1 + 1 rather than a1 itself
// (it is a1 at the last column, where its weight is 0).
template <class DF, class VF = hn::Vec<DF>, class VI = hn::Vec<hn::RebindToSigned<DF>>>
HWY_INLINE void warpAxis(DF df, VF g, int size, VF& h, VF& f, VI a[4], hn::Mask<DF>& secondMoves) {
  const hn::RebindToSigned<DF> di;
  const VF zero = hn::Zero(df);
  const VF half = hn::Set(df, 0.5f);
  const VF one = hn::Set(df, 1.0f);
  const VF pos =
      hn::Mul(hn::Sub(hn::Mul(hn::Add(g, one), hn::Set(df, static_cast<float>(size))), one), half);
  const VF t = hn::Sub(pos, hn::Floor(pos));
  h = hn::Mul(hn::Mul(hn::Sub(one, t), t), half);
  // Border padding clamps the coordinate; a NaN fails the comparison and
  // reads column 0 (its output is NaN through h and f anyway).
  VF c = hn::IfThenElse(hn::Ge(pos, zero), pos, zero);
  c = hn::Min(c, hn::Set(df, static_cast<float>(size - 1)));
  const VF cf = hn::Floor(c);
  f = hn::Sub(c, cf);
  const auto t0 = hn::ConvertTo(di, cf);
  const auto last = hn::Set(di, size - 1);
  const auto oneI = hn::Set(di, 1);
  a[0] = hn::Max(hn::Sub(t0, oneI), hn::Zero(di));
  a[1] = t0;
  a[2] = hn::Min(hn::Add(t0, oneI), last);
  a[3] = hn::Min(hn::Add(t0, hn::Set(di, 2)), last);
  secondMoves = hn::RebindMask(df, hn::Lt(t0, last));
}

// The four second-difference quantities of one tap from its 3 x 3
// neighbourhood m (rows up, centre, down; columns left, centre, right).
template <class VF>
struct TapQ {
  VF v, dxx, dyy, dxxyy;
};

template <class DF, class VF = hn::Vec<DF>>
HWY_INLINE TapQ<VF> tapQuantities(DF df, const VF m[3][3]) {
  (void)df;
  TapQ<VF> q;
  q.v = m[1][1];
  const VF twoV = hn::Add(q.v, q.v);
  q.dxx = hn::Add(hn::Sub(m[1][0], twoV), m[1][2]);
  VF col[3];
  for (int k = 0; k < 3; ++k)
    col[k] = hn::Add(hn::Sub(m[0][k], hn::Add(m[1][k], m[1][k])), m[2][k]);
  q.dyy = col[1];
  q.dxxyy = hn::Add(hn::Sub(col[0], hn::Add(col[1], col[1])), col[2]);
  return q;
}

template <class DF>
HWY_INLINE void warpPixels(DF df, const float* HWY_RESTRICT src, int W, int H,
                           const float* HWY_RESTRICT g, size_t count, float* out, size_t plane) {
  using VF = hn::Vec<DF>;
  const hn::RebindToSigned<DF> di;
  using VI = hn::Vec<decltype(di)>;
  const size_t N = hn::Lanes(df);
  HWY_ALIGN float buf[2 * HWY_MAX_BYTES / sizeof(float)];
  VF gx, gy;
  if (count == N) {
    hn::LoadInterleaved2(df, g, gx, gy);
  } else {
    std::fill(buf, buf + 2 * N, 0.0f);
    std::copy(g, g + 2 * count, buf);
    hn::LoadInterleaved2(df, buf, gx, gy);
  }
  VF hx, fx, hy, fy;
  VI cols[4], rows[4];
  hn::Mask<DF> colMoves, rowMoves;
  warpAxis(df, gx, W, hx, fx, cols, colMoves);
  warpAxis(df, gy, H, hy, fy, rows, rowMoves);
  const VF one = hn::Set(df, 1.0f);
  const VF gx1 = hn::Sub(one, fx), gy1 = hn::Sub(one, fy);
  const VF w00 = hn::Mul(gx1, gy1), w01 = hn::Mul(fx, gy1);
  const VF w10 = hn::Mul(gx1, fy), w11 = hn::Mul(fx, fy);
  const VF hxy = hn::Mul(hx, hy);
  VI index[4][4];
  const VI width = hn::Set(di, W);
  for (int r = 0; r < 4; ++r) {
    const VI rowOffset = hn::Mul(rows[r], width);
    for (int c = 0; c < 4; ++c) index[r][c] = hn::Add(rowOffset, cols[c]);
  }
  for (int ch = 0; ch < 3; ++ch) {
    const float* s = src + static_cast<size_t>(ch) * plane;
    VF block[4][4];
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) block[r][c] = hn::GatherIndex(df, s, index[r][c]);
    }
    // The second tap's rows (columns) are the block's rows 1..3 when it sits
    // one below the first, else the same rows 0..2 as the first tap.
    VF rowSel[2][3][4];
    for (int k = 0; k < 3; ++k) {
      for (int c = 0; c < 4; ++c) {
        rowSel[0][k][c] = block[k][c];
        rowSel[1][k][c] = hn::IfThenElse(rowMoves, block[k + 1][c], block[k][c]);
      }
    }
    TapQ<VF> q[2][2];
    for (int ty = 0; ty < 2; ++ty) {
      for (int tx = 0; tx < 2; ++tx) {
        VF m[3][3];
        for (int k = 0; k < 3; ++k) {
          for (int j = 0; j < 3; ++j) {
            m[k][j] = tx == 0 ? rowSel[ty][k][j]
                              : hn::IfThenElse(colMoves, rowSel[ty][k][j + 1], rowSel[ty][k][j]);
          }
        }
        q[ty][tx] = tapQuantities(df, m);
      }
    }
    const auto bilinear = [&](VF TapQ<VF>::*field) {
      return hn::Add(hn::Add(hn::Add(hn::Mul(w00, q[0][0].*field), hn::Mul(w01, q[0][1].*field)),
                             hn::Mul(w10, q[1][0].*field)),
                     hn::Mul(w11, q[1][1].*field));
    };
    const VF r =
        hn::Add(hn::Sub(hn::Sub(bilinear(&TapQ<VF>::v), hn::Mul(hx, bilinear(&TapQ<VF>::dxx))),
                        hn::Mul(hy, bilinear(&TapQ<VF>::dyy))),
                hn::Mul(hxy, bilinear(&TapQ<VF>::dxxyy)));
    float* dst = out + static_cast<size_t>(ch) * plane;
    if (count == N) {
      hn::StoreU(r, df, dst);
    } else {
      hn::Store(r, df, buf);
      std::copy(buf, buf + count, dst);
    }
  }
}

void warpRowsImpl(const float* src, const float* grid, float* out, int W, int H, int y0, int y1) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  const size_t w = static_cast<size_t>(W);
  const size_t plane = static_cast<size_t>(H) * w;
  for (int y = y0; y < y1; ++y) {
    const size_t row = static_cast<size_t>(y) * w;
    for (size_t px = 0; px < w; px += N) {
      warpPixels(df, src, W, H, grid + 2 * (row + px), std::min(N, w - px), out + row + px, plane);
    }
  }
}

// NOLINTNEXTLINE(google-readability-namespace-comments)
}  // namespace HWY_NAMESPACE
}  // namespace le
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/le_env.h"
#include "ort/le_ort.h"
#include "renderer/gridsample_fast.h"

namespace le {

HWY_EXPORT(warpRowsImpl);

void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0,
                      int y1) {
  y0 = std::max(y0, 0);
  y1 = std::min(y1, H);
  if (y0 >= y1 || W <= 0) return;
  HWY_DYNAMIC_DISPATCH(warpRowsImpl)(src, grid, out, W, H, y0, y1);
}

void warpDirector(const float* src, const float* grid, float* out, int W, int H) {
  warpDirectorBand(src, grid, out, W, H, 0, H);
}

int warpBandRows() {
  static const int rows = bandRowsFrom(env::nonEmpty("LE_WARP_BAND").value_or("").c_str());
  return rows;
}

namespace {

constexpr const char* kWarpName = "com.tavimorn::WarpDirector";

struct WarpDirectorKernel {
  // Observability only: the size the node last ran at and how often.
  std::atomic<int64_t> lastH{0};
  std::atomic<int64_t> lastW{0};
  std::atomic<uint64_t> calls{0};

  OrtStatusPtr ComputeV2(OrtKernelContext* raw) {
    return ortGuard([&] { compute(Ort::KernelContext(raw)); });
  }

  void compute(const Ort::KernelContext& ctx) {
    const Ort::ConstValue source = ctx.GetInput(0);
    const Ort::ConstValue gridValue = ctx.GetInput(1);
    const std::vector<int64_t> dims = ortShape(source);
    const std::vector<int64_t> gridDims = ortShape(gridValue);
    if (dims.size() != 4) {
      throw std::runtime_error(std::string(kWarpName) + ": the source must be [N,3,H,W], found " +
                               shapeText(dims) + ".");
    }
    if (dims[1] != 3) {
      throw std::runtime_error(std::string(kWarpName) +
                               ": this node warps the director's 3-channel source and the graph "
                               "handed it C=" +
                               std::to_string(dims[1]) +
                               ". REFUSING rather than writing a frame nobody asked for.");
    }
    if (gridDims.size() != 4 || gridDims[0] != dims[0] || gridDims[1] != dims[2] ||
        gridDims[2] != dims[3] || gridDims[3] != 2) {
      throw std::runtime_error(std::string(kWarpName) + ": the grid is " + shapeText(gridDims) +
                               " but the source is " + shapeText(dims) +
                               "; this operator needs the grid as [N,H,W,2] with the source's N, H "
                               "and W. Refusing rather than reading outside the grid.");
    }
    if (dims[2] * dims[3] > std::numeric_limits<int32_t>::max()) {
      throw std::runtime_error(std::string(kWarpName) + ": the source " + shapeText(dims) +
                               " is too large (a plane must hold fewer than 2^31 samples).");
    }
    Ort::UnownedValue output = ctx.GetOutput(0, dims);
    lastH = dims[2];
    lastW = dims[3];
    ++calls;
    const int64_t N = dims[0];
    const int H = static_cast<int>(dims[2]), W = static_cast<int>(dims[3]);
    if (N == 0 || H == 0 || W == 0) return;
    const float* src = source.GetTensorData<float>();
    const float* grid = gridValue.GetTensorData<float>();
    float* out = output.GetTensorMutableData<float>();
    const size_t image = static_cast<size_t>(3) * H * W;
    const size_t gridImage = static_cast<size_t>(H) * W * 2;
    runRowBands(ctx, N, H, warpBandRows(), [&](int64_t n, int y0, int y1) {
      warpDirectorBand(src + n * image, grid + n * gridImage, out + n * image, W, H, y0, y1);
    });
  }
};

}  // namespace

const OrtCustomOp* warpDirectorOp() {
  static const FloatCpuOp<WarpDirectorKernel> op("WarpDirector", 2);
  return &op;
}

}  // namespace le
#endif  // HWY_ONCE
