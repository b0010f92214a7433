/*
 * Turns negative FFmpeg error codes into exceptions whose message joins a caller-given prefix with
 * FFmpeg's own text.
 */
#include "av_error.h"

#include <stdexcept>

extern "C" {
#include <libavutil/error.h>
}

namespace dozor {

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

void avCheck(int code, const std::string& what) {
  if (code < 0) throw std::runtime_error(what + ": " + avError(code));
}

}  // namespace dozor
