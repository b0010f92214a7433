// The bundle manifest: canvas geometry, crop size, sharpening and the
// paste-space stamp, read from manifest.json by a key scan that refuses any
// key it cannot place unambiguously.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace le {

struct Unsharp {
  float amount = 1.3f;
  float sigma = 2.0f;
  int ksize = 13;
};

struct Manifest {
  std::string dir;    // the resolved bundle directory
  std::string agent;
  int NT = 0;         // canvas frames
  int H = 0;          // canvas height
  int W = 0;          // canvas width
  int M_src_w = 0;    // canvas size the paste matrices were authored on
  int M_src_h = 0;
  int crop = 512;     // side of the square face crop
  Unsharp unsharp;
  int frames = 0;     // drive rows
};

// Reads `bundle`/manifest.json; `bundle` may be a directory or a container
// (see resolveBundlePath). Throws std::runtime_error naming what is wrong.
Manifest loadManifest(const std::string& bundle);

// The checks of loadManifest on manifest text already read from `dir`.
Manifest parseManifest(const std::string& text, const std::string& dir);

namespace manifest_key {

// One occurrence of a key: where its value starts, the bracket depth at the
// key (1 for a member of the root object) and whether the value is a scalar.
struct KeyHit {
  size_t pos = 0;
  int depth = 0;
  bool scalar = false;
};

// Every occurrence of `key` as an object key, in text order. Keys are
// compared byte for byte; escapes are not interpreted.
std::vector<KeyHit> keyHits(const std::string& text, const char* key);

// The value position to use for `key`: the one root-level scalar, else the
// one scalar at any depth; npos when there is none. Throws when two
// candidates compete.
size_t scalarValuePos(const std::string& text, const char* key);

// Sentinel for "no number here".
inline constexpr double kAbsent = -1e300;

// The number at `pos` (C-locale decimal conversion): 0 when the text there is
// not a number, kAbsent when pos is npos.
double numberAt(const std::string& text, size_t pos);

}  // namespace manifest_key
}  // namespace le
