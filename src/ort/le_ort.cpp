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

namespace {

// ORT's intra-op pool hands work to its threads through code ThreadSanitizer
// does not see, so in that build every hand-over (ORT's own task objects and
// our kernels' band jobs alike) would read as a race, and no suppression can
// tell those from a race of ours. That build therefore runs every session on
// the thread that calls Run: the bands of one ParallelFor are not checked
// against each other there, while the threads we start ourselves still are.
#ifdef LE_ORT_ONE_INTRA_OP_THREAD
Ort::SessionOptions sessionOptions(const Ort::SessionOptions& options) {
  Ort::SessionOptions serial = options.Clone();
  serial.SetIntraOpNumThreads(1);
  return serial;
}
#else
const Ort::SessionOptions& sessionOptions(const Ort::SessionOptions& options) { return options; }
#endif

}  // namespace

Ort::Session ortSessionFromFile(const std::string& path, const Ort::SessionOptions& options) {
  return Ort::Session(ortEnv(), path.c_str(), sessionOptions(options));
}

Ort::Session ortSessionFromBytes(const std::vector<uint8_t>& model,
                                 const Ort::SessionOptions& options) {
  return Ort::Session(ortEnv(), model.data(), model.size(), sessionOptions(options));
}

}  // namespace le
