// The custom operator domain "com.tavimorn" and its GridSampleFast operator:
// a bilinear, border-padded, align_corners-0 grid sample over float NCHW
// tensors that replaces ONNX Runtime's slow CPU GridSample in renderer graphs.
//
// Sampling, all in single precision, for output pixel (y, x) with grid values
// (gx, gy) normalised to [-1, 1] over the image:
//   ix = ((gx + 1) * 0.5) * W - 0.5          iy = ((gy + 1) * 0.5) * H - 0.5
//   x0 = floor(ix), fx = ix - x0              y0 = floor(iy), fy = iy - y0
//   xa = clamp(x0, 0, W-1), xb = clamp(x0 + 1, 0, W-1), ya, yb alike
//   pixel-outer (default):
//     out = ((((1-fx)*(1-fy)) * X[ya][xa] + (fx*(1-fy)) * X[ya][xb])
//            + ((1-fx)*fy) * X[yb][xa]) + (fx*fy) * X[yb][xb]
//   channel-outer (LE_GSF_ORDER=couter), the same terms in another order:
//     out = ((((1-fy)*fx) * X[ya][xb] + ((1-fy)*(1-fx)) * X[ya][xa])
//            + ((1-fx)*fy) * X[yb][xa]) + (fy*fx) * X[yb][xb]
// The fractions are not clamped; a grid value outside the image samples the
// border pixel. Products and sums are never fused, so every SIMD target
// returns the bits of the formula above. A NaN grid value gives NaN outputs
// and reads only inside the image. A plane must hold fewer than 2^31
// samples (the operator refuses larger ones).
#pragma once

#include <onnxruntime_cxx_api.h>

namespace le {

// ------------------------------------------------------------ the domain

// The process-wide "com.tavimorn" domain holding GridSampleFast and
// WarpDirector, created on the first call (thread-safe) and kept for the
// life of the process.
Ort::CustomOpDomain* tavimornDomain();

// Adds the GridSampleFast and WarpDirector descriptors to `domain`.
void domainOps(Ort::CustomOpDomain& domain);

// Both add the same domain, so registering either makes both operators
// available to sessions made with `options`.
void registerGridSampleFast(Ort::SessionOptions& options);
void registerWarpDirector(Ort::SessionOptions& options);

// ------------------------------------------------------------ sampling

enum class GridSampleOrder { PixelOuter, ChannelOuter };

// One image: x is C planes of H x W, grid is H x W interleaved (gx, gy), out
// is C planes of H x W. All rows, in the process-wide loop order.
void gridsample_fast(const float* x, const float* grid, float* out, int C, int H, int W);

// As gridsample_fast for output rows [max(y0, 0), min(y1, H)) only; nothing
// when that range is empty.
void gridsample_fast_band(const float* x, const float* grid, float* out, int C, int H, int W,
                          int y0, int y1);

// The general form: x is C planes of H x W; grid and out have their own size
// Ho x Wo (out is C planes of Ho x Wo). Writes output rows
// [max(y0, 0), min(y1, Ho)).
void gridsampleFastRows(const float* x, int C, int H, int W, const float* grid, int Ho, int Wo,
                        float* out, int y0, int y1, GridSampleOrder order);

// ------------------------------------------------------------ switches

// Rows per band from an environment value: 16 when unset or below 1.
int bandRowsFrom(const char* value);
// "couter" selects the channel-outer order; anything else pixel-outer.
GridSampleOrder gridSampleOrderFrom(const char* value);

// LE_GSF_BAND and LE_GSF_ORDER, each read once per process.
int gridSampleBandRows();
GridSampleOrder gridSampleOrder();

// Output rows are split into ceil(H / band) bands; band i covers
// [i * band, min(H, i * band + band)).
struct RowBand {
  int y0;
  int y1;
};
int bandCount(int H, int band);
RowBand rowBand(int index, int band, int H);

}  // namespace le
