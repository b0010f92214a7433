// Bundle paths: a bundle is a directory or a single-file container that is
// materialised once into a marked directory; members are addressed by
// logical name and resolved to whichever spelling exists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace le {

// A bundle directory for `path`: the directory itself, or the directory a
// container at `path` (or at `path` + ".pkv") was unpacked into, unpacking
// it first when needed. Throws std::runtime_error when unpacking fails.
std::string resolveBundlePath(const std::string& path);

// True when `path` is a regular file starting with the container magic and
// version 2. Never throws.
bool isPkvV2File(const std::string& path);

// The current-layout name of a logical (legacy) member name; the name
// itself when it has no other spelling.
std::string canonicalMember(const std::string& logical);

// The path of member `logical` in `dir`: the legacy name when that file
// exists, else the current-layout name when that exists, else the legacy
// path (whose absence the caller reports).
std::string resolveMember(const std::string& dir, const std::string& logical);

namespace pkv {

inline constexpr char kMagic[4] = {'P', 'K', 'V', '\0'};
inline constexpr uint16_t kVersion = 2;

// Non-empty, not absolute, no "..", no zero byte.
bool isSafeMemberName(std::string_view name);

// Where `container` unpacks to, and its marker file.
struct UnwrapPaths {
  std::string dir;
  std::string marker;
};
UnwrapPaths unwrapPaths(const std::string& container);

// Materialises `container` unless its marked directory exists already;
// returns the directory.
std::string unwrapOnce(const std::string& container);

}  // namespace pkv
}  // namespace le
