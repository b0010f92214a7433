// The bundle manifest: canvas geometry, crop size, sharpening and the
// paste-space stamp, read from manifest.json by a key scan that refuses any
// key it cannot place unambiguously.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/le_fs.h"

namespace le {

struct Manifest {
  std::string dir;    // the resolved bundle directory
  std::string agent;
  int NT = 0;         // canvas frames
  int H = 0;          // canvas height
  int W = 0;          // canvas width
  int M_src_w = 0;    // canvas size the paste matrices were authored on
  int M_src_h = 0;
  int crop = 512;     // side of the square face crop
  // The sharpening of the paste: amount, Gaussian sigma, kernel length.
  float unsharpAmount = 0.0f;
  float unsharpSigma = 0.0f;
  int unsharpKsize = 0;
  int frames = 0;     // drive rows

  // The renderer model "model_" + key + ".onnx" in dir, under whichever
  // member name the bundle carries it (resolveMember).
  std::string modelPath(const std::string& key) const;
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
// The per-canvas-frame tables of one person. The large ones are mapped
// read-only, so only the pages rendering reads are ever touched and several
// contexts on one bundle share the page cache; the paste matrices are read and
// rescaled to the canvas. Immutable after construction.
class Identity {
 public:
  // Expands missing members first (ensureIdentityMembers), then maps
  // pooled64.f16 (required), P.f16 and fs_red.f16 (when present) and reads
  // M.f32. Every table must have exactly the size the manifest implies.
  // Throws std::runtime_error naming the file.
  explicit Identity(const Manifest& m);
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  Identity(Identity&&) = default;
  Identity& operator=(Identity&&) = default;

  // Frame si's tables; no range check (0 <= si < nt). P and fsRed return
  // null when the bundle lacks the table.
  const uint16_t* pooled64(int si) const;  // 64 x 32 x 32 halves
  const uint16_t* P(int si) const;         // planes R, G, B of crop x crop halves
  const uint16_t* fsRed(int si) const;     // 64 x 64 x 64 halves
  const float* M(int si) const;            // [a b c; d e f], crop -> canvas

  // Scales the paste matrices from the canvas they were authored on
  // (M_src_w x M_src_h) to this bundle's W x H, in double precision.
  void rescaleM(const Manifest& m);

  int nt = 0;
  int crop = 0;

 private:
  fs::MappedFile pooled64_;
  fs::MappedFile p_;
  fs::MappedFile fsRed_;
  std::vector<float> m_;
};

// The idle drive: per row a canvas frame and the source and driving
// keypoints (21 x (x, y, z) each).
struct Drive {
  std::vector<float> xs;     // n x 63
  std::vector<float> xd;     // n x 63
  std::vector<int32_t> si;   // n, each in [0, NT)
  int n = 0;
};

// Reads drive/xs.f32, drive/xd.f32 and drive/si.i32 for `frames` rows and
// checks every si against NT. Throws std::runtime_error.
Drive loadDrive(const Manifest& m);

}  // namespace le
