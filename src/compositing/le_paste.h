// Puts a rendered face crop back into a canvas frame: the crop is scaled to
// 0..255, sharpened with an unsharp mask, then every canvas pixel inside the
// crop's footprint samples the soft mask (bilinear) and the sharpened crop
// (8-tap Lanczos by default) at its inversely mapped position and is blended
// in place.
#pragma once

#include <hwy/aligned_allocator.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace le {

// The unsharp mask applied to the crop before it is resampled.
struct Unsharp {
  float amount = 1.3f;
  float sigma = 2.0f;
  int ksize = 13;
};

class Paste {
 public:
  // Takes the side x side mask bytes. Reads LE_PASTE_FAST (0 Lanczos, 1
  // cubic, 2 bilinear; anything else 0) and LE_PASTE_KSIZE (replaces the
  // kernel length when > 2, odd and not above u.ksize). Throws
  // std::runtime_error "paste: mask size" and "paste: ksize must be odd", and
  // refuses a side below 1, a kernel length below 1, a sigma that is not a
  // positive finite number and an amount that is not finite.
  Paste(std::vector<uint8_t> mask, int side, const Unsharp& u);

  // Composites `crop` (three side x side float planes R, G, B; each value is
  // multiplied by `scale`) into `out` (W x H RGB bytes, modified in place)
  // through the crop-to-canvas matrix M = [a b c; d e f]. A singular or
  // non-finite matrix, a footprint outside the canvas, or a map too
  // degenerate for the 22.10 fixed-point sub-pixel grid leaves `out`
  // unchanged. Throws std::runtime_error "paste: side > 1024". Not
  // re-entrant on one instance.
  void composite(const float* crop, float scale, const float* M, uint8_t* out, int W, int H);

  int side() const { return side_; }
  int ksize() const { return ksize_; }
  int paddedSide() const { return padded_; }
  int fastMode() const { return fast_; }

 private:
  void sharpenPlanes(const float* crop, float scale);
  void compositeTail(uint8_t* out, int W, int x0, int x1, int y0, int y1, double bx, double by,
                     double tx, double ty);

  int side_;
  int ksize_;
  int padded_;
  float amount_;
  int fast_;
  std::vector<uint8_t> mask_;
  std::vector<float> gaussian_;
  std::vector<float> lanczos_;                      // 32 phases x 8 taps
  std::vector<float> bilinear_;                     // 32 phases x 2 taps
  std::vector<float> cubic_;                        // 32 phases x 4 taps
  // Scratch, rewritten by every composite wherever it is read afterwards.
  hwy::AlignedFreeUniquePtr<float[]> planes_[3];    // sharpened R, G, B (cubic, bilinear)
  hwy::AlignedFreeUniquePtr<float[]> interleaved_;  // sharpened (R, G, B, 0) per pixel (Lanczos)
  // Columns [first, second) of each crop row that a composite can sample,
  // and of each padded row that the vertical blur reads; fixed by the mask.
  std::vector<std::pair<int, int>> spans_;
  std::vector<std::pair<int, int>> blurSpans_;
  // Per-column parts of the 22.10 source positions of the current footprint.
  std::vector<int> colX_;
  std::vector<int> colY_;
};

}  // namespace le
