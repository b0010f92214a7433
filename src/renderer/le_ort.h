// ONNX Runtime plumbing shared by the renderer code: the process-wide
// environment, the one place where a failed ORT status becomes an exception
// (and where an exception becomes a status again at a kernel boundary), and
// small helpers for tensor shapes and sessions.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace le {

// The process-wide ORT environment, created on first use. Every session of
// the library is created against it.
Ort::Env& ortEnv();

// Releases `status`; when it is not OK, throws std::runtime_error carrying
// ORT's own message.
void ortCheck(OrtStatus* status);

// The exception being handled, as an ORT status for a custom-op callback:
// ORT errors keep their code, anything else becomes a runtime exception.
// Call only from inside a catch block.
OrtStatus* ortStatusFromCurrentException() noexcept;

// Runs `body`; returns nullptr, or the status of whatever it threw. Custom
// kernels return through this so that no exception crosses ORT's C boundary.
template <class Body>
OrtStatus* ortGuard(Body&& body) noexcept {
  try {
    body();
    return nullptr;
  } catch (...) {
    return ortStatusFromCurrentException();
  }
}

// The dimensions of a tensor value.
std::vector<int64_t> ortShape(const Ort::ConstValue& value);

// "[1,3,512,512]".
std::string shapeText(const std::vector<int64_t>& dims);

// A session on the process-wide environment, from a model file or from
// model bytes held in memory.
Ort::Session ortSessionFromFile(const std::string& path, const Ort::SessionOptions& options);
Ort::Session ortSessionFromBytes(const std::vector<uint8_t>& model,
                                 const Ort::SessionOptions& options);

}  // namespace le
