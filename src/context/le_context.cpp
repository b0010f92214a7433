/*
 * Ties a loaded bundle to rendering and pasting. The constructor reads the manifest, drive
 * keypoints, mask and unsharp settings, and builds the renderer and the Paste compositor. render
 * and renderDrive return a crop and remember its pointer as last_. paste copies the cached canvas
 * frame for si into the caller's buffer and composites a crop onto it. pasteLast does the same
 * with last_ into the context's own canvas_ buffer, so a render call must come before it.
 */
#include "context/le_context.h"

#include <cstring>
#include <stdexcept>

#include "bundle/le_expand.h"
#include "bundle/le_image.h"
#include "bundle/le_moviedec_ff.h"
#include "bundle/le_pkv.h"
#include "core/le_fs.h"
#include "le/le.h"

namespace le {
namespace {

// The paste mask: exactly crop x crop bytes; a longer file is accepted.
std::vector<uint8_t> readMask(const Manifest& m) {
  // The buffer is sized before reading, so only the first crop*crop bytes of the file are used; a
  // failed read throws.
  std::vector<uint8_t> mask(static_cast<size_t>(m.crop) * static_cast<size_t>(m.crop));
  if (!fs::readExact(resolveMember(m.dir, "mask_512.u8"), mask.data(), mask.size())) {
    throw std::runtime_error("mask read failed");
  }
  return mask;
}

}  // namespace

RenderContext::RenderContext(const std::string& bundle, const std::string& modelKey, int threads,
                             const std::string& ep)
    : manifest_(loadManifest(bundle)),
      identity_(manifest_),
      drive_(loadDrive(manifest_)),
      renderer_(std::make_unique<Renderer>(manifest_, identity_, modelKey, threads, ep)),
      paste_(std::make_unique<Paste>(
          readMask(manifest_), manifest_.crop,
          Unsharp{manifest_.unsharpAmount, manifest_.unsharpSigma, manifest_.unsharpKsize})),
      threads_(threads),
      ep_(ep),
      canvasDir_(canvasFramesDir(manifest_)),
      targets_(static_cast<size_t>(manifest_.NT)),
      canvas_(frameBytes(3)) {}

size_t RenderContext::frameBytes(size_t channels) const {
  return static_cast<size_t>(manifest_.W) * static_cast<size_t>(manifest_.H) * channels;
}

const float* RenderContext::render(int si, const float* kpSource, const float* kpDriving) {
  const float* crop = renderer_->render(&si, kpSource, kpDriving, 1);
  last_ = crop;
  return crop;
}

const float* RenderContext::renderDrive(int row) {
  // Each drive row holds 3 * kHostKpRows floats in xs and xd, so row 2 starts at offset 6 *
  // kHostKpRows.
  const size_t at = static_cast<size_t>(row) * 3 * kHostKpRows;
  return render(driveFrame(row), drive_.xs.data() + at, drive_.xd.data() + at);
}

const uint8_t* RenderContext::targetFrame(int si) {
  // Decoding under the lock keeps one decode per frame; the entry, once
  // filled, never changes, so the pointer stays valid without it.
  std::lock_guard<std::mutex> lock(targetsMutex_);
  std::vector<uint8_t>& frame = targets_[static_cast<size_t>(si)];
  // An empty entry means the frame has not been decoded yet.
  if (!frame.empty()) return frame.data();
  const std::string path = canvasFramePath(canvasDir_, si);
  int w = 0, h = 0;
  std::vector<uint8_t> rgb = loadImageRGB(path, &w, &h);
  if (w != manifest_.W || h != manifest_.H) throw std::runtime_error("target size mismatch " + path);
  frame = std::move(rgb);
  return frame.data();
}

void RenderContext::paste(int si, const float* crop, uint8_t* out) {
  std::memcpy(out, targetFrame(si), frameBytes(3));
  // The scale of 255 brings the crop into byte range before sharpening. If composite rejects the
  // matrix or footprint, out keeps the plain target frame.
  paste_->composite(crop, 255.0f, identity_.M(si), out, manifest_.W, manifest_.H);
}

const uint8_t* RenderContext::pasteLast(int si) {
  if (last_ == nullptr) throw std::runtime_error("no crop has been rendered on this context yet");
  paste(si, last_, canvas_.data());
  return canvas_.data();
}

}  // namespace le
