// Manifest text -> parse; every key the loaders look up.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bundle/le_bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    le::parseManifest(text, "/fuzz");
  } catch (const std::runtime_error&) {
  }
  for (const char* key : {"NT", "W", "dorurav", "P_hevc"}) {
    try {
      size_t pos = le::manifest_key::scalarValuePos(text, key);
      // Traps only when a found position points at or past the end of the text; npos, meaning the
      // key was not found, passes through.
      if (pos != std::string::npos && pos >= text.size()) __builtin_trap();
      // Also runs when pos is npos; any runtime_error it throws is swallowed.
      le::manifest_key::numberAt(text, pos);
    } catch (const std::runtime_error&) {
    }
  }
  return 0;
}
