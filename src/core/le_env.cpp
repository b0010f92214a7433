/*
 * Reads variables with getenv into optional strings, exact or first-character tests and clamped
 * integers; intOr is nonEmpty followed by parseInt.
 */
#include "core/le_env.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace le::env {

std::optional<std::string> nonEmpty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<std::string> value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool equals(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, value) == 0;
}

bool beginsWith(const char* name, char c) {
  const char* v = std::getenv(name);
  // Requiring a non-empty value means a c of '\0' never matches.
  return v != nullptr && *v != '\0' && *v == c;
}

int parseInt(const std::string& text) {
  errno = 0;
  // On overflow strtoll returns LLONG_MAX or LLONG_MIN, which the clamps below turn into INT_MAX
  // or INT_MIN, so "5000000000" gives INT_MAX.
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int intOr(const char* name, int fallback) {
  auto v = nonEmpty(name);
  return v ? parseInt(*v) : fallback;
}

}  // namespace le::env
