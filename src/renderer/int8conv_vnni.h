// Int8ConvVNNI (domain "com.tavimorn.int8"): a convolution whose weights are
// stored as int8 with one float scale per output channel. Each call
// quantizes the float input with one scale and zero point, convolves in
// exact 32-bit integer arithmetic (the processor's u8 x s8 dot-product
// instructions where it has them) and converts back with the weight scale
// and bias. For input range [lo, hi] (lo = min(0, min x), hi = max(0, max x)):
//   scale = (hi - lo) / 255,  zp = clamp(nearest-even(-lo / scale), 0, 255)
//   q     = clamp(zp + nearest-even(x / scale), 0, 255)   (zp = 0, q = 0
//                                                          when scale = 0)
//   acc   = sum over valid taps and ci of W[oc][ci][ky][kx] * (q - zp)
//   out   = float(acc) * (scale * wscale[oc]) + bias[oc]
// A tap outside the input is not valid, which is a float convolution with
// zero padding. Single group only.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <vector>

namespace le {

// Adds the "com.tavimorn.int8" domain, holding Int8ConvVNNI, to `options`.
void registerInt8ConvVNNI(Ort::SessionOptions& options);

// Sizes and attributes of one convolution.
struct Int8ConvShape {
  int n = 1, cin = 1, h = 1, w = 1;  // input [n, cin, h, w]
  int cout = 1, kh = 1, kw = 1;      // weights [cout, cin, kh, kw]
  int strideH = 1, strideW = 1;
  int padTop = 0, padLeft = 0, padBottom = 0, padRight = 0;
  int dilationH = 1, dilationW = 1;

  // (h + padTop + padBottom - dilationH * (kh - 1) - 1) / strideH + 1, and
  // likewise across.
  int outH() const;
  int outW() const;
};

// Throws std::runtime_error naming the fault when the shape cannot be run:
// a size or stride below 1, a negative pad, an empty output, or so many taps
// that a 32-bit accumulator could overflow.
void checkInt8ConvShape(const Int8ConvShape& shape);

struct Int8Quant {
  float scale = 0.0f;
  int zeroPoint = 0;
};

// Quantization parameters for an input whose range (already widened to hold
// 0) is [lo, hi].
Int8Quant int8QuantFromRange(float lo, float hi);

// The weights arranged once for the integer loop. Immutable, so any number
// of calls may share one.
class Int8ConvWeights {
 public:
  Int8ConvWeights(int cout, int cin, int kh, int kw, const int8_t* weights);

  // True when these are exactly the given weights.
  bool holds(int cout, int cin, int kh, int kw, const int8_t* weights) const;

  int cout() const { return cout_; }
  int cin() const { return cin_; }
  int kh() const { return kh_; }
  int kw() const { return kw_; }
  // Input channels rounded up to a multiple of 4.
  int cin4() const { return (cin_ + 3) / 4 * 4; }
  // Sum of all weights of output channel oc.
  int32_t weightSum(int oc) const { return sums_[oc]; }
  // [cout rounded up to 4 / 4][kh][kw][cin4 / 4][4]: for each block of four
  // output channels, tap and group of four input channels, one 32-bit word
  // per output channel holding its four int8 weights.
  const int32_t* packed() const { return packed_.data(); }
  // Each packed word as two words of 16-bit pairs: (w0, w2) then (w1, w3).
  const uint32_t* pairs() const { return pairs_.data(); }

 private:
  int cout_, cin_, kh_, kw_;
  std::vector<int8_t> copy_;
  std::vector<int32_t> sums_;
  std::vector<int32_t> packed_;
  std::vector<uint32_t> pairs_;
};

// The integer loop to use: the best the processor offers for the dispatched
// SIMD target (AVX-512 VNNI, or AVX-VNNI beside AVX2), or the portable one.
enum class Int8Dot { Best, Portable };

// "AVX3_DL/avx512vnni", "AVX2/avxvnni", "AVX2/portable", ... for the current
// dispatch target.
const char* int8DotName(Int8Dot dot);

// Reusable buffers of int8Conv; one per concurrent caller.
struct Int8ConvScratch {
  std::vector<uint32_t> words;
};

// out[n][oc][oy][ox] = acc for quantized input q (bytes, [n][cin][h][w]) and
// zero point zp: the integer part of the convolution.
void int8ConvIntegers(const Int8ConvShape& shape, const Int8ConvWeights& weights, const uint8_t* q,
                      int zp, int32_t* out, Int8Dot dot = Int8Dot::Best);

// The whole operator on plain arrays: x [n][cin][h][w] to out
// [n][cout][outH][outW]. Runs on the worker pool. Throws when the input holds
// a NaN or an infinity, which no scale can quantize.
void int8Conv(const Int8ConvShape& shape, const Int8ConvWeights& weights, const float* x,
              const float* weightScale, const float* bias, float* out, Int8ConvScratch& scratch,
              Int8Dot dot = Int8Dot::Best);

}  // namespace le
