/*
 * Decodes still images into packed RGB and writes RGB PNGs through stb. writePNG first encodes the
 * whole image into memory, through the collect callback into a PngBytes buffer. It then writes
 * those bytes to a temporary file and publishes that file under the real path.
 */
#include "bundle/le_image.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <stb_image.h>
#include <stb_image_write.h>

#include "core/le_fs.h"

namespace le {
namespace {

// Holds the encoded PNG bytes. failed records an append that threw, which the callback cannot let
// escape.
struct PngBytes {
  std::string bytes;
  bool failed = false;
};

// stb is C: nothing may unwind through it.
void collect(void* context, void* data, int size) {
  auto* out = static_cast<PngBytes*>(context);
  try {
    out->bytes.append(static_cast<const char*>(data), static_cast<size_t>(size));
  } catch (...) {
    out->failed = true;
  }
}

}  // namespace

std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h) {
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 3);
  if (!pixels) throw std::runtime_error("decode failed: " + path);
  std::vector<uint8_t> rgb;
  try {
    // stbi_load was asked for three channels, so the buffer holds width * height * 3 bytes. If
    // this copy throws, the pixels are freed before the exception is rethrown.
    rgb.assign(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  } catch (...) {
    stbi_image_free(pixels);
    throw;
  }
  stbi_image_free(pixels);
  if (w) *w = width;
  if (h) *h = height;
  return rgb;
}

void writePNG(const std::string& path, const uint8_t* rgb, int w, int h) {
  const std::string failed = "png write failed: " + path;
  // stb sizes its buffers in int: (3w + 1) * h filtered bytes must fit.
  if (!rgb || w < 1 || h < 1 || w > (INT_MAX - 1) / 3 ||
      static_cast<long long>(3 * w + 1) * h > INT_MAX / 2) {
    throw std::runtime_error(failed);
  }
  PngBytes png;
  // png.failed is checked too, because stb's own result does not reflect bytes that collect
  // dropped.
  if (!stbi_write_png_to_func(collect, &png, w, h, 3, rgb, 3 * w) || png.failed) {
    throw std::runtime_error(failed);
  }
  // The writer may run on several threads of one process at once.
  static std::atomic<unsigned> serial{0};
  // The process id separates processes and the serial separates calls within one process, so
  // concurrent writes to one path get distinct temporaries.
  const std::string tmp =
      path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  fs::PartFile out(tmp, path);
  if (!out.write(png.bytes.data(), png.bytes.size()) || !out.publish()) {
    throw std::runtime_error(failed);
  }
}

}  // namespace le
