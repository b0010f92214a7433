// a2x_meta.json text -> every key the streaming session reads, and a key
// taken from the input itself.
#include <cstdint>
#include <string>

#include "audio/le_a2x.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The copy is exactly as long as the input: reading past its end shows.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const le::A2xMeta meta = le::parseA2xMeta(text);
  if (meta.window < -1 && text.find("\"window\"") == std::string::npos) __builtin_trap();
  const size_t cut = text.find('\n');
  if (cut != std::string::npos) {
    const std::string key = text.substr(0, cut);
    if (key.find('\0') == std::string::npos) le::jsonInt(text.substr(cut + 1), key.c_str(), 7);
  }
  return 0;
}
