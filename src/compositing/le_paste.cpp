#include "compositing/le_paste.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>

#include "compositing/le_paste_simd.h"
#include "core/le_env.h"
#include "core/le_log.h"
#include "kernels/le_pool.h"

namespace le {
namespace {

constexpr int kPhases = 32;
constexpr size_t kGrain = 64;
// Crop rows sharpened together, one channel after another.
constexpr size_t kBand = 8;
// How far from its integer source position a pixel samples the crop: the
// Lanczos taps run from -3 to +4, plus one for the mask tap at +1.
constexpr int kReach = 4;
// The widest crop accepted; callers rely on wider ones being refused.
constexpr int kMaxSide = 1024;
// Every fixed-point term (x * e/det * 1024 and its kin) stays below 2^29 in
// magnitude, so a row part plus a column part can never overflow an int.
constexpr double kFixedLimit = 536870912.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

std::vector<float> makeLanczos() {
  std::vector<float> table(kPhases * 8, 0.0f);
  for (int j = 0; j < kPhases; ++j) {
    const double f = j / 32.0;
    float* w = table.data() + 8 * j;
    if (f < 1e-7) {
      w[3] = 1.0f;
      continue;
    }
    double taps[8];
    double sum = 0.0;
    for (int t = 0; t < 8; ++t) {
      const double x = t - 3 - f;
      taps[t] = sinc(x) * sinc(x / 4.0);
      sum += taps[t];
    }
    for (int t = 0; t < 8; ++t) w[t] = static_cast<float>(taps[t] / sum);
  }
  return table;
}

std::vector<float> makeBilinear() {
  std::vector<float> table(kPhases * 2);
  for (int j = 0; j < kPhases; ++j) {
    const float f = static_cast<float>(j) / 32.0f;
    table[2 * j] = 1.0f - f;
    table[2 * j + 1] = f;
  }
  return table;
}

// Keys' cubic with a = -0.75 at offsets -1, 0, +1, +2.
std::vector<float> makeCubic() {
  std::vector<float> table(kPhases * 4);
  for (int j = 0; j < kPhases; ++j) {
    const double f = j / 32.0;
    const double w0 = ((-0.75 * (f + 1) + 3.75) * (f + 1) - 6) * (f + 1) + 3;
    const double w1 = (1.25 * f - 2.25) * f * f + 1;
    const double w2 = (1.25 * (1 - f) - 2.25) * (1 - f) * (1 - f) + 1;
    const double w3 = 1 - w0 - w1 - w2;
    table[4 * j] = static_cast<float>(w0);
    table[4 * j + 1] = static_cast<float>(w1);
    table[4 * j + 2] = static_cast<float>(w2);
    table[4 * j + 3] = static_cast<float>(w3);
  }
  return table;
}

std::vector<float> makeGaussian(int ksize, float sigma) {
  const int c = (ksize - 1) / 2;
  const double s = sigma;
  std::vector<double> g(static_cast<size_t>(ksize));
  double sum = 0.0;
  for (int i = 0; i < ksize; ++i) {
    const double d = i - c;
    g[static_cast<size_t>(i)] = std::exp(-(d * d) / (2.0 * s * s));
    sum += g[static_cast<size_t>(i)];
  }
  std::vector<float> out(static_cast<size_t>(ksize));
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(g[i] / sum);
  return out;
}

int fastModeFromEnv() {
  const int mode = env::intOr("LE_PASTE_FAST", 0);
  return mode == 1 || mode == 2 ? mode : 0;
}

// Only a shorter odd kernel may replace the configured one.
int kernelFromEnv(int configured) {
  const auto text = env::nonEmpty("LE_PASTE_KSIZE");
  if (!text) return configured;
  const int k = env::parseInt(*text);
  return k > 2 && k % 2 != 0 && k <= configured ? k : configured;
}

void printBannerOnce(int side, int ksize) {
  static std::atomic<bool> printed{false};
  if (printed.exchange(true)) return;
  le::log::line("le-paste",
               "executor=%s (side=%d, ksize=%d, threads=%d) \u2014 1080p composite",
               "cpu", side, ksize, pool::threads());
}

// Per-thread scratch of the sharpening pass, grown to the largest crop and
// kernel seen and then reused.
struct SharpenScratch {
  std::vector<float> pad;          // one padded crop row
  std::vector<float> window;       // 3 channels x (ksize + band) blurred padded rows
  std::vector<const float*> rows;  // the rows one output row reads, in order
  std::vector<float> out;          // a band of sharpened rows, before interleaving
};

struct RowJob {
  const float* const* planes;
  int side;
  const uint8_t* mask;
  const float* bilinear;
  const int* colX;
  const int* colY;
  int rowX;
  int rowY;
  int x0;
  int x1;
  uint8_t* outRow;
};

// Calls sample(ix, iy, fx, fy, value) for every pixel of the row that the
// mask covers, then blends the value in.
template <class Sample>
void blendRow(const RowJob& job, Sample sample) {
  float value[3];
  for (int x = job.x0; x <= job.x1; ++x) {
    const int X = job.rowX + job.colX[x - job.x0];
    const int Y = job.rowY + job.colY[x - job.x0];
    if (X < -1024 || Y < -1024) continue;
    const int ix = X >> 10, iy = Y >> 10;
    if (ix >= job.side || iy >= job.side) continue;
    const int fx = (X & 1023) >> 5, fy = (Y & 1023) >> 5;
    const float level = simd::pasteMaskLevel(job.mask, job.side, ix, iy, job.bilinear + 2 * fx,
                                             job.bilinear + 2 * fy);
    if (!(level > 0.0f)) continue;
    const float alpha = level / 255.0f;
    sample(ix, iy, fx, fy, value);
    simd::pasteBlendPixel(job.outRow + 3 * static_cast<size_t>(x), alpha, value);
  }
}

// Keys cubic 4x4: per channel, each in-crop row's taps summed left to right
// from 0, then the rows likewise; taps outside the crop are skipped.
void cubicRow(const RowJob& job, const float* cubic) {
  const int side = job.side;
  blendRow(job, [&](int ix, int iy, int fx, int fy, float* value) {
    const float* cx = cubic + 4 * fx;
    const float* cy = cubic + 4 * fy;
    for (int c = 0; c < 3; ++c) {
      const float* plane = job.planes[c];
      float v = 0.0f;
      for (int k = 0; k < 4; ++k) {
        const int r = iy - 1 + k;
        if (r < 0 || r >= side) continue;
        const float* row = plane + static_cast<size_t>(r) * side;
        float h = 0.0f;
        for (int t = 0; t < 4; ++t) {
          const int col = ix - 1 + t;
          if (col < 0 || col >= side) continue;
          h = h + cx[t] * row[col];
        }
        v = v + cy[k] * h;
      }
      value[c] = v;
    }
  });
}

// Bilinear 2x2 with the mask's arithmetic; taps outside the crop read as 0.
void bilinearRow(const RowJob& job) {
  const int side = job.side;
  blendRow(job, [&](int ix, int iy, int fx, int fy, float* value) {
    const float* bx = job.bilinear + 2 * fx;
    const float* by = job.bilinear + 2 * fy;
    for (int c = 0; c < 3; ++c) {
      const float* plane = job.planes[c];
      const auto at = [&](int r, int col) {
        return r >= 0 && r < side && col >= 0 && col < side
                   ? plane[static_cast<size_t>(r) * side + col]
                   : 0.0f;
      };
      value[c] = by[0] * (bx[0] * at(iy, ix) + bx[1] * at(iy, ix + 1)) +
                 by[1] * (bx[0] * at(iy + 1, ix) + bx[1] * at(iy + 1, ix + 1));
    }
  });
}

}  // namespace

Paste::Paste(std::vector<uint8_t> mask, int side, const Unsharp& u) {
  if (side < 1)
    throw std::runtime_error("paste: side must be at least 1, got " + std::to_string(side));
  if (mask.size() != static_cast<size_t>(side) * static_cast<size_t>(side)) {
    throw std::runtime_error("paste: mask size");
  }
  if (u.ksize % 2 == 0) throw std::runtime_error("paste: ksize must be odd");
  if (u.ksize < 1) {
    throw std::runtime_error("paste: ksize must be at least 1, got " + std::to_string(u.ksize));
  }
  // sigma 0 would divide zero by zero in the middle tap and turn the whole
  // crop into NaN; an infinite amount does the same to the sharpening.
  if (!(u.sigma > 0.0f) || !std::isfinite(u.sigma)) {
    throw std::runtime_error("paste: sigma must be a positive finite number, got " +
                             std::to_string(u.sigma));
  }
  if (!std::isfinite(u.amount)) {
    throw std::runtime_error("paste: amount must be finite, got " + std::to_string(u.amount));
  }
  side_ = side;
  ksize_ = kernelFromEnv(u.ksize);
  padded_ = side + ksize_ - 1;
  amount_ = u.amount;
  fast_ = fastModeFromEnv();
  mask_ = std::move(mask);
  gaussian_ = makeGaussian(ksize_, u.sigma);
  lanczos_ = makeLanczos();
  bilinear_ = makeBilinear();
  cubic_ = makeCubic();
  // A pixel is blended only when one of its four mask taps is nonzero, and
  // it samples at most 4 pixels beyond that tap (the Lanczos reach; cubic
  // and bilinear reach less). Sharpened values further from every nonzero
  // mask pixel are never read, so each row keeps the hull of the columns
  // within reach of the nonzero mask pixels of the 9 rows around it.
  std::vector<std::pair<int, int>> maskSpan(static_cast<size_t>(side), {side, 0});
  for (int y = 0; y < side; ++y) {
    const uint8_t* row = mask_.data() + static_cast<size_t>(y) * side;
    for (int x = 0; x < side; ++x) {
      if (row[x] == 0) continue;
      maskSpan[y].first = std::min(maskSpan[y].first, x);
      maskSpan[y].second = std::max(maskSpan[y].second, x + 1);
    }
  }
  spans_.assign(static_cast<size_t>(side), {0, 0});
  for (int y = 0; y < side; ++y) {
    int lo = side, hi = 0;
    for (int m = std::max(0, y - kReach); m <= std::min(side - 1, y + kReach); ++m) {
      if (maskSpan[m].first >= maskSpan[m].second) continue;
      lo = std::min(lo, maskSpan[m].first - kReach);
      hi = std::max(hi, maskSpan[m].second + kReach);
    }
    if (lo < hi) spans_[y] = {std::max(lo, 0), std::min(hi, side)};
  }
  // Padded row q is read by the vertical blur of rows q - ksize + 1 .. q.
  blurSpans_.assign(static_cast<size_t>(padded_), {0, 0});
  for (int q = 0; q < padded_; ++q) {
    int lo = side, hi = 0;
    for (int y = std::max(0, q - ksize_ + 1); y <= std::min(side - 1, q); ++y) {
      if (spans_[y].first >= spans_[y].second) continue;
      lo = std::min(lo, spans_[y].first);
      hi = std::max(hi, spans_[y].second);
    }
    if (lo < hi) blurSpans_[q] = {lo, hi};
  }

  // The Lanczos mode reads the interleaved copy only; the others the planes.
  const size_t planeSize = static_cast<size_t>(side) * static_cast<size_t>(side);
  bool allocated = true;
  if (fast_ == 0) {
    interleaved_ = hwy::AllocateAligned<float>(4 * planeSize);
    allocated = interleaved_ != nullptr;
  } else {
    for (auto& plane : planes_) {
      plane = hwy::AllocateAligned<float>(planeSize);
      allocated = allocated && plane;
    }
  }
  if (!allocated) {
    throw std::runtime_error("paste: cannot allocate the scratch planes for side " +
                             std::to_string(side));
  }
  // Values outside the spans are never computed; zeros keep them defined.
  if (interleaved_) std::fill(interleaved_.get(), interleaved_.get() + 4 * planeSize, 0.0f);
  for (auto& plane : planes_)
    if (plane) std::fill(plane.get(), plane.get() + planeSize, 0.0f);
}

// The crop scaled to 0..255 and sharpened with an unsharp mask over a
// reflect-101 padded plane. Padded row q is crop row pasteReflect(q - r), so
// its horizontal blur is that crop row's blur, and output row y needs the
// blurs of padded rows y .. y + ksize - 1. Each chunk of output rows slides
// a window of ksize blurred rows per channel down the crop, blurring one new
// padded row per output row, so the blurred plane never leaves the cache.
// (Blurring the padded plane as one flat array gives the same values
// wherever the vertical pass reads; the flat sums that straddle two padded
// rows are never read.) Only the columns a composite can sample are worked
// on (spans_, blurSpans_). In the Lanczos mode the finished rows go straight
// into the interleaved buffer; the other modes read the planes.
void Paste::sharpenPlanes(const float* crop, float scale) {
  if (side_ > kMaxSide) throw std::runtime_error("paste: side > 1024");
  const size_t side = static_cast<size_t>(side_);
  const size_t planeSize = side * side;
  const size_t k = static_cast<size_t>(ksize_);
  const int r = ksize_ / 2;
  const float* g = gaussian_.data();
  pool::parallelRange(side, kGrain, [&](size_t begin, size_t end) {
    thread_local SharpenScratch s;
    s.pad.resize(static_cast<size_t>(padded_));
    s.window.resize(3 * (k + kBand) * side);
    s.rows.resize(k);
    s.out.resize(3 * kBand * side);
    // Channel c keeps padded row q in slot q mod (ksize + band): a band of
    // rows and its whole window fit, so one channel's band is sharpened
    // before the next channel's rows evict it.
    const size_t slots = k + kBand;
    const auto slot = [&](size_t c, size_t q) {
      return s.window.data() + (c * slots + q % slots) * side;
    };
    for (size_t y0 = begin; y0 < end; y0 += kBand) {
      const size_t y1 = std::min(end, y0 + kBand);
      for (size_t c = 0; c < 3; ++c) {
        const float* src = crop + c * planeSize;
        for (size_t q = y0 == begin ? begin : y0 + k - 1; q < y1 + k - 1; ++q) {
          const auto [lo, hi] = blurSpans_[q];
          const size_t row =
              static_cast<size_t>(simd::pasteReflect(static_cast<int>(q) - r, side_));
          simd::pasteBlurRow(src + row * side, scale, side_, g, ksize_, s.pad.data(), slot(c, q),
                             lo, hi);
        }
        for (size_t y = y0; y < y1; ++y) {
          const auto [lo, hi] = spans_[y];
          if (lo >= hi) continue;
          for (size_t i = 0; i < k; ++i) s.rows[i] = slot(c, y + i) + lo;
          float* out =
              fast_ == 0 ? s.out.data() + ((y - y0) * 3 + c) * side : planes_[c].get() + y * side;
          simd::pasteSharpenRow(s.rows.data(), g, ksize_, src + y * side + lo, scale, amount_,
                                out + lo, hi - lo);
        }
      }
      if (fast_ != 0) continue;
      for (size_t y = y0; y < y1; ++y) {
        const auto [lo, hi] = spans_[y];
        const float* rgb = s.out.data() + (y - y0) * 3 * side;
        simd::pasteInterleave(rgb, rgb + side, rgb + 2 * side, interleaved_.get() + 4 * y * side,
                              static_cast<size_t>(lo), static_cast<size_t>(hi));
      }
    }
  });
}

void Paste::composite(const float* crop, float scale, const float* M, uint8_t* out, int W, int H) {
  const double a = M[0], b = M[1], c = M[2], d = M[3], e = M[4], f = M[5];
  for (double v : {a, b, c, d, e, f}) {
    if (!std::isfinite(v)) return;
  }
  const double det = a * e - b * d;
  if (det == 0.0) return;

  // The crop's corners widened by the Lanczos support.
  const double lo = -4.0, hi = side_ + 3.0;
  double minX = 1e30, maxX = -1e30, minY = 1e30, maxY = -1e30;
  for (const auto& [px, py] :
       {std::pair{lo, lo}, std::pair{hi, lo}, std::pair{lo, hi}, std::pair{hi, hi}}) {
    const double cx = a * px + b * py + c;
    const double cy = d * px + e * py + f;
    minX = std::min(minX, cx);
    maxX = std::max(maxX, cx);
    minY = std::min(minY, cy);
    maxY = std::max(maxY, cy);
  }
  const double fx0 = std::max(0.0, std::trunc(minX));
  const double fx1 = std::min(W - 1.0, std::trunc(maxX));
  const double fy0 = std::max(0.0, std::trunc(minY));
  const double fy1 = std::min(H - 1.0, std::trunc(maxY));
  if (fx0 > fx1 || fy0 > fy1) return;
  const int x0 = static_cast<int>(fx0), x1 = static_cast<int>(fx1);
  const int y0 = static_cast<int>(fy0), y1 = static_cast<int>(fy1);

  // The inverse's entries are products with 1/det.
  const double inv = 1.0 / det;
  const double ax = e * inv, bx = -b * inv, ay = -d * inv, by = a * inv;
  const double tx = -(c * ax + f * bx), ty = -(c * ay + f * by);
  // A map that squeezes the crop into a few pixels has an inverse too steep
  // for 22.10 fixed point; its terms would overflow, so it is treated like a
  // singular one. Rounding is monotonic, so the range ends bound every term.
  const auto fits = [](double v) { return std::fabs(v) < kFixedLimit; };
  if (!(fits(x0 * ax * 1024.0) && fits(x1 * ax * 1024.0) && fits(x0 * ay * 1024.0) &&
        fits(x1 * ay * 1024.0) && fits((y0 * bx + tx) * 1024.0) && fits((y1 * bx + tx) * 1024.0) &&
        fits((y0 * by + ty) * 1024.0) && fits((y1 * by + ty) * 1024.0))) {
    return;
  }
  const size_t columns = static_cast<size_t>(x1 - x0 + 1);
  colX_.resize(columns);
  colY_.resize(columns);
  for (size_t i = 0; i < columns; ++i) {
    const int x = x0 + static_cast<int>(i);
    colX_[i] = static_cast<int>(std::trunc(x * ax * 1024.0));
    colY_[i] = static_cast<int>(std::trunc(x * ay * 1024.0));
  }

  printBannerOnce(side_, ksize_);

  sharpenPlanes(crop, scale);
  compositeTail(out, W, x0, x1, y0, y1, bx, by, tx, ty);
}

void Paste::compositeTail(uint8_t* out, int W, int x0, int x1, int y0, int y1, double bx, double by,
                          double tx, double ty) {
  const float* const planes[3] = {planes_[0].get(), planes_[1].get(), planes_[2].get()};
  const size_t rows = static_cast<size_t>(y1 - y0 + 1);
  pool::parallelRange(rows, kGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const int y = y0 + static_cast<int>(i);
      // +16 moves the rounding to the nearest of the 32 sub-pixel phases.
      const int rowX = static_cast<int>(std::rint((y * bx + tx) * 1024.0)) + 16;
      const int rowY = static_cast<int>(std::rint((y * by + ty) * 1024.0)) + 16;
      uint8_t* outRow = out + static_cast<size_t>(y) * 3 * static_cast<size_t>(W);
      if (fast_ == 0) {
        simd::pasteLanczos8Row(interleaved_.get(), side_, mask_.data(), lanczos_.data(),
                               bilinear_.data(), colX_.data(), colY_.data(), rowX, rowY, x0, x1,
                               outRow);
        continue;
      }
      const RowJob job{planes,       side_,        mask_.data(), bilinear_.data(),
                       colX_.data(), colY_.data(), rowX,         rowY,
                       x0,           x1,           outRow};
      if (fast_ == 1) {
        cubicRow(job, cubic_.data());
      } else {
        bilinearRow(job);
      }
    }
  });
}

}  // namespace le
