// The exported render-context family.
#include "bundle/le_capi.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bundle/le_image.h"
#include "bundle/le_pkv.h"
#include "core/le_error.h"
#include "core/le_fs.h"
#include "kernels/le_pool.h"
#include "le/le.h"

using le::capi::Family;

namespace {

// Copies `s` with its terminator when it fits; otherwise writes "".
bool copyOut(const std::string& s, char* out, size_t outLen) {
  // A string with an embedded NUL is refused because a C caller would see a truncated path; either
  // failure leaves an empty string. Callers guarantee outLen > 0.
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

// Returns 1 when the resolved member can be opened, 0 when it cannot, and -1 for bad arguments, a
// buffer too small or a thrown error; out is cleared first so every failure leaves it empty.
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
  // Cleared first so le_last_error reflects only this call.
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

namespace {

// The paste mask: exactly crop x crop bytes; a longer file is accepted.
std::vector<uint8_t> readMask(const le::Manifest& m) {
  const std::string path = le::resolveMember(m.dir, "mask_512.u8");
  // crop squared, e.g. 262144 bytes for crop 512.
  const size_t bytes = static_cast<size_t>(m.crop) * static_cast<size_t>(m.crop);
  std::vector<uint8_t> mask(bytes);
  std::ifstream in(path, std::ios::binary);
  // Fails when the file cannot be opened or holds fewer bytes than that.
  if (!in || !in.read(reinterpret_cast<char*>(mask.data()), static_cast<std::streamsize>(bytes))) {
    throw std::runtime_error("mask read failed");
  }
  return mask;
}

// Channels 3 and 4 give RGB and RGBA frame sizes; 1 gives the pixel count.
size_t frameBytes(const le_ctx* ctx, size_t channels) {
  return static_cast<size_t>(ctx->manifest.W) * static_cast<size_t>(ctx->manifest.H) * channels;
}

bool validFrame(const le_ctx* ctx, int si) { return si >= 0 && si < ctx->manifest.NT; }

}  // namespace

// The later initialisers read manifest (identity, drive, renderer, paste and frameBytes(this, 3)),
// so they depend on it being constructed before them.
le_ctx::le_ctx(const std::string& bundleDir, const std::string& modelKey, int threadCount,
               const std::string& epRequest)
    : manifest(le::loadManifest(bundleDir)),
      identity(manifest),
      drive(le::loadDrive(manifest)),
      renderer(std::make_unique<le::Renderer>(manifest, identity, modelKey, threadCount,
                                              epRequest)),
      paste(std::make_unique<le::Paste>(readMask(manifest), manifest.crop, manifest.unsharp)),
      threads(threadCount),
      ep(epRequest),
      targets(static_cast<size_t>(manifest.NT)),
      canvas(frameBytes(this, 3)) {}

// Decodes each target frame once on first use and keeps it for the context's lifetime; i is not
// range-checked here, so callers validate it first.
const uint8_t* le_ctx::target(int i) {
  std::vector<uint8_t>& frame = targets[static_cast<size_t>(i)];
  if (!frame.empty()) return frame.data();
  char name[32];
  // Example: i = 42 names frame_000042.jpg.
  std::snprintf(name, sizeof name, "frame_%06d.jpg", i);
  const std::string path = manifest.dir + "/target_frames/" + name;
  int w = 0, h = 0;
  std::vector<uint8_t> rgb = le::loadImageRGB(path, &w, &h);
  // Throwing before the cache is filled means a wrongly sized frame is decoded and checked again
  // on the next call.
  if (w != manifest.W || h != manifest.H) throw std::runtime_error("target size mismatch " + path);
  frame = std::move(rgb);
  return frame.data();
}

namespace {

const uint8_t* pasteLast(le_ctx* ctx, int si) {
  // The canvas is reset to the target frame before each composite, and the returned pointer is
  // overwritten by the next paste.
  std::memcpy(ctx->canvas.data(), ctx->target(si), ctx->canvas.size());
  ctx->paste->composite(ctx->last, 255.0f, ctx->identity.M(si), ctx->canvas.data(),
                        ctx->manifest.W, ctx->manifest.H);
  return ctx->canvas.data();
}

// The RGBA tail of the two render-and-paste calls.
int pasteToRGBA(le_ctx* ctx, int si, uint8_t* out, size_t outLen) {
  // Needs W * H * 4 bytes, e.g. 3686400 for 1280x720.
  if (out == nullptr || outLen < frameBytes(ctx, 4)) {
    le::capi::setError(Family::Context, "le_render_*_rgba: out buffer too small");
    return 0;
  }
  // le_paste_last clears and sets the error itself, so a failure there needs no message here.
  const uint8_t* rgb = le_paste_last(ctx, si);
  if (rgb == nullptr) return 0;
  const size_t pixels = frameBytes(ctx, 1);
  for (size_t i = 0; i < pixels; ++i) {
    out[4 * i + 0] = rgb[3 * i + 0];
    out[4 * i + 1] = rgb[3 * i + 1];
    out[4 * i + 2] = rgb[3 * i + 2];
    out[4 * i + 3] = 255;
  }
  return 1;
}

}  // namespace

extern "C" {

le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) {
  le::capi::clearError(Family::Context);
  if (bundle_dir == nullptr || model_key == nullptr) {
    le::capi::setError(Family::Context, "le_create: NULL bundle_dir/model_key");
    return nullptr;
  }
  return le::capi::guard(Family::Context, "le_create", static_cast<le_ctx*>(nullptr), [&] {
    // A thread count below 1 takes the pool's count, and a null ep becomes an empty request.
    return new le_ctx(bundle_dir, model_key, threads < 1 ? le::pool::threads() : threads,
                      ep != nullptr ? ep : "");
  });
}

// Deleting null does nothing.
void le_destroy(le_ctx* ctx) { delete ctx; }

// Each getter reads 0 for a null context.
int le_nt(le_ctx* ctx) { return ctx ? ctx->manifest.NT : 0; }
int le_width(le_ctx* ctx) { return ctx ? ctx->manifest.W : 0; }
int le_height(le_ctx* ctx) { return ctx ? ctx->manifest.H : 0; }
int le_crop(le_ctx* ctx) { return ctx ? ctx->manifest.crop : 0; }
int le_drive_frames(le_ctx* ctx) { return ctx ? ctx->drive.n : 0; }
int le_host_kp_rows(void) { return le::kHostKpRows; }

const float* le_render_kp_crop(le_ctx* ctx, int si, const float* kp_source,
                               const float* kp_driving) {
  le::capi::clearError(Family::Context);
  if (ctx == nullptr || kp_source == nullptr || kp_driving == nullptr || !validFrame(ctx, si)) {
    le::capi::setError(Family::Context, "le_render_kp_crop: bad args");
    return nullptr;
  }
  return le::capi::guard(Family::Context, "le_render_kp_crop", static_cast<const float*>(nullptr),
                         [&] {
                           // Renders one frame; the crop pointer is kept in last so le_paste_last
                           // can composite it later.
                           const float* crop = ctx->renderer->render(&si, kp_source, kp_driving, 1);
                           ctx->last = crop;
                           return crop;
                         });
}

const float* le_render_drive_crop(le_ctx* ctx, int frame) {
  le::capi::clearError(Family::Context);
  // Only the frame is checked; its si was range-checked when the drive was loaded.
  if (ctx == nullptr || frame < 0 || frame >= ctx->drive.n) {
    le::capi::setError(Family::Context, "le_render_drive_crop: bad frame index");
    return nullptr;
  }
  // Source and driving rows are 3 * kHostKpRows floats each, so the frame's row starts at frame
  // times that.
  const size_t row = static_cast<size_t>(frame) * 3 * le::kHostKpRows;
  return le_render_kp_crop(ctx, ctx->drive.si[static_cast<size_t>(frame)],
                           ctx->drive.xs.data() + row, ctx->drive.xd.data() + row);
}

int le_render_kp_rgba(le_ctx* ctx, int si, const float* kp_source, const float* kp_driving,
                      uint8_t* out, size_t out_len) {
  // A successful render leaves its crop in last, which pasteToRGBA then composites onto frame si.
  if (ctx == nullptr || le_render_kp_crop(ctx, si, kp_source, kp_driving) == nullptr) return 0;
  return pasteToRGBA(ctx, si, out, out_len);
}

int le_render_drive_rgba(le_ctx* ctx, int frame, uint8_t* out, size_t out_len) {
  if (ctx == nullptr || le_render_drive_crop(ctx, frame) == nullptr) return 0;
  return pasteToRGBA(ctx, ctx->drive.si[static_cast<size_t>(frame)], out, out_len);
}

int le_paste_crop(le_ctx* ctx, int si, const float* crop, uint8_t* out, size_t out_len) {
  le::capi::clearError(Family::Context);
  if (ctx == nullptr || crop == nullptr || out == nullptr || !validFrame(ctx, si) ||
      out_len < frameBytes(ctx, 3)) {
    le::capi::setError(Family::Context, "le_paste_crop: bad args / out too small");
    return 0;
  }
  return le::capi::guard(Family::Context, "le_paste_crop", 0, [&] {
    // The target frame is copied into out and the crop is composited over it in place.
    std::memcpy(out, ctx->target(si), frameBytes(ctx, 3));
    ctx->paste->composite(crop, 255.0f, ctx->identity.M(si), out, ctx->manifest.W,
                          ctx->manifest.H);
    return 1;
  });
}

const uint8_t* le_paste_last(le_ctx* ctx, int si) {
  le::capi::clearError(Family::Context);
  // Needs a successful render first, since last stays null until one.
  if (ctx == nullptr || ctx->last == nullptr || !validFrame(ctx, si)) {
    le::capi::setError(Family::Context, "le_paste_last: bad args / no prior render");
    return nullptr;
  }
  return le::capi::guard(Family::Context, "le_paste_last", static_cast<const uint8_t*>(nullptr),
                         [&] { return pasteLast(ctx, si); });
}

const uint8_t* le_target_frame(le_ctx* ctx, int si) {
  le::capi::clearError(Family::Context);
  if (ctx == nullptr || !validFrame(ctx, si)) {
    le::capi::setError(Family::Context, "le_target_frame: bad args");
    return nullptr;
  }
  return le::capi::guard(Family::Context, "le_target_frame", static_cast<const uint8_t*>(nullptr),
                         [&] { return ctx->target(si); });
}

}  // extern "C"
