// The exported streaming audio-to-expression family: thin guarded shells
// over le::A2xSession and the shared speech encoder.
#include <string>

#include "audio/le_a2x.h"
#include "core/le_error.h"
#include "le/le_a2x.h"

using le::capi::Family;

// The opaque C handle is the session itself with its constructors inherited, so le_a2x_create and
// le_a2x_destroy are plain new and delete.
struct le_a2x final : le::A2xSession {
  using le::A2xSession::A2xSession;
};

namespace {

void fail(const char* message) { le::capi::setError(Family::A2x, message); }

// A computation that failed inside avail or pull keeps the frames made
// before it; the caller learns of it through the last error only.
void reportComputeError(const le_a2x* s) {
  if (!s->computeError().empty()) {
    le::capi::setError(Family::A2x, "le_a2x extend: " + s->computeError());
  }
}

// Shared by both pull calls. The buffers are demanded only when max > 0, and wn is never checked,
// so le_a2x_pull passes nullptr for it. guard is given -1 as the result when the pull throws.
int pullShell(const char* fn, le_a2x* s, int* idx, float* xs, float* xd, float* wn, int max) {
  le::capi::clearError(Family::A2x);
  if (s == nullptr || (max > 0 && (idx == nullptr || xs == nullptr || xd == nullptr))) {
    le::capi::setError(Family::A2x, std::string(fn) + ": NULL session or idx/xs/xd buffer");
    return -1;
  }
  return le::capi::guard(Family::A2x, fn, -1, [&] {
    const int count = s->pull(idx, xs, xd, wn, max);
    // Checked after a successful pull too, so a count of frames can come back together with a set
    // last error.
    reportComputeError(s);
    return count;
  });
}

}  // namespace

extern "C" {

const char* le_a2x_last_error(void) { return le::capi::lastError(Family::A2x); }

int le_a2x_preload_w2v(const char* path) {
  le::capi::clearError(Family::A2x);
  return le::capi::guard(Family::A2x, "le_a2x_preload_w2v", 0,
                         [&] { return le::w2v::preloadSharedEncoder(path) ? 1 : 0; });
}

le_a2x* le_a2x_create(const char* bundle_dir, int threads) {
  le::capi::clearError(Family::A2x);
  if (bundle_dir == nullptr) {
    fail("le_a2x_create: NULL bundle_dir");
    return nullptr;
  }
  return le::capi::guard(Family::A2x, "le_a2x_create", static_cast<le_a2x*>(nullptr),
                         [&] { return new le_a2x(bundle_dir, threads); });
}

void le_a2x_destroy(le_a2x* s) { delete s; }

// These accessors answer a NULL session with a neutral value and neither clear nor set the last
// error.
int le_a2x_nt(const le_a2x* s) { return s ? s->frameCount() : 0; }

// 1 when the session reports a width output, which le_a2x_deltas_wn requires.
int le_a2x_width(const le_a2x* s) { return s && s->hasWidth() ? 1 : 0; }

void le_a2x_set_eager(le_a2x* s, int eager) {
  le::capi::clearError(Family::A2x);
  if (s == nullptr) return fail("le_a2x_set_eager: NULL session");
  s->setEager(eager);
}

int le_a2x_push(le_a2x* s, const float* pcm, int n) {
  le::capi::clearError(Family::A2x);
  if (s == nullptr) {
    fail("le_a2x_push: NULL session");
    return 0;
  }
  // NULL pcm is accepted when n <= 0, so an empty push still returns 1.
  if (pcm == nullptr && n > 0) {
    fail("le_a2x_push: NULL pcm with n > 0");
    return 0;
  }
  return le::capi::guard(Family::A2x, "le_a2x_push", 0, [&] {
    s->push(pcm, n);
    return 1;
  });
}

void le_a2x_finish(le_a2x* s) {
  le::capi::clearError(Family::A2x);
  if (s == nullptr) return fail("le_a2x_finish: NULL session");
  s->finish();
}

// The 64-bit total is clamped for the int result: 3,000,000,000 reads as 2147483647. A NULL
// session gives -1 without setting an error.
int le_a2x_total(const le_a2x* s) {
  if (s == nullptr) return -1;
  const int64_t total = s->total();
  return total > INT32_MAX ? INT32_MAX : static_cast<int>(total);
}

void le_a2x_reset(le_a2x* s, int start, int dir, int loop) {
  le::capi::clearError(Family::A2x);
  if (s == nullptr) return fail("le_a2x_reset: NULL session");
  // Any nonzero loop value means looping.
  s->reset(start, dir, loop != 0);
}

int le_a2x_avail(le_a2x* s) {
  le::capi::clearError(Family::A2x);
  if (s == nullptr) {
    fail("le_a2x_avail: NULL session");
    return 0;
  }
  return le::capi::guard(Family::A2x, "le_a2x_avail", 0, [&] {
    const int ready = s->avail();
    reportComputeError(s);
    return ready;
  });
}

int le_a2x_pull(le_a2x* s, int* idx, float* xs, float* xd, int max) {
  return pullShell("le_a2x_pull", s, idx, xs, xd, nullptr, max);
}

int le_a2x_pull_wn(le_a2x* s, int* idx, float* xs, float* xd, float* wn, int max) {
  return pullShell("le_a2x_pull_wn", s, idx, xs, xd, wn, max);
}

// wn is passed as nullptr here. pcm and out are required only when n > 0; -1 covers both bad
// arguments and a thrown failure.
int le_a2x_deltas(le_a2x* s, const float* pcm, int n, float* out, int cap) {
  le::capi::clearError(Family::A2x);
  if (s == nullptr || (n > 0 && (pcm == nullptr || out == nullptr))) {
    fail("le_a2x_deltas: NULL session, pcm or out");
    return -1;
  }
  return le::capi::guard(Family::A2x, "le_a2x_deltas", -1,
                         [&] { return s->deltas(pcm, n, out, nullptr, cap); });
}

int le_a2x_deltas_wn(le_a2x* s, const float* pcm, int n, float* out, float* wn, int cap) {
  le::capi::clearError(Family::A2x);
  if (s == nullptr) {
    fail("le_a2x_deltas_wn: NULL session");
    return -1;
  }
  // Checked before the buffer tests, so a session without a width output gets -3 even when it is
  // also given NULL buffers.
  if (!s->hasWidth()) {
    fail("le_a2x_deltas_wn: encoder declares no wn output");
    return -3;
  }
  if (n > 0 && (pcm == nullptr || out == nullptr || wn == nullptr)) {
    fail("le_a2x_deltas_wn: NULL pcm, out or wn");
    return -1;
  }
  // A failure reads as one of the whole-utterance call, whose work it is.
  return le::capi::guard(Family::A2x, "le_a2x_deltas", -1,
                         [&] { return s->deltas(pcm, n, out, wn, cap); });
}

}  // extern "C"
