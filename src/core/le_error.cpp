#include "core/le_error.h"

#include <array>

namespace le::capi {
namespace {

constexpr size_t kFamilies = static_cast<size_t>(Family::kCount);

std::string& slot(Family family) {
  thread_local std::array<std::string, kFamilies> slots;
  return slots[static_cast<size_t>(family)];
}

}  // namespace

const char* lastError(Family family) noexcept { return slot(family).c_str(); }

void clearError(Family family) noexcept { slot(family).clear(); }

void setError(Family family, const std::string& message) noexcept {
  try {
    slot(family) = message;
  } catch (...) {
    // Out of memory while recording an error: keep whatever fits.
    slot(family).clear();
  }
}

}  // namespace le::capi
