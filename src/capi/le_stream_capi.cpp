// The exported offline-stream family: thin guarded shells over le::Stream.
#include "audio/le_stream.h"
#include "core/le_error.h"
#include "kernels/le_pool.h"
#include "le/le.h"

using le::capi::Family;

// le_stream only inherits le::Stream's constructors, giving the C handle its own type for new and
// delete.
struct le_stream final : le::Stream {
  using le::Stream::Stream;
};

extern "C" {

const char* le_stream_last_error(void) { return le::capi::lastError(Family::Stream); }

le_stream* le_stream_create(const char* bundle_dir, const char* w2v_onnx, int threads, int skip,
                            float gain) {
  le::capi::clearError(Family::Stream);
  // A negative skip is refused here, before it reaches the Stream constructor; threads below 1 are
  // replaced by the pool's count below.
  if (bundle_dir == nullptr || w2v_onnx == nullptr || skip < 0) {
    le::capi::setError(Family::Stream, "le_stream_create: NULL bundle_dir/w2v_onnx or skip < 0");
    return nullptr;
  }
  return le::capi::guard(Family::Stream, "le_stream_create", static_cast<le_stream*>(nullptr), [&] {
    return new le_stream(bundle_dir, w2v_onnx, threads < 1 ? le::pool::threads() : threads, skip,
                         gain);
  });
}

int le_stream_run(le_stream* stream, const float* pcm, int n, le_stream_frame_fn callback,
                  void* user) {
  le::capi::clearError(Family::Stream);
  // pcm may be NULL only when n is 0 or negative, so an empty run without a buffer still reaches
  // stream->run.
  if (stream == nullptr || (pcm == nullptr && n > 0)) {
    le::capi::setError(Family::Stream, "le_stream_run: NULL stream/pcm");
    return -1;
  }
  return le::capi::guard(Family::Stream, "le_stream_run", -1, [&] {
    // With no callback, onFrame stays empty and is passed to run as it is.
    le::Stream::FrameFn onFrame;
    if (callback != nullptr) {
      // The lambda captures callback, user and stream by reference, so it is valid only while this
      // call is running; width and height are read again on every frame.
      onFrame = [&](int index, const uint8_t* rgb) {
        callback(user, index, rgb, stream->width(), stream->height());
      };
    }
    return stream->run(pcm, n, onFrame);
  });
}

// A NULL handle yields 0 without touching the error slot, and these getters never clear it either.
int le_stream_width(const le_stream* stream) { return stream ? stream->width() : 0; }
int le_stream_height(const le_stream* stream) { return stream ? stream->height() : 0; }

void le_stream_destroy(le_stream* stream) { delete stream; }

}  // extern "C"
