/*
 * Records a live run tick by tick and draws its figures from it. As the pusher delivers each
 * utterance the host calls started and pushed, calls interrupted when it cuts speech, and calls
 * tick once per display pull. tick attributes each speech frame to an utterance through current_,
 * which moves on when a frame with speech index 0 arrives. Afterwards liveFigures reads the ticks
 * for latency, empty pulls, A/V offset and idle rate. placeSpeech builds the recording's sound by
 * laying each shown frame's samples under the tick that showed it.
 */
#include "live_log.h"

#include <algorithm>
#include <stdexcept>

namespace dozor {

// The position of an utterance in this vector is the utterance number that every other method
// takes.
LiveLog::LiveLog(std::vector<LiveUtterance> utterances) : utterances_(std::move(utterances)) {}

// at() throws std::out_of_range for an unknown utterance instead of writing past the end. A
// firstPushMs of 0 or more is what later marks the utterance as started.
void LiveLog::started(int u, double ms) { utterances_.at(static_cast<size_t>(u)).firstPushMs = ms; }

void LiveLog::pushed(int u, int64_t samples) {
  utterances_.at(static_cast<size_t>(u)).pushed = samples;
}

// Only utterances already started and not yet over are cut. One that has not been pushed stays
// eligible, so tick can still attribute a later index-0 frame to it. Setting over as well keeps a
// cut utterance from being picked again.
void LiveLog::interrupted() {
  for (LiveUtterance& u : utterances_) {
    if (u.firstPushMs >= 0 && !u.over) u.interrupted = u.over = true;
  }
}

const LiveTick& LiveLog::tick(double ms, const std::optional<PulledFrame>& frame, int64_t picture) {
  LiveTick t;
  t.ms = ms;
  if (!frame) {
    // An empty pull copies the previous tick, so a previous tick has to exist.
    if (ticks_.empty()) throw std::logic_error("the first tick must pull a frame");
    // The copy keeps the previous frame, picture and utterance, because the screen still shows
    // them. Only the time and pulled change, and the utterance's lastTick is not extended.
    t = ticks_.back();
    t.ms = ms;
    t.pulled = false;
    ticks_.push_back(t);
    return ticks_.back();
  }
  t.pulled = true;
  t.frame = *frame;
  // Idle frames are drawn from the canvas by canvasIndex, so no stored picture is kept for them.
  t.picture = frame->kind == 0 ? -1 : picture;
  const int index = static_cast<int>(ticks_.size());
  if (frame->kind == 1) {
    // A new utterance begins on speech index 0, or on any speech frame while none is current.
    // Example: utterance 0 is current and 1 was cut. An index-0 frame arrives: 0 is marked over,
    // next skips 1 and becomes 2. Past the end, current_ becomes -1.
    if (frame->speechIndex == 0 || current_ < 0) {
      if (current_ >= 0) utterances_[static_cast<size_t>(current_)].over = true;
      int next = current_ + 1;
      const int n = static_cast<int>(utterances_.size());
      while (next < n && (utterances_[static_cast<size_t>(next)].firstPushMs < 0 ||
                          utterances_[static_cast<size_t>(next)].interrupted)) {
        ++next;
      }
      // Speech of no utterance we know of stays unattributed rather than
      // being counted against the wrong one.
      current_ = next < n ? next : -1;
    }
    if (current_ >= 0) {
      LiveUtterance& u = utterances_[static_cast<size_t>(current_)];
      if (u.firstTick < 0) u.firstTick = index;
      u.lastTick = index;
      t.utterance = current_;
    }
  } else if (current_ >= 0) {
    utterances_[static_cast<size_t>(current_)].over = true;
  }
  ticks_.push_back(t);
  return ticks_.back();
}

// An utterance counts as shown if it was never pushed, was cut, or has a first tick. With no
// utterances the result is true.
bool LiveLog::allShown() const {
  return std::all_of(utterances_.begin(), utterances_.end(), [](const LiveUtterance& u) {
    return u.firstPushMs < 0 || u.interrupted || u.firstTick >= 0;
  });
}

namespace {

// Walks the ticks from the utterance's first to its last speech frame. Empty pulls count toward
// emptyPulls and every pulled tick toward onTime. Only pulled ticks attributed to this utterance
// feed speechFrames and the offset. Example: first push at 1000 ms, speech index 5, so the audio
// is expected at 1000 + 5×40 = 1200 ms. Pulled at 1310 ms, the offset is 110 ms.
UtteranceFigures utteranceFigures(const LiveLog& log, int index) {
  const LiveUtterance& u = log.utterances()[static_cast<size_t>(index)];
  UtteranceFigures f;
  if (u.firstTick < 0) return f;
  const std::vector<LiveTick>& ticks = log.ticks();
  // min starts huge and max very negative, so the first offset replaces both. mean holds a running
  // sum until the division below.
  Span offset{1e300, 0, -1e300};
  for (int k = u.firstTick; k <= u.lastTick; ++k) {
    const LiveTick& t = ticks[static_cast<size_t>(k)];
    if (!t.pulled) {
      ++f.emptyPulls;
      continue;
    }
    ++f.onTime;
    if (t.utterance != index) continue;
    ++f.speechFrames;
    const double o = t.ms - (u.firstPushMs + kTickMs * t.frame.speechIndex);
    offset.min = std::min(offset.min, o);
    offset.max = std::max(offset.max, o);
    offset.mean += o;
  }
  offset.mean /= f.speechFrames;
  f.firstFrame = u.firstTick;
  f.firstFrameMs = ticks[static_cast<size_t>(u.firstTick)].ms - u.firstPushMs;
  // Speech frames over the window's length. Example: 20 frames over ticks 10..34 (25 ticks, 1000
  // ms) gives 20 fps.
  f.fps = f.speechFrames / ((u.lastTick - u.firstTick + 1) * kTickMs / 1000.0);
  f.offsetMs = offset;
  return f;
}

// Ticks that belong to speech: from each shown utterance's first push to
// its last speech frame (the wait for its first frame included).
std::vector<bool> speechTicks(const LiveLog& log) {
  const std::vector<LiveTick>& ticks = log.ticks();
  std::vector<bool> speech(ticks.size(), false);
  for (const LiveUtterance& u : log.utterances()) {
    if (u.firstTick < 0) continue;
    // Tick times are compared, not indices, so a window starts at the first push and includes the
    // wait for the first frame.
    for (size_t k = 0; k <= static_cast<size_t>(u.lastTick); ++k) {
      if (ticks[k].ms >= u.firstPushMs) speech[k] = true;
    }
  }
  return speech;
}

}  // namespace

LiveFigures liveFigures(const LiveLog& log) {
  LiveFigures f;
  const int n = static_cast<int>(log.utterances().size());
  for (int u = 0; u < n; ++u) f.utterances.push_back(utteranceFigures(log, u));
  const std::vector<LiveTick>& ticks = log.ticks();
  const std::vector<bool> speech = speechTicks(log);
  f.ticks = static_cast<int>(ticks.size());
  for (size_t k = 0; k < ticks.size(); ++k) {
    const LiveTick& t = ticks[k];
    f.pulled += t.pulled;
    f.emptyPulls += !t.pulled;
    // An idle tick shows an idle frame outside every speech window. An empty pull there repeats
    // the idle picture, so it counts in idleTicks but not in idleFrames. Example: 50 idle ticks
    // with 45 pulled gives 45 / 2.0 s = 22.5 fps.
    if (t.frame.kind == 0 && !speech[k]) {
      ++f.idleTicks;
      f.idleFrames += t.pulled;
    }
  }
  // With no idle ticks, idleFps stays absent rather than dividing by zero.
  if (f.idleTicks > 0) f.idleFps = f.idleFrames / (f.idleTicks * kTickMs / 1000.0);
  return f;
}

// Each tick gets a 640-sample slot that is silent unless filled. A frame with speech index 3 fills
// its slot with samples 1920..2559 of its utterance. Empty pulls are skipped, so a repeated
// picture does not repeat its sound.
std::vector<float> placeSpeech(const LiveLog& log,
                               const std::vector<std::vector<int16_t>>& speech) {
  const std::vector<LiveTick>& ticks = log.ticks();
  std::vector<float> out(ticks.size() * kSamplesPerFrame, 0.0f);
  for (size_t k = 0; k < ticks.size(); ++k) {
    const LiveTick& t = ticks[k];
    if (!t.pulled || t.utterance < 0) continue;
    const std::vector<int16_t>& s = speech.at(static_cast<size_t>(t.utterance));
    const size_t from = static_cast<size_t>(t.frame.speechIndex) * kSamplesPerFrame;
    // Clipped to the utterance's end, so the rest of the slot under a last partial frame stays
    // silent.
    const size_t to = std::min(s.size(), from + kSamplesPerFrame);
    for (size_t i = from; i < to; ++i) {
      // Dividing by 32768 maps int16 samples into [-1, 1).
      out[k * kSamplesPerFrame + (i - from)] = static_cast<float>(s[i]) / 32768.0f;
    }
  }
  return out;
}

}  // namespace dozor
