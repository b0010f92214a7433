// Still images: decoding the canvas JPEG/PNG frames and writing PNG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace le {

// Decodes any format stb_image reads, forced to RGB; stores the size in *w
// and *h and returns w x h x 3 bytes, rows top to bottom. Throws
// std::runtime_error("decode failed: <path>").
std::vector<uint8_t> loadImageRGB(const std::string& path, int* w, int* h);

// Writes an 8-bit RGB PNG from rows of 3 * w bytes. The file appears under
// `path` only once it is complete. Throws std::runtime_error("png write
// failed: <path>").
void writePNG(const std::string& path, const uint8_t* rgb, int w, int h);

}  // namespace le
