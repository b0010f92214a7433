#include "ort/le_ort.h"

#include <exception>
#include <stdexcept>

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

std::vector<int64_t> ortShape(const Ort::ConstValue& value) {
  return value.GetTensorTypeAndShapeInfo().GetShape();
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
