// The live host's bookkeeping: which utterance a speech frame belongs to,
// the figures drawn from the ticks, and the sound placed under the frames.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "live_log.h"

namespace {

using dozor::LiveLog;
using dozor::LiveUtterance;
using dozor::PulledFrame;

// Makes n utterances, each of `samples` samples. The default of 6400 is ten 640-sample frames.
std::vector<LiveUtterance> utterances(int n, int64_t samples = 6400) {
  std::vector<LiveUtterance> u(static_cast<size_t>(n));
  for (LiveUtterance& x : u) x.samples = samples;
  return u;
}

// A pull that returned no frame.
const std::optional<PulledFrame> kEmpty;
// Idle, speech and ramp frames differ by their first value: 0, 1 and 2. Only speech carries a
// frame index; the others carry −1.
PulledFrame idle(int canvas) { return {0, canvas, -1}; }
PulledFrame speech(int index) { return {1, 0, index}; }
PulledFrame ramp() { return {2, 0, -1}; }

// Each row is a script of host events; `owners` is the utterance each tick
// was credited to.
struct Event {
  enum { start, interrupt, pull } what;
  // Read only for start events; `frame` is read only for pull events.
  int utterance = -1;                // start
  std::optional<PulledFrame> frame;  // pull
};

TEST(LiveLog, SpeechFramesGoToTheUtteranceThatCanStillShow) {
  const struct {
    const char* what;
    int utterances;
    std::vector<Event> events;
    std::vector<int> owners;
    bool allShown;
  } cases[] = {
      {"two in turn",
       2,
       {{Event::pull, -1, idle(0)},
        {Event::start, 0, {}},
        {Event::pull, -1, speech(0)},
        {Event::pull, -1, speech(1)},
        {Event::pull, -1, ramp()},
        {Event::start, 1, {}},
        {Event::pull, -1, speech(0)}},
       {-1, 0, 0, -1, 1},
       true},
      {"the next utterance is pushed while the first is still shown",
       2,
       {{Event::pull, -1, idle(0)},
        {Event::start, 0, {}},
        {Event::start, 1, {}},
        {Event::pull, -1, speech(0)},
        {Event::pull, -1, speech(1)},
        {Event::pull, -1, speech(0)}},
       {-1, 0, 0, 1},
       true},
      {"cut before its first frame: the next one owns index 0",
       2,
       {{Event::pull, -1, idle(0)},
        {Event::start, 0, {}},
        {Event::interrupt, -1, {}},
        {Event::pull, -1, idle(1)},
        {Event::start, 1, {}},
        {Event::pull, -1, speech(0)}},
       {-1, -1, 1},
       true},
      {"cut while shown: its index 0 is not taken twice",
       3,
       {{Event::pull, -1, idle(0)},
        {Event::start, 0, {}},
        {Event::pull, -1, speech(0)},
        {Event::pull, -1, speech(1)},
        {Event::start, 1, {}},
        {Event::interrupt, -1, {}},
        {Event::pull, -1, ramp()},
        {Event::start, 2, {}},
        {Event::pull, -1, speech(0)},
        {Event::pull, -1, kEmpty},
        {Event::pull, -1, speech(1)}},
       {-1, 0, 0, -1, 2, 2, 2},
       true},
      {"started and not yet shown",
       1,
       {{Event::pull, -1, idle(0)}, {Event::start, 0, {}}, {Event::pull, -1, kEmpty}},
       {-1, -1},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LiveLog log(utterances(c.utterances));
    double ms = 0;
    // Every event, not only pulls, moves the clock 40 ms. Starts and interrupts take up time but
    // add no tick, so owners has one entry per pull, −1 where no utterance was credited.
    for (const Event& e : c.events) {
      if (e.what == Event::start) log.started(e.utterance, ms);
      if (e.what == Event::interrupt) log.interrupted();
      if (e.what == Event::pull) log.tick(ms, e.frame, 0);
      ms += 40;
    }
    std::vector<int> owners;
    for (const auto& t : log.ticks()) owners.push_back(t.utterance);
    EXPECT_EQ(owners, c.owners);
    // False while a started utterance has yet to show any speech frame.
    EXPECT_EQ(log.allShown(), c.allShown);
  }
}

// One utterance pushed at 100 ms: two ticks wait for it, then speech
// frames 0, 1, an empty pull, 2 and 3, a ramp and idle again.
TEST(LiveLog, FiguresOfAnUtteranceAndTheIdleLoop) {
  // The utterance is pushed at 100 ms, and its first speech frame arrives at tick 5, at 600 ms: a
  // latency of 500 ms. Its 4 frames span 0.2 s, from 600 to 800 ms. Of the 13 ticks, 4 are empty
  // (40, 120, 680 and 840 ms), leaving 9 pulled. The 4 idle-loop ticks cover 0.16 s and show 3
  // frames.
  LiveLog log(utterances(2));
  log.tick(0, idle(0), 0);
  log.tick(40, kEmpty, 0);
  log.started(0, 100);
  log.tick(80, idle(1), 0);   // before the push: idle loop
  log.tick(120, kEmpty, 0);   // waiting for the first frame
  log.tick(160, idle(2), 0);  // still waiting
  log.tick(600, speech(0), 0);
  log.tick(640, speech(1), 1);
  log.tick(680, kEmpty, 2);
  log.tick(720, speech(2), 2);
  log.tick(760, speech(3), 3);
  log.tick(800, ramp(), 4);
  log.tick(840, kEmpty, 5);
  log.tick(880, idle(3), 5);
  const dozor::LiveFigures f = dozor::liveFigures(log);

  ASSERT_EQ(f.utterances.size(), 2u);
  const dozor::UtteranceFigures& u = f.utterances[0];
  EXPECT_EQ(u.speechFrames, 4);
  EXPECT_EQ(u.onTime, 4);
  EXPECT_EQ(u.emptyPulls, 1);
  EXPECT_EQ(u.firstFrame, 5);
  EXPECT_DOUBLE_EQ(*u.firstFrameMs, 500.0);
  EXPECT_DOUBLE_EQ(*u.fps, 4 / 0.2);
  // Offsets: 600 - 100, 640 - 140, 720 - 180, 760 - 220.
  EXPECT_DOUBLE_EQ(u.offsetMs->min, 500.0);
  EXPECT_DOUBLE_EQ(u.offsetMs->max, 540.0);
  EXPECT_DOUBLE_EQ(u.offsetMs->mean, (500.0 + 500.0 + 540.0 + 540.0) / 4);
  // The second utterance never started, so it has no latency and no offsets.
  EXPECT_FALSE(f.utterances[1].firstFrameMs.has_value());
  EXPECT_FALSE(f.utterances[1].offsetMs.has_value());

  EXPECT_EQ(f.ticks, 13);
  EXPECT_EQ(f.emptyPulls, 4);
  EXPECT_EQ(f.pulled, 9);
  // Idle loop: ticks 0, 1 (empty), 2 and 12; the wait and the ramp are
  // not part of it.
  EXPECT_EQ(f.idleTicks, 4);
  EXPECT_EQ(f.idleFrames, 3);
  EXPECT_DOUBLE_EQ(*f.idleFps, 3 / 0.16);
}

TEST(LiveLog, SoundSitsUnderTheFramesThatShowIt) {
  // One utterance of 1000 samples, valued 1 to 1000 so that every placed sample is non-zero.
  // Dividing by 32768 turns each int16 into a float.
  LiveLog log(utterances(1, 1000));
  log.started(0, 0);
  log.tick(0, idle(0), 0);
  log.tick(40, speech(0), 0);
  log.tick(80, kEmpty, 0);
  // speech(0) at tick 1 puts samples 0..639 under output 640..1279. The empty tick 2 stays silent.
  // speech(1) at tick 3 puts the remaining samples 640..999 under output 1920..2279, and the rest
  // of that tick is zeros.
  log.tick(120, speech(1), 1);  // the last 360 samples of the utterance
  std::vector<int16_t> pcm(1000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i + 1);
  const std::vector<float> sound = dozor::placeSpeech(log, {pcm});

  // The output holds one 640-sample slot for each of the 4 ticks.
  ASSERT_EQ(sound.size(), 4u * 640);
  for (size_t i = 0; i < sound.size(); ++i) {
    float expected = 0;
    if (i >= 640 && i < 1280) expected = static_cast<float>(i - 640 + 1) / 32768.0f;
    if (i >= 1920 && i < 1920 + 360) expected = static_cast<float>(i - 1920 + 640 + 1) / 32768.0f;
    ASSERT_EQ(sound[i], expected) << "sample " << i;
  }
}

}  // namespace
