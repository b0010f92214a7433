// A plain scalar paste compositor, written from the arithmetic definition
// one step at a time with no vectors, threads or shortcuts: the oracle of
// the compositor tests and the baseline of its benchmark. It shares no code
// with the library; environment switches are parameters here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace le::test {

// Holds the mask, the sharpened planes and three phase tables of 32 phases each. composite() maps
// canvas pixels back into the crop in 22.10 fixed point and blends each one through pixel(), which
// the row-kernel tests also call directly after setPlanes().
class PasteReference {
 public:
  // mode: 0 Lanczos, 1 cubic, 2 bilinear. ksize is the kernel length in use.
  PasteReference(std::vector<uint8_t> mask, int side, float amount, float sigma, int ksize,
                 int mode)
      : side_(side),
        ksize_(ksize),
        padded_(side + ksize - 1),
        amount_(amount),
        mode_(mode),
        mask_(std::move(mask)) {
    // Phase j is the fraction j/32 of a pixel. A Lanczos row weights the taps at offsets -3..+4
    // from the integer position with sinc(x)·sinc(x/4), normalised to sum 1. Phase 0 is written
    // exactly, so its other taps are true zeros rather than the rounding residue of sin(πk).
    for (int j = 0; j < 32; ++j) {
      const double f = j / 32.0;
      if (f < 1e-7) {
        for (int t = 0; t < 8; ++t) lanczos_[8 * j + t] = t == 3 ? 1.0f : 0.0f;
      } else {
        double w[8], sum = 0.0;
        for (int t = 0; t < 8; ++t) {
          w[t] = sinc(t - 3 - f) * sinc((t - 3 - f) / 4.0);
          sum += w[t];
        }
        for (int t = 0; t < 8; ++t) lanczos_[8 * j + t] = static_cast<float>(w[t] / sum);
      }
      // Bilinear rows are (1 - j/32, j/32): phase 8 gives 0.75 and 0.25.
      bilinear_[2 * j] = 1.0f - static_cast<float>(j) / 32.0f;
      bilinear_[2 * j + 1] = static_cast<float>(j) / 32.0f;
      // Cubic taps sit at offsets -1..+2, and the last weight is one minus the others, so each row
      // sums to 1. At phase 0, w0 = ((3.75 - 0.75) - 6) + 3 = 0, w1 = 1 and w2 = (1.25 - 2.25) + 1
      // = 0, so only the integer tap counts.
      const double w0 = ((-0.75 * (f + 1) + 3.75) * (f + 1) - 6) * (f + 1) + 3;
      const double w1 = (1.25 * f - 2.25) * f * f + 1;
      const double w2 = (1.25 * (1 - f) - 2.25) * (1 - f) * (1 - f) + 1;
      cubic_[4 * j] = static_cast<float>(w0);
      cubic_[4 * j + 1] = static_cast<float>(w1);
      cubic_[4 * j + 2] = static_cast<float>(w2);
      cubic_[4 * j + 3] = static_cast<float>(1 - w0 - w1 - w2);
    }
    std::vector<double> g(ksize);
    double sum = 0.0;
    // The Gaussian is centred on the middle tap and normalised to sum 1. For ksize 5 the distances
    // run from -2 to 2.
    const int c = (ksize - 1) / 2;
    for (int i = 0; i < ksize; ++i) {
      const double d = i - c;
      g[i] = std::exp(-(d * d) / (2.0 * static_cast<double>(sigma) * static_cast<double>(sigma)));
      sum += g[i];
    }
    for (int i = 0; i < ksize; ++i) gaussian_.push_back(static_cast<float>(g[i] / sum));
    for (auto& p : planes_) p.resize(static_cast<size_t>(side) * side);
  }

  // Steps 1-3 of the composite: 255-scaled, sharpened planes.
  void sharpen(const float* crop, float scale) {
    // The crop is planar: channel c starts at float c·side·side. Scaling comes before unsharp, so
    // its 0..255 clamp acts on byte-range values.
    const size_t n = static_cast<size_t>(side_) * side_;
    for (int c = 0; c < 3; ++c) {
      for (size_t i = 0; i < n; ++i) planes_[c][i] = crop[c * n + i] * scale;
      unsharp(planes_[c]);
    }
  }

  const std::vector<float>& plane(int c) const { return planes_[c]; }

  // M maps crop coordinates to canvas ones: x' = M0·x + M1·y + M2 and y' = M3·x + M4·y + M5. A
  // non-finite entry, a zero determinant, a footprint off the canvas or fixed-point terms past
  // 2^29 all return before the canvas or the planes are touched.
  void composite(const float* crop, float scale, const float* M, uint8_t* out, int W, int H) {
    const double a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
    for (double v : {a, b, c, d, e, f})
      if (!std::isfinite(v)) return;
    const double det = a * e - b * d;
    if (det == 0.0) return;
    double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
    // The footprint runs from -4 to side+3 in crop pixels, past the crop on each side, so canvas
    // pixels whose taps still reach the crop are visited. pixel() drops the ones that fall too far
    // out.
    const double corner[4][2] = {
        {-4.0, -4.0}, {side_ + 3.0, -4.0}, {-4.0, side_ + 3.0}, {side_ + 3.0, side_ + 3.0}};
    for (const auto& p : corner) {
      const double x = a * p[0] + b * p[1] + c;
      const double y = d * p[0] + e * p[1] + f;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
    // The corners are truncated and then clamped to the canvas. x0 > x1 means the crop lands
    // wholly off it.
    const double x0d = std::max(0.0, std::trunc(minX)), x1d = std::min(W - 1.0, std::trunc(maxX));
    const double y0d = std::max(0.0, std::trunc(minY)), y1d = std::min(H - 1.0, std::trunc(maxY));
    if (x0d > x1d || y0d > y1d) return;
    const int x0 = static_cast<int>(x0d), x1 = static_cast<int>(x1d);
    const int y0 = static_cast<int>(y0d), y1 = static_cast<int>(y1d);
    const double inv = 1.0 / det;
    // These are the inverse of the 2x2 part and the translation that maps a canvas point back to
    // crop coordinates.
    const double ia = e * inv, ib = -b * inv, ic = -d * inv, id = a * inv;
    const double tx = -(c * ia + f * ib), ty = -(c * ic + f * id);
    const double limit = 536870912.0;  // 2^29: beyond it the 22.10 terms could overflow
    // Each term is linear in x or y, so checking both ends of the painted range bounds every value
    // between them. The negated comparison also rejects NaN.
    for (double v : {x0 * ia * 1024.0, x1 * ia * 1024.0, x0 * ic * 1024.0, x1 * ic * 1024.0,
                     (y0 * ib + tx) * 1024.0, (y1 * ib + tx) * 1024.0, (y0 * id + ty) * 1024.0,
                     (y1 * id + ty) * 1024.0})
      if (!(std::fabs(v) < limit)) return;

    // Sharpening comes only after every early return, so a rejected call leaves the previous
    // planes in place.
    sharpen(crop, scale);

    for (int y = y0; y <= y1; ++y) {
      // The row term is rounded, the column term truncated, and the two are added, matching the
      // rowX/colX split the row kernel takes. The +16 is half a phase step of 32, so the >>5 in
      // pixel() picks the nearest phase. For a coordinate of 2.49 the sum is 2550 + 16 = 2566:
      // integer 2, fraction 518, phase 16.
      const int rowX = static_cast<int>(std::rint((y * ib + tx) * 1024.0)) + 16;
      const int rowY = static_cast<int>(std::rint((y * id + ty) * 1024.0)) + 16;
      for (int x = x0; x <= x1; ++x) {
        const int X = rowX + static_cast<int>(std::trunc(x * ia * 1024.0));
        const int Y = rowY + static_cast<int>(std::trunc(x * ic * 1024.0));
        pixel(X, Y, out + (static_cast<size_t>(y) * W + x) * 3);
      }
    }
  }

  // One pixel at fixed-point source position (X, Y), planes as they are.
  void pixel(int X, int Y, uint8_t* out) const {
    // Positions from -1 up to just under side are kept. Keeping -1 lets pixels half a pixel left
    // of or above the crop blend, with their missing taps read as zero. C++20 shifts floor
    // negative values: X = -512 gives ix = -1 and phase 16.
    if (X < -1024 || (X >> 10) >= side_ || Y < -1024 || (Y >> 10) >= side_) return;
    const int ix = X >> 10, iy = Y >> 10;
    const int fx = (X & 1023) >> 5, fy = (Y & 1023) >> 5;
    const float* bx = bilinear_ + 2 * fx;
    const float* by = bilinear_ + 2 * fy;
    const auto m = [&](int r, int col) {
      return inside(r, col) ? static_cast<float>(mask_[static_cast<size_t>(r) * side_ + col])
                            : 0.0f;
    };
    const float s = by[0] * (bx[0] * m(iy, ix) + bx[1] * m(iy, ix + 1)) +
                    by[1] * (bx[0] * m(iy + 1, ix) + bx[1] * m(iy + 1, ix + 1));
    // Alpha is the mask's bilinear value rounded to a whole 0..255 step. A sum of 127.5 rounds to
    // even, 128.
    const float alpha = std::nearbyint(s) / 255.0f;
    if (alpha <= 0.0f) return;
    for (int ch = 0; ch < 3; ++ch) {
      const float value = mode_ == 0   ? lanczos(ch, ix, iy, fx, fy)
                          : mode_ == 1 ? cubic(ch, ix, iy, fx, fy)
                                       : bilinear(ch, ix, iy, fx, fy);
      // The blend is clamped and then truncated by the cast, not rounded: 100.5 becomes 100.
      float o = out[ch] * (1.0f - alpha) + alpha * value;
      o = o > 0.0f ? (o < 255.0f ? o : 255.0f) : 0.0f;
      out[ch] = static_cast<uint8_t>(o);
    }
  }

  // Replaces the planes (for driving pixel() directly).
  void setPlanes(const std::vector<float> planes[3]) {
    // pixel() indexes these vectors by side·side, so each one must hold that many floats.
    for (int c = 0; c < 3; ++c) planes_[c] = planes[c];
  }

  const float* lanczosTable() const { return lanczos_; }
  // All 256 entries are copied: 32 phases of 8 taps.
  void setLanczosTable(const float* table) { std::copy(table, table + 256, lanczos_); }
  const float* bilinearTable() const { return bilinear_; }

 private:
  static double sinc(double x) {
    // sinc(0) is defined as its limit, 1, to avoid 0/0.
    if (x == 0.0) return 1.0;
    return std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
  }

  bool inside(int r, int c) const { return r >= 0 && r < side_ && c >= 0 && c < side_; }

  float at(int ch, int r, int c) const { return planes_[ch][static_cast<size_t>(r) * side_ + c]; }

  // Each column's eight rows summed top to bottom, the columns paired with
  // the ones four to their right, the pairs folded as (0 + 2) + (1 + 3).
  // Taps outside the crop are left out of the sums.
  float lanczos(int ch, int ix, int iy, int fx, int fy) const {
    // Taps outside the crop are skipped, not renormalised, so near the edge the weights used sum
    // to less than 1.
    const float* lx = lanczos_ + 8 * fx;
    const float* ly = lanczos_ + 8 * fy;
    float col[8];
    for (int t = 0; t < 8; ++t) {
      col[t] = 0.0f;
      for (int k = 0; k < 8; ++k)
        if (inside(iy - 3 + k, ix - 3 + t))
          col[t] = col[t] + ly[k] * at(ch, iy - 3 + k, ix - 3 + t);
    }
    float h[4];
    for (int g = 0; g < 4; ++g) h[g] = lx[g] * col[g] + lx[g + 4] * col[g + 4];
    return (h[0] + h[2]) + (h[1] + h[3]);
  }

  float cubic(int ch, int ix, int iy, int fx, int fy) const {
    const float* cx = cubic_ + 4 * fx;
    const float* cy = cubic_ + 4 * fy;
    float v = 0.0f;
    for (int k = 0; k < 4; ++k) {
      // A tap row outside the crop is skipped whole; a tap column outside is left out of its row
      // sum.
      if (iy - 1 + k < 0 || iy - 1 + k >= side_) continue;
      float h = 0.0f;
      for (int t = 0; t < 4; ++t)
        if (inside(iy - 1 + k, ix - 1 + t)) h = h + cx[t] * at(ch, iy - 1 + k, ix - 1 + t);
      v = v + cy[k] * h;
    }
    return v;
  }

  float bilinear(int ch, int ix, int iy, int fx, int fy) const {
    const float* bx = bilinear_ + 2 * fx;
    const float* by = bilinear_ + 2 * fy;
    // Missing taps count as zero, as in the mask blend.
    const auto p = [&](int r, int c) { return inside(r, c) ? at(ch, r, c) : 0.0f; };
    return by[0] * (bx[0] * p(iy, ix) + bx[1] * p(iy, ix + 1)) +
           by[1] * (bx[0] * p(iy + 1, ix) + bx[1] * p(iy + 1, ix + 1));
  }

  // Reflection about the edge pixels, repeated until the index lands.
  int reflect(int i) const {
    // A one-pixel crop has nowhere to reflect, so every index maps to 0. With side 5, -2 becomes 2
    // and 6 becomes 2. With side 2 the loop folds -3 to 3 and then to 1.
    if (side_ == 1) return 0;
    while (i < 0 || i >= side_) i = i < 0 ? -i : 2 * side_ - i - 2;
    return i;
  }

  void unsharp(std::vector<float>& plane) {
    // A border of r reflected pixels surrounds the crop, giving a P = side + ksize - 1 square.
    const int r = ksize_ / 2, P = padded_;
    std::vector<float> padded(static_cast<size_t>(P) * P);
    for (int py = 0; py < P; ++py)
      for (int px = 0; px < P; ++px)
        padded[static_cast<size_t>(py) * P + px] =
            plane[static_cast<size_t>(reflect(py - r)) * side_ + reflect(px - r)];
    std::vector<float> blurred(padded.size(), 0.0f);
    // The horizontal pass runs over the padded buffer as one flat array, so sums near a row's end
    // read into the next row. The vertical pass reads only columns x < side, whose taps
    // x..x+ksize-1 stay inside their own row.
    for (size_t j = 0; j + (ksize_ - 1) < padded.size(); ++j) {
      float acc = 0.0f;
      for (int i = 0; i < ksize_; ++i) acc = acc + gaussian_[i] * padded[j + i];
      blurred[j] = acc;
    }
    std::vector<float> row(side_);
    for (int y = 0; y < side_; ++y) {
      std::fill(row.begin(), row.end(), 0.0f);
      // Padded rows y..y+ksize-1 surround source row y. Each column accumulates them in tap order.
      for (int i = 0; i < ksize_; ++i)
        for (int x = 0; x < side_; ++x)
          row[x] = row[x] + gaussian_[i] * blurred[static_cast<size_t>(y + i) * P + x];
      for (int x = 0; x < side_; ++x) {
        float& v = plane[static_cast<size_t>(y) * side_ + x];
        // This is v + amount·(v - blur), clamped to 0..255. With v = 100, blur = 90 and amount
        // 1.3, the result is 230 - 117 = 113.
        const float s = v * (1.0f + amount_) - row[x] * amount_;
        v = s > 0.0f ? (s < 255.0f ? s : 255.0f) : 0.0f;
      }
    }
  }

  int side_, ksize_, padded_;
  float amount_;
  int mode_;
  std::vector<uint8_t> mask_;
  // Each table holds 32 phases of its taps per phase: 8 for Lanczos, 2 for bilinear, 4 for cubic.
  float lanczos_[256];
  float bilinear_[64];
  float cubic_[128];
  std::vector<float> gaussian_;
  std::vector<float> planes_[3];
};

}  // namespace le::test
