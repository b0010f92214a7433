// The speech encoders, bundles and numpy references written by
// tools/audio_a2x_refs.py at test time, and small helpers around them.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/le_fs.h"
#include "test_util.h"

namespace le::test {

inline std::string a2xFixture(const std::string& name) {
  return std::string(LE_A2X_FIXTURE_DIR) + "/" + name;
}

// A speech encoder with no short-window pair beside it.
inline std::string legacyEncoder() { return a2xFixture("bundle_plain/w2v.onnx"); }
// The encoder with its pair beside it, and the pair.
inline std::string pairedEncoder() { return a2xFixture("frontend/w2v.onnx"); }
inline std::string pairTrunk(bool dynamicSteps = false) {
  return a2xFixture(dynamicSteps ? "frontend_dyn/audio_encoder_fp16_window_trunk.onnx"
                                 : "frontend/audio_encoder_fp16_window_trunk.onnx");
}
inline std::string pairHead() { return a2xFixture("frontend/audio_encoder_fp16_window_head.onnx"); }

inline std::vector<float> readFloatFile(const std::string& path) {
  const std::string bytes = readFile(path);
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// What `fn` writes to standard error.
inline std::string stderrOf(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  try {
    fn();
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  return testing::internal::GetCapturedStderr();
}

// A copy of fixture bundle `name` in a fresh directory, for damaging.
class BundleCopy {
 public:
  explicit BundleCopy(const std::string& name) {
    for (const char* f : {"a2x_meta.json", "a2x_pos.f32", "a2x_norm.f32", "xs_target.bin",
                          "a2x_enc_stream.onnx", "a2x_dec.onnx"}) {
      writeFile(dir_ / f, readFile(a2xFixture("bundle_" + name + "/" + f)));
    }
  }
  std::string path() const { return dir_.path(); }
  std::string file(const std::string& f) const { return dir_ / f; }
  void write(const std::string& f, const std::string& bytes) const { writeFile(dir_ / f, bytes); }
  // Keeps the first `bytes` bytes of `f`.
  void truncate(const std::string& f, size_t bytes) const {
    write(f, readFile(file(f)).substr(0, bytes));
  }
  void remove(const std::string& f) const { ::unlink(file(f).c_str()); }

 private:
  TempDir dir_;
};

// Largest |a - b| over two equally long arrays; infinity when the lengths
// differ.
inline double maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - b[i]);
    if (!(d <= worst)) worst = d;  // NaN sticks
  }
  return worst;
}

}  // namespace le::test
