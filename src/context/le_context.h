// The render context: one opened bundle with its manifest, identity tables,
// idle drive, renderer and compositor, and the canvas frames decoded so far.
// The exported le_* family is a shell over it; the real-time session and the
// offline stream call its methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bundle/le_bundle.h"
#include "compositing/le_paste.h"
#include "renderer/le_renderer.h"

namespace le {

class RenderContext {
 public:
  // Opens `bundle` (a directory or a container) with the renderer model
  // `modelKey`, `threads` intra-op threads (>= 1) and the execution-provider
  // request `ep`. Throws std::runtime_error on any failure, destroying what
  // was built so far.
  RenderContext(const std::string& bundle, const std::string& modelKey, int threads,
                const std::string& ep);
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;

  const Manifest& manifest() const { return manifest_; }
  const Identity& identity() const { return identity_; }
  const Drive& drive() const { return drive_; }
  int threads() const { return threads_; }
  const std::string& ep() const { return ep_; }

  int frameCount() const { return manifest_.NT; }
  int width() const { return manifest_.W; }
  int height() const { return manifest_.H; }
  int crop() const { return manifest_.crop; }
  int driveRows() const { return drive_.n; }

  bool validFrame(int si) const { return si >= 0 && si < manifest_.NT; }
  bool validDriveRow(int row) const { return row >= 0 && row < drive_.n; }
  // W x H x channels.
  size_t frameBytes(size_t channels) const;

  // Renders canvas frame si (valid) from 63 source and 63 driving keypoint
  // floats and remembers the crop for pasteLast. The crop is the renderer's
  // and valid until the next render. A failed render keeps the previous
  // crop remembered.
  const float* render(int si, const float* kpSource, const float* kpDriving);
  // render() with idle drive row `row` (valid).
  const float* renderDrive(int row);
  // The canvas frame of idle drive row `row` (valid).
  int driveFrame(int row) const { return drive_.si[static_cast<size_t>(row)]; }

  // The execution provider the context renderer runs on ("cpu", "neon",
  // the CoreML request) and its director note ("" when it has none).
  const char* rendererEp() const { return renderer_->ep(); }
  const char* directorNote() const { return renderer_->directorNote(); }

  // Renderer::cancel on the context renderer: an owner shutting down while
  // another thread renders on this context stops that render early.
  void cancelRenders(bool on) { renderer_->cancel(on); }

  // The crop of the last successful render, or null.
  const float* lastCrop() const { return last_; }

  // Canvas frame si (valid) as decoded RGB, W x H x 3, decoded on first use
  // and kept until the context dies. Safe to call from several threads.
  const uint8_t* targetFrame(int si);

  // Copies canvas frame si into `out` (W x H x 3) and composites `crop`
  // into it. Calls are serialised on one context.
  void paste(int si, const float* crop, uint8_t* out);

  // paste() of the last crop into the context's own canvas, returned; valid
  // until the next pasteLast. Requires a successful render before.
  const uint8_t* pasteLast(int si);

 private:
  Manifest manifest_;
  Identity identity_;
  Drive drive_;
  std::unique_ptr<Renderer> renderer_;  // refers to manifest_ and identity_
  std::unique_ptr<Paste> paste_;
  int threads_;
  std::string ep_;
  std::string canvasDir_;
  std::mutex targetsMutex_;
  std::vector<std::vector<uint8_t>> targets_;
  std::vector<uint8_t> canvas_;
  const float* last_ = nullptr;
};

}  // namespace le
