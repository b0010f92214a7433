// WarpDirector: the director warp fused into one pass over the 3-channel
// source. The unfused graph built a 12-channel boundary (the source and its
// second differences Dxx, Dyy, Dxxyy with edge padding), sampled it
// bilinearly with border padding and recombined the four 3-channel slices
// with curvature weights taken from the grid. Here the same value comes from
// the source directly, for each output pixel (y, x) with grid (gx, gy), in
// single precision, never fused:
//   ix = ((gx + 1) * W - 1) * 0.5            iy = ((gy + 1) * H - 1) * 0.5
//   tx = ix - floor(ix), hx = ((1 - tx) * tx) * 0.5; ty, hy alike
//   cx = clamp(ix, 0, W-1) (a NaN reads as 0), x0 = floor(cx), fx = cx - x0,
//   x1 = min(x0 + 1, W-1); rows alike
//   for each tap p in (y0,x0) (y0,x1) (y1,x0) (y1,x1), with neighbours
//   clamped into the image:
//     v     = S[p]
//     Dxx   = (S[left] - 2*v) + S[right]
//     Dyy   = (S[up] - 2*v) + S[down]
//     Dxxyy = (Dyy(left column) - 2*Dyy) + Dyy(right column)
//   B(q)  = ((((1-fx)*(1-fy)) * q00 + (fx*(1-fy)) * q01)
//            + ((1-fx)*fy) * q10) + (fx*fy) * q11
//   out   = ((B(v) - hx * B(Dxx)) - hy * B(Dyy)) + (hx * hy) * B(Dxxyy)
// Every SIMD target returns these bits. A plane must hold fewer than 2^31
// samples (the operator refuses larger ones).
#pragma once

#include <onnxruntime_c_api.h>

namespace le {

// One image: src and out are 3 planes of H x W, grid H x W interleaved
// (gx, gy).
void warpDirector(const float* src, const float* grid, float* out, int W, int H);

// Output rows [max(y0, 0), min(y1, H)) only.
void warpDirectorBand(const float* src, const float* grid, float* out, int W, int H, int y0,
                      int y1);

// LE_WARP_BAND, read once per process: rows per band, 16 when unset or
// below 1.
int warpBandRows();

// The WarpDirector descriptor, for the domain.
const OrtCustomOp* warpDirectorOp();

}  // namespace le
