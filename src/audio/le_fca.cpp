#include "audio/le_fca.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>

#include "audio/le_speech.h"
#include "ort/le_ort.h"

namespace le {
namespace {

using speech::kDim;

// The encoder's hidden layers that are averaged into a frame's feature.
constexpr std::array<int, 6> kLayers = {4, 5, 6, 7, 8, 9};
// Context of a frame's condition: one frame back, five ahead.
constexpr std::array<int, 7> kOffsets = {-1, 0, 1, 2, 3, 4, 5};
constexpr int kCondFloats = static_cast<int>(kOffsets.size()) * kDim;
constexpr int kStateFloats = 384;
// Frames that always enter the running mean, before the percentile gate.
constexpr int64_t kUngatedFrames = 7;
constexpr double kGatePercentile = 0.2;

const char* const kEncoderInput = "input_values";
const char* const kEncoderOutput = "audio_emb";
const char* const kDecoderInputs[] = {"cond", "prev", "h"};
const char* const kDecoderOutputs[] = {"m", "hn"};

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Refuses a model that lacks a tensor the procedure feeds or reads, before
// the first run would fail with a less telling message.
void requireTensors(const Ort::Session& session, const std::string& what, const std::string& path,
                    std::span<const char* const> inputs, std::span<const char* const> outputs) {
  auto check = [&](const std::vector<std::string>& have, std::span<const char* const> want,
                   const char* kind) {
    for (const char* name : want) {
      if (std::find(have.begin(), have.end(), name) == have.end()) {
        throw std::runtime_error(what + " " + path + " has no " + kind + " \"" + name + "\" (its " +
                                 kind + "s: " + joined(have) + ")");
      }
    }
  };
  check(ortInputNames(session), inputs, "input");
  check(ortOutputNames(session), outputs, "output");
}

// The float data of `value`, which must hold exactly `count` floats.
const float* floatsOf(const Ort::Value& value, size_t count, const char* what) {
  const auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    throw std::runtime_error(std::string(what) + " is not float32");
  }
  if (info.GetElementCount() != count) {
    throw std::runtime_error(std::string(what) + " holds " + std::to_string(info.GetElementCount()) +
                             " values, expected " + std::to_string(count));
  }
  return value.GetTensorData<float>();
}

// The encoder output read as hidden layers x 200 frames x 768 values; it
// must reach the last averaged layer.
const float* hiddenLayers(const Ort::Value& value) {
  const auto info = value.GetTensorTypeAndShapeInfo();
  const size_t count = info.GetElementCount();
  const size_t needed = (static_cast<size_t>(kLayers.back()) + 1) * speech::kLayerStride;
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
      count % speech::kLayerStride != 0 || count < needed) {
    throw std::runtime_error("speech encoder output audio_emb " +
                             shapeText(info.GetShape()) + " is not float32 layers x 200 x 768 with at least " +
                             std::to_string(kLayers.back() + 1) + " layers");
  }
  return value.GetTensorData<float>();
}

// Mean of the averaged layers at window offset i: summed in float in layer
// order, then divided, so that any reference that sums the same way agrees
// to the bit.
void averageLayers(const float* hidden, int i, float* feature) {
  for (int d = 0; d < kDim; ++d) {
    float sum = 0.0f;
    for (int layer : kLayers) {
      sum += hidden[static_cast<size_t>(layer) * speech::kLayerStride + static_cast<size_t>(i) * kDim +
                    static_cast<size_t>(d)];
    }
    feature[d] = sum / static_cast<float>(kLayers.size());
  }
}

std::vector<double> energies(const std::vector<float>& features, int64_t frames) {
  std::vector<double> e(static_cast<size_t>(frames));
  for (int64_t f = 0; f < frames; ++f) {
    const float* x = features.data() + f * kDim;
    double squares = 0.0;
    for (int d = 0; d < kDim; ++d) squares += static_cast<double>(x[d]) * x[d];
    e[static_cast<size_t>(f)] = std::sqrt(squares);
  }
  return e;
}

// The 20th percentile of sorted values s[0..j], interpolated linearly.
double gate(const std::vector<double>& sorted, int64_t j) {
  const double p = kGatePercentile * static_cast<double>(j);
  const double below = std::floor(p);
  const double lo = sorted[static_cast<size_t>(below)];
  const double hi = sorted[static_cast<size_t>(std::ceil(p))];
  return lo + (hi - lo) * (p - below);
}

// Centres every frame by the mean of the frames, up to and including it,
// that were louder than the gate at their own time: quiet frames do not
// drag the mean towards silence, and no frame sees the future.
void removeRunningMean(std::vector<float>& features, const std::vector<double>& e,
                       int64_t frames) {
  std::vector<float> sum(kDim, 0.0f);
  int64_t counted = 0;
  // Kept sorted by insertion: the same order statistics as sorting the
  // energies so far at every frame, in linear time per frame.
  std::vector<double> sorted;
  sorted.reserve(static_cast<size_t>(frames));
  for (int64_t j = 0; j < frames; ++j) {
    const double ej = e[static_cast<size_t>(j)];
    sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), ej), ej);
    const double threshold = j < kUngatedFrames ? 0.0 : gate(sorted, j);
    float* x = features.data() + j * kDim;
    if (threshold < ej) {
      for (int d = 0; d < kDim; ++d) sum[static_cast<size_t>(d)] += x[d];
      ++counted;
    }
    const float n = static_cast<float>(std::max<int64_t>(counted, 1));
    for (int d = 0; d < kDim; ++d) x[d] -= sum[static_cast<size_t>(d)] / n;
  }
}

// The centred vectors of frames l + kOffsets, clamped to the utterance.
void condition(const std::vector<float>& centred, int64_t frames, int64_t l, float* cond) {
  for (size_t t = 0; t < kOffsets.size(); ++t) {
    const int64_t f = std::clamp<int64_t>(l + kOffsets[t], 0, frames - 1);
    std::memcpy(cond + t * kDim, centred.data() + f * kDim, sizeof(float) * kDim);
  }
}

}  // namespace

FcaDeltas::FcaDeltas(const std::string& encoderPath, const std::string& decoderPath, int threads)
    : options_(ortSessionOptions(threads, OrtThreads::Foreground)),
      memory_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)),
      window_(speech::kWindowSamples) {
  encoder_ = ortSessionFromFile(encoderPath, options_);
  requireTensors(encoder_, "speech encoder", encoderPath, {&kEncoderInput, 1},
                 {&kEncoderOutput, 1});
  decoder_ = ortSessionFromFile(decoderPath, options_);
  requireTensors(decoder_, "delta decoder", decoderPath, kDecoderInputs, kDecoderOutputs);
}

void FcaDeltas::compute(const float* pcm, int64_t n, float* out) {
  const int64_t frames = speech::framesOf(n);
  if (frames == 0) return;
  std::vector<float> centred = features(pcm, n, frames);
  removeRunningMean(centred, energies(centred, frames), frames);
  decode(centred, frames, out);
}

std::vector<float> FcaDeltas::features(const float* pcm, int64_t n, int64_t frames) {
  std::vector<float> feature(static_cast<size_t>(frames) * kDim);
  const std::array<int64_t, 2> shape = {1, speech::kWindowSamples};
  int64_t filled = 0;  // frames [0, filled) are final
  const int64_t windows = speech::windowCount(frames);
  for (int64_t k = 0; k < windows; ++k) {
    speech::loadWindow(pcm, n, k, window_.data());
    const Ort::Value input = Ort::Value::CreateTensor<float>(memory_, window_.data(), window_.size(),
                                                             shape.data(), shape.size());
    const std::vector<Ort::Value> output =
        encoder_.Run(runOptions_, &kEncoderInput, &input, 1, &kEncoderOutput, 1);
    const float* hidden = hiddenLayers(output[0]);
    const int64_t start = k * speech::kWindowHopFrames;
    const speech::WindowSpan span = speech::windowSpan(k, frames);
    for (int i = span.first; i < span.last; ++i) {
      if (start + i < filled) continue;
      averageLayers(hidden, i, feature.data() + (start + i) * kDim);
    }
    filled = std::max(filled, start + span.last);
  }
  return feature;
}

void FcaDeltas::decode(const std::vector<float>& centred, int64_t frames, float* out) {
  std::vector<float> cond(kCondFloats);
  std::vector<float> prev(kDeltaFloats, 0.0f);
  std::vector<float> state(kStateFloats, 0.0f);
  const std::array<int64_t, 2> condShape = {1, kCondFloats};
  const std::array<int64_t, 2> prevShape = {1, kDeltaFloats};
  const std::array<int64_t, 3> stateShape = {1, 1, kStateFloats};
  // The tensors wrap the buffers, so refilling a buffer refeeds its input.
  const Ort::Value inputs[] = {
      Ort::Value::CreateTensor<float>(memory_, cond.data(), cond.size(), condShape.data(),
                                      condShape.size()),
      Ort::Value::CreateTensor<float>(memory_, prev.data(), prev.size(), prevShape.data(),
                                      prevShape.size()),
      Ort::Value::CreateTensor<float>(memory_, state.data(), state.size(), stateShape.data(),
                                      stateShape.size()),
  };
  for (int64_t l = 0; l < frames; ++l) {
    condition(centred, frames, l, cond.data());
    const std::vector<Ort::Value> output =
        decoder_.Run(runOptions_, kDecoderInputs, inputs, 3, kDecoderOutputs, 2);
    const float* m = floatsOf(output[0], kDeltaFloats, "delta decoder output m");
    const float* hn = floatsOf(output[1], kStateFloats, "delta decoder output hn");
    std::copy(m, m + kDeltaFloats, out + l * kDeltaFloats);
    std::copy(m, m + kDeltaFloats, prev.begin());
    std::copy(hn, hn + kStateFloats, state.begin());
  }
}

}  // namespace le
