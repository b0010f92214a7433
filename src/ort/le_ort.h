// ONNX Runtime plumbing shared by every module that runs a network: the process-wide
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

// The descriptor of a CPU custom operator with `inputs` float inputs and one
// float output; ORT creates one default-constructed Kernel per node.
template <class Kernel>
struct FloatCpuOp : Ort::CustomOpBase<FloatCpuOp<Kernel>, Kernel, true> {
  FloatCpuOp(const char* name, size_t inputs) : name_(name), inputs_(inputs) {}
  OrtStatusPtr CreateKernelV2(const OrtApi& /*api*/, const OrtKernelInfo* /*info*/,
                              void** kernel) const {
    return ortGuard([&] { *kernel = new Kernel(); });
  }
  const char* GetName() const { return name_; }
  const char* GetExecutionProviderType() const { return "CPUExecutionProvider"; }
  size_t GetInputTypeCount() const { return inputs_; }
  ONNXTensorElementDataType GetInputType(size_t /*index*/) const {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }
  size_t GetOutputTypeCount() const { return 1; }
  ONNXTensorElementDataType GetOutputType(size_t /*index*/) const {
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }

 private:
  const char* name_;
  size_t inputs_;
};

// Whether a session runs in the foreground (its intra-op threads may spin
// and use KleidiAI kernels when LE_ORT_SPIN / LE_KLEIDIAI begin with '1'),
// in the background on a core it shares (never either), or beside the
// render loop on ONNX Runtime's own kernel choice with threads that never
// spin (the speech networks, which run in bursts between frames).
enum class OrtThreads { Foreground, Background, NeverSpin };

// The library's session options: `threads` intra-op threads, one inter-op
// thread, every graph optimisation, and the spinning and kernel policy of
// `mode`.
Ort::SessionOptions ortSessionOptions(int threads, OrtThreads mode);

// The process-wide custom-operator domain `name` holding `ops`, made on the
// first call for that name (thread-safe). Never released: sessions anywhere
// in the process may still refer to its descriptors when static destructors
// run. Every call for one name must pass the same operators; a call with
// others throws.
Ort::CustomOpDomain& ortCustomDomain(const std::string& name,
                                     const std::vector<const OrtCustomOp*>& ops);

// Adds that domain to `options` unless they hold it already, since ORT
// refuses a session whose options carry one domain twice.
void ortAddCustomDomain(Ort::SessionOptions& options, const std::string& name,
                        const std::vector<const OrtCustomOp*>& ops);

// A float tensor of `shape` over caller-owned `data` (`count` values) in
// CPU memory; the data must outlive the value.
Ort::Value ortFloatTensor(float* data, size_t count, const std::vector<int64_t>& shape);

// The dimensions of a tensor value.
std::vector<int64_t> ortShape(const Ort::ConstValue& value);

// The names of a session's inputs and outputs, in the model's order.
std::vector<std::string> ortInputNames(const Ort::Session& session);
std::vector<std::string> ortOutputNames(const Ort::Session& session);

// "[1,3,512,512]".
std::string shapeText(const std::vector<int64_t>& dims);

// A session on the process-wide environment, from a model file or from
// model bytes held in memory. Built with LE_ORT_ONE_INTRA_OP_THREAD (the tsan
// preset), the session gets one intra-op thread whatever `options` ask for.
Ort::Session ortSessionFromFile(const std::string& path, const Ort::SessionOptions& options);
Ort::Session ortSessionFromBytes(const std::vector<uint8_t>& model,
                                 const Ort::SessionOptions& options);

}  // namespace le
