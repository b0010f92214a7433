// The render context behind the exported le_* family. Other parts of the
// library (the real-time session) use its members and target() directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bundle/le_bundle.h"
#include "compositing/le_paste.h"
#include "renderer/le_renderer.h"

struct le_ctx {
  // Builds everything in member order; throws on any failure, destroying
  // what was built so far.
  le_ctx(const std::string& bundleDir, const std::string& modelKey, int threads,
         const std::string& ep);

  // Decoded RGB canvas frame i (W x H x 3), decoded on first use and kept.
  // The caller has range-checked i.
  const uint8_t* target(int i);

  le::Manifest manifest;
  le::Identity identity;
  le::Drive drive;
  std::unique_ptr<le::Renderer> renderer;  // refers to manifest and identity
  std::unique_ptr<le::Paste> paste;
  int threads;
  std::string ep;
  std::vector<std::vector<uint8_t>> targets;
  std::vector<uint8_t> canvas;
  const float* last = nullptr;
};
