// The exported render-context family and the bundle-path calls: thin guarded
// shells over le::RenderContext and the member resolution.
#include "capi/le_capi.h"

#include <cstring>
#include <string>

#include "bundle/le_pkv.h"
#include "core/le_error.h"
#include "core/le_fs.h"
#include "kernels/le_pool.h"
#include "le/le.h"

using le::capi::Family;

namespace {

// Copies `s` with its terminator when it fits; otherwise writes "".
bool copyOut(const std::string& s, char* out, size_t outLen) {
  // Needs room for the terminator: "abc" needs outLen 4. An embedded zero byte is refused because
  // a C caller would read a shorter path. outLen must be at least 1, since out[0] is written.
  if (s.size() + 1 > outLen || s.find('\0') != std::string::npos) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

void fail(const char* message) { le::capi::setError(Family::Context, message); }

// out must hold 4 * pixels bytes; every alpha byte is set to 255.
void expandToRGBA(const uint8_t* rgb, size_t pixels, uint8_t* out) {
  for (size_t i = 0; i < pixels; ++i) {
    out[4 * i + 0] = rgb[3 * i + 0];
    out[4 * i + 1] = rgb[3 * i + 1];
    out[4 * i + 2] = rgb[3 * i + 2];
    out[4 * i + 3] = 255;
  }
}

const char* const kRgbaTooSmall = "le_render_*_rgba: out buffer too small";

}  // namespace

extern "C" {

const char* le_last_error(void) { return le::capi::lastError(Family::Context); }

// Returns 1 when the resolved member can be opened, and 0 when its path was written but the file
// cannot be read. It returns -1 on bad arguments, a path that does not fit, or a throw. guardQuiet
// and the absent clearError leave the family's last error as it was. Resolving may unpack a
// container first.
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
    fail("le_bundle_resolve_handle: bad args");
    if (out != nullptr && out_len > 0) out[0] = '\0';
    return -1;
  }
  out[0] = '\0';
  // On success out holds the directory, which may be a freshly unpacked container.
  return le::capi::guard(Family::Context, "le_bundle_resolve_handle", -1, [&] {
    if (!copyOut(le::resolveBundlePath(bundle), out, out_len)) {
      fail("le_bundle_resolve_handle: buffer too small");
      return -1;
    }
    return 1;
  });
}

le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads, const char* ep) {
  le::capi::clearError(Family::Context);
  if (bundle_dir == nullptr || model_key == nullptr) {
    fail("le_create: NULL bundle_dir/model_key");
    return nullptr;
  }
  return le::capi::guard(Family::Context, "le_create", static_cast<le_ctx*>(nullptr), [&] {
    // A thread count below 1 means the pool's count, and a NULL ep becomes the empty string.
    return new le_ctx(bundle_dir, model_key, threads < 1 ? le::pool::threads() : threads,
                      ep != nullptr ? ep : "");
  });
}

void le_destroy(le_ctx* ctx) { delete ctx; }

// Size getters return 0 for a NULL context, which callers must not take for a real dimension.
int le_nt(le_ctx* ctx) { return ctx ? ctx->frameCount() : 0; }
int le_width(le_ctx* ctx) { return ctx ? ctx->width() : 0; }
int le_height(le_ctx* ctx) { return ctx ? ctx->height() : 0; }
int le_crop(le_ctx* ctx) { return ctx ? ctx->crop() : 0; }
int le_drive_frames(le_ctx* ctx) { return ctx ? ctx->driveRows() : 0; }
// A constant that needs no context.
int le_host_kp_rows(void) { return le::kHostKpRows; }

const float* le_render_kp_crop(le_ctx* ctx, int si, const float* kp_source,
                               const float* kp_driving) {
  le::capi::clearError(Family::Context);
  if (ctx == nullptr || kp_source == nullptr || kp_driving == nullptr || !ctx->validFrame(si)) {
    fail("le_render_kp_crop: bad args");
    return nullptr;
  }
  return le::capi::guard(Family::Context, "le_render_kp_crop", static_cast<const float*>(nullptr),
                         [&] { return ctx->render(si, kp_source, kp_driving); });
}

const float* le_render_drive_crop(le_ctx* ctx, int frame) {
  le::capi::clearError(Family::Context);
  if (ctx == nullptr || !ctx->validDriveRow(frame)) {
    fail("le_render_drive_crop: bad frame index");
    return nullptr;
  }
  return le::capi::guard(Family::Context, "le_render_drive_crop",
                         static_cast<const float*>(nullptr),
                         [&] { return ctx->renderDrive(frame); });
}

int le_render_kp_rgba(le_ctx* ctx, int si, const float* kp_source, const float* kp_driving,
                      uint8_t* out, size_t out_len) {
  le::capi::clearError(Family::Context);
  if (ctx == nullptr || kp_source == nullptr || kp_driving == nullptr || !ctx->validFrame(si)) {
    fail("le_render_kp_crop: bad args");
    return 0;
  }
  // Checked before any work: a call that cannot deliver must not render.
  if (out == nullptr || out_len < ctx->frameBytes(4)) {
    fail(kRgbaTooSmall);
    return 0;
  }
  // le_render_kp_crop clears and sets the error on its own. The crop it renders is what pasteLast
  // composites below.
  if (le_render_kp_crop(ctx, si, kp_source, kp_driving) == nullptr) return 0;
  return le::capi::guard(Family::Context, "le_paste_last", 0, [&] {
    // frameBytes(1) is passed as the pixel count, matching the frameBytes(4) bytes checked above.
    expandToRGBA(ctx->pasteLast(si), ctx->frameBytes(1), out);
    return 1;
  });
}

int le_render_drive_rgba(le_ctx* ctx, int frame, uint8_t* out, size_t out_len) {
  le::capi::clearError(Family::Context);
  if (ctx == nullptr || !ctx->validDriveRow(frame)) {
    fail("le_render_drive_crop: bad frame index");
    return 0;
  }
  if (out == nullptr || out_len < ctx->frameBytes(4)) {
    fail(kRgbaTooSmall);
    return 0;
  }
  if (le_render_drive_crop(ctx, frame) == nullptr) return 0;
  return le::capi::guard(Family::Context, "le_paste_last", 0, [&] {
    // driveFrame maps the drive row to the canvas frame the crop is pasted onto.
    expandToRGBA(ctx->pasteLast(ctx->driveFrame(frame)), ctx->frameBytes(1), out);
    return 1;
  });
}

int le_paste_crop(le_ctx* ctx, int si, const float* crop, uint8_t* out, size_t out_len) {
  le::capi::clearError(Family::Context);
  // out must hold frameBytes(3) bytes of packed RGB, checked before any paste is done.
  if (ctx == nullptr || crop == nullptr || out == nullptr || !ctx->validFrame(si) ||
      out_len < ctx->frameBytes(3)) {
    fail("le_paste_crop: bad args / out too small");
    return 0;
  }
  return le::capi::guard(Family::Context, "le_paste_crop", 0, [&] {
    ctx->paste(si, crop, out);
    return 1;
  });
}

const uint8_t* le_paste_last(le_ctx* ctx, int si) {
  le::capi::clearError(Family::Context);
  // A NULL lastCrop means no render has happened yet, so there is nothing to paste.
  if (ctx == nullptr || ctx->lastCrop() == nullptr || !ctx->validFrame(si)) {
    fail("le_paste_last: bad args / no prior render");
    return nullptr;
  }
  return le::capi::guard(Family::Context, "le_paste_last", static_cast<const uint8_t*>(nullptr),
                         [&] { return ctx->pasteLast(si); });
}

const uint8_t* le_target_frame(le_ctx* ctx, int si) {
  le::capi::clearError(Family::Context);
  if (ctx == nullptr || !ctx->validFrame(si)) {
    fail("le_target_frame: bad args");
    return nullptr;
  }
  return le::capi::guard(Family::Context, "le_target_frame", static_cast<const uint8_t*>(nullptr),
                         [&] { return ctx->targetFrame(si); });
}

}  // extern "C"
