// Shared by the custom-operator tests: the graphs of tools/op_graphs.py,
// written once per test process into a scratch directory, and a small
// runner for ONNX Runtime sessions over caller buffers.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "renderer/gridsample_fast.h"
#include "renderer/int8conv_vnni.h"
#include "ort/le_ort.h"
#include "test_util.h"

namespace le::test {

// Same bits, or both NaN (which NaN survives a sum is the hardware's choice).
inline bool sameBits(float a, float b) {
  uint32_t ua, ub;
  std::memcpy(&ua, &a, 4);
  std::memcpy(&ub, &b, 4);
  return ua == ub || (std::isnan(a) && std::isnan(b));
}

// n floats drawn uniformly from [lo, hi), reproducibly.
inline std::vector<float> randomVec(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = u(rng);
  return v;
}

// Path of graph `name` (see op_graphs.py suite). The suite is generated on
// the first call of each process, so no run depends on an earlier one.
inline std::string opGraph(const std::string& name) {
  static const std::unique_ptr<TempDir> dir = [] {
    auto d = std::make_unique<TempDir>();
    const std::string cmd = std::string(LE_PYTHON) + " " + LE_SOURCE_DIR +
                            "/tools/op_graphs.py suite --out " + d->path();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    return d;
  }();
  return *dir / (name + ".onnx");
}

struct Registration {
  bool tavimorn = false;
  bool int8 = false;
};

inline Ort::Session opSession(const std::string& graph, Registration reg, int threads = 1) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
  if (reg.tavimorn) registerGridSampleFast(options);
  if (reg.int8) registerInt8ConvVNNI(options);
  return ortSessionFromFile(opGraph(graph), options);
}

struct TensorIn {
  std::string name;
  std::vector<int64_t> dims;
  const void* data;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
};

struct TensorOut {
  std::vector<int64_t> dims;
  std::vector<float> data;
};

inline size_t elementCount(const std::vector<int64_t>& dims) {
  size_t n = 1;
  for (int64_t d : dims) n *= static_cast<size_t>(d);
  return n;
}

// Runs `session` on the given inputs and returns its single float output.
inline TensorOut runSession(Ort::Session& session, const std::vector<TensorIn>& inputs) {
  const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> names;
  for (const TensorIn& in : inputs) {
    const size_t count = elementCount(in.dims);
    const size_t bytes = in.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 ? count : count * 4;
    values.push_back(Ort::Value::CreateTensor(mem, const_cast<void*>(in.data), bytes,
                                              in.dims.data(), in.dims.size(), in.type));
    names.push_back(in.name.c_str());
  }
  const char* outName = "Y";
  std::vector<Ort::Value> outs = session.Run(Ort::RunOptions{nullptr}, names.data(), values.data(),
                                             values.size(), &outName, 1);
  TensorOut out;
  out.dims = outs[0].GetTensorTypeAndShapeInfo().GetShape();
  const float* p = outs[0].GetTensorData<float>();
  out.data.assign(p, p + elementCount(out.dims));
  return out;
}

// The message of the exception `body` throws; "" when it throws none.
template <class Body>
std::string thrownMessage(Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace le::test
