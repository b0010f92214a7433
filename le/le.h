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

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_H */
