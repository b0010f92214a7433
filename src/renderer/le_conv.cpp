/*
 * Stubs out the engine: it reports itself unavailable, supports no graph, and every create call
 * throws.
 */
#include "renderer/le_conv.h"

#include <stdexcept>

namespace le {

bool ConvBackend::available() { return false; }

bool ConvBackend::graphSupported(const std::string&) { return false; }

std::unique_ptr<ConvBackend> ConvBackend::create(const std::string&, int) {
  throw std::runtime_error("le_conv: fp16 NEON not supported on this CPU");
}

}  // namespace le
