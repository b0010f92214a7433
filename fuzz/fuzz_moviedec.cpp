// Movie bytes -> file -> decode to RGB24 at a small fixed shape (the seeds in
// tools/fuzz_seeds.py have it). Besides memory errors, aborts when frames
// arrive out of order or a decode that returns normally did not deliver
// exactly the frames asked for.
extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bundle/le_moviedec_ff.h"
#include "core/le_fs.h"

namespace {

constexpr int kWidth = 16;
constexpr int kHeight = 16;
constexpr int kFrames = 2;

const std::string& moviePath() {
  // Leaked on purpose: the exit handler below still needs it.
  static const std::string& path = *new std::string([] {
    av_log_set_level(AV_LOG_QUIET);
    std::string base = le::fs::isDirectory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string p = base + "/le_fuzz_moviedec." + std::to_string(::getpid()) + ".mov";
    std::atexit([] { std::remove(moviePath().c_str()); });
    return p;
  }());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = moviePath();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  int next = 0;
  uint32_t sum = 0;
  try {
    le::decodeVideoRGB24(path, kFrames, kWidth, kHeight, [&](int index, const uint8_t* rgb) {
      if (index != next++) std::abort();
      // Every byte handed out must be readable (and initialised, under MSan).
      for (size_t i = 0; i < static_cast<size_t>(kWidth) * kHeight * 3; ++i) sum += rgb[i];
    });
    if (next != kFrames) std::abort();
  } catch (const std::runtime_error&) {
  }
  if (sum == 0xFFFFFFFFu) std::fputc('\n', stderr);  // keeps the reads
  return 0;
}
