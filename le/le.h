/*
 * dozor_core: make a photographic avatar speak.
 *
 * Plain C interface. Handles are opaque and created/destroyed in pairs;
 * output buffers belong to the caller and come with their length. Every
 * family keeps a per-thread last-error string, cleared when one of its calls
 * starts and read with that family's *_last_error(); no exception ever
 * crosses this boundary.
 */
#ifndef LE_LE_H
#define LE_LE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LE_API __attribute__((visibility("default")))
#else
#define LE_API
#endif

#ifdef __cplusplus
namespace le {
/* Keypoint rows of one host keypoint set: 21 rows of (x, y, z). */
inline constexpr int kHostKpRows = 21;
}  // namespace le
extern "C" {
#endif

/* ---- Render context ---------------------------------------------------
 * One context per opened bundle. Calls on one context must be serialised by
 * the caller; different contexts are independent. Crops are three planes
 * (R, G, B) of crop x crop floats in 0..1; canvas frames are W x H pixels of
 * 3 bytes (R, G, B), rows top to bottom, no padding. */
typedef struct le_ctx le_ctx;

/* The render-context family's last error on this thread: "" when none,
 * never NULL. Valid until the family's next call on this thread. */
LE_API const char* le_last_error(void);

/* Opens the bundle at `bundle_dir` (a directory or a container) with the
 * renderer model `model_key` (the member "model_" + key + ".onnx").
 * threads < 1 uses the library's default thread count; `ep` NULL or "" is
 * the CPU. Returns NULL on failure (see le_last_error()). */
LE_API le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads,
                         const char* ep);

/* Releases the context and everything it returned. NULL is ignored. */
LE_API void le_destroy(le_ctx* ctx);

/* Canvas frame count, canvas width and height, crop side and number of
 * idle drive rows; 0 for NULL. */
LE_API int le_nt(le_ctx* ctx);
LE_API int le_width(le_ctx* ctx);
LE_API int le_height(le_ctx* ctx);
LE_API int le_crop(le_ctx* ctx);
LE_API int le_drive_frames(le_ctx* ctx);

/* Keypoint rows per keypoint set: 21 rows of (x, y, z), 63 floats. */
LE_API int le_host_kp_rows(void);

/* Renders the crop of canvas frame si (0 <= si < le_nt) for 63 source and
 * 63 driving keypoint floats. The crop belongs to the context and stays
 * valid until the next render on it. NULL on failure. */
LE_API const float* le_render_kp_crop(le_ctx* ctx, int si, const float* kp_source,
                                      const float* kp_driving);

/* Renders idle drive row `frame` (0 <= frame < le_drive_frames). */
LE_API const float* le_render_drive_crop(le_ctx* ctx, int frame);

/* Render, then paste into the canvas frame and expand to RGBA (alpha 255)
 * into `out` of at least W x H x 4 bytes. 1 on success, 0 on failure. */
LE_API int le_render_kp_rgba(le_ctx* ctx, int si, const float* kp_source,
                             const float* kp_driving, uint8_t* out, size_t out_len);
LE_API int le_render_drive_rgba(le_ctx* ctx, int frame, uint8_t* out, size_t out_len);

/* Copies canvas frame si into `out` (at least W x H x 3 bytes) and pastes
 * `crop` into it. 1 on success, 0 on failure. */
LE_API int le_paste_crop(le_ctx* ctx, int si, const float* crop, uint8_t* out, size_t out_len);

/* Pastes the crop of the last successful render into canvas frame si. The
 * frame belongs to the context and stays valid until the next
 * le_paste_last or RGBA render. NULL on failure. */
LE_API const uint8_t* le_paste_last(le_ctx* ctx, int si);

/* Canvas frame si as decoded from the bundle (cached after the first
 * call); valid until le_destroy. NULL on failure. */
LE_API const uint8_t* le_target_frame(le_ctx* ctx, int si);

/* ---- Bundle paths ------------------------------------------------------ */

/* Resolves `bundle` (a directory, a .pkv container, or a path whose ".pkv"
 * sibling is a container; a container is unpacked once) and then the logical
 * member name `member` inside it, accepting both the legacy and the current
 * member names. Writes the path with its terminating zero into `out`.
 * Returns 1 when the member exists and can be read, 0 when the path was
 * written but the member cannot be opened, and -1 when an argument is NULL,
 * out_len is 0, the path does not fit (out then holds "") or the bundle
 * cannot be resolved. Leaves le_last_error() untouched. */
LE_API int le_bundle_resolve_member(const char* bundle, const char* member, char* out,
                                    size_t out_len);

/* Resolves `bundle` to its directory (unpacking a container once) and writes
 * the directory path with its terminating zero into `out`. Returns 1 on
 * success and -1 on failure, with the reason in le_last_error() and "" in
 * `out` when it has room. */
LE_API int le_bundle_resolve_handle(const char* bundle, char* out, size_t out_len);

/* ---- Chunked audio deltas ----------------------------------------------
 * One 63-value keypoint delta per 40 ms frame for a whole utterance of
 * 16 kHz mono float PCM. A handle is used by one thread at a time. */
typedef struct le_fca le_fca;

/* This thread's last error of the le_fca_* family: "" when none. */
LE_API const char* le_fca_last_error(void);

/* Opens the speech encoder `w2v_onnx` and the delta decoder `fca_onnx`;
 * threads < 1 uses the library's default. NULL on failure. */
LE_API le_fca* le_fca_create(const char* w2v_onnx, const char* fca_onnx, int threads);

/* Writes F = ceil(n / 640) deltas of 63 floats to `out` (room for `cap`
 * frames) and returns F; 0 when n < 1; -1 when cap < F (no message: the
 * error reads "") or on failure (see le_fca_last_error()). */
LE_API int le_fca_deltas(le_fca* fca, const float* pcm, int n, float* out, int cap);

/* Releases the handle. NULL is ignored. */
LE_API void le_fca_destroy(le_fca* fca);

/* ---- Offline stream ------------------------------------------------------
 * A whole utterance to finished canvas frames: deltas from le_fca, a base
 * pose walked back and forth over the bundle's idle keypoints, crops
 * rendered ahead on a second thread while this thread pastes them. */
typedef struct le_stream le_stream;

/* Receives frame `index` (0, 1, ... in order) as width x height RGB bytes,
 * valid only during the call. */
typedef void (*le_stream_frame_fn)(void* user, int index, const uint8_t* rgb, int width,
                                   int height);

/* This thread's last error of the le_stream_* family: "" when none. */
LE_API const char* le_stream_last_error(void);

/* Opens `bundle_dir` with the renderer model "render" and the decoder
 * bundle_dir/fca_stream.onnx over the speech encoder `w2v_onnx`. `skip`
 * leading audio frames give no video frame; every delta is multiplied by
 * `gain`. NULL on failure. */
LE_API le_stream* le_stream_create(const char* bundle_dir, const char* w2v_onnx, int threads,
                                   int skip, float gain);

/* Renders n samples of 16 kHz mono float PCM and hands every finished frame
 * to `callback` (which may be NULL) in order. Returns the number of frames
 * delivered, or -1 on failure. */
LE_API int le_stream_run(le_stream* stream, const float* pcm, int n, le_stream_frame_fn callback,
                         void* user);

/* Canvas width and height of the stream's frames; 0 for NULL. */
LE_API int le_stream_width(const le_stream* stream);
LE_API int le_stream_height(const le_stream* stream);

/* Releases the stream and its context. NULL is ignored. */
LE_API void le_stream_destroy(le_stream* stream);

/* ---- Real-time utterance session ---------------------------------------
 * Push speech as it arrives, pull finished canvas frames (W x H x 3 bytes,
 * RGB, the context's canvas) at the display rate. Between utterances the
 * session delivers the idle loop (the canvas frames in order, at most one
 * waiting at a time); during speech, frames driven by the streaming audio
 * model of `motion_dir`; after speech, a few ramp frames that glide the face
 * back to the idle pose. Frames are made as fast as the host takes them:
 * the host's pull rate sets the frame rate.
 *
 * Calling order: le_utt_create, then poll le_utt_ready until it is not 0
 * (pull frames meanwhile: idle frames flow from the start), then any number
 * of utterances, each a run of le_utt_push_audio closed by
 * le_utt_end_utterance (or by end_silence_s without audio, or cut short by
 * le_utt_interrupt), then le_utt_destroy.
 *
 * Every call may come from any thread, except that le_utt_destroy must not
 * race with any other call on the same session: calling anything on a
 * session after (or while) destroying it is the host's fault and undefined.
 * One session per context at a time; the context must outlive the session,
 * and the host must not render or paste on it while the session lives. */
typedef struct le_utt le_utt;

/* Options of le_utt_create. A zero-filled record with motion_dir set is the
 * default configuration. */
typedef struct le_utt_opts {
  /* Directory (or container) of the streaming audio model: it must hold
   * a2x_enc_stream.onnx; $W2V_ONNX names the speech encoder. Required. */
  const char* motion_dir;
  /* Threads of the streaming session; < 1: the context's. */
  int threads;
  /* Passed to the motion generator back end; NULL reads as "". */
  const char* motion_arg;
  /* Renderer model key of the chunk renderer, which renders several speech
   * frames per call: NULL or "" means "b24_fp32", "-" none. $LE_STEADY_MODEL,
   * when set (even to ""), replaces it; "" there also means none. A bundle
   * without that model renders speech frame by frame. */
  const char* steady_model;
  /* >= 1: the streaming session's eagerness as given. -2: hybrid mode (3
   * while little is buffered, 24 once 24 frames are ahead, back to 3 below
   * 12). Anything else: -1, with hybrid mode when $LE_UTT_HYBRID is set, not
   * empty and not "0". */
  int eager;
  /* Seconds without new audio after which an utterance ends: 0 means 0.6,
   * negative never (only le_utt_end_utterance ends it). */
  double end_silence_s;
  /* Ramp frames after an utterance (< 1: 6) and after an interrupt (< 1: 4). */
  int ramp_frames;
  int interrupt_ramp_frames;
} le_utt_opts;

/* What le_utt_pull_frame tells about the frame it copied. */
typedef struct le_utt_frame_info {
  int64_t frame_no;     /* composition order from 0; frames an interrupt dropped leave gaps */
  int32_t kind;         /* 0 idle (the canvas frame itself), 1 speech, 2 ramp */
  int32_t canvas_index; /* the canvas frame it was composed on, 0 .. le_nt - 1 */
  int32_t speech_index; /* speech frames: index within the utterance from 0; else -1 */
} le_utt_frame_info;

typedef struct le_utt_stats {
  int64_t frames;        /* frames the host pulled */
  int64_t speech_frames; /* of which speech frames */
  int64_t utterances;    /* utterances whose first speech frame was composed */
  double first_frame_ms; /* latest utterance: first push to its first composed speech frame */
  double render_ms;      /* moving average of the work per speech frame (0.9 old + 0.1 new) */
  int32_t state;         /* 0 idle, 1 pending (audio, no speech frame yet), 2 speaking, 3 ramp */
} le_utt_stats;

/* This thread's last error of the le_utt_* family: "" when none, never
 * NULL. Every call of the family clears it first, except le_utt_push_audio
 * and le_utt_pull_frame, which only set it when they fail. */
LE_API const char* le_utt_last_error(void);

/* Opens a session on `ctx` and starts its threads; the streaming session
 * warms up in the background (see le_utt_ready). NULL on failure:
 * "le_utt_create: NULL ctx/opts", "le_utt_create: opts.motion_dir
 * required", ... */
LE_API le_utt* le_utt_create(le_ctx* ctx, const le_utt_opts* opts);

/* le_utt_create with a zero-filled record and motion_dir set. */
LE_API le_utt* le_utt_open(le_ctx* ctx, const char* motion_dir);

/* 1 ready to speak, 0 still warming up, -1 the streaming session could not
 * be opened (for good: the session keeps serving idle frames but never
 * speaks; le_utt_last_error says why). -1 for NULL. */
LE_API int le_utt_ready(le_utt* s);

/* Appends n samples of 16 kHz mono speech (scaled by 2^-15) to the current
 * utterance, starting one when none is under way. n = 0 only refreshes the
 * time of the last push (which the silence end counts from). Audio pushed
 * before le_utt_ready returned 1 is discarded. 1, or 0 with
 * "le_utt_push_audio: bad args" for a NULL session or samples or n < 0. */
LE_API int le_utt_push_audio(le_utt* s, const int16_t* samples, int n);

/* Ends the current utterance: its remaining audio is spoken, then the face
 * ramps back to idle. Does nothing when no utterance is under way. */
LE_API void le_utt_end_utterance(le_utt* s);

/* Cuts the current utterance short: pending audio and every undelivered
 * frame are dropped at once (le_utt_frames_available is 0 on return), and
 * the next frames ramp from the pose of the last frame the host pulled
 * (straight to idle when that was an idle frame or nothing was pulled). */
LE_API void le_utt_interrupt(le_utt* s);

/* Frames composed and waiting to be pulled (0 .. 8); 0 for NULL. */
LE_API int le_utt_frames_available(le_utt* s);

/* Copies the oldest waiting frame into dst (at least W x H x 3 bytes) and
 * describes it in *info (may be NULL). 1 when a frame was copied; 0 when
 * none waits (the error string is left alone), 0 with "le_utt_pull_frame:
 * buffer too small" when dst_len is short (the frame stays queued), 0 with
 * "le_utt_pull_frame: bad args" for a NULL session or dst. */
LE_API int le_utt_pull_frame(le_utt* s, uint8_t* dst, size_t dst_len, le_utt_frame_info* info);

/* Fills *out; does nothing when s or out is NULL. */
LE_API void le_utt_get_stats(le_utt* s, le_utt_stats* out);

/* Render failures so far: their count in *failures (may be NULL) and the
 * latest as "ep=<provider> <stage>: <message>" in buf (at most buf_len - 1
 * characters and a terminating zero; nothing when buf is NULL or buf_len
 * < 1). -1 once a fatal failure (a speech or ramp frame that could not be
 * rendered) was recorded, else 0; 0 for NULL. Failures never stop the
 * session. */
LE_API int le_utt_render_status(le_utt* s, char* buf, int buf_len, int64_t* failures);

/* The teeth borrow of the session. Without one attached:
 * le_utt_dorurav_stats returns 0 with *composed and *refused 0 and ""
 * in buf; le_utt_dorurav_synth_w returns 0 and writes nothing;
 * le_utt_dorurav_geometry writes "" and returns 0 (nothing when buf is
 * NULL or buf_len < 1). Pointers may be NULL. */
LE_API int le_utt_dorurav_stats(le_utt* s, int64_t* composed, int64_t* refused, char* buf,
                                int buf_len);
LE_API int le_utt_dorurav_synth_w(le_utt* s, double* mean, double* peak, int64_t* count);
LE_API int le_utt_dorurav_geometry(le_utt* s, char* buf, int buf_len);

/* Stops and joins the session's threads (a render in progress is cut
 * short) and frees it. NULL is ignored. */
LE_API void le_utt_destroy(le_utt* s);

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_H */
