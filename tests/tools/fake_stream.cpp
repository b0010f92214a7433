// A stand-in for the library's offline stream, linked only into a test build
// of the tool (dozor_fake_stream): `dozor talk` can then be checked for
// muxing, sync and progress without speech models. Frame k is a flat grey;
// the frame count is the library's, ceil(n / 640) - skip.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "le/le.h"

struct le_stream {
  int skip;
};

namespace {

constexpr int kWidth = 64, kHeight = 48;
thread_local std::string lastError;

}  // namespace

extern "C" {

const char* le_stream_last_error(void) { return lastError.c_str(); }

le_stream* le_stream_create(const char* bundle_dir, const char* w2v_onnx, int, int skip, float) {
  lastError.clear();
  struct stat st {};
  if (::stat(bundle_dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    lastError = std::string("le_stream_create: cannot open ") + bundle_dir;
    return nullptr;
  }
  if (::stat(w2v_onnx, &st) != 0) {
    lastError = std::string("le_stream_create: cannot open ") + w2v_onnx;
    return nullptr;
  }
  return new le_stream{skip};
}

int le_stream_run(le_stream* stream, const float*, int n, le_stream_frame_fn callback,
                  void* user) {
  const int frames = (n + 639) / 640 - stream->skip;
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  for (int k = 0; k < frames; ++k) {
    std::fill(rgb.begin(), rgb.end(), static_cast<uint8_t>(8 * k));
    if (callback != nullptr) callback(user, k, rgb.data(), kWidth, kHeight);
  }
  return frames < 0 ? 0 : frames;
}

int le_stream_width(const le_stream* stream) { return stream ? kWidth : 0; }
int le_stream_height(const le_stream* stream) { return stream ? kHeight : 0; }
void le_stream_destroy(le_stream* stream) { delete stream; }

}  // extern "C"
