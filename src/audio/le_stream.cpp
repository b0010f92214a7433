#include "audio/le_stream.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "audio/le_speech.h"
#include "bundle/le_pkv.h"
#include "core/le_error.h"
#include "core/le_fs.h"
#include "core/le_log.h"
#include "core/le_queue.h"

namespace le {
namespace {

constexpr int kKp = FcaDeltas::kDeltaFloats;

std::unique_ptr<RenderContext> openContext(const std::string& bundle, int threads) {
  try {
    return std::make_unique<RenderContext>(bundle, "render", threads, "");
  } catch (const std::exception& e) {
    throw capi::CallError(std::string("le_create: ") + e.what());
  }
}

// The decoder ships with the bundle; it is looked up in the resolved bundle
// directory, so that a container bundle works like a directory.
std::unique_ptr<FcaDeltas> openDeltas(const std::string& encoderPath, const RenderContext& context,
                                      int threads) {
  const std::string decoderPath = resolveMember(context.manifest().dir, "fca_stream.onnx");
  try {
    return std::make_unique<FcaDeltas>(encoderPath, decoderPath, threads);
  } catch (const std::exception& e) {
    throw capi::CallError(std::string("le_fca_create: ") + e.what());
  }
}

std::vector<float> readIdleTrack(const RenderContext& context) {
  std::vector<float> idle(static_cast<size_t>(context.frameCount()) * kKp);
  if (!fs::readExact(resolveMember(context.manifest().dir, "xs_target.bin"), idle.data(),
                     idle.size() * sizeof(float))) {
    throw std::runtime_error("cannot read xs_target.bin (NT*63 f32)");
  }
  return idle;
}

// Decodes every canvas frame the run pastes before rendering starts, so that
// no first-use decode stalls the paste loop. A frame that fails here fails
// again at its own paste, which ends the run in order and reports it.
void preReadCanvas(RenderContext& context, const std::vector<int>& target) {
  std::vector<bool> seen(static_cast<size_t>(context.frameCount()), false);
  for (int si : target) {
    if (seen[static_cast<size_t>(si)]) continue;
    seen[static_cast<size_t>(si)] = true;
    try {
      context.targetFrame(si);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

std::vector<int> bounceWalk(int64_t frames, int frameCount) {
  std::vector<int> index(static_cast<size_t>(std::max<int64_t>(frames, 0)), 0);
  // With one idle frame there is nothing to bounce between.
  if (frameCount < 2) return index;
  int v = 0, step = 1;
  for (int& at : index) {
    at = v;
    int next = v + step;
    if (next >= frameCount) {
      next = frameCount - 2;
      step = -1;
    }
    if (next < 0) {
      next = 1;
      step = 1;
    }
    v = next;
  }
  return index;
}

bool renderAhead(int count, size_t cropFloats, const RenderCropFn& render, const PasteCropFn& paste,
                 const DeliverFn& deliver) {
  // kStreamLead crop buffers go round: the renderer takes a free one for
  // each crop, the paste loop returns it once pasted. Waiting for a free
  // buffer is what bounds the lead.
  BoundedQueue<std::vector<float>> free(kStreamLead);
  BoundedQueue<std::vector<float>> ready(kStreamLead);
  for (int i = 0; i < kStreamLead; ++i) free.push(std::vector<float>(cropFloats));
  std::atomic<bool> failed{false};
  // Aborting both queues releases whichever side waits, so a paste failure
  // cannot leave the renderer blocked on a full ring and the join hanging.
  auto attempt = [&](const char* step, int k, auto&& body) {
    std::string why = "unknown exception";
    try {
      body();
      return true;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    log::line("le_stream", "frame %d: %s failed: %s", k, step, why.c_str());
    failed = true;
    free.abort();
    ready.abort();
    return false;
  };

  std::thread producer([&] {
    for (int k = 0; k < count && !failed; ++k) {
      const float* crop = nullptr;
      if (!attempt("render", k, [&] { crop = render(k); })) break;
      std::optional<std::vector<float>> slot = free.pop();
      if (!slot) break;
      std::copy_n(crop, cropFloats, slot->begin());
      if (!ready.push(*slot)) break;
    }
    ready.close();
  });
  // Also on the way out of an exception from `deliver`: the renderer must be
  // released and joined before its queues die.
  struct Join {
    std::thread& thread;
    BoundedQueue<std::vector<float>>& free;
    BoundedQueue<std::vector<float>>& ready;
    ~Join() {
      free.abort();
      ready.abort();
      thread.join();
    }
  } join{producer, free, ready};

  for (int k = 0; k < count; ++k) {
    std::optional<std::vector<float>> slot = ready.pop();
    if (!slot) break;
    if (!attempt("paste", k, [&] { paste(k, slot->data()); })) break;
    free.push(*slot);
    deliver(k);
  }
  return !failed;
}

Stream::Stream(const std::string& bundle, const std::string& encoderPath, int threads, int skip,
               float gain)
    : context_(openContext(bundle, threads)),
      deltas_(openDeltas(encoderPath, *context_, threads)),
      idle_(readIdleTrack(*context_)),
      skip_(skip),
      gain_(gain) {}

int Stream::run(const float* pcm, int64_t n, const FrameFn& onFrame) {
  const int64_t frames = speech::framesOf(n);
  std::vector<float> delta(static_cast<size_t>(frames) * kKp);
  try {
    deltas_->compute(pcm, n, delta.data());
  } catch (const std::exception& e) {
    throw capi::CallError(std::string("le_fca_deltas: ") + e.what());
  }
  if (frames - skip_ < 1) return 0;
  const int count = static_cast<int>(frames - skip_);

  const std::vector<int> walk = bounceWalk(frames, context_->frameCount());
  std::vector<int> target(static_cast<size_t>(count));
  std::vector<float> driving(static_cast<size_t>(count) * kKp);
  for (int k = 0; k < count; ++k) {
    const size_t i = static_cast<size_t>(k) + static_cast<size_t>(skip_);
    target[static_cast<size_t>(k)] = walk[i];
    const float* base = idle_.data() + static_cast<size_t>(walk[i]) * kKp;
    for (int c = 0; c < kKp; ++c) {
      driving[static_cast<size_t>(k) * kKp + c] = gain_ * delta[i * kKp + c] + base[c];
    }
  }
  auto idle = [&](int k) { return idle_.data() + static_cast<size_t>(target[k]) * kKp; };
  preReadCanvas(*context_, target);

  std::vector<uint8_t> rgb(context_->frameBytes(3));
  const size_t cropFloats = static_cast<size_t>(context_->crop()) * context_->crop() * 3;
  const bool ok = renderAhead(
      count, cropFloats,
      [&](int k) {
        return context_->render(target[static_cast<size_t>(k)], idle(k),
                                driving.data() + static_cast<size_t>(k) * kKp);
      },
      [&](int k, const float* crop) {
        context_->paste(target[static_cast<size_t>(k)], crop, rgb.data());
      },
      [&](int k) {
        if (onFrame) onFrame(k, rgb.data());
      });
  if (!ok) throw std::runtime_error("render/paste failed");
  return count;
}

}  // namespace le
