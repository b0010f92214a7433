#include "utterance/le_utt.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "audio/le_a2x.h"
#include "bundle/le_pkv.h"
#include "context/le_context.h"
#include "core/le_env.h"
#include "core/le_fs.h"
#include "core/le_log.h"
#include "core/le_queue.h"
#include "renderer/le_renderer.h"

namespace le {
namespace {

constexpr int kKp = kUttKpFloats;
constexpr int kMotionCapacity = 32;    // motion frames the run thread holds
constexpr int kAskBelow = 8;           // buffered frames under which more are asked for
constexpr size_t kPasteQueueBound = 8;
constexpr size_t kTeethQueueBound = 2;
// Crop buffers in circulation: a full paste queue, the one being pasted and
// the one being filled, with room to spare.
constexpr size_t kSpareCrops = kPasteQueueBound + 4;
constexpr auto kStep = std::chrono::milliseconds(2);  // producers re-check stop and generation
constexpr int kDefaultEndSilenceMs = 600;
constexpr int kHybridLow = 3, kHybridHigh = 24, kHybridFallBelow = 12;
const char* const kDefaultSteadyModel = "b24_fp32";
const char* const kStreamingEncoder = "a2x_enc_stream.onnx";
const char* const kIdlePoses = "xs_target.bin";

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Named so that a profiler, a debugger or a test can tell the stages apart;
// threads they start (worker pools) inherit the name.
void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The bundle directory of `dir`, unpacking a container once; `dir` itself
// when it cannot be resolved (the streaming session then says why).
std::string bundleDirOf(const std::string& dir) {
  try {
    return resolveBundlePath(dir);
  } catch (const std::exception&) {
    return dir;
  }
}

int endSilenceMsOf(double seconds) {
  if (std::isnan(seconds) || seconds == 0) return kDefaultEndSilenceMs;
  if (seconds < 0) return -1;
  return static_cast<int>(std::llround(std::min(seconds * 1000.0, 1e9)));
}

void resolveEager(int eager, UttConfig* c) {
  if (eager >= 1) {
    c->eager = eager;
    c->hybrid = false;
    return;
  }
  c->eager = -1;
  if (eager == -2) {
    c->hybrid = true;
    return;
  }
  const std::optional<std::string> hybrid = env::nonEmpty("LE_UTT_HYBRID");
  c->hybrid = hybrid && *hybrid != "0";
}

// Per canvas frame the keypoints of that frame's own face (the idle pose);
// empty when the member is missing, unreadable or not nt x 63 floats.
std::vector<float> readIdlePoses(const std::string& dir, int nt) {
  std::string bytes;
  try {
    bytes = fs::readWholeFile(resolveMember(bundleDirOf(dir), kIdlePoses));
  } catch (const std::exception&) {
    return {};
  }
  const size_t want = static_cast<size_t>(nt) * kKp * sizeof(float);
  if (bytes.size() != want) {
    log::line("le_utt", "%s in %s holds %zu bytes, expected %zu (%d canvas frames x %d floats): no ramps",
              kIdlePoses, dir.c_str(), bytes.size(), want, nt, kKp);
    return {};
  }
  std::vector<float> poses(bytes.size() / sizeof(float));
  std::memcpy(poses.data(), bytes.data(), bytes.size());
  return poses;
}

// One frame on its way to the ring from the run thread.
struct PasteJob {
  std::vector<float> crop;  // a recycled buffer; unused for idle frames
  bool hasCrop = false;
  UttKind kind = UttKind::Idle;
  int canvas = 0;
  int speech = -1;
  std::array<float, kKp> kp{};
  uint64_t generation = 0;
  double enqueueMs = 0;
};

// A frame to compose, its crop and keypoints borrowed.
struct FrameRef {
  const float* crop;  // null for idle frames
  UttKind kind;
  int canvas;
  int speech;
  const float* kp;  // null: zeros
};

FrameRef frameOf(const PasteJob& job) {
  return {job.hasCrop ? job.crop.data() : nullptr, job.kind, job.canvas, job.speech, job.kp.data()};
}

struct RingSlot {
  std::vector<uint8_t> picture;  // composed in place, reused
  UttFrame frame;
};

// Motion frames pulled from the streaming session: `count` held, the first
// `consumed` of them rendered already.
struct MotionBuffer {
  std::vector<int> idx = std::vector<int>(kMotionCapacity);
  std::vector<float> xs = std::vector<float>(kMotionCapacity * kKp);
  std::vector<float> xd = std::vector<float>(kMotionCapacity * kKp);
  int count = 0;
  int consumed = 0;

  int buffered() const { return count - consumed; }
  void clear() { count = consumed = 0; }

  void append(const std::vector<int>& i, const std::vector<float>& s, const std::vector<float>& d, int n) {
    if (count + n > kMotionCapacity && consumed > 0) {
      const int keep = buffered();
      std::copy_n(idx.begin() + consumed, keep, idx.begin());
      std::copy_n(xs.begin() + consumed * kKp, keep * kKp, xs.begin());
      std::copy_n(xd.begin() + consumed * kKp, keep * kKp, xd.begin());
      count = keep;
      consumed = 0;
    }
    n = std::min(n, kMotionCapacity - count);
    std::copy_n(i.begin(), n, idx.begin() + count);
    std::copy_n(s.begin(), n * kKp, xs.begin() + count * kKp);
    std::copy_n(d.begin(), n * kKp, xd.begin() + count * kKp);
    count += n;
  }
};

// One request to the dispatch thread, which comes back as the answer. Its
// buffers travel with it and are reused from request to request.
struct DispatchJob {
  A2xSession* stream = nullptr;
  std::vector<float> audio;
  bool reset = false;
  int start = 0;
  bool finish = false;
  int eager = 0;  // 0: unchanged
  int wanted = 0;
  uint64_t generation = 0;
  // The answer.
  int pulled = 0;
  int64_t total = -1;   // frames of the finished utterance; -1 before finish
  int64_t target = 0;   // frames the audio pushed so far yields
  std::string error;
  std::vector<int> idx = std::vector<int>(kMotionCapacity);
  std::vector<float> xs = std::vector<float>(kMotionCapacity * kKp);
  std::vector<float> xd = std::vector<float>(kMotionCapacity * kKp);
};

struct StageTotals {
  int64_t countA = 0;
  double msA = 0, waitA = 0;
  int64_t jobsB = 0;
  double msB = 0;
  int64_t jobsC = 0;
  double msC = 0;
  int64_t deliverCount = 0;
  double deliverMs = 0;
};

double meanOf(double total, int64_t n) { return n > 0 ? total / static_cast<double>(n) : 0.0; }

enum class Composed { Published, Failed, Stale };

}  // namespace

UttConfig resolveUttConfig(const UttOptions& o, int contextThreads) {
  if (o.motionDir.empty()) throw std::runtime_error("opts.motion_dir required");
  UttConfig c;
  c.motionDir = o.motionDir;
  c.motionArg = o.motionArg;
  c.threads = o.threads < 1 ? contextThreads : o.threads;
  c.streamingA2x =
      fs::canOpenForReading(resolveMember(bundleDirOf(o.motionDir), kStreamingEncoder));
  c.pipelinePaste = c.streamingA2x;
  if (const std::optional<std::string> v = env::nonEmpty("LE_UTT_PIPELINE_PASTE")) {
    c.pipelinePaste = env::parseInt(*v) != 0;
  }
  c.steadyModel = o.steadyModel.empty() ? kDefaultSteadyModel : o.steadyModel;
  if (const std::optional<std::string> v = env::value("LE_STEADY_MODEL")) c.steadyModel = *v;
  if (c.steadyModel == "-") c.steadyModel.clear();
  resolveEager(o.eager, &c);
  c.endSilenceMs = endSilenceMsOf(o.endSilenceS);
  c.rampFrames = o.rampFrames < 1 ? 6 : o.rampFrames;
  c.interruptRampFrames = o.interruptRampFrames < 1 ? 4 : o.interruptRampFrames;
  c.stageReport = env::value("LE_UTT_STAGE_REPORT").has_value();
  return c;
}

int hybridEager(int* mode, int64_t ahead, bool active) {
  if (active) {
    if (*mode == 0 && ahead >= kHybridHigh) *mode = 1;
    else if (*mode == 1 && ahead < kHybridFallBelow) *mode = 0;
  }
  return *mode == 1 ? kHybridHigh : kHybridLow;
}

struct UttSession::Impl {
  Impl(RenderContext& context, const UttOptions& options);
  ~Impl() { shutdown(); }

  // ---- host calls -------------------------------------------------------
  int ready(std::string* error) const;
  void pushAudio(const int16_t* samples, int n);
  void endUtterance();
  void interrupt();
  int framesAvailable() const;
  Pull pull(uint8_t* dst, size_t len, UttFrame* frame);
  UttStats stats() const;
  UttRenderStatus renderStatus() const;
  UttCounters counters() const;

  // ---- start and stop ---------------------------------------------------
  void startThreads();
  void shutdown();
  void printStageReport() const;
  bool stopping() const;
  void noteFailure(const char* stage, const std::string& message, bool fatal);

  // ---- warm thread ------------------------------------------------------
  void warm();
  std::unique_ptr<A2xSession> openStream(std::string* failure) const;
  void buildChunkRenderer();
  void warmRenders();

  // ---- dispatch thread --------------------------------------------------
  void dispatchLoop();
  static void serve(DispatchJob& job);

  // ---- run thread -------------------------------------------------------
  struct Taken {
    bool stop = false;
    uint64_t generation = 0;
    double lastPushMs = 0;
    double audioSinceMs = 0;
    bool end = false;
  };
  void run();
  bool pass();
  Taken takeShared();
  void adoptInterrupt(uint64_t generation);
  void startUtterance(double sinceMs);
  void forgetUtterance();
  void takeAudio(const Taken& t);
  void checkEnd(const Taken& t);
  int chooseEager();
  bool batchWish(int batch) const;
  bool drained() const;
  bool dispatch(int eagerValue, bool wish);
  bool collectJob();
  bool collect(DispatchJob&& answer);
  void failStream(const std::string& message);
  bool produce(bool wish, int batch);
  bool renderSpeech(int n);
  void noteSpeechFrame(double ms, double waitMs);
  void startRamp(int canvas, const float* kp, int length);
  bool produceRamp();
  bool queueIdle();
  void utteranceOver();
  void setState(UttState s);
  int ringCount() const;
  int framesOnTheirWay() const;

  // ---- towards the ring -------------------------------------------------
  bool enqueue(const FrameRef& f, double* ms, double* waitMs);
  bool enqueuePipe(const FrameRef& f, double* waitMs);
  Composed composeAndPublish(const FrameRef& f, uint64_t generation, bool fromQueue, double* ms);
  bool composeInto(std::vector<uint8_t>& picture, const FrameRef& f);
  void publishL(size_t slot, const FrameRef& f, bool fromQueue);
  void recycleL(PasteJob& job);
  void pasteLoop();

  RenderContext& ctx;
  const UttConfig cfg;
  const int nt;
  const size_t frameBytes;
  const size_t cropFloats;
  const std::vector<float> idlePoses;  // xs_target: nt x 63, or empty (no ramps)

  // ---- the session lock and what it guards -----------------------------
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  uint64_t generation = 0;           // advanced by every interrupt
  std::vector<float> pendingAudio;
  double pendingSinceMs = 0;         // when pendingAudio last became non-empty
  double lastPushMs = 0;
  double uttStartMs = 0;             // first push of the current utterance
  bool endRequest = false;
  std::array<RingSlot, kUttRingSlots> ring;
  uint64_t readIndex = 0;            // never wrapped; slot = index mod 8
  uint64_t writeIndex = 0;
  int64_t nextFrameNo = 0;
  // Frames the run thread handed to the paste thread and that were neither
  // published nor dropped yet: with the ring, all that waits for the host.
  int inTransit = 0;
  bool delivered = false;
  UttFrame lastDelivered;
  std::unique_ptr<A2xSession> stream;  // set once by the warm thread
  std::unique_ptr<Renderer> chunk;     // likewise, before the stream
  bool warmFailed = false;
  std::string warmError;
  UttStats totals;
  UttRenderStatus failures;
  StageTotals stage;
  std::vector<std::vector<float>> spareCrops;
  std::atomic<int> state{static_cast<int>(UttState::Idle)};
  std::atomic<int64_t> dispatches{0};
  std::atomic<int64_t> chunkFrames{0};
  std::atomic<int64_t> idleQueued{0};

  // ---- hand-over queues, each with its own lock ------------------------
  // An interrupt leaves stale jobs in the paste queue; the paste thread
  // drops them unread by their generation, so that no thread ever holds the
  // session lock and a queue's lock together.
  BoundedQueue<PasteJob> pasteQueue{kPasteQueueBound};
  BoundedQueue<PasteJob> teethQueue{kTeethQueueBound};  // fed once a teeth borrow is attached
  BoundedQueue<DispatchJob> requests{1};                // the dispatch mailbox
  BoundedQueue<DispatchJob> answers{1};

  // ---- run thread only --------------------------------------------------
  A2xSession* runStream = nullptr;
  Renderer* runChunk = nullptr;
  uint64_t genSeen = 0;
  bool active = false, ended = false, speechRendered = false, resetNext = false;
  bool finishSent = false, requestOutstanding = false, stalled = false, streamFailed = false;
  int cursor = 0;
  MotionBuffer motion;
  int64_t pulledTotal = 0, deliverable = 0, streamTotal = -1;
  int hybridMode = 0;
  int lastEagerSent = -1;
  int speechIndex = 0;
  int lastCanvas = 0;
  std::array<float, kKp> lastKp{};
  int rampLeft = 0, rampLength = 0;
  std::array<float, kKp> rampOffset{};
  std::vector<float> incoming;  // taken from pendingAudio, not yet handled
  std::vector<float> accum;     // handled, not yet sent to the stream
  DispatchJob mail;             // the mailbox buffers while no request is out

  // Last: started once everything above exists, joined before it goes.
  std::thread runThread, warmThread, dispatchThread, pasteThread, teethThread;
};

UttSession::Impl::Impl(RenderContext& context, const UttOptions& options)
    : ctx(context),
      cfg(resolveUttConfig(options, context.threads())),
      nt(context.frameCount()),
      frameBytes(context.frameBytes(3)),
      cropFloats(3 * static_cast<size_t>(context.crop()) * static_cast<size_t>(context.crop())),
      idlePoses(readIdlePoses(cfg.motionDir, context.frameCount())) {
  for (RingSlot& slot : ring) slot.picture.resize(frameBytes);
  spareCrops.reserve(kSpareCrops);
  lastEagerSent = cfg.hybrid ? kHybridLow : cfg.eager;
  if (*ctx.directorNote() != '\0') noteFailure("director load", ctx.directorNote(), false);
  startThreads();
}

void UttSession::Impl::startThreads() {
  try {
    runThread = std::thread(&Impl::run, this);
    warmThread = std::thread(&Impl::warm, this);
    dispatchThread = std::thread(&Impl::dispatchLoop, this);
    if (cfg.pipelinePaste) pasteThread = std::thread(&Impl::pasteLoop, this);
  } catch (...) {
    shutdown();
    throw;
  }
}

// Stops every thread within a bounded time: waits end within one 2 ms step,
// the queues release their waiters, and a render in progress on either
// renderer is cut short. What cannot be cut (opening a network, one step of
// the streaming session) is waited for.
void UttSession::Impl::shutdown() {
  Renderer* warmedChunk = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
    warmedChunk = chunk.get();
  }
  cv.notify_all();
  pasteQueue.abort();
  teethQueue.abort();
  requests.abort();
  answers.abort();
  ctx.cancelRenders(true);
  if (warmedChunk != nullptr) warmedChunk->cancel(true);
  for (std::thread* t : {&teethThread, &pasteThread, &runThread, &warmThread, &dispatchThread}) {
    if (t->joinable()) t->join();
  }
  ctx.cancelRenders(false);
  if (cfg.stageReport) printStageReport();
}

bool UttSession::Impl::stopping() const {
  std::lock_guard<std::mutex> lock(mu);
  return stop;
}

void UttSession::Impl::noteFailure(const char* stage, const std::string& message, bool fatal) {
  std::string text = std::string("ep=") + ctx.rendererEp() + " " + stage + ": " +
                     (message.empty() ? "unknown failure" : message);
  std::lock_guard<std::mutex> lock(mu);
  ++failures.failures;
  failures.text = std::move(text);
  if (fatal) failures.fatal = true;
}

void UttSession::Impl::printStageReport() const {
  std::lock_guard<std::mutex> lock(mu);
  const StageTotals& s = stage;
  if (s.jobsC == 0) {
    log::line("le_utt-stage",
              "MEASURED NOTHING \u2014 the stage report was asked for and the paste-job counter never "
              "advanced (pipe=%d jobsB=%lld jobsC=0, %lld speech frames delivered). "
              "stageA/stageB/stageC and the deliver latency are NOT reported rather than reported as "
              "zero: on this path the paste does not run through the counted queue.",
              0, static_cast<long long>(s.jobsB), static_cast<long long>(totals.speechFrames));
    return;
  }
  log::line("le_utt-stage",
            "pipe=%d jobsB=%lld jobsC=%lld stageA_ms=%.3f stageA_work_ms=%.3f stageA_wait_ms=%.3f "
            "stageB_ms=%.3f stageC_ms=%.3f deliver_lat_ms=%.3f over %lld speech frames",
            0, static_cast<long long>(s.jobsB), static_cast<long long>(s.jobsC), meanOf(s.msA, s.countA),
            meanOf(s.msA - s.waitA, s.countA), meanOf(s.waitA, s.countA), meanOf(s.msB, s.jobsB),
            meanOf(s.msC, s.jobsC), meanOf(s.deliverMs, s.deliverCount),
            static_cast<long long>(s.deliverCount));
}

// ---- host calls -----------------------------------------------------------

int UttSession::Impl::ready(std::string* error) const {
  std::lock_guard<std::mutex> lock(mu);
  if (warmFailed) {
    *error = warmError;
    return -1;
  }
  return stream ? 1 : 0;
}

void UttSession::Impl::pushAudio(const int16_t* samples, int n) {
  {
    std::lock_guard<std::mutex> lock(mu);
    const double now = nowMs();
    lastPushMs = now;
    // Audio that arrives before the streaming session exists has no
    // utterance to join; dropping it here, rather than when the run thread
    // gets to it, makes "pushed before ready" mean exactly that.
    if (!stream || n <= 0) return;
    if (pendingAudio.empty()) pendingSinceMs = now;
    const size_t at = pendingAudio.size();
    pendingAudio.resize(at + static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pendingAudio[at + static_cast<size_t>(i)] = samples[i] * (1.0f / 32768.0f);
  }
  cv.notify_all();
}

void UttSession::Impl::endUtterance() {
  {
    std::lock_guard<std::mutex> lock(mu);
    endRequest = true;
  }
  cv.notify_all();
}

void UttSession::Impl::interrupt() {
  {
    std::lock_guard<std::mutex> lock(mu);
    pendingAudio.clear();
    endRequest = false;
    readIndex = writeIndex;
    ++generation;
  }
  cv.notify_all();
}

int UttSession::Impl::framesAvailable() const {
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int>(writeIndex - readIndex);
}

UttSession::Pull UttSession::Impl::pull(uint8_t* dst, size_t len, UttFrame* frame) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (writeIndex == readIndex) return Pull::Empty;
    if (len < frameBytes) return Pull::TooSmall;
    const RingSlot& slot = ring[readIndex % kUttRingSlots];
    std::memcpy(dst, slot.picture.data(), frameBytes);
    if (frame != nullptr) *frame = slot.frame;
    delivered = true;
    lastDelivered = slot.frame;
    ++readIndex;
    ++totals.frames;
    if (slot.frame.kind == UttKind::Speech) ++totals.speechFrames;
  }
  cv.notify_all();
  return Pull::Copied;
}

UttStats UttSession::Impl::stats() const {
  std::lock_guard<std::mutex> lock(mu);
  UttStats s = totals;
  s.state = static_cast<UttState>(state.load());
  return s;
}

UttRenderStatus UttSession::Impl::renderStatus() const {
  std::lock_guard<std::mutex> lock(mu);
  return failures;
}

UttCounters UttSession::Impl::counters() const {
  return {dispatches.load(), chunkFrames.load(), idleQueued.load()};
}

// ---- warm thread -------------------------------------------------------

// Left unnamed: the thread pools of the networks it opens outlive it and
// take the name of the thread that made them.
void UttSession::Impl::warm() {
  std::string failure;
  std::unique_ptr<A2xSession> opened = openStream(&failure);
  if (!opened) {
    log::line("le_utt", "warm-up failed, serving the idle loop only: %s", failure.c_str());
    {
      std::lock_guard<std::mutex> lock(mu);
      warmFailed = true;
      warmError = failure;
    }
    cv.notify_all();
    return;
  }
  opened->setEager(cfg.hybrid ? kHybridLow : cfg.eager);
  if (!stopping()) buildChunkRenderer();
  if (!stopping()) warmRenders();
  {
    std::lock_guard<std::mutex> lock(mu);
    stream = std::move(opened);
  }
  cv.notify_all();
}

std::unique_ptr<A2xSession> UttSession::Impl::openStream(std::string* failure) const {
  if (!cfg.streamingA2x) {
    *failure = std::string("no streaming audio model (") + kStreamingEncoder + ") in " + cfg.motionDir +
               ", and the motion generator back end is not part of this build";
    return nullptr;
  }
  try {
    auto opened = std::make_unique<A2xSession>(cfg.motionDir, cfg.threads);
    if (opened->frameCount() != nt) {
      // Its base poses index canvas frames; a track of another length would
      // ask for frames the canvas does not have.
      *failure = "le_a2x_create: the idle keypoint track of " + cfg.motionDir + " has " +
                 std::to_string(opened->frameCount()) + " frames but the canvas has " + std::to_string(nt);
      return nullptr;
    }
    return opened;
  } catch (const std::exception& e) {
    *failure = std::string("le_a2x_create: ") + e.what();
    return nullptr;
  }
}

void UttSession::Impl::buildChunkRenderer() {
  if (cfg.steadyModel.empty()) return;
  std::unique_ptr<Renderer> built;
  try {
    built = std::make_unique<Renderer>(ctx.manifest(), ctx.identity(), cfg.steadyModel, ctx.threads(), ctx.ep());
  } catch (const std::exception& e) {
    // A speed-up: without it every speech frame takes the per-frame path.
    log::line("le_utt", "steady chunk renderer '%s' not available, rendering frame by frame: %s",
              cfg.steadyModel.c_str(), e.what());
    return;
  }
  const std::string frameEp = ctx.rendererEp();
  const std::string chunkEp = built->ep();
  if (startsWith(frameEp, "coreml-native") && !startsWith(chunkEp, "coreml-native")) {
    log::line("le_utt",
              "steady chunk renderer '%s' DROPPED (rendering b1-only): this frame graph runs on ep=%s "
              "while the chunk graph fell back to ep=%s. A chunk that gives up the bundle's own CoreML "
              "director costs MORE per frame than the per-frame path it was meant to amortize, and "
              "letting timing choose between two runtimes makes the delivered pixels depend on "
              "scheduling.",
              cfg.steadyModel.c_str(), frameEp.c_str(), chunkEp.c_str());
    return;
  }
  // Stored before its warm-up render so that shutdown can cut that short.
  std::lock_guard<std::mutex> lock(mu);
  chunk = std::move(built);
}

void UttSession::Impl::warmRenders() {
  if (ctx.driveRows() < 1) return;
  int si = ctx.driveFrame(0);
  const float* kp = ctx.drive().xs.data();
  Renderer* chunkRenderer = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    chunkRenderer = chunk.get();
  }
  auto attempt = [&](auto&& render) {
    try {
      render();
    } catch (const std::exception& e) {
      if (!stopping()) noteFailure("warm-up", e.what(), false);
    } catch (...) {
      if (!stopping()) noteFailure("warm-up", "", false);
    }
  };
  attempt([&] { ctx.render(si, kp, kp); });
  if (chunkRenderer != nullptr && !stopping()) attempt([&] { chunkRenderer->render(&si, kp, kp, 1); });
}

// ---- dispatch thread -------------------------------------------------------

void UttSession::Impl::dispatchLoop() {
  nameThread("le_utt-dispatch");
  while (std::optional<DispatchJob> job = requests.pop()) {
    serve(*job);
    ++dispatches;
    if (!answers.push(*job)) return;
    // Taken and released so that the run thread cannot miss the wake-up
    // between its last look and its wait.
    { std::lock_guard<std::mutex> lock(mu); }
    cv.notify_all();
  }
}

void UttSession::Impl::serve(DispatchJob& job) {
  job.pulled = 0;
  job.error.clear();
  try {
    A2xSession& s = *job.stream;
    if (job.reset) s.reset(job.start, 1, true);
    if (job.eager != 0) s.setEager(job.eager);
    if (!job.audio.empty()) s.push(job.audio.data(), static_cast<int64_t>(job.audio.size()));
    if (job.finish) s.finish();
    const int available = s.avail();
    job.error = s.computeError();
    if (job.wanted > 0 && available > 0) {
      job.pulled = s.pull(job.idx.data(), job.xs.data(), job.xd.data(), nullptr,
                          std::min({job.wanted, available, kMotionCapacity}));
      if (job.error.empty()) job.error = s.computeError();
    }
    job.total = s.total();
    job.target = s.target();
  } catch (const std::exception& e) {
    job.error = e.what();
  }
  job.audio.clear();
}

// ---- run thread ------------------------------------------------------------

void UttSession::Impl::run() {
  nameThread("le_utt-run");
  try {
    while (pass()) {
    }
  } catch (const std::exception& e) {
    noteFailure("run", e.what(), true);
    log::line("le_utt", "the run thread stopped: %s", e.what());
  }
}

bool UttSession::Impl::pass() {
  const Taken taken = takeShared();
  if (taken.stop) return false;
  bool collected = false;
  bool produced = false;
  if (taken.generation != genSeen) {
    adoptInterrupt(taken.generation);
    produced = produce(false, 0);
  } else {
    collected = collectJob();
    takeAudio(taken);
    checkEnd(taken);
    const int eagerValue = chooseEager();
    const int batch = speechRendered && runChunk != nullptr ? runChunk->batch() : 0;
    const bool wish = batchWish(batch);
    collected = dispatch(eagerValue, wish) || collected;
    produced = produce(wish, batch);
  }
  if (!collected && !produced) {
    std::unique_lock<std::mutex> lock(mu);
    // While an utterance that has ended or a ramp is still under way, new
    // audio and end requests wait in the shared fields for the next one.
    const bool holding = state.load() == static_cast<int>(UttState::Ramp) || (active && ended);
    if (!stop && generation == genSeen && (holding || (pendingAudio.empty() && !endRequest))) {
      cv.wait_for(lock, kStep);
    }
  }
  return true;
}

UttSession::Impl::Taken UttSession::Impl::takeShared() {
  Taken t;
  std::lock_guard<std::mutex> lock(mu);
  t.stop = stop;
  t.generation = generation;
  t.lastPushMs = lastPushMs;
  if (runStream == nullptr && stream) {
    runStream = stream.get();
    runChunk = chunk.get();
  }
  // An interrupt is handled first; audio pushed after it then starts the
  // next utterance instead of being thrown away with the old one.
  const bool holding = generation != genSeen || state.load() == static_cast<int>(UttState::Ramp) ||
                       (active && ended);
  if (!holding) {
    if (!pendingAudio.empty()) {
      incoming.swap(pendingAudio);  // incoming is empty here; its buffer goes back
      t.audioSinceMs = pendingSinceMs;
    }
    t.end = endRequest;
    endRequest = false;
  }
  return t;
}

void UttSession::Impl::forgetUtterance() {
  active = ended = speechRendered = false;
  speechIndex = 0;
  motion.clear();
  accum.clear();
  pulledTotal = deliverable = 0;
  streamTotal = -1;
  hybridMode = 0;
  stalled = streamFailed = false;
}

void UttSession::Impl::adoptInterrupt(uint64_t gen) {
  genSeen = gen;
  bool had = false;
  UttFrame last;
  {
    std::lock_guard<std::mutex> lock(mu);
    had = delivered;
    last = lastDelivered;
  }
  forgetUtterance();
  if (had && last.kind != UttKind::Idle && !idlePoses.empty()) {
    startRamp(last.canvasIndex, last.kp.data(), cfg.interruptRampFrames);
    return;
  }
  if (had) cursor = (last.canvasIndex + 1) % nt;
  setState(UttState::Idle);
}

void UttSession::Impl::startUtterance(double sinceMs) {
  forgetUtterance();
  active = true;
  resetNext = true;
  finishSent = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    uttStartMs = sinceMs;
  }
  if (state.load() == static_cast<int>(UttState::Idle)) setState(UttState::Pending);
}

void UttSession::Impl::takeAudio(const Taken& t) {
  if (incoming.empty()) return;
  if (runStream == nullptr) {
    incoming.clear();
    return;
  }
  if (!active) startUtterance(t.audioSinceMs);
  if (accum.empty()) {
    accum.swap(incoming);
  } else {
    accum.insert(accum.end(), incoming.begin(), incoming.end());
  }
  incoming.clear();
}

void UttSession::Impl::checkEnd(const Taken& t) {
  if (!active || ended) return;
  if (t.end || (cfg.endSilenceMs >= 0 && nowMs() - t.lastPushMs >= cfg.endSilenceMs)) ended = true;
}

int UttSession::Impl::chooseEager() {
  if (!cfg.hybrid) return cfg.eager;
  const int64_t ahead = motion.buffered() + deliverable + ringCount();
  return hybridEager(&hybridMode, ahead, active);
}

bool UttSession::Impl::batchWish(int batch) const {
  const int buffered = motion.buffered();
  return batch > 0 && !stalled && buffered < batch && batch <= buffered + deliverable;
}

bool UttSession::Impl::drained() const {
  return finishSent && !requestOutstanding && streamTotal >= 0 && streamTotal <= pulledTotal;
}

// Posts a request when the stream has something to do: new audio, the end
// of the utterance, frames wanted for a chunk, or a short buffer while the
// stream still owes frames for the audio it holds. A stream that answered
// with nothing is asked again only once it has been given something new, so
// waiting for audio costs no work. Outside hybrid mode the answer is waited
// for here; returns whether an answer with frames was collected.
bool UttSession::Impl::dispatch(int eagerValue, bool wish) {
  if (runStream == nullptr || !active || requestOutstanding) return false;
  const int buffered = motion.buffered();
  const bool finishDue = ended && !finishSent;
  const bool owed = buffered < kAskBelow && !drained() && deliverable > 0 && !stalled;
  if (accum.empty() && !finishDue && !resetNext && !wish && !owed) return false;
  const bool fresh = !accum.empty() || finishDue || resetNext;
  mail.stream = runStream;
  mail.audio.swap(accum);
  mail.reset = resetNext;
  mail.start = cursor;
  mail.finish = finishDue;
  mail.eager = eagerValue != lastEagerSent ? eagerValue : 0;
  mail.wanted = kMotionCapacity - buffered;
  mail.generation = genSeen;
  if (!requests.push(mail)) return false;  // shutting down
  if (fresh) stalled = false;
  if (finishDue) finishSent = true;
  resetNext = false;
  requestOutstanding = true;
  lastEagerSent = eagerValue;
  if (cfg.hybrid) return false;
  std::optional<DispatchJob> answer = answers.pop();
  return answer && collect(std::move(*answer));
}

bool UttSession::Impl::collectJob() {
  if (!requestOutstanding) return false;
  std::optional<DispatchJob> answer = answers.tryPop();
  return answer && collect(std::move(*answer));
}

bool UttSession::Impl::collect(DispatchJob&& answer) {
  requestOutstanding = false;
  mail = std::move(answer);
  if (mail.generation != genSeen) return false;  // made before an interrupt
  motion.append(mail.idx, mail.xs, mail.xd, mail.pulled);
  pulledTotal += mail.pulled;
  streamTotal = mail.total;
  deliverable = std::max<int64_t>(0, mail.target - pulledTotal);
  if (mail.pulled == 0) stalled = true;
  if (!mail.error.empty() && mail.pulled == 0) failStream(mail.error);
  return mail.pulled > 0;
}

// A streaming session that fails and delivers nothing ends its utterance
// with what it did deliver, rather than leave the session speaking forever.
void UttSession::Impl::failStream(const std::string& message) {
  if (!streamFailed) log::line("le_utt", "the streaming session failed, ending the utterance: %s", message.c_str());
  streamFailed = true;
  ended = finishSent = true;
  streamTotal = pulledTotal;
  deliverable = 0;
  accum.clear();
}

bool UttSession::Impl::produce(bool wish, int batch) {
  if (state.load() == static_cast<int>(UttState::Ramp)) {
    return rampLeft > 0 && ringCount() < kUttRingSlots && produceRamp();
  }
  const int buffered = motion.buffered();
  if (active && buffered > 0 && ringCount() < kUttRingSlots) {
    setState(UttState::Speaking);
    int n = 1;
    if (batch >= 1 && buffered >= batch) {
      n = batch;
    } else if (batch >= 1 && wish && requestOutstanding) {
      return false;  // the frames for a chunk are on their way
    }
    return renderSpeech(n);
  }
  if (active && buffered == 0 && drained()) {
    utteranceOver();
    return true;
  }
  // Only when nothing at all waits for the host: with pasting pipelined an
  // idle frame spends a while in the paste queue before it reaches the ring.
  if (state.load() == static_cast<int>(UttState::Idle) && framesOnTheirWay() == 0) return queueIdle();
  return false;
}

bool UttSession::Impl::renderSpeech(int n) {
  const int k = std::min(n, motion.buffered());
  const float* chunkOut = nullptr;
  double chunkMsPerFrame = 0;
  if (k > 1 && runChunk != nullptr && k <= runChunk->batch()) {
    const int f = motion.consumed;
    const double t0 = nowMs();
    try {
      chunkOut = runChunk->render(&motion.idx[f], &motion.xs[f * kKp], &motion.xd[f * kKp], k);
      chunkMsPerFrame = (nowMs() - t0) / k;
      chunkFrames += k;
    } catch (const std::exception& e) {
      if (stopping()) return false;
      noteFailure("b24 chunk", e.what(), false);
    }
  }
  int done = 0;
  for (int j = 0; j < k; ++j) {
    const int f = motion.consumed;
    const int canvas = motion.idx[static_cast<size_t>(f)];
    const float* kp = &motion.xd[static_cast<size_t>(f) * kKp];
    const float* crop = nullptr;
    double ms = chunkMsPerFrame;
    if (chunkOut != nullptr) {
      crop = chunkOut + static_cast<size_t>(j) * cropFloats;
    } else {
      const double t0 = nowMs();
      try {
        crop = ctx.render(canvas, &motion.xs[static_cast<size_t>(f) * kKp], kp);
      } catch (const std::exception& e) {
        // The frame stays buffered and is tried again on a later pass.
        if (!stopping()) noteFailure("render", e.what(), true);
        break;
      }
      ms = nowMs() - t0;
    }
    cursor = canvas;
    lastCanvas = canvas;
    std::copy_n(kp, kKp, lastKp.begin());
    double waitMs = 0;
    if (!enqueue({crop, UttKind::Speech, canvas, speechIndex, kp}, &ms, &waitMs)) break;
    ++speechIndex;
    ++motion.consumed;
    speechRendered = true;
    ++done;
    noteSpeechFrame(ms, waitMs);
  }
  if (done > 0) cursor = (cursor + 1) % nt;
  return done > 0;
}

void UttSession::Impl::noteSpeechFrame(double ms, double waitMs) {
  std::lock_guard<std::mutex> lock(mu);
  ++stage.countA;
  stage.msA += ms + waitMs;
  stage.waitA += waitMs;
  totals.renderMs = stage.countA == 1 ? ms : 0.9 * totals.renderMs + 0.1 * ms;
}

void UttSession::Impl::startRamp(int canvas, const float* kp, int length) {
  cursor = (canvas + 1) % nt;
  const float* idle = &idlePoses[static_cast<size_t>(canvas) * kKp];
  for (int j = 0; j < kKp; ++j) rampOffset[static_cast<size_t>(j)] = kp[j] - idle[j];
  rampLeft = rampLength = length;
  setState(UttState::Ramp);
}

// One step of the glide back: the offset from the idle pose shrinks
// linearly and the last ramp frame is the idle pose itself.
bool UttSession::Impl::produceRamp() {
  const int c = cursor;
  const float w = 1.0f - static_cast<float>(rampLength - rampLeft + 1) / static_cast<float>(rampLength);
  const float* idle = &idlePoses[static_cast<size_t>(c) * kKp];
  std::array<float, kKp> kp;
  for (int j = 0; j < kKp; ++j) kp[static_cast<size_t>(j)] = w * rampOffset[static_cast<size_t>(j)] + idle[j];
  const float* crop = nullptr;
  try {
    crop = ctx.render(c, idle, kp.data());
  } catch (const std::exception& e) {
    if (stopping()) return false;
    noteFailure("ramp", e.what(), true);
  }
  lastCanvas = c;
  lastKp = kp;
  const bool queued = crop != nullptr && enqueue({crop, UttKind::Ramp, c, -1, kp.data()}, nullptr, nullptr);
  if (crop == nullptr || queued) {
    cursor = (c + 1) % nt;
    if (--rampLeft == 0) setState(UttState::Idle);
  }
  return queued;
}

bool UttSession::Impl::queueIdle() {
  const int c = cursor;
  if (!enqueue({nullptr, UttKind::Idle, c, -1, nullptr}, nullptr, nullptr)) return false;
  cursor = (c + 1) % nt;
  ++idleQueued;
  return true;
}

void UttSession::Impl::utteranceOver() {
  active = false;
  if (speechRendered && !idlePoses.empty()) {
    startRamp(lastCanvas, lastKp.data(), cfg.rampFrames);
  } else {
    setState(UttState::Idle);
  }
}

void UttSession::Impl::setState(UttState s) { state.store(static_cast<int>(s)); }

int UttSession::Impl::ringCount() const {
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int>(writeIndex - readIndex);
}

int UttSession::Impl::framesOnTheirWay() const {
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int>(writeIndex - readIndex) + inTransit;
}

// ---- towards the ring ------------------------------------------------------

// Routes one frame of the run thread to the ring: composed here, or handed
// to the paste thread. `ms` gains the compose time spent here, `waitMs` the
// time spent waiting for room in the paste queue. False when the session
// stopped or an interrupt made the frame stale.
bool UttSession::Impl::enqueue(const FrameRef& f, double* ms, double* waitMs) {
  if (cfg.pipelinePaste) return enqueuePipe(f, waitMs);
  double composeMs = 0;
  const Composed result = composeAndPublish(f, genSeen, false, &composeMs);
  if (ms != nullptr) *ms += composeMs;
  return result != Composed::Stale;
}

bool UttSession::Impl::enqueuePipe(const FrameRef& f, double* waitMs) {
  PasteJob job;
  job.hasCrop = f.crop != nullptr;
  job.kind = f.kind;
  job.canvas = f.canvas;
  job.speech = f.speech;
  if (f.kp != nullptr) std::copy_n(f.kp, kKp, job.kp.begin());
  job.generation = genSeen;
  job.enqueueMs = nowMs();
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stop || generation != genSeen) return false;
    if (job.hasCrop && !spareCrops.empty()) {
      job.crop = std::move(spareCrops.back());
      spareCrops.pop_back();
    }
    ++inTransit;
  }
  if (job.hasCrop) job.crop.assign(f.crop, f.crop + cropFloats);
  const double t0 = nowMs();
  while (!pasteQueue.pushFor(job, kStep)) {
    std::lock_guard<std::mutex> lock(mu);
    if (stop || generation != genSeen) {
      --inTransit;
      recycleL(job);
      return false;
    }
  }
  if (waitMs != nullptr) *waitMs = nowMs() - t0;
  return true;
}

// Waits for a free ring slot while `gen` is current, composes the frame
// into it and publishes it. A canvas frame that cannot be read or pasted is
// recorded and skipped (Failed) so that the stream of frames goes on.
Composed UttSession::Impl::composeAndPublish(const FrameRef& f, uint64_t gen, bool fromQueue, double* ms) {
  size_t slot = 0;
  {
    std::unique_lock<std::mutex> lock(mu);
    while (!stop && gen == generation && writeIndex - readIndex >= kUttRingSlots) cv.wait_for(lock, kStep);
    if (stop || gen != generation) return Composed::Stale;
    // Only one thread composes (the run thread, or the paste thread when
    // pasting is pipelined), so this slot stays ours until published.
    slot = writeIndex % kUttRingSlots;
  }
  const double t0 = nowMs();
  const bool composed = composeInto(ring[slot].picture, f);
  *ms = nowMs() - t0;
  if (!composed) return Composed::Failed;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stop || gen != generation) return Composed::Stale;
    publishL(slot, f, fromQueue);
  }
  cv.notify_all();
  return Composed::Published;
}

bool UttSession::Impl::composeInto(std::vector<uint8_t>& picture, const FrameRef& f) {
  try {
    if (f.crop != nullptr) {
      ctx.paste(f.canvas, f.crop, picture.data());
    } else {
      std::memcpy(picture.data(), ctx.targetFrame(f.canvas), frameBytes);
    }
    return true;
  } catch (const std::exception& e) {
    noteFailure("paste", e.what(), false);
    return false;
  }
}

void UttSession::Impl::publishL(size_t slot, const FrameRef& f, bool fromQueue) {
  UttFrame& frame = ring[slot].frame;
  frame.frameNo = nextFrameNo++;
  frame.kind = f.kind;
  frame.canvasIndex = f.canvas;
  frame.speechIndex = f.speech;
  if (f.kp != nullptr) {
    std::copy_n(f.kp, kKp, frame.kp.begin());
  } else {
    frame.kp.fill(0.0f);
  }
  ++writeIndex;
  if (fromQueue) --inTransit;
  if (f.kind == UttKind::Speech && f.speech == 0) {
    ++totals.utterances;
    totals.firstFrameMs = nowMs() - uttStartMs;
  }
}

void UttSession::Impl::recycleL(PasteJob& job) {
  if (job.crop.capacity() > 0 && spareCrops.size() < kSpareCrops) spareCrops.push_back(std::move(job.crop));
}

void UttSession::Impl::pasteLoop() {
  nameThread("le_utt-paste");
  while (std::optional<PasteJob> job = pasteQueue.pop()) {
    bool current = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      current = !stop && job->generation == generation;
      if (!current) {
        --inTransit;
        recycleL(*job);
      }
    }
    if (!current) {
      cv.notify_all();
      continue;
    }
    double composeMs = 0;
    const Composed result = composeAndPublish(frameOf(*job), job->generation, true, &composeMs);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (result != Composed::Published) --inTransit;
      recycleL(*job);
      if (result == Composed::Published) {
        ++stage.jobsC;
        stage.msC += composeMs;
        if (job->kind == UttKind::Speech && job->enqueueMs > 0) {
          ++stage.deliverCount;
          stage.deliverMs += nowMs() - job->enqueueMs;
        }
      }
    }
    cv.notify_all();
  }
}

// ---- UttSession ------------------------------------------------------------

UttSession::UttSession(RenderContext& ctx, const UttOptions& options)
    : impl_(std::make_unique<Impl>(ctx, options)) {}
UttSession::~UttSession() = default;

const UttConfig& UttSession::config() const { return impl_->cfg; }
int UttSession::ready(std::string* error) const { return impl_->ready(error); }
void UttSession::pushAudio(const int16_t* samples, int n) { impl_->pushAudio(samples, n); }
void UttSession::endUtterance() { impl_->endUtterance(); }
void UttSession::interrupt() { impl_->interrupt(); }
int UttSession::framesAvailable() const { return impl_->framesAvailable(); }
size_t UttSession::frameBytes() const { return impl_->frameBytes; }
UttSession::Pull UttSession::pull(uint8_t* dst, size_t len, UttFrame* frame) {
  return impl_->pull(dst, len, frame);
}
UttStats UttSession::stats() const { return impl_->stats(); }
UttRenderStatus UttSession::renderStatus() const { return impl_->renderStatus(); }
UttCounters UttSession::counters() const { return impl_->counters(); }

}  // namespace le
