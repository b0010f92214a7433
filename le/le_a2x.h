/*
 * dozor_core: streaming audio to expression.
 *
 * Speech (16 kHz mono float PCM, -1..1) is pushed as it arrives and comes
 * back as keypoint frames at 25 per second (one per 640 samples): a base
 * pose from the bundle's idle keypoint track and that pose plus the
 * predicted expression delta, 63 floats each (21 rows of x, y, z).
 *
 * The speech encoder is shared by every session of the process: it is
 * loaded from $W2V_ONNX (or le_a2x_preload_w2v) on first use, with the
 * short-window trunk and head pair beside it when one is found. A session
 * is used by one thread at a time; different sessions may run at once.
 *
 * Calling order: create, then any interleaving of push, avail and pull,
 * then finish, then avail and pull until le_a2x_total frames were pulled,
 * then reset for the next utterance, and destroy. Failures are reported
 * through le_a2x_last_error(), cleared when a call of the family starts;
 * nothing is ever thrown across this boundary.
 *
 * Samples that are not finite (NaN, infinities) are read as 0 by
 * le_a2x_push and le_a2x_deltas, so that one bad sample cannot spoil the
 * frames around it or any later utterance.
 */
#ifndef LE_LE_A2X_H
#define LE_LE_A2X_H

#include "le/le.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct le_a2x le_a2x;

/* This thread's last error of the le_a2x_* family (le_a2x_preload_w2v
 * included): "" when none, never NULL. Valid until the family's next call
 * on this thread. */
LE_API const char* le_a2x_last_error(void);

/* Loads the shared speech encoder from `path` (NULL or "" means $W2V_ONNX)
 * ahead of the first session; the first encoder loaded serves the whole
 * process. 1 when it is loaded, 0 on failure or when neither a path nor
 * $W2V_ONNX is given. */
LE_API int le_a2x_preload_w2v(const char* path);

/* Opens the streaming model of the bundle `bundle_dir` (a directory or a
 * container: a2x_meta.json, a2x_pos.f32, a2x_norm.f32, xs_target.bin and
 * the encoder and decoder models) over the shared speech encoder.
 * threads < 1, or not below the library's default, uses that default.
 * NULL on failure. */
LE_API le_a2x* le_a2x_create(const char* bundle_dir, int threads);

/* Releases the session; the shared speech encoder stays. NULL is ignored. */
LE_API void le_a2x_destroy(le_a2x* s);

/* Idle keypoint frames of the bundle (base poses); 0 for NULL. */
LE_API int le_a2x_nt(const le_a2x* s);

/* 1 when the encoder has the per-frame "wn" output, else 0 (also NULL). */
LE_API int le_a2x_width(const le_a2x* s);

/* Stores an eagerness value for the caller; nothing here depends on it. */
LE_API void le_a2x_set_eager(le_a2x* s, int eager);

/* Appends n samples (nothing when n <= 0), also after finish. 1 on
 * success; 0 when s is NULL or pcm is NULL with n > 0 (nothing appended). */
LE_API int le_a2x_push(le_a2x* s, const float* pcm, int n);

/* Marks the end of the utterance: all pushed audio becomes usable. */
LE_API void le_a2x_finish(le_a2x* s);

/* ceil(samples / 640) after finish; -1 before finish or for NULL. */
LE_API int le_a2x_total(const le_a2x* s);

/* Starts a new utterance: all audio and frames are dropped and base poses
 * are walked from idle frame `start` in direction `dir` (+1 when >= 0,
 * else -1), wrapping around when `loop` is non-zero, else back and forth. */
LE_API void le_a2x_reset(le_a2x* s, int start, int dir, int loop);

/* Computes at most one step (8 frames with the short-window encoder,
 * else 64) and returns the frames computed but not yet pulled, never
 * negative. A failed computation sets the last error ("le_a2x extend: ")
 * and keeps the frames made before it. */
LE_API int le_a2x_avail(le_a2x* s);

/* Delivers up to `max` frames in order: idx[i] the base pose's idle frame,
 * xs the base pose and xd the base pose plus delta, 63 floats per frame
 * (room for max frames each). Computes first when nothing is waiting.
 * Returns the count (0 when max < 1, without computing); -1 when s is
 * NULL or a buffer is NULL with max > 0. */
LE_API int le_a2x_pull(le_a2x* s, int* idx, float* xs, float* xd, int max);

/* As le_a2x_pull, also writing one "wn" value per frame to `wn` when it is
 * not NULL (0 when the encoder has no "wn" output). */
LE_API int le_a2x_pull_wn(le_a2x* s, int* idx, float* xs, float* xd, float* wn, int max);

/* Whole-utterance deltas, independent of the stream: writes F =
 * ceil(n / 640) frames of 63 floats (no base pose) to `out` (room for `cap`
 * frames) and returns F; 0 when n < 1; -2 when cap < F (nothing written);
 * -1 on failure or when s, pcm or out is NULL with n > 0. */
LE_API int le_a2x_deltas(le_a2x* s, const float* pcm, int n, float* out, int cap);

/* As le_a2x_deltas, also writing the F "wn" values to `wn`; -3 when the
 * encoder has no "wn" output, -1 when wn is NULL with n > 0. */
LE_API int le_a2x_deltas_wn(le_a2x* s, const float* pcm, int n, float* out, float* wn, int cap);

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_A2X_H */
