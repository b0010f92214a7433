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

/* The render-context family's last error on this thread: "" when none,
 * never NULL. Valid until the family's next call on this thread. */
LE_API const char* le_last_error(void);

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

#ifdef __cplusplus
}
#endif

#endif /* LE_LE_H */
