// What a live host saw, tick by tick, and the figures drawn from it. No
// threads and no library calls: the host feeds it under its own lock, the
// report and the recording read it afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dozor {

inline constexpr int kLiveFps = 25;
inline constexpr double kTickMs = 1000.0 / kLiveFps;
inline constexpr int kSamplesPerFrame = 640;  // 40 ms at 16 kHz

// One utterance as the pusher delivered it.
struct LiveUtterance {
  std::string source;       // the file, or the text that was said
  int64_t samples = 0;      // all of it
  int64_t pushed = 0;       // samples pushed before it ended or was cut
  double firstPushMs = -1;  // -1: never pushed
  bool interrupted = false;
  bool over = false;                  // no more of its speech frames can come
  int firstTick = -1, lastTick = -1;  // ticks that showed its first and last speech frame
};

// A frame as the session described it.
struct PulledFrame {
  int kind = 0;  // 0 idle, 1 speech, 2 ramp
  int canvasIndex = 0;
  int speechIndex = -1;
};

// One display tick.
struct LiveTick {
  double ms = 0;         // when the pull was made, from the first tick
  bool pulled = false;   // false: the ring was empty and the previous picture stays
  PulledFrame frame;     // the picture on screen
  int utterance = -1;    // whose speech is on screen
  int64_t picture = -1;  // the stored picture on screen; -1: canvas frame frame.canvasIndex
};

class LiveLog {
 public:
  explicit LiveLog(std::vector<LiveUtterance> utterances);

  // The pusher is about to push the first samples of utterance u at `ms`.
  void started(int u, double ms);
  // Utterance u's pushes ended after `samples` samples.
  void pushed(int u, int64_t samples);
  // An interrupt was made: every utterance under way (started and not over)
  // is cut, and none of its frames can come any more.
  void interrupted();

  // A tick at `ms` that pulled `frame` (nullopt: the ring was empty),
  // stored as `picture` when it is not an idle frame. The first tick must
  // pull a frame. A speech frame with index 0 starts the next utterance
  // that was started and not cut.
  const LiveTick& tick(double ms, const std::optional<PulledFrame>& frame, int64_t picture);

  // Every utterance that was started and not cut has shown a speech frame.
  bool allShown() const;

  const std::vector<LiveTick>& ticks() const { return ticks_; }
  const std::vector<LiveUtterance>& utterances() const { return utterances_; }

 private:
  std::vector<LiveUtterance> utterances_;
  std::vector<LiveTick> ticks_;
  int current_ = -1;  // the utterance whose speech frames came last
};

struct Span {
  double min = 0, mean = 0, max = 0;
};

// Figures of one utterance; the optional ones are absent when none of its
// speech was shown.
struct UtteranceFigures {
  int speechFrames = 0;  // shown
  int onTime = 0;        // ticks from its first to its last speech frame that pulled a frame
  int emptyPulls = 0;    // ... that found the ring empty
  std::optional<int> firstFrame;       // the tick (video frame) of its first speech frame
  std::optional<double> firstFrameMs;  // first push to the pull of its first speech frame
  std::optional<double> fps;           // speech frames per second of its window
  std::optional<Span> offsetMs;        // pull time - (first push + 40 ms x speech index)
};

struct LiveFigures {
  std::vector<UtteranceFigures> utterances;
  int ticks = 0;
  int pulled = 0;
  int emptyPulls = 0;
  int idleFrames = 0;  // idle frames pulled outside speech, ramps and the waits for speech
  int idleTicks = 0;   // ticks showing the idle loop there, pulled or not
  std::optional<double> idleFps;
};

LiveFigures liveFigures(const LiveLog& log);

// The recording's sound: for every tick that pulled a speech frame, the
// 640 samples of its utterance that the frame shows; silence elsewhere.
// speech[u] holds utterance u's samples. One tick's worth per tick.
std::vector<float> placeSpeech(const LiveLog& log, const std::vector<std::vector<int16_t>>& speech);

}  // namespace dozor
