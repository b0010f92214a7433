// The exported chunked-delta family: thin guarded shells over le::FcaDeltas.
#include "audio/le_fca.h"
#include "audio/le_speech.h"
#include "core/le_error.h"
#include "kernels/le_pool.h"
#include "le/le.h"

using le::capi::Family;

// le_fca only inherits le::FcaDeltas's constructors, so the C handle is a distinct type that
// le_fca_create can allocate with new and le_fca_destroy can delete directly.
struct le_fca final : le::FcaDeltas {
  using le::FcaDeltas::FcaDeltas;
};

extern "C" {

const char* le_fca_last_error(void) { return le::capi::lastError(Family::Fca); }

le_fca* le_fca_create(const char* w2v_onnx, const char* fca_onnx, int threads) {
  le::capi::clearError(Family::Fca);
  if (w2v_onnx == nullptr || fca_onnx == nullptr) {
    le::capi::setError(Family::Fca, "le_fca_create: NULL w2v_onnx/fca_onnx");
    return nullptr;
  }
  return le::capi::guard(Family::Fca, "le_fca_create", static_cast<le_fca*>(nullptr), [&] {
    // A threads value below 1 takes the shared pool's thread count.
    return new le_fca(w2v_onnx, fca_onnx, threads < 1 ? le::pool::threads() : threads);
  });
}

int le_fca_deltas(le_fca* fca, const float* pcm, int n, float* out, int cap) {
  le::capi::clearError(Family::Fca);
  // An empty request returns 0 before the pointer checks, so a call with n of 0 and NULL buffers
  // succeeds with the error slot left clear.
  if (n < 1) return 0;
  if (fca == nullptr || pcm == nullptr || out == nullptr) {
    le::capi::setError(Family::Fca, "le_fca_deltas: NULL fca/pcm/out");
    return -1;
  }
  // The frame count depends on n alone, so capacity is checked before any model work and out is
  // never written when cap is short.
  const int frames = static_cast<int>(le::speech::framesOf(n));
  // Too small a buffer is told by the result alone.
  if (cap < frames) return -1;
  return le::capi::guard(Family::Fca, "le_fca_deltas", -1, [&] {
    fca->compute(pcm, n, out);
    return frames;
  });
}

// Deleting NULL does nothing, so a failed create's result may be passed here.
void le_fca_destroy(le_fca* fca) { delete fca; }

}  // extern "C"
