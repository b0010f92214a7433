// The real-time utterance session: speech pushed by a host becomes finished
// canvas frames that the host pulls at its own rate. A run thread schedules
// everything; a warm thread opens the streaming audio-to-expression session
// and the chunk renderer; a dispatch thread drives the streaming session; a
// paste thread (when pasting is pipelined) composes pictures into an
// eight-slot frame ring. Between utterances the ring gets the idle loop, one
// canvas frame at a time; after speech the face glides back to the idle pose
// over a few ramp frames. Production is paced by back-pressure from the ring
// and the queues, never by a clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace le {

class RenderContext;

inline constexpr int kUttRingSlots = 8;
inline constexpr int kUttKpFloats = 63;  // 21 rows of (x, y, z)

// What a host asks for. Zero and empty fields take the defaults.
struct UttOptions {
  std::string motionDir;    // required
  int threads = 0;          // < 1: the context's
  std::string motionArg;    // for the motion generator back end
  std::string steadyModel;  // "": "b24_fp32"; "-": no chunk renderer
  int eager = 0;            // >= 1 as given; -2 hybrid; else -1, hybrid by LE_UTT_HYBRID
  double endSilenceS = 0;   // 0: 0.6 s; < 0: only an explicit end ends an utterance
  int rampFrames = 0;       // < 1: 6
  int interruptRampFrames = 0;  // < 1: 4
};

// The options after defaults and environment switches.
struct UttConfig {
  std::string motionDir;    // as given
  std::string motionArg;
  int threads = 1;
  std::string steadyModel;  // "" when there is no chunk renderer
  int eager = -1;
  bool hybrid = false;
  int endSilenceMs = 600;   // -1: no silence end
  int rampFrames = 6;
  int interruptRampFrames = 4;
  bool streamingA2x = false;  // the motion directory holds a2x_enc_stream.onnx
  bool pipelinePaste = false;
  bool stageReport = false;
};

// Resolves `o` for a context with `contextThreads` threads, reading
// LE_STEADY_MODEL (when set, even empty, it replaces the model; "" and "-"
// mean no chunk renderer), LE_UTT_HYBRID (set, not empty and not "0": hybrid
// unless `eager` decides), LE_UTT_PIPELINE_PASTE (non-empty: its integer
// value decides; otherwise pasting is pipelined with the streaming back end)
// and LE_UTT_STAGE_REPORT (set: the stage report at destruction). Throws
// "opts.motion_dir required" for an empty directory.
UttConfig resolveUttConfig(const UttOptions& o, int contextThreads);

// Hybrid eagerness with hysteresis: 3 (a little ahead, low latency) until 24
// frames are ahead, then 24 until fewer than 12 are. `mode` (0 or 1) carries
// the state; it changes only while an utterance is active.
int hybridEager(int* mode, int64_t ahead, bool active);

enum class UttKind : int { Idle = 0, Speech = 1, Ramp = 2 };
enum class UttState : int { Idle = 0, Pending = 1, Speaking = 2, Ramp = 3 };

// One delivered frame.
struct UttFrame {
  int64_t frameNo = 0;  // composition order over the session's life
  UttKind kind = UttKind::Idle;
  int canvasIndex = 0;
  int speechIndex = -1;  // within its utterance; -1 for idle and ramp frames
  std::array<float, kUttKpFloats> kp{};  // driving keypoints; zeros for idle frames
};

struct UttStats {
  int64_t frames = 0;        // pulled
  int64_t speechFrames = 0;  // pulled speech frames
  int64_t utterances = 0;    // whose first speech frame was composed
  double firstFrameMs = 0;   // latest utterance: first push to its first composed speech frame
  double renderMs = 0;       // moving average per speech frame
  UttState state = UttState::Idle;
};

// Failures are counted and the latest described; a fatal one stays flagged.
struct UttRenderStatus {
  int64_t failures = 0;
  bool fatal = false;
  std::string text;
};

// Work figures beyond the host's view, for tests and the soak.
struct UttCounters {
  int64_t dispatches = 0;   // requests the streaming session served
  int64_t chunkFrames = 0;  // speech frames rendered by the chunk renderer
  int64_t idleQueued = 0;   // idle frames sent towards the ring
};

class UttSession {
 public:
  // Starts the threads on `ctx`, which must outlive the session and must
  // not be rendered on by anyone else meanwhile. Throws std::runtime_error
  // for bad options; a streaming session that cannot be opened is reported
  // by ready() instead.
  UttSession(RenderContext& ctx, const UttOptions& options);
  // Stops and joins every thread, cutting short a render in progress.
  ~UttSession();
  UttSession(const UttSession&) = delete;
  UttSession& operator=(const UttSession&) = delete;

  const UttConfig& config() const;

  // 1 ready, 0 warming up, -1 warm-up failed (for good) with `*error` the
  // reason.
  int ready(std::string* error) const;

  // Appends 16-bit samples (scaled by 2^-15) to the pending audio; n = 0
  // only refreshes the push time. Discarded while the session is not ready.
  void pushAudio(const int16_t* samples, int n);
  void endUtterance();
  // Drops the pending audio, the end request and every undelivered frame
  // at once; the run thread then ramps from the last pulled frame.
  void interrupt();

  int framesAvailable() const;
  size_t frameBytes() const;  // W x H x 3

  enum class Pull { Empty, TooSmall, Copied };
  // Copies the oldest frame into `dst`; a buffer shorter than frameBytes()
  // leaves it queued. `frame` may be null.
  Pull pull(uint8_t* dst, size_t len, UttFrame* frame);

  UttStats stats() const;
  UttRenderStatus renderStatus() const;
  UttCounters counters() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace le
