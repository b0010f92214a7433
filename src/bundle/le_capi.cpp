// The exported render-context family.
#include <cstring>
#include <string>

#include "bundle/le_pkv.h"
#include "core/le_error.h"
#include "core/le_fs.h"
#include "le/le.h"

using le::capi::Family;

namespace {

// Copies `s` with its terminator when it fits; otherwise writes "".
bool copyOut(const std::string& s, char* out, size_t outLen) {
  if (s.size() + 1 > outLen || s.find('\0') != std::string::npos) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

extern "C" {

const char* le_last_error(void) { return le::capi::lastError(Family::Context); }

int le_bundle_resolve_member(const char* bundle, const char* member, char* out, size_t out_len) {
  if (out == nullptr || out_len == 0) return -1;
  out[0] = '\0';
  if (bundle == nullptr || member == nullptr) return -1;
  return le::capi::guardQuiet(-1, [&] {
    std::string path = le::resolveMember(le::resolveBundlePath(bundle), member);
    if (!copyOut(path, out, out_len)) return -1;
    return le::fs::canOpenForReading(path) ? 1 : 0;
  });
}

int le_bundle_resolve_handle(const char* bundle, char* out, size_t out_len) {
  le::capi::clearError(Family::Context);
  if (bundle == nullptr || out == nullptr || out_len == 0) {
    le::capi::setError(Family::Context, "le_bundle_resolve_handle: bad args");
    if (out != nullptr && out_len > 0) out[0] = '\0';
    return -1;
  }
  out[0] = '\0';
  return le::capi::guard(Family::Context, "le_bundle_resolve_handle", -1, [&] {
    if (!copyOut(le::resolveBundlePath(bundle), out, out_len)) {
      le::capi::setError(Family::Context, "le_bundle_resolve_handle: buffer too small");
      return -1;
    }
    return 1;
  });
}

}  // extern "C"
