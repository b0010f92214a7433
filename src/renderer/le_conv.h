// The native half-precision convolution engine for the fused m4b director at
// crop 512: reads the weights from the renderer's ONNX file and evaluates the
// network without ONNX Runtime. This build carries no engine yet: available()
// is false and the renderer takes its ONNX Runtime path.
#pragma once

#include <memory>
#include <string>

namespace le {

class ConvBackend {
 public:
  virtual ~ConvBackend() = default;

  // Frames per render call, fixed by the graph's "pooled64" batch.
  virtual int batch() const = 0;

  // n frames: per frame its pooled64 and P table entries (binary16, as the
  // identity maps them) and 63 source and 63 driving keypoint floats; writes
  // n x 3 x 512 x 512 floats. Throws "le_conv: bad n" outside [1, batch].
  virtual void render(const unsigned short* const* pooled64, const unsigned short* const* P,
                      const float* kpSource, const float* kpDriving, int n, float* out) = 0;

  // Whether this build and CPU can run the engine.
  static bool available();

  // Whether `path` is the fused m4b graph the engine implements.
  static bool graphSupported(const std::string& path);

  // Throws "le_conv: fp16 NEON not supported on this CPU" when !available().
  static std::unique_ptr<ConvBackend> create(const std::string& path, int threads);
};

}  // namespace le
