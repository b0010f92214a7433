#include "ort/le_ort.h"

#include <exception>
#include <map>
#include <mutex>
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
  if (mode == OrtThreads::Background || (foreground && !env::beginsWith("LE_KLEIDIAI", '1'))) {
    options.AddConfigEntry("mlas.disable_kleidiai", "1");
  }
  return options;
}

Ort::CustomOpDomain& ortCustomDomain(const std::string& name,
                                     const std::vector<const OrtCustomOp*>& ops) {
  struct Made {
    Ort::CustomOpDomain* domain;
    std::vector<const OrtCustomOp*> ops;
  };
  static std::mutex mutex;
  // Never released, like the domains it holds.
  static auto* const made = new std::map<std::string, Made>();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = made->find(name);
  if (it == made->end()) {
    auto* domain = new Ort::CustomOpDomain(name.c_str());
    for (const OrtCustomOp* op : ops) domain->Add(op);
    it = made->emplace(name, Made{domain, ops}).first;
  } else if (it->second.ops != ops) {
    throw std::runtime_error("The custom-operator domain '" + name + "' was made with " +
                             std::to_string(it->second.ops.size()) +
                             " operators and is asked for again with another set of " +
                             std::to_string(ops.size()) + ".");
  }
  return *it->second.domain;
}

void ortAddCustomDomain(Ort::SessionOptions& options, const std::string& name,
                        const std::vector<const OrtCustomOp*>& ops) {
  // A config entry marks options that already hold the domain; it is copied
  // along with them.
  const std::string marker = "le.custom_domain." + name;
  if (options.HasConfigEntry(marker.c_str())) return;
  options.Add(ortCustomDomain(name, ops));
  options.AddConfigEntry(marker.c_str(), "1");
}

Ort::Value ortFloatTensor(float* data, size_t count, const std::vector<int64_t>& shape) {
  static const Ort::MemoryInfo memory =
      Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<float>(memory, data, count, shape.data(), shape.size());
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
