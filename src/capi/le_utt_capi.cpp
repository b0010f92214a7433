// The exported real-time utterance family: thin guarded shells over
// le::UttSession.
#include <algorithm>
#include <cstring>
#include <string>

#include "capi/le_capi.h"
#include "core/le_error.h"
#include "le/le.h"
#include "utterance/le_utt.h"

using le::capi::Family;

// le_utt only inherits le::UttSession's constructors, giving the C handle its own type.
struct le_utt final : le::UttSession {
  using le::UttSession::UttSession;
};

namespace {

// Writes message into the Utt family's error slot.
void fail(const char* message) { le::capi::setError(Family::Utt, message); }

// At most len - 1 characters and a terminating zero, which is also always
// written at buf[len - 1]; nothing when there is no room at all.
void copyText(const std::string& text, char* buf, int len) {
  // A NULL buffer, or a len of 0 or less, writes nothing; after this check len - 1 cannot go
  // negative in the cast below.
  if (buf == nullptr || len < 1) return;
  // For "abcdef" and len 4, n is 3 and buf becomes "abc"; with len 1, n is 0 and only the zero is
  // written.
  const size_t n = std::min(text.size(), static_cast<size_t>(len) - 1);
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  buf[len - 1] = '\0';
}

// NULL strings become empty strings; numeric fields are copied unchanged, with no range check
// here.
le::UttOptions optionsOf(const le_utt_opts& o) {
  le::UttOptions options;
  options.motionDir = o.motion_dir != nullptr ? o.motion_dir : "";
  options.threads = o.threads;
  options.motionArg = o.motion_arg != nullptr ? o.motion_arg : "";
  options.steadyModel = o.steady_model != nullptr ? o.steady_model : "";
  options.eager = o.eager;
  options.endSilenceS = o.end_silence_s;
  options.rampFrames = o.ramp_frames;
  options.interruptRampFrames = o.interrupt_ramp_frames;
  return options;
}

}  // namespace

extern "C" {

const char* le_utt_last_error(void) { return le::capi::lastError(Family::Utt); }

le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts) {
  le::capi::clearError(Family::Utt);
  if (ctx == nullptr || opts == nullptr) {
    fail("le_utt_create: NULL ctx/opts");
    return nullptr;
  }
  return le::capi::guard(Family::Utt, "le_utt_create", static_cast<le_utt*>(nullptr),
                         [&] { return new le_utt(*ctx, optionsOf(*opts)); });
}

le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir) {
  // Value-initialised, so every field except motion_dir is zero or NULL when optionsOf copies it.
  le_utt_opts opts{};
  opts.motion_dir = motion_dir;
  return le_utt_create(ctx, &opts);
}

int le_utt_ready(le_utt* s) {
  le::capi::clearError(Family::Utt);
  if (s == nullptr) {
    fail("le_utt_ready: NULL session");
    return -1;
  }
  return le::capi::guard(Family::Utt, "le_utt_ready", -1, [&] {
    std::string why;
    const int ready = s->ready(&why);
    // Only a negative readiness stores the session's reason as the error; 0 and positive results
    // return with the slot clear.
    if (ready < 0) le::capi::setError(Family::Utt, why);
    return ready;
  });
}

int le_utt_push_audio(le_utt* s, const int16_t* samples, int n) {
  // Unlike its neighbours, this call does not clear the error slot, so an earlier message survives
  // a successful push; it returns 1 on success and 0 on failure, and n of 0 is forwarded.
  if (s == nullptr || samples == nullptr || n < 0) {
    fail("le_utt_push_audio: bad args");
    return 0;
  }
  return le::capi::guard(Family::Utt, "le_utt_push_audio", 0, [&] {
    s->pushAudio(samples, n);
    return 1;
  });
}

void le_utt_end_utterance(le_utt* s) {
  le::capi::clearError(Family::Utt);
  // A NULL session returns quietly without setting an error.
  if (s == nullptr) return;
  le::capi::guard(Family::Utt, "le_utt_end_utterance", 0, [&] {
    s->endUtterance();
    return 0;
  });
}

void le_utt_interrupt(le_utt* s) {
  le::capi::clearError(Family::Utt);
  if (s == nullptr) return;
  le::capi::guard(Family::Utt, "le_utt_interrupt", 0, [&] {
    s->interrupt();
    return 0;
  });
}

int le_utt_frames_available(le_utt* s) {
  le::capi::clearError(Family::Utt);
  // 0 for a NULL session carries no error message.
  if (s == nullptr) return 0;
  return le::capi::guard(Family::Utt, "le_utt_frames_available", 0, [&] { return s->framesAvailable(); });
}

int le_utt_pull_frame(le_utt* s, uint8_t* dst, size_t dst_len, le_utt_frame_info* info) {
  // This call also leaves earlier errors in place; the session decides from dst_len whether the
  // frame fits.
  if (s == nullptr || dst == nullptr) {
    fail("le_utt_pull_frame: bad args");
    return 0;
  }
  return le::capi::guard(Family::Utt, "le_utt_pull_frame", 0, [&] {
    le::UttFrame frame;
    switch (s->pull(dst, dst_len, &frame)) {
      // No frame is not an error: 0 with no message, unlike TooSmall.
      case le::UttSession::Pull::Empty:
        return 0;
      case le::UttSession::Pull::TooSmall:
        fail("le_utt_pull_frame: buffer too small");
        return 0;
      case le::UttSession::Pull::Copied:
        break;
    }
    // info is optional and is filled only after a frame was copied.
    if (info != nullptr) {
      info->frame_no = frame.frameNo;
      // The enum is passed across as its numeric value.
      info->kind = static_cast<int32_t>(frame.kind);
      info->canvas_index = frame.canvasIndex;
      info->speech_index = frame.speechIndex;
    }
    return 1;
  });
}

void le_utt_get_stats(le_utt* s, le_utt_stats* out) {
  le::capi::clearError(Family::Utt);
  // out is left untouched when either pointer is NULL.
  if (s == nullptr || out == nullptr) return;
  le::capi::guard(Family::Utt, "le_utt_get_stats", 0, [&] {
    const le::UttStats stats = s->stats();
    out->frames = stats.frames;
    out->speech_frames = stats.speechFrames;
    out->utterances = stats.utterances;
    out->first_frame_ms = stats.firstFrameMs;
    out->render_ms = stats.renderMs;
    out->state = static_cast<int32_t>(stats.state);
    return 0;
  });
}

int le_utt_render_status(le_utt* s, char* buf, int buf_len, int64_t* failures) {
  le::capi::clearError(Family::Utt);
  // A NULL session gives 0 with failures and buf untouched; otherwise -1 means the session
  // reported a fatal status.
  if (s == nullptr) return 0;
  return le::capi::guard(Family::Utt, "le_utt_render_status", 0, [&] {
    const le::UttRenderStatus status = s->renderStatus();
    if (failures != nullptr) *failures = status.failures;
    // buf may be NULL; longer text is cut to buf_len - 1 characters.
    copyText(status.text, buf, buf_len);
    return status.fatal ? -1 : 0;
  });
}

// No teeth borrow can be attached yet: every session answers "none".
int le_utt_dorurav_stats(le_utt* s, int64_t* composed, int64_t* refused, char* buf, int buf_len) {
  le::capi::clearError(Family::Utt);
  if (s == nullptr) return 0;
  // The zeroing happens only for a non-NULL session.
  if (composed != nullptr) *composed = 0;
  if (refused != nullptr) *refused = 0;
  copyText("", buf, buf_len);
  return 0;
}

// Every argument is ignored: nothing is written through mean, peak or count, and 0 is returned
// even for a NULL session.
int le_utt_dorurav_synth_w(le_utt* s, double* mean, double* peak, int64_t* count) {
  le::capi::clearError(Family::Utt);
  (void)s;
  (void)mean;
  (void)peak;
  (void)count;
  return 0;
}

int le_utt_dorurav_geometry(le_utt* s, char* buf, int buf_len) {
  le::capi::clearError(Family::Utt);
  if (s == nullptr) return 0;
  // A non-NULL session always gets an empty string, as in le_utt_dorurav_stats.
  copyText("", buf, buf_len);
  return 0;
}

// Deleting NULL does nothing.
void le_utt_destroy(le_utt* s) { delete s; }

}  // extern "C"
