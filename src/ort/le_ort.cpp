#include "ort/le_ort.h"

#include <exception>
#include <stdexcept>

#include "core/le_env.h"

namespace le {

Ort::Env& ortEnv() {
  // Function-local: created on first use by whichever thread gets there, and
  // destroyed at exit after every session made later than it.
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "le");
  return env;
}

void ortCheck(OrtStatus* status) {
  if (status == nullptr) return;
  const OrtApi& api = Ort::GetApi();
  std::string message = api.GetErrorMessage(status);
  api.ReleaseStatus(status);
  throw std::runtime_error(message);
}

OrtStatus* ortStatusFromCurrentException() noexcept {
  const OrtApi& api = Ort::GetApi();
  try {
    throw;
  } catch (const Ort::Exception& e) {
    return api.CreateStatus(e.GetOrtErrorCode(), e.what());
  } catch (const std::exception& e) {
    return api.CreateStatus(ORT_RUNTIME_EXCEPTION, e.what());
  } catch (...) {
    return api.CreateStatus(ORT_RUNTIME_EXCEPTION, "unknown exception");
  }
}

Ort::SessionOptions ortSessionOptions(int threads, OrtThreads mode) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  const bool foreground = mode == OrtThreads::Foreground;
  // Spinning workers burn a core between runs; on a phone that core is
  // needed by the rest of the pipeline.
  if (!foreground || !env::beginsWith("LE_ORT_SPIN", '1')) {
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
  }
  if (!foreground || !env::beginsWith("LE_KLEIDIAI", '1')) {
    options.AddConfigEntry("mlas.disable_kleidiai", "1");
  }
  return options;
}

std::vector<int64_t> ortShape(const Ort::ConstValue& value) {
  return value.GetTensorTypeAndShapeInfo().GetShape();
}

std::vector<std::string> ortInputNames(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    names.emplace_back(session.GetInputNameAllocated(i, allocator).get());
  }
  return names;
}

std::vector<std::string> ortOutputNames(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> names;
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  return names;
}

std::string shapeText(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) text += ",";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

Ort::Session ortSessionFromFile(const std::string& path, const Ort::SessionOptions& options) {
  return Ort::Session(ortEnv(), path.c_str(), options);
}

Ort::Session ortSessionFromBytes(const std::vector<uint8_t>& model,
                                 const Ort::SessionOptions& options) {
  return Ort::Session(ortEnv(), model.data(), model.size(), options);
}

}  // namespace le
