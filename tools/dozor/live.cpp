#include "live.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "audio_reader.h"
#include "le/le.h"
#include "live_log.h"
#include "live_report.h"
#include "mp4_writer.h"
#include "picture_spill.h"
#include "progress.h"
#include "say.h"
#include "speech_encoder.h"

namespace dozor {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kChunkSamples = kSpeechRate / 50;  // 20 ms, as a microphone hands it over
constexpr double kChunkMs = 20.0;
// Once every push is made, this long in the idle loop means nothing more
// is coming (an utterance the session dropped).
constexpr int kSettleTicks = 2 * kLiveFps;
// This long without a single new frame means the session has stopped
// delivering.
constexpr int kStallTicks = 10 * kLiveFps;

struct Speech {
  std::string source;
  std::vector<int16_t> pcm;
};

std::vector<int16_t> toPcm16(const std::vector<float>& samples) {
  std::vector<int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), [](float x) {
    return static_cast<int16_t>(std::clamp(std::lrint(x * 32768.0f), -32768L, 32767L));
  });
  return pcm;
}

std::vector<Speech> loadSpeech(const LiveOptions& o) {
  std::vector<Speech> speech;
  for (const std::string& file : o.audio) speech.push_back({file, toPcm16(readSpeech(file))});
  for (const std::string& text : o.say) speech.push_back({"\"" + text + "\"", toPcm16(say(text))});
  return speech;
}

// Tasks of this process: every thread the library, ONNX Runtime and the
// host have started.
int threadCount() {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

struct CtxCloser {
  void operator()(le_ctx* ctx) const { le_destroy(ctx); }
};
struct UttCloser {
  void operator()(le_utt* s) const { le_utt_destroy(s); }
};

// The pusher and the display around one session, sharing a clock that
// starts at the first tick.
class Host {
 public:
  Host(le_utt* s, const LiveOptions& o, const std::vector<Speech>& speech, PictureSpill& spill,
       size_t frameBytes)
      : s_(s),
        o_(o),
        speech_(speech),
        spill_(spill),
        frameBytes_(frameBytes),
        log_(utterances(speech)) {}

  // Runs until the speech has settled and the tail is recorded.
  void run() {
    std::thread display([this] { guarded([this] { show(); }); });
    std::thread pusher([this] { guarded([this] { push(); }); });
    pusher.join();
    display.join();
    if (!error_.empty()) throw std::runtime_error(error_);
  }

  const LiveLog& log() const { return log_; }
  int threads() const { return threads_; }
  int threadsMax() const { return threadsMax_; }

 private:
  static std::vector<LiveUtterance> utterances(const std::vector<Speech>& speech) {
    std::vector<LiveUtterance> u(speech.size());
    for (size_t i = 0; i < speech.size(); ++i) {
      u[i].source = speech[i].source;
      u[i].samples = static_cast<int64_t>(speech[i].pcm.size());
    }
    return u;
  }

  double nowMs() const { return Ms(Clock::now() - t0_).count(); }

  // Sleeps until `ms` on the run's clock; false when the run is being
  // stopped.
  bool sleepUntil(double ms) {
    for (;;) {
      if (stop_) return false;
      const double left = ms - nowMs();
      if (left <= 0) return true;
      std::this_thread::sleep_for(Ms(std::min(left, 20.0)));
    }
  }

  void guarded(const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> lock(mu_);
      if (error_.empty()) error_ = e.what();
      stop_ = true;
    }
  }

  void interrupt() {
    std::lock_guard<std::mutex> lock(mu_);
    le_utt_interrupt(s_);
    log_.interrupted();
  }

  // Pushes every utterance in 20 ms chunks on the clock. Between
  // utterances nothing is pushed: pushed zeros would keep the utterance
  // open (every push restarts its silence clock) and be spoken as a closed
  // mouth, so each utterance is closed explicitly after its last chunk. An
  // interrupt cuts the utterance being pushed, as a host stops its speech
  // source when the listener barges in; the next one starts a gap later.
  void push() {
    while (!onScreen_) {
      if (stop_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double gapMs = o_.gap * 1000.0;
    const double interruptMs = o_.interruptAt * 1000.0;
    bool interruptDue = o_.interruptAt >= 0;
    double start = o_.lead * 1000.0;
    for (size_t u = 0; u < speech_.size(); ++u) {
      if (interruptDue && interruptMs <= start) {
        if (!sleepUntil(interruptMs)) return;
        interrupt();
        interruptDue = false;
      }
      const std::vector<int16_t>& pcm = speech_[u].pcm;
      int64_t sent = 0;
      bool cut = false;
      for (int64_t j = 0; sent < static_cast<int64_t>(pcm.size()); ++j) {
        const double when = start + kChunkMs * static_cast<double>(j);
        if (interruptDue && interruptMs <= when) {
          if (!sleepUntil(interruptMs)) return;
          interrupt();
          interruptDue = false;
          cut = true;
          break;
        }
        if (!sleepUntil(when)) return;
        if (j == 0) {
          std::lock_guard<std::mutex> lock(mu_);
          log_.started(static_cast<int>(u), nowMs());
        }
        const int n = static_cast<int>(std::min<int64_t>(kChunkSamples, pcm.size() - sent));
        le_utt_push_audio(s_, pcm.data() + sent, n);
        sent += n;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        log_.pushed(static_cast<int>(u), sent);
      }
      if (cut) {
        start = interruptMs + gapMs;
        continue;
      }
      le_utt_end_utterance(s_);
      const double chunks = std::ceil(static_cast<double>(pcm.size()) / kChunkSamples);
      start += chunks * kChunkMs + gapMs;
    }
    if (interruptDue) {
      if (!sleepUntil(interruptMs)) return;
      interrupt();
    }
    pushed_ = true;
  }

  // The clock starts with a picture waiting; the pusher starts once it is
  // on screen, so nothing it does can take that picture away.
  void waitForAPicture() {
    const auto deadline = Clock::now() + std::chrono::seconds(kStallTicks / kLiveFps);
    while (le_utt_frames_available(s_) == 0) {
      if (Clock::now() > deadline) {
        throw std::runtime_error("the session delivered no frame in " +
                                 std::to_string(kStallTicks / kLiveFps) + " s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t0_ = Clock::now();
  }

  // One pull per 40 ms tick, as a display refreshes. A tick that finds the
  // ring empty shows the previous picture again.
  void show() {
    std::vector<uint8_t> frame(frameBytes_);
    waitForAPicture();
    int settledAt = -1, idleSincePushed = 0, empty = 0;
    for (int k = 0;; ++k) {
      if (!sleepUntil(kTickMs * k)) return;
      bool idleNow = false, settled = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        le_utt_frame_info info{};
        std::optional<PulledFrame> pulled;
        const double ms = nowMs();
        if (le_utt_pull_frame(s_, frame.data(), frame.size(), &info) == 1) {
          pulled = PulledFrame{info.kind, info.canvas_index, info.speech_index};
        }
        const LiveTick& t = log_.tick(ms, pulled, spill_.count());
        if (pulled && pulled->kind != 0) spill_.add(frame.data());
        if (pushed_ && settledAt < 0) {
          le_utt_stats stats{};
          le_utt_get_stats(s_, &stats);
          idleNow = t.pulled && t.frame.kind == 0 && stats.state == 0;
          idleSincePushed = idleNow ? idleSincePushed + 1 : 0;
          settled = idleNow && (log_.allShown() || idleSincePushed >= kSettleTicks);
        }
        empty = t.pulled ? 0 : empty + 1;
      }
      onScreen_ = true;
      if (k % kLiveFps == 0 || settled) {
        const int n = threadCount();
        threadsMax_ = std::max(threadsMax_, n);
        if (settled) threads_ = n;
      }
      if (settled) settledAt = k;
      if (settledAt >= 0 && k >= settledAt + static_cast<int>(std::lround(o_.tail * kLiveFps))) {
        stop_ = true;
        return;
      }
      if (empty >= kStallTicks) {
        char status[512] = "";
        le_utt_render_status(s_, status, sizeof status, nullptr);
        throw std::runtime_error("the session delivered no frame for " +
                                 std::to_string(kStallTicks / kLiveFps) + " s" +
                                 (status[0] != '\0' ? std::string(" (") + status + ")" : ""));
      }
    }
  }

  le_utt* s_;
  const LiveOptions& o_;
  const std::vector<Speech>& speech_;
  PictureSpill& spill_;
  size_t frameBytes_;
  Clock::time_point t0_;
  std::mutex mu_;  // a pull and its attribution against an interrupt
  LiveLog log_;
  std::atomic<bool> onScreen_{false}, pushed_{false}, stop_{false};
  std::string error_;
  int threads_ = 0, threadsMax_ = 0;
};

le_utt* openSession(le_ctx* ctx, const LiveOptions& o) {
  le_utt_opts opts{};
  opts.motion_dir = o.bundle.c_str();
  opts.threads = o.threads;
  le_utt* s = le_utt_create(ctx, &opts);
  if (s == nullptr) throw std::runtime_error(le_utt_last_error());
  return s;
}

void waitUntilReady(le_utt* s) {
  for (;;) {
    const int ready = le_utt_ready(s);
    if (ready == 1) return;
    if (ready < 0)
      throw std::runtime_error(std::string("the session cannot speak: ") + le_utt_last_error());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SessionFigures sessionFigures(le_utt* s, const Host& host) {
  SessionFigures f;
  le_utt_stats stats{};
  le_utt_get_stats(s, &stats);
  f.frames = stats.frames;
  f.speechFrames = stats.speech_frames;
  f.utterances = stats.utterances;
  f.firstFrameMs = stats.first_frame_ms;
  f.renderMs = stats.render_ms;
  f.state = stats.state;
  char text[1024] = "";
  f.renderStatus = le_utt_render_status(s, text, sizeof text, &f.renderFailures);
  f.renderText = text;
  f.threads = host.threads();
  f.threadsMax = host.threadsMax();
  return f;
}

// Encodes what the display showed, tick by tick, with the speech placed
// under the frames that show it. Idle pictures are the canvas frames
// themselves, read back from the context once the session is gone.
LiveVideo encode(le_ctx* ctx, const LiveOptions& o, const LiveLog& log, const PictureSpill& spill,
                 const std::vector<Speech>& speech) {
  LiveVideo v{o.out, le_width(ctx), le_height(ctx), {}, {}};
  std::vector<std::vector<int16_t>> pcm;
  for (const Speech& s : speech) pcm.push_back(s.pcm);
  const std::vector<float> sound = placeSpeech(log, pcm);
  Mp4Writer writer(o.out, v.width, v.height, kLiveFps, Pixels::rgb, Mp4Audio{sound, kSpeechRate});
  std::vector<uint8_t> stored(static_cast<size_t>(v.width) * v.height * 3);
  int64_t loaded = -1;
  const std::vector<LiveTick>& ticks = log.ticks();
  Progress progress(static_cast<int>(ticks.size()), kLiveFps);
  for (size_t k = 0; k < ticks.size(); ++k) {
    const LiveTick& t = ticks[k];
    const uint8_t* picture = stored.data();
    if (t.picture < 0) {
      picture = le_target_frame(ctx, t.frame.canvasIndex);
      if (picture == nullptr) throw std::runtime_error(le_last_error());
    } else if (t.picture != loaded) {
      spill.read(t.picture, stored.data());
      loaded = t.picture;
    }
    writer.add(picture);
    progress.update(static_cast<int>(k + 1));
  }
  progress.stop();
  writer.close();
  v.videoEncoder = writer.encoderName();
  v.audioEncoder = writer.audioEncoderName();
  return v;
}

void writeReport(const std::string& path, const std::string& json) {
  const std::string part = path + ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write " + part);
  const bool written = std::fwrite(json.data(), 1, json.size(), f) == json.size();
  if (std::fclose(f) != 0 || !written || std::rename(part.c_str(), path.c_str()) != 0) {
    std::remove(part.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

std::string directoryOf(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  return dir.empty() ? "." : dir.string();
}

}  // namespace

void live(const LiveOptions& o) {
  const std::string w2v = findSpeechEncoder(o.bundle, o.w2v);
  const std::vector<Speech> speech = loadSpeech(o);
  // The streaming session finds its speech encoder through the environment.
  ::setenv("W2V_ONNX", w2v.c_str(), 1);

  std::unique_ptr<le_ctx, CtxCloser> ctx(
      le_create(o.bundle.c_str(), o.model.c_str(), o.threads, ""));
  if (!ctx) throw std::runtime_error(le_last_error());
  const size_t frameBytes = static_cast<size_t>(le_width(ctx.get())) * le_height(ctx.get()) * 3;
  PictureSpill spill(directoryOf(o.out), frameBytes);

  std::unique_ptr<le_utt, UttCloser> session(openSession(ctx.get(), o));
  waitUntilReady(session.get());
  Host host(session.get(), o, speech, spill, frameBytes);
  host.run();
  const SessionFigures figures = sessionFigures(session.get(), host);
  // The session must be gone before the context is read again.
  session.reset();

  std::fprintf(stderr, "dozor: %zu frames shown; encoding the recording\n",
               host.log().ticks().size());
  const LiveVideo video = encode(ctx.get(), o, host.log(), spill, speech);
  const LiveFigures f = liveFigures(host.log());
  std::fputs(liveReportText(video, host.log(), f, figures).c_str(), stdout);
  if (!o.report.empty()) writeReport(o.report, liveReportJson(video, host.log(), f, figures));
}

}  // namespace dozor
