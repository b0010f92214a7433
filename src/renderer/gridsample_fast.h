// The custom operator domain "com.tavimorn" and its GridSampleFast operator:
// a bilinear, border-padded, align_corners-0 grid sample over float NCHW
// tensors that replaces ONNX Runtime's slow CPU GridSample in renderer graphs.
// As ONNX's GridSample, X [N,C,H,W] sampled on a grid [N,Ho,Wo,2] gives an
// output [N,C,Ho,Wo]: the grid sets the output's size, which need not be X's.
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

#include <cstddef>
#include <cstdint>

namespace le {

// ------------------------------------------------------------ the domain

// The process-wide "com.tavimorn" domain holding GridSampleFast and
// WarpDirector, created on the first call (thread-safe) and kept for the
// life of the process.
Ort::CustomOpDomain* tavimornDomain();

// Both add the same domain, so registering either makes both operators
// available to sessions made with `options`.
void registerGridSampleFast(Ort::SessionOptions& options);
void registerWarpDirector(Ort::SessionOptions& options);

// ------------------------------------------------------------ sampling

enum class GridSampleOrder { PixelOuter, ChannelOuter };

// One image with a grid of its own size: x is C planes of H x W, grid is
// H x W interleaved (gx, gy), out is C planes of H x W. All rows, in the
// process-wide loop order.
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

// The band driver of the sampling kernels: for each of `images` images, one
// after another, calls band(image, y0, y1) for every band of `bandRows` of
// its `rows` output rows, the bands in parallel on the kernel context's
// intra-op pool.
template <class Band>
void runRowBands(const Ort::KernelContext& ctx, int64_t images, int rows, int bandRows,
                 const Band& band) {
  struct Job {
    const Band* band;
    int64_t image;
    int rows, bandRows;
  };
  const auto runOne = [](void* data, size_t index) {
    const Job& job = *static_cast<const Job*>(data);
    const RowBand b = rowBand(static_cast<int>(index), job.bandRows, job.rows);
    (*job.band)(job.image, b.y0, b.y1);
  };
  const size_t bands = static_cast<size_t>(bandCount(rows, bandRows));
  for (int64_t n = 0; n < images; ++n) {
    Job job{&band, n, rows, bandRows};
    ctx.ParallelFor(runOne, bands, 0, &job);
  }
}

}  // namespace le
