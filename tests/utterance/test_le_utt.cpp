// The real-time utterance session, through the exported le_utt_* family and,
// where a test needs what a host cannot see (the keypoints of a delivered
// frame, work counters), through le::UttSession. Bundles come from the
// bundle builder (tests/CMakeLists.txt): "utt" has the streaming audio
// members, five canvas frames and the chunk model b24_fp32; W2V_ONNX names
// its speech encoder. No test asserts a duration: waits are polls with a
// generous bound that only guards against a hang.
#include "utterance/le_utt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "alloc_hook.h"
#include "bundle/le_pkv.h"
#include "context/le_context.h"
#include "core/le_error.h"
#include "core/le_fs.h"
#include "le/le.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using le::test::ScopedEnv;
using le::UttFrame;
using le::UttKind;
using le::UttSession;
using Clock = std::chrono::steady_clock;

// The geometry of the utt bundles (tests/CMakeLists.txt).
constexpr int kNT = 5;
constexpr int kW = 160, kH = 120;
constexpr size_t kRGB = size_t{kW} * kH * 3;
constexpr int kKp = 63;
constexpr int kSamplesPerFrame = 640;
// The bound of every wait: far beyond what any step takes, short of a hang.
constexpr auto kPatience = 30s;

std::string bundle(const std::string& name) { return std::string(LE_BUILDER_DIR) + "/" + name; }

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Voiced syllables: a few harmonics of a wandering pitch under a four per
// second envelope, with a little noise.
std::vector<int16_t> speechLike(size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<int16_t> out(samples);
  const double tau = 2.0 * M_PI;
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double envelope = 0.5 * (1.0 - std::cos(tau * 4.0 * t));
    const double f0 = 120.0 + 30.0 * std::sin(tau * 0.7 * t);
    const double v = envelope * (0.5 * std::sin(tau * f0 * t) + 0.25 * std::sin(tau * 2 * f0 * t) +
                                 0.12 * std::sin(tau * 3 * f0 * t)) +
                     noise(rng);
    out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 12000.0));
  }
  return out;
}

std::vector<float> idlePoses(const std::string& dir) {
  const std::string bytes = le::test::readFile(le::resolveMember(dir, "xs_target.bin"));
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

int maxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

// Runs `fn`, ending the process if it has not returned after a minute: the
// guard that turns a hang into a failure. Returns the milliseconds it took.
double guarded(const char* what, const std::function<void()>& fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, 60s, [&] { return done; })) {
      std::fprintf(stderr, "HANG: %s did not return within 60 s\n", what);
      std::abort();
    }
  });
  const auto t0 = Clock::now();
  fn();
  const double ms = msSince(t0);
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return ms;
}

// Polls `condition` every millisecond; false when it still fails after the
// patience.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds patience = kPatience) {
  const auto deadline = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- the C family --------------------------------------------------------

struct Ctx {
  le_ctx* p;
  explicit Ctx(const std::string& dir) : p(le_create(dir.c_str(), "b1", 0, nullptr)) {}
  ~Ctx() { le_destroy(p); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

struct Utt {
  le_utt* p;
  explicit Utt(le_utt* s) : p(s) {}
  ~Utt() { le_utt_destroy(p); }
  Utt(const Utt&) = delete;
  Utt& operator=(const Utt&) = delete;
};

le_utt_opts optionsFor(const std::string& dir) {
  le_utt_opts o{};
  o.motion_dir = dir.c_str();
  return o;
}

int waitReady(le_utt* s) {
  int r = 0;
  eventually([&] { return (r = le_utt_ready(s)) != 0; });
  return r;
}

bool pullWait(le_utt* s, std::vector<uint8_t>& rgb, le_utt_frame_info* info) {
  return eventually([&] { return le_utt_pull_frame(s, rgb.data(), rgb.size(), info) == 1; });
}

le_utt_stats statsOf(le_utt* s) {
  le_utt_stats st{};
  le_utt_get_stats(s, &st);
  return st;
}

void pushSpeech(le_utt* s, size_t samples, uint32_t seed) {
  const std::vector<int16_t> pcm = speechLike(samples, seed);
  ASSERT_EQ(le_utt_push_audio(s, pcm.data(), static_cast<int>(pcm.size())), 1) << le_utt_last_error();
}

// ---- the C++ session ---------------------------------------------------------

struct Session {
  le::RenderContext ctx;
  std::optional<UttSession> utt;
  Session(const std::string& dir, const le::UttOptions& o) : ctx(dir, "b1", 2, "") { utt.emplace(ctx, o); }
};

le::UttOptions cppOptions(const std::string& dir) {
  le::UttOptions o;
  o.motionDir = dir;
  return o;
}

int waitReady(const UttSession& s) {
  std::string why;
  int r = 0;
  eventually([&] { return (r = s.ready(&why)) != 0; });
  EXPECT_EQ(r, 1) << why;
  return r;
}

bool pullWait(UttSession& s, std::vector<uint8_t>& rgb, UttFrame* frame) {
  return eventually([&] { return s.pull(rgb.data(), rgb.size(), frame) == UttSession::Pull::Copied; });
}

void pushSpeech(UttSession& s, size_t samples, uint32_t seed) {
  const std::vector<int16_t> pcm = speechLike(samples, seed);
  s.pushAudio(pcm.data(), static_cast<int>(pcm.size()));
}

// Pulls until `stop` says so about the frame just pulled (or `limit`
// frames); every frame with its picture.
struct Delivered {
  UttFrame frame;
  std::vector<uint8_t> rgb;
};
std::vector<Delivered> pullUntil(UttSession& s, const std::function<bool(const UttFrame&)>& stop,
                                 size_t limit = 400) {
  std::vector<Delivered> out;
  while (out.size() < limit) {
    Delivered d{UttFrame{}, std::vector<uint8_t>(kRGB)};
    if (!pullWait(s, d.rgb, &d.frame)) {
      ADD_FAILURE() << "no frame within the patience after " << out.size() << " frames";
      break;
    }
    out.push_back(std::move(d));
    if (stop(out.back().frame)) break;
  }
  return out;
}

// The picture a frame must carry: the canvas frame itself for an idle
// frame, else the crop rendered (per frame, on a second context) from the
// frame's idle pose and its driving keypoints, pasted into it.
std::vector<uint8_t> expectedPicture(le::RenderContext& ref, const UttFrame& f, const std::vector<float>& poses) {
  std::vector<uint8_t> out(kRGB);
  const int c = f.canvasIndex;
  if (f.kind == UttKind::Idle) {
    std::memcpy(out.data(), ref.targetFrame(c), kRGB);
  } else {
    const float* crop = ref.render(c, &poses[static_cast<size_t>(c) * kKp], f.kp.data());
    ref.paste(c, crop, out.data());
  }
  return out;
}

const char* pipelineName(const char* v) { return v && std::strcmp(v, "0") == 0 ? "paste on the run thread" : "pipelined paste"; }

// ===========================================================================

// With no audio the host receives the idle loop in canvas order, and never
// finds more than one idle frame waiting: not when the run thread pastes,
// and not when an idle frame spends a while in the paste queue first.
TEST(UttIdle, CanvasOrderWithAtMostOneFrameWaiting) {
  for (const char* pipeline : {"1", "0"}) {
    SCOPED_TRACE(pipelineName(pipeline));
    ScopedEnv env("LE_UTT_PIPELINE_PASTE", pipeline);
    const std::string dir = bundle("utt");
    Ctx ctx(dir);
    ASSERT_NE(ctx.p, nullptr) << le_last_error();
    le_utt_opts o = optionsFor(dir);
    Utt s(le_utt_create(ctx.p, &o));
    ASSERT_NE(s.p, nullptr) << le_utt_last_error();
    std::vector<uint8_t> rgb(kRGB);
    for (int i = 0; i < 3 * kNT; ++i) {
      ASSERT_TRUE(eventually([&] { return le_utt_frames_available(s.p) >= 1; }));
      // Time for a pile-up to show.
      std::this_thread::sleep_for(15ms);
      ASSERT_EQ(le_utt_frames_available(s.p), 1) << "frame " << i;
      le_utt_frame_info info{};
      ASSERT_EQ(le_utt_pull_frame(s.p, rgb.data(), rgb.size(), &info), 1);
      EXPECT_EQ(info.frame_no, i);
      EXPECT_EQ(info.kind, 0);
      EXPECT_EQ(info.canvas_index, i % kNT);
      EXPECT_EQ(info.speech_index, -1);
      EXPECT_EQ(std::memcmp(rgb.data(), le_target_frame(ctx.p, info.canvas_index), kRGB), 0) << "frame " << i;
    }
    const le_utt_stats st = statsOf(s.p);
    EXPECT_EQ(st.frames, 3 * kNT);
    EXPECT_EQ(st.speech_frames, 0);
    EXPECT_EQ(st.state, 0);
  }
}

TEST(UttApi, PullsLeaveTheErrorAloneAndAShortBufferKeepsTheFrame) {
  const std::string dir = bundle("utt");
  Ctx ctx(dir);
  le_utt_opts o = optionsFor(dir);
  Utt s(le_utt_create(ctx.p, &o));
  ASSERT_NE(s.p, nullptr) << le_utt_last_error();
  std::vector<uint8_t> rgb(kRGB);

  ASSERT_TRUE(eventually([&] { return le_utt_frames_available(s.p) >= 1; }));
  le_utt_frame_info info{};
  EXPECT_EQ(le_utt_pull_frame(s.p, rgb.data(), kRGB - 1, &info), 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: buffer too small");
  ASSERT_EQ(le_utt_pull_frame(s.p, rgb.data(), kRGB, &info), 1);
  EXPECT_EQ(info.frame_no, 0) << "the frame that did not fit is the one delivered next";
  EXPECT_EQ(info.canvas_index, 0);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_pull_frame: buffer too small") << "a pull does not clear it";

  // An empty ring: the run thread makes the next idle frame only now, so
  // pulling at once soon finds none.
  EXPECT_EQ(le_utt_push_audio(s.p, nullptr, 1), 0);
  bool sawEmpty = false;
  for (int i = 0; i < 100000 && !sawEmpty; ++i) {
    sawEmpty = le_utt_pull_frame(s.p, rgb.data(), kRGB, nullptr) == 0;
  }
  ASSERT_TRUE(sawEmpty);
  EXPECT_STREQ(le_utt_last_error(), "le_utt_push_audio: bad args");
}

TEST(UttApi, ArgumentFaults) {
  const std::string dir = bundle("utt");
  Ctx ctx(dir);
  ASSERT_NE(ctx.p, nullptr) << le_last_error();
  le_utt_opts good = optionsFor(dir);
  le_utt_opts noDir{};
  le_utt_opts emptyDir{};
  emptyDir.motion_dir = "";
  const struct {
    const char* what;
    std::function<le_utt*()> create;
    const char* error;
  } creates[] = {
      {"create without a context", [&] { return le_utt_create(nullptr, &good); }, "le_utt_create: NULL ctx/opts"},
      {"create without options", [&] { return le_utt_create(ctx.p, nullptr); }, "le_utt_create: NULL ctx/opts"},
      {"create without motion_dir", [&] { return le_utt_create(ctx.p, &noDir); },
       "le_utt_create: opts.motion_dir required"},
      {"create with an empty motion_dir", [&] { return le_utt_create(ctx.p, &emptyDir); },
       "le_utt_create: opts.motion_dir required"},
      {"open without a directory", [&] { return le_utt_open(ctx.p, nullptr); },
       "le_utt_create: opts.motion_dir required"},
      {"open without a context", [&] { return le_utt_open(nullptr, dir.c_str()); },
       "le_utt_create: NULL ctx/opts"},
  };
  for (const auto& c : creates) {
    EXPECT_EQ(c.create(), nullptr) << c.what;
    EXPECT_STREQ(le_utt_last_error(), c.error) << c.what;
  }

  Utt s(le_utt_open(ctx.p, dir.c_str()));
  ASSERT_NE(s.p, nullptr) << le_utt_last_error();
  EXPECT_STREQ(le_utt_last_error(), "");
  int16_t pcm[4] = {};
  uint8_t byte = 0;
  const struct {
    const char* what;
    std::function<int()> call;
    int result;
    const char* error;
  } calls[] = {
      {"push to no session", [&] { return le_utt_push_audio(nullptr, pcm, 4); }, 0, "le_utt_push_audio: bad args"},
      {"push no samples", [&] { return le_utt_push_audio(s.p, nullptr, 0); }, 0, "le_utt_push_audio: bad args"},
      {"push a negative count", [&] { return le_utt_push_audio(s.p, pcm, -1); }, 0, "le_utt_push_audio: bad args"},
      {"pull from no session", [&] { return le_utt_pull_frame(nullptr, &byte, 1, nullptr); }, 0,
       "le_utt_pull_frame: bad args"},
      {"pull into no buffer", [&] { return le_utt_pull_frame(s.p, nullptr, kRGB, nullptr); }, 0,
       "le_utt_pull_frame: bad args"},
      {"ready of no session", [&] { return le_utt_ready(nullptr); }, -1, "le_utt_ready: NULL session"},
  };
  for (const auto& c : calls) {
    le::capi::setError(le::capi::Family::Utt, "stale");
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_STREQ(le_utt_last_error(), c.error) << c.what;
  }

  // Calls on no session do nothing and report their neutral value.
  EXPECT_EQ(le_utt_frames_available(nullptr), 0);
  EXPECT_EQ(le_utt_render_status(nullptr, nullptr, 0, nullptr), 0);
  le_utt_stats st{};
  st.frames = 77;
  le_utt_get_stats(nullptr, &st);
  EXPECT_EQ(st.frames, 77);
  le_utt_get_stats(s.p, nullptr);
  le_utt_end_utterance(nullptr);
  le_utt_interrupt(nullptr);
  le_utt_destroy(nullptr);

  // A zero-length push is valid and only refreshes the push time.
  EXPECT_EQ(le_utt_push_audio(s.p, pcm, 0), 1);

  // No teeth borrow is attached to any session yet.
  int64_t composed = 5, refused = 5;
  char text[8];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(le_utt_dorurav_stats(s.p, &composed, &refused, text, sizeof text), 0);
  EXPECT_EQ(composed, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(le_utt_dorurav_stats(s.p, nullptr, nullptr, nullptr, 0), 0);
  double mean = 7, peak = 7;
  int64_t count = 7;
  EXPECT_EQ(le_utt_dorurav_synth_w(s.p, &mean, &peak, &count), 0);
  EXPECT_EQ(count, 7) << "nothing to report, nothing written";
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(le_utt_dorurav_geometry(s.p, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(le_utt_dorurav_geometry(s.p, text, 0), 0);
  EXPECT_EQ(text[0], 'x') << "no room, nothing written";
  EXPECT_EQ(le_utt_dorurav_geometry(s.p, nullptr, 8), 0);
}

// A session whose streaming session cannot be opened says why, for good,
// and keeps serving the idle loop; audio pushed to it makes no speech.
TEST(UttApi, WarmUpFailureKeepsTheIdleLoop) {
  const struct {
    const char* what;
    const char* context;
    const char* motion;
    std::optional<std::string> w2v;  // nullopt: as the test environment has it
    const char* reason;
    int nt;
  } cases[] = {
      {"no streaming model", "utt_plain", "utt_plain", std::nullopt, "a2x_enc_stream.onnx", 4},
      {"an idle track of another length", "utt_plain", "utt", std::nullopt,
       "has 5 frames but the canvas has 4", 4},
      {"no speech encoder", "utt", "utt", "", "$W2V_ONNX not set", kNT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ScopedEnv> w2v;
    if (c.w2v) w2v.emplace("W2V_ONNX", std::nullopt);
    const std::string motion = bundle(c.motion);
    Ctx ctx(bundle(c.context));
    ASSERT_NE(ctx.p, nullptr) << le_last_error();
    Utt s(le_utt_open(ctx.p, motion.c_str()));
    ASSERT_NE(s.p, nullptr) << le_utt_last_error();
    ASSERT_EQ(waitReady(s.p), -1);
    EXPECT_NE(std::string(le_utt_last_error()).find(c.reason), std::string::npos) << le_utt_last_error();
    EXPECT_EQ(le_utt_ready(s.p), -1) << "for good";
    pushSpeech(s.p, 8000, 1);
    le_utt_end_utterance(s.p);
    std::vector<uint8_t> rgb(kRGB);
    for (int i = 0; i < 2 * c.nt; ++i) {
      le_utt_frame_info info{};
      ASSERT_TRUE(pullWait(s.p, rgb, &info));
      EXPECT_EQ(info.kind, 0);
      EXPECT_EQ(info.canvas_index, i % c.nt);
    }
    EXPECT_EQ(statsOf(s.p).speech_frames, 0);
    EXPECT_EQ(statsOf(s.p).state, 0);
  }
}

TEST(UttApi, AudioBeforeReadyIsDiscarded) {
  const std::string dir = bundle("utt");
  Ctx ctx(dir);
  Utt s(le_utt_open(ctx.p, dir.c_str()));
  ASSERT_NE(s.p, nullptr) << le_utt_last_error();
  pushSpeech(s.p, 8000, 2);
  // Checked after the push: a session not ready then had nowhere to put it.
  if (le_utt_ready(s.p) != 0) GTEST_SKIP() << "the warm-up finished before the first push";
  le_utt_end_utterance(s.p);
  ASSERT_EQ(waitReady(s.p), 1) << le_utt_last_error();
  std::vector<uint8_t> rgb(kRGB);
  for (int i = 0; i < 40; ++i) {
    le_utt_frame_info info{};
    ASSERT_TRUE(pullWait(s.p, rgb, &info));
    EXPECT_EQ(info.kind, 0) << "frame " << i;
  }
  const le_utt_stats st = statsOf(s.p);
  EXPECT_EQ(st.speech_frames, 0);
  EXPECT_EQ(st.utterances, 0);
  EXPECT_EQ(st.state, 0);
}

// 8000 samples and an end: ceil(8000 / 640) = 13 speech frames, the ramp,
// then the idle loop, the canvas index advancing by one from frame to frame
// across all of it.
TEST(UttSpeech, AnUtteranceThenItsRampThenIdle) {
  const struct {
    const char* pipeline;
    int rampOption;
    int rampFrames;
  } cases[] = {{"1", 0, 6}, {"0", 0, 6}, {"1", 3, 3}, {"0", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(pipelineName(c.pipeline)) + ", ramp_frames " + std::to_string(c.rampOption));
    ScopedEnv env("LE_UTT_PIPELINE_PASTE", c.pipeline);
    const std::string dir = bundle("utt");
    Ctx ctx(dir);
    le_utt_opts o = optionsFor(dir);
    o.ramp_frames = c.rampOption;
    Utt s(le_utt_create(ctx.p, &o));
    ASSERT_NE(s.p, nullptr) << le_utt_last_error();
    ASSERT_EQ(waitReady(s.p), 1) << le_utt_last_error();
    std::vector<uint8_t> rgb(kRGB);
    std::vector<le_utt_frame_info> seen;
    for (int i = 0; i < 3; ++i) {
      seen.emplace_back();
      ASSERT_TRUE(pullWait(s.p, rgb, &seen.back()));
    }
    pushSpeech(s.p, 8000, 3);
    le_utt_end_utterance(s.p);
    int idleAfter = 0;
    while (idleAfter < kNT + 1) {
      le_utt_frame_info info{};
      ASSERT_TRUE(pullWait(s.p, rgb, &info)) << seen.size() << " frames";
      const bool spoken = std::any_of(seen.begin(), seen.end(), [](const auto& f) { return f.kind != 0; });
      if (info.kind == 0 && spoken) ++idleAfter;
      seen.push_back(info);
    }
    std::string kinds;
    for (const auto& f : seen) kinds += "ISR"[f.kind];
    const size_t first = kinds.find('S');
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(kinds.substr(first), std::string(13, 'S') + std::string(c.rampFrames, 'R') + std::string(kNT + 1, 'I'));
    for (size_t i = 0; i < seen.size(); ++i) {
      const le_utt_frame_info& f = seen[i];
      if (i > 0) {
        EXPECT_EQ(f.canvas_index, (seen[i - 1].canvas_index + 1) % kNT) << "frame " << i << " of " << kinds;
        EXPECT_EQ(f.frame_no, seen[i - 1].frame_no + 1) << "frame " << i;
      }
      EXPECT_EQ(f.speech_index, f.kind == 1 ? static_cast<int>(i - first) : -1) << "frame " << i;
    }
    const le_utt_stats st = statsOf(s.p);
    EXPECT_EQ(st.speech_frames, 13);
    EXPECT_EQ(st.utterances, 1);
    EXPECT_GT(st.first_frame_ms, 0.0);
    EXPECT_GT(st.render_ms, 0.0);
    EXPECT_EQ(st.state, 0);
  }
}

// Every kind of frame carries the picture it claims: idle frames the canvas
// frame, speech and ramp frames the crop of their own keypoints pasted into
// it, whether the chunk renderer or the per-frame path rendered them. The
// ramp starts from the last speech pose and ends on the idle pose.
TEST(UttSpeech, PicturesMatchTheirKeypoints) {
  const std::string dir = bundle("utt");
  const std::vector<float> poses = idlePoses(dir);
  ASSERT_EQ(poses.size(), size_t{kNT} * kKp);
  Session s(dir, cppOptions(dir));
  le::RenderContext ref(dir, "b1", 1, "");
  ASSERT_EQ(waitReady(*s.utt), 1);
  pushSpeech(*s.utt, 3 * 16000, 4);
  s.utt->endUtterance();
  bool ramped = false;
  const std::vector<Delivered> frames = pullUntil(*s.utt, [&](const UttFrame& f) {
    ramped = ramped || f.kind == UttKind::Ramp;
    return ramped && f.kind == UttKind::Idle;
  });
  int worst[3] = {};
  int counts[3] = {};
  const UttFrame* lastSpeech = nullptr;
  const UttFrame* firstRamp = nullptr;
  const UttFrame* lastRamp = nullptr;
  for (const Delivered& d : frames) {
    const int k = static_cast<int>(d.frame.kind);
    worst[k] = std::max(worst[k], maxDiff(d.rgb, expectedPicture(ref, d.frame, poses)));
    ++counts[k];
    if (d.frame.kind == UttKind::Speech) lastSpeech = &d.frame;
    if (d.frame.kind == UttKind::Ramp && firstRamp == nullptr) firstRamp = &d.frame;
    if (d.frame.kind == UttKind::Ramp) lastRamp = &d.frame;
  }
  EXPECT_EQ(counts[1], 75);
  EXPECT_EQ(counts[2], 6);
  EXPECT_EQ(worst[0], 0) << "idle frames are the canvas frames";
  EXPECT_LE(worst[1], 2) << "speech";
  EXPECT_LE(worst[2], 2) << "ramp";
  EXPECT_GT(s.utt->counters().chunkFrames, 0) << "the chunk renderer served";
  std::printf("[   INFO   ] %lld of 75 speech frames rendered in chunks; worst difference to a per-frame "
              "render: speech %d, ramp %d\n",
              static_cast<long long>(s.utt->counters().chunkFrames), worst[1], worst[2]);

  ASSERT_TRUE(lastSpeech && firstRamp && lastRamp);
  const int cs = lastSpeech->canvasIndex, c0 = firstRamp->canvasIndex, cn = lastRamp->canvasIndex;
  for (int j = 0; j < kKp; ++j) {
    const float offset = lastSpeech->kp[j] - poses[cs * kKp + j];
    EXPECT_NEAR(firstRamp->kp[j], (1.0f - 1.0f / 6.0f) * offset + poses[c0 * kKp + j], 1e-5f) << j;
    EXPECT_EQ(lastRamp->kp[j], poses[cn * kKp + j]) << "the last ramp frame is the idle pose, " << j;
  }
}

// An interrupt drops every undelivered frame at once and glides from the
// pose of the frame the host pulled last, not of the last one rendered.
TEST(UttSpeech, InterruptRampsFromTheLastPulledPose) {
  const std::string dir = bundle("utt");
  const std::vector<float> poses = idlePoses(dir);
  for (const char* pipeline : {"1", "0"}) {
    SCOPED_TRACE(pipelineName(pipeline));
    ScopedEnv env("LE_UTT_PIPELINE_PASTE", pipeline);
    Session s(dir, cppOptions(dir));
    UttSession& utt = *s.utt;
    ASSERT_EQ(waitReady(utt), 1);
    pushSpeech(utt, 3 * 16000, 5);
    utt.endUtterance();
    std::vector<uint8_t> rgb(kRGB);
    UttFrame last;
    int speech = 0;
    while (speech < 3) {
      ASSERT_TRUE(pullWait(utt, rgb, &last));
      if (last.kind == UttKind::Speech) ++speech;
    }
    // Frames rendered after the last pulled one wait in the ring.
    ASSERT_TRUE(eventually([&] { return utt.framesAvailable() >= 3; }));
    utt.interrupt();
    EXPECT_EQ(utt.framesAvailable(), 0) << "at once";

    const std::vector<Delivered> after = pullUntil(utt, [](const UttFrame& f) { return f.kind == UttKind::Idle; });
    ASSERT_EQ(after.size(), 5u) << "four ramp frames, then idle";
    int c = last.canvasIndex;
    for (size_t i = 0; i < after.size(); ++i) {
      const UttFrame& f = after[i].frame;
      c = (c + 1) % kNT;
      EXPECT_EQ(f.kind, i < 4 ? UttKind::Ramp : UttKind::Idle) << i;
      EXPECT_EQ(f.canvasIndex, c) << i;
      EXPECT_GT(f.frameNo, last.frameNo) << i;
    }
    const int c0 = after[0].frame.canvasIndex;
    for (int j = 0; j < kKp; ++j) {
      const float offset = last.kp[j] - poses[last.canvasIndex * kKp + j];
      EXPECT_NEAR(after[0].frame.kp[j], 0.75f * offset + poses[c0 * kKp + j], 1e-5f) << j;
    }
    EXPECT_EQ(utt.stats().state, le::UttState::Idle);
  }
}

// Without a pulled speech or ramp frame there is no pose to glide from: an
// interrupt returns straight to the idle loop, which goes on after the idle
// frame pulled last when there was one.
TEST(UttSpeech, InterruptWithoutASpokenFrameDeliveredGoesStraightToIdle) {
  const std::string dir = bundle("utt");
  for (const bool pullIdleFirst : {false, true}) {
    SCOPED_TRACE(pullIdleFirst ? "an idle frame pulled" : "nothing pulled");
    Ctx ctx(dir);
    Utt s(le_utt_open(ctx.p, dir.c_str()));
    ASSERT_EQ(waitReady(s.p), 1) << le_utt_last_error();
    std::vector<uint8_t> rgb(kRGB);
    le_utt_frame_info idle{};
    if (pullIdleFirst) {
      ASSERT_TRUE(pullWait(s.p, rgb, &idle));
    }
    pushSpeech(s.p, 3 * 16000, 6);
    le_utt_end_utterance(s.p);
    ASSERT_TRUE(eventually([&] { return le_utt_frames_available(s.p) >= 3; })) << "speech frames composed";
    le_utt_interrupt(s.p);
    EXPECT_EQ(le_utt_frames_available(s.p), 0);
    for (int i = 0; i < 2 * kNT; ++i) {
      le_utt_frame_info info{};
      ASSERT_TRUE(pullWait(s.p, rgb, &info));
      EXPECT_EQ(info.kind, 0) << i;
      if (pullIdleFirst) {
        EXPECT_EQ(info.canvas_index, (idle.canvas_index + 1 + i) % kNT) << i;
      }
    }
    EXPECT_EQ(statsOf(s.p).speech_frames, 0);
  }
}

// The silence end: 0 s means 0.6 s after the last push (le_utt_open's
// default); a negative value never ends the utterance, which then stays
// speaking with nothing left to render.
TEST(UttSpeech, SilenceEnd) {
  const std::string dir = bundle("utt");
  // Without an end the stream holds back the frames at the end of its audio
  // (they wait for audio that would follow), so that case pushes more.
  const struct {
    const char* what;
    bool open;
    double seconds;
    bool ends;
    size_t samples;
  } cases[] = {
      {"le_utt_open", true, 0.0, true, 8000},
      {"0.2 s", false, 0.2, true, 8000},
      {"negative", false, -1.0, false, 2 * 16000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ctx ctx(dir);
    le_utt_opts o = optionsFor(dir);
    o.end_silence_s = c.seconds;
    Utt s(c.open ? le_utt_open(ctx.p, dir.c_str()) : le_utt_create(ctx.p, &o));
    ASSERT_EQ(waitReady(s.p), 1) << le_utt_last_error();
    pushSpeech(s.p, c.samples, 7);
    std::vector<uint8_t> rgb(kRGB);
    int speech = 0, ramp = 0, idleAfter = 0;
    if (c.ends) {
      while (idleAfter < 2) {
        le_utt_frame_info info{};
        ASSERT_TRUE(pullWait(s.p, rgb, &info));
        speech += info.kind == 1;
        ramp += info.kind == 2;
        idleAfter += info.kind == 0 && speech > 0;
      }
      EXPECT_EQ(speech, 13);
      EXPECT_EQ(ramp, 6);
      continue;
    }
    ASSERT_TRUE(eventually([&] { return statsOf(s.p).state == 2; }));
    const auto quiet = Clock::now() + 1500ms;
    while (Clock::now() < quiet) {
      le_utt_frame_info info{};
      if (le_utt_pull_frame(s.p, rgb.data(), rgb.size(), &info) == 1) {
        speech += info.kind == 1;
        ramp += info.kind == 2;
      }
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(speech, 0);
    EXPECT_LT(speech, 50);
    EXPECT_EQ(ramp, 0);
    EXPECT_EQ(statsOf(s.p).state, 2);
  }
}

// The chunk renderer takes speech frames in batches when it exists; "-"
// switches it off, and a chunk model the bundle cannot serve leaves the
// per-frame path with one log line. Every speech frame arrives either way.
TEST(UttSpeech, ChunkRenderer) {
  const struct {
    const char* what;
    const char* bundleName;
    std::optional<std::string> steady;
    bool chunks;
    const char* log;
  } cases[] = {
      {"default", "utt", std::nullopt, true, ""},
      {"switched off", "utt", "-", false, ""},
      {"switched off by an empty value", "utt", "", false, ""},
      {"a model the bundle cannot serve", "utt_bad_chunk", std::nullopt, false,
       "[le_utt] steady chunk renderer 'b24_fp32' not available, rendering frame by frame: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("LE_STEADY_MODEL", c.steady);
    const std::string dir = bundle(c.bundleName);
    testing::internal::CaptureStderr();
    std::string log;
    {
      Session s(dir, cppOptions(dir));
      if (waitReady(*s.utt) != 1) {
        testing::internal::GetCapturedStderr();
        return;
      }
      log = testing::internal::GetCapturedStderr();
      pushSpeech(*s.utt, 2 * 16000, 8);
      s.utt->endUtterance();
      int speech = 0;
      bool ramped = false;
      pullUntil(*s.utt, [&](const UttFrame& f) {
        speech += f.kind == UttKind::Speech;
        ramped = ramped || f.kind == UttKind::Ramp;
        return ramped && f.kind == UttKind::Idle;
      });
      EXPECT_EQ(speech, 50);
      EXPECT_EQ(s.utt->counters().chunkFrames > 0, c.chunks);
    }
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("[le_utt]"), std::string::npos) << log;
    }
  }
}

// Waiting for audio costs no work: once the stream has given what the audio
// allows, nothing is asked of it until more audio comes.
TEST(UttSpeech, NoDispatchWhileWaitingForAudio) {
  const std::string dir = bundle("utt");
  le::UttOptions o = cppOptions(dir);
  o.endSilenceS = -1;
  Session s(dir, o);
  ASSERT_EQ(waitReady(*s.utt), 1);
  pushSpeech(*s.utt, 2 * 16000, 9);
  std::vector<uint8_t> rgb(kRGB);
  ASSERT_TRUE(eventually([&] { return s.utt->stats().state == le::UttState::Speaking; }));
  int64_t settled = -1;
  // Settled when a second passes without a new request.
  ASSERT_TRUE(eventually([&] {
    while (s.utt->pull(rgb.data(), rgb.size(), nullptr) == UttSession::Pull::Copied) {
    }
    const int64_t before = s.utt->counters().dispatches;
    std::this_thread::sleep_for(300ms);
    settled = s.utt->counters().dispatches;
    return settled == before;
  }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(s.utt->counters().dispatches, settled);
  // New audio is taken up at once.
  pushSpeech(*s.utt, 8000, 10);
  EXPECT_TRUE(eventually([&] { return s.utt->counters().dispatches > settled; }));
}

// The stage report at destruction: the pipelined paste is measured; the
// paste on the run thread says it measured nothing rather than print zeros.
TEST(UttSpeech, StageReport) {
  const std::string dir = bundle("utt");
  const struct {
    const char* pipeline;
    const char* expected;
  } cases[] = {
      {"1", "[le_utt-stage] pipe=0 jobsB=0 jobsC="},
      {"0", "[le_utt-stage] MEASURED NOTHING \u2014 the stage report was asked for and the paste-job "
            "counter never advanced (pipe=0 jobsB=0 jobsC=0, 13 speech frames delivered)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pipelineName(c.pipeline));
    ScopedEnv env("LE_UTT_PIPELINE_PASTE", c.pipeline);
    ScopedEnv report("LE_UTT_STAGE_REPORT", "");
    std::optional<Session> s;
    s.emplace(dir, cppOptions(dir));
    ASSERT_EQ(waitReady(*s->utt), 1);
    pushSpeech(*s->utt, 8000, 11);
    s->utt->endUtterance();
    bool ramped = false;
    pullUntil(*s->utt, [&](const UttFrame& f) {
      ramped = ramped || f.kind == UttKind::Ramp;
      return ramped && f.kind == UttKind::Idle;
    });
    testing::internal::CaptureStderr();
    s->utt.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    if (std::strcmp(c.pipeline, "1") == 0) {
      EXPECT_NE(log.find(" over 13 speech frames"), std::string::npos) << log;
    }
  }
}

// A canvas frame that does not decode is skipped and recorded; the loop and
// the session go on.
TEST(UttFailures, ACanvasFrameThatDoesNotDecodeIsSkipped) {
  const std::string dir = bundle("utt_bad_frame");
  Ctx ctx(dir);
  ASSERT_NE(ctx.p, nullptr) << le_last_error();
  Utt s(le_utt_open(ctx.p, dir.c_str()));
  std::vector<uint8_t> rgb(kRGB);
  std::vector<int> canvases;
  for (int i = 0; i < 8; ++i) {
    le_utt_frame_info info{};
    ASSERT_TRUE(pullWait(s.p, rgb, &info));
    canvases.push_back(info.canvas_index);
  }
  EXPECT_EQ(canvases, (std::vector<int>{0, 2, 3, 4, 0, 2, 3, 4}));
  int64_t failures = 0;
  char text[256];
  EXPECT_EQ(le_utt_render_status(s.p, text, sizeof text, &failures), 0) << "not fatal";
  EXPECT_GE(failures, 2);
  EXPECT_EQ(std::string(text).rfind("ep=cpu paste: ", 0), 0u) << text;
  EXPECT_NE(std::string(text).find("frame_000001"), std::string::npos) << text;
  char shortText[8];
  std::memset(shortText, 'x', sizeof shortText);
  le_utt_render_status(s.p, shortText, sizeof shortText, nullptr);
  EXPECT_STREQ(shortText, "ep=cpu ");
}

// One push of ten minutes of audio is taken whole, and speech starts from
// it without work that grows with what is still to come.
TEST(UttSpeech, TenMinutesInOnePush) {
  const std::string dir = bundle("utt");
  Ctx ctx(dir);
  Utt s(le_utt_open(ctx.p, dir.c_str()));
  ASSERT_EQ(waitReady(s.p), 1) << le_utt_last_error();
  const std::vector<int16_t> pcm = speechLike(size_t{600} * 16000, 12);
  const auto t0 = Clock::now();
  ASSERT_EQ(le_utt_push_audio(s.p, pcm.data(), static_cast<int>(pcm.size())), 1);
  const double pushMs = msSince(t0);
  std::vector<uint8_t> rgb(kRGB);
  int speech = 0;
  while (speech < 100) {
    le_utt_frame_info info{};
    ASSERT_TRUE(pullWait(s.p, rgb, &info)) << speech << " speech frames";
    if (info.kind == 1) {
      EXPECT_EQ(info.speech_index, speech++);
    }
  }
  const double speechMs = msSince(t0);
  le_utt_interrupt(s.p);
  const double destroyMs = guarded("le_utt_destroy", [&] {
    le_utt_destroy(s.p);
    s.p = nullptr;
  });
  std::printf("[   INFO   ] 600 s of audio: push %.1f ms, 100 speech frames after %.0f ms, destroy %.1f ms\n",
              pushMs, speechMs, destroyMs);
}

// ---- configuration ---------------------------------------------------------

TEST(UttConfig, OptionAndEnvironmentPrecedence) {
  const std::string a2x = bundle("utt");
  const std::string plain = bundle("utt_plain");
  using Env = std::map<std::string, std::optional<std::string>>;
  const struct {
    const char* what;
    std::function<void(le::UttOptions&)> set;
    Env env;
    std::function<void(const le::UttConfig&)> check;
  } cases[] = {
      {"defaults", [](le::UttOptions&) {}, {},
       [](const le::UttConfig& c) {
         EXPECT_EQ(c.threads, 3);
         EXPECT_EQ(c.steadyModel, "b24_fp32");
         EXPECT_EQ(c.eager, -1);
         EXPECT_FALSE(c.hybrid);
         EXPECT_EQ(c.endSilenceMs, 600);
         EXPECT_EQ(c.rampFrames, 6);
         EXPECT_EQ(c.interruptRampFrames, 4);
         EXPECT_TRUE(c.streamingA2x);
         EXPECT_TRUE(c.pipelinePaste);
         EXPECT_FALSE(c.stageReport);
       }},
      {"explicit values", [](le::UttOptions& o) { o.threads = 2; o.rampFrames = 2; o.interruptRampFrames = 9; }, {},
       [](const le::UttConfig& c) {
         EXPECT_EQ(c.threads, 2);
         EXPECT_EQ(c.rampFrames, 2);
         EXPECT_EQ(c.interruptRampFrames, 9);
       }},
      {"ramps below one", [](le::UttOptions& o) { o.rampFrames = -3; o.interruptRampFrames = 0; }, {},
       [](const le::UttConfig& c) {
         EXPECT_EQ(c.rampFrames, 6);
         EXPECT_EQ(c.interruptRampFrames, 4);
       }},
      {"hybrid from the environment", [](le::UttOptions&) {}, {{"LE_UTT_HYBRID", "1"}},
       [](const le::UttConfig& c) { EXPECT_TRUE(c.hybrid); EXPECT_EQ(c.eager, -1); }},
      {"hybrid \"0\" is off", [](le::UttOptions&) {}, {{"LE_UTT_HYBRID", "0"}},
       [](const le::UttConfig& c) { EXPECT_FALSE(c.hybrid); }},
      {"hybrid empty is off", [](le::UttOptions&) {}, {{"LE_UTT_HYBRID", ""}},
       [](const le::UttConfig& c) { EXPECT_FALSE(c.hybrid); }},
      {"eager -2 is hybrid whatever the environment", [](le::UttOptions& o) { o.eager = -2; },
       {{"LE_UTT_HYBRID", "0"}}, [](const le::UttConfig& c) { EXPECT_TRUE(c.hybrid); EXPECT_EQ(c.eager, -1); }},
      {"eager 5 is as given, never hybrid", [](le::UttOptions& o) { o.eager = 5; }, {{"LE_UTT_HYBRID", "1"}},
       [](const le::UttConfig& c) { EXPECT_FALSE(c.hybrid); EXPECT_EQ(c.eager, 5); }},
      {"another eager below one follows the environment", [](le::UttOptions& o) { o.eager = -7; },
       {{"LE_UTT_HYBRID", "yes"}}, [](const le::UttConfig& c) { EXPECT_TRUE(c.hybrid); EXPECT_EQ(c.eager, -1); }},
      {"steady model option", [](le::UttOptions& o) { o.steadyModel = "b2_fp32"; }, {},
       [](const le::UttConfig& c) { EXPECT_EQ(c.steadyModel, "b2_fp32"); }},
      {"steady model \"-\"", [](le::UttOptions& o) { o.steadyModel.assign(1, '-'); }, {},
       [](const le::UttConfig& c) { EXPECT_EQ(c.steadyModel, ""); }},
      {"LE_STEADY_MODEL replaces the option", [](le::UttOptions& o) { o.steadyModel = "b2_fp32"; },
       {{"LE_STEADY_MODEL", "b8"}}, [](const le::UttConfig& c) { EXPECT_EQ(c.steadyModel, "b8"); }},
      {"LE_STEADY_MODEL empty still replaces it", [](le::UttOptions& o) { o.steadyModel = "b2_fp32"; },
       {{"LE_STEADY_MODEL", ""}}, [](const le::UttConfig& c) { EXPECT_EQ(c.steadyModel, ""); }},
      {"LE_STEADY_MODEL \"-\"", [](le::UttOptions&) {}, {{"LE_STEADY_MODEL", "-"}},
       [](const le::UttConfig& c) { EXPECT_EQ(c.steadyModel, ""); }},
      {"pipeline paste off by the environment", [](le::UttOptions&) {}, {{"LE_UTT_PIPELINE_PASTE", "0"}},
       [](const le::UttConfig& c) { EXPECT_FALSE(c.pipelinePaste); }},
      {"pipeline paste: an empty value leaves the default", [](le::UttOptions&) {},
       {{"LE_UTT_PIPELINE_PASTE", ""}}, [](const le::UttConfig& c) { EXPECT_TRUE(c.pipelinePaste); }},
      {"no streaming model, no pipeline", [&](le::UttOptions& o) { o.motionDir = plain; }, {},
       [](const le::UttConfig& c) { EXPECT_FALSE(c.streamingA2x); EXPECT_FALSE(c.pipelinePaste); }},
      {"pipeline paste on by the environment", [&](le::UttOptions& o) { o.motionDir = plain; },
       {{"LE_UTT_PIPELINE_PASTE", "2"}}, [](const le::UttConfig& c) { EXPECT_TRUE(c.pipelinePaste); }},
      {"silence end negative", [](le::UttOptions& o) { o.endSilenceS = -0.5; }, {},
       [](const le::UttConfig& c) { EXPECT_EQ(c.endSilenceMs, -1); }},
      {"silence end as given", [](le::UttOptions& o) { o.endSilenceS = 0.25; }, {},
       [](const le::UttConfig& c) { EXPECT_EQ(c.endSilenceMs, 250); }},
      {"silence end not a number", [](le::UttOptions& o) { o.endSilenceS = std::nan(""); }, {},
       [](const le::UttConfig& c) { EXPECT_EQ(c.endSilenceMs, 600); }},
      {"stage report asked for by an empty value", [](le::UttOptions&) {}, {{"LE_UTT_STAGE_REPORT", ""}},
       [](const le::UttConfig& c) { EXPECT_TRUE(c.stageReport); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : {"LE_UTT_HYBRID", "LE_STEADY_MODEL", "LE_UTT_PIPELINE_PASTE", "LE_UTT_STAGE_REPORT"}) {
      const auto it = c.env.find(name);
      env.push_back(std::make_unique<ScopedEnv>(name, it == c.env.end() ? std::nullopt : it->second));
    }
    le::UttOptions o = cppOptions(a2x);
    c.set(o);
    c.check(le::resolveUttConfig(o, 3));
  }
  EXPECT_EQ(le::test::errorOf([] { le::resolveUttConfig(le::UttOptions{}, 1); }), "opts.motion_dir required");
}

TEST(UttConfig, HybridEagernessHysteresis) {
  const struct {
    int mode;
    int64_t ahead;
    bool active;
    int value;
    int modeAfter;
  } cases[] = {
      {0, 23, true, 3, 0},  {0, 24, true, 24, 1}, {1, 12, true, 24, 1}, {1, 11, true, 3, 0},
      {0, 99, false, 3, 0}, {1, 0, false, 24, 1},
  };
  for (const auto& c : cases) {
    int mode = c.mode;
    EXPECT_EQ(le::hybridEager(&mode, c.ahead, c.active), c.value) << c.mode << " " << c.ahead;
    EXPECT_EQ(mode, c.modeAfter) << c.mode << " " << c.ahead;
  }
}

// ---- resources ---------------------------------------------------------------

// Once warmed up, the run thread and the paste thread make frames without
// allocating: idle frames, and speech frames (with the renderer on plain
// ONNX Runtime kernels, whose own allocations inside Run are not ours).
TEST(UttResources, SteadyStateAllocatesNothingOnRunAndPasteThreads) {
#ifdef LE_NO_ALLOC_HOOK
  GTEST_SKIP() << "the allocation hook is left out of sanitizer builds";
#else
  ScopedEnv gs("LE_GS_REWRITE", "0");
  const std::string dir = bundle("utt");
  for (const char* pipeline : {"1", "0"}) {
    SCOPED_TRACE(pipelineName(pipeline));
    ScopedEnv env("LE_UTT_PIPELINE_PASTE", pipeline);
    Session s(dir, cppOptions(dir));
    UttSession& utt = *s.utt;
    ASSERT_EQ(waitReady(utt), 1);
    std::vector<uint8_t> rgb(kRGB);
    UttFrame f;
    for (int i = 0; i < 2 * kNT; ++i) ASSERT_TRUE(pullWait(utt, rgb, &f));
    long idleOurs = 0, idleTheirs = 0;
    {
      alloc_hook::Window window({"le_utt-run", "le_utt-paste"});
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(pullWait(utt, rgb, &f));
      idleOurs = alloc_hook::ours;
      idleTheirs = alloc_hook::theirs;
    }
    EXPECT_EQ(idleOurs + idleTheirs, 0) << "100 idle frames";

    pushSpeech(utt, 10 * 16000, 13);
    utt.endUtterance();
    int speech = 0;
    while (speech < 60) {
      ASSERT_TRUE(pullWait(utt, rgb, &f));
      speech += f.kind == UttKind::Speech;
    }
    long speechOurs = 0, speechTheirs = 0;
    {
      alloc_hook::Window window({"le_utt-run", "le_utt-paste"});
      for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(pullWait(utt, rgb, &f));
        ASSERT_EQ(f.kind, UttKind::Speech);
      }
      speechOurs = alloc_hook::ours;
      speechTheirs = alloc_hook::theirs;
    }
    EXPECT_EQ(speechOurs, 0) << "120 speech frames";
    std::printf("[   INFO   ] %s: 120 speech frames, %ld allocations inside ONNX Runtime on the run thread\n",
                pipelineName(pipeline), speechTheirs);
  }
#endif
}

int threadCount() {
  return static_cast<int>(le::fs::listDir("/proc/self/task").size());
}

std::map<std::string, int> threadNames() {
  std::map<std::string, int> names;
  for (const std::string& task : le::fs::listDir("/proc/self/task")) {
    std::string comm = le::test::readFile("/proc/self/task/" + task + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    ++names[comm];
  }
  return names;
}

// The threads a live session adds, counted for the record (threads made by
// a session thread carry its name).
TEST(UttResources, ThreadsOfALiveSession) {
  const std::string dir = bundle("utt");
  const int bare = threadCount();
  std::optional<le::RenderContext> ctx;
  ctx.emplace(dir, "b1", 2, "");
  const int withContext = threadCount();
  {
    UttSession utt(*ctx, cppOptions(dir));
    ASSERT_EQ(waitReady(utt), 1);
    const int ready = threadCount();
    pushSpeech(utt, 3 * 16000, 14);
    utt.endUtterance();
    std::vector<uint8_t> rgb(kRGB);
    UttFrame f;
    int speech = 0;
    while (speech < 40) {
      ASSERT_TRUE(pullWait(utt, rgb, &f));
      speech += f.kind == UttKind::Speech;
    }
    const int speaking = threadCount();
    std::string names;
    for (const auto& [name, n] : threadNames()) names += " " + name + " x" + std::to_string(n);
    std::printf("[   INFO   ] threads: %d bare, %d with the context, %d with a ready session, %d speaking;%s\n",
                bare, withContext, ready, speaking, names.c_str());
    EXPECT_GE(speaking - withContext, 3) << "run, dispatch and paste at least";
  }
  // The shared speech encoder stays for the process; a session leaves
  // nothing else behind.
  const int afterOne = threadCount();
  {
    UttSession utt(*ctx, cppOptions(dir));
    ASSERT_EQ(waitReady(utt), 1);
  }
  EXPECT_EQ(threadCount(), afterOne);
}

// ---- shutdown ----------------------------------------------------------------

// Destruction returns within a bounded time whatever the threads are doing:
// warming up, waiting for a full ring, rendering. Measured and printed; only
// a hang fails.
TEST(UttDestroy, PromptWhateverTheThreadsAreDoing) {
  const std::string dir = bundle("utt");
  const struct {
    const char* what;
    std::function<void(UttSession&)> bringAbout;
  } cases[] = {
      {"warming up", [](UttSession&) {}},
      {"idle", [](UttSession& s) { waitReady(s); }},
      {"a full ring",
       [](UttSession& s) {
         waitReady(s);
         pushSpeech(s, 3 * 16000, 15);
         s.endUtterance();
         ASSERT_TRUE(eventually([&] { return s.framesAvailable() == le::kUttRingSlots; }));
         std::this_thread::sleep_for(50ms);
       }},
      {"speaking",
       [](UttSession& s) {
         waitReady(s);
         pushSpeech(s, 10 * 16000, 16);
         std::vector<uint8_t> rgb(kRGB);
         UttFrame f;
         for (int i = 0; i < 40; ++i) pullWait(s, rgb, &f);
       }},
  };
  for (const auto& c : cases) {
    double worst = 0;
    for (int round = 0; round < 3; ++round) {
      std::optional<Session> s;
      s.emplace(dir, cppOptions(dir));
      c.bringAbout(*s->utt);
      worst = std::max(worst, guarded(c.what, [&] { s->utt.reset(); }));
      // The context renders again after the session is gone.
      EXPECT_NE(s->ctx.renderDrive(0), nullptr) << c.what;
    }
    std::printf("[   INFO   ] destroy while %s: worst of 3 %.1f ms\n", c.what, worst);
  }
}

// ---- concurrency ---------------------------------------------------------------

// Several host threads push, pull, interrupt and end utterances at random
// for a while; then the session is destroyed with work in flight. Every
// frame pulled must be well formed. LE_UTT_SOAK_SECONDS sets the length
// (make soak runs it for ten minutes and prints the figures).
TEST(UttConcurrency, RandomHostThreadsThenDestroyInFlight) {
  const char* soak = std::getenv("LE_UTT_SOAK_SECONDS");
  const double seconds = soak && *soak ? std::atof(soak) : 3.0;
  const std::string dir = bundle("utt");
  Ctx ctx(dir);
  ASSERT_NE(ctx.p, nullptr) << le_last_error();
  std::vector<std::vector<uint8_t>> canvas;
  for (int i = 0; i < kNT; ++i) {
    const uint8_t* frame = le_target_frame(ctx.p, i);
    ASSERT_NE(frame, nullptr);
    canvas.emplace_back(frame, frame + kRGB);
  }
  le_utt_opts o = optionsFor(dir);
  o.end_silence_s = 0.3;
  le_utt* s = le_utt_create(ctx.p, &o);
  ASSERT_NE(s, nullptr) << le_utt_last_error();
  ASSERT_EQ(waitReady(s), 1) << le_utt_last_error();

  const auto rss = [] {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
      if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
  };
  std::atomic<bool> running{true};
  std::atomic<long> pulled{0}, malformed{0}, pushes{0}, interrupts{0};
  std::vector<std::thread> host;
  for (int p = 0; p < 2; ++p) {
    host.emplace_back([&, p] {
      std::vector<uint8_t> rgb(kRGB);
      int64_t lastNo = -1;
      std::mt19937 rng(100 + p);
      while (running) {
        le_utt_frame_info info{};
        if (le_utt_pull_frame(s, rgb.data(), rgb.size(), &info) != 1) {
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
          continue;
        }
        ++pulled;
        const bool ok = info.kind >= 0 && info.kind <= 2 && info.canvas_index >= 0 &&
                        info.canvas_index < kNT && (info.kind == 1) == (info.speech_index >= 0) &&
                        (info.kind == 1 || info.speech_index == -1) && info.frame_no > lastNo &&
                        (info.kind != 0 || std::memcmp(rgb.data(), canvas[info.canvas_index].data(), kRGB) == 0);
        if (!ok) {
          ++malformed;
          std::fprintf(stderr, "malformed frame: no %lld after %lld, kind %d, canvas %d, speech %d\n",
                       static_cast<long long>(info.frame_no), static_cast<long long>(lastNo), info.kind,
                       info.canvas_index, info.speech_index);
        }
        lastNo = info.frame_no;
        // 25 to 100 frames a second, like a display.
        std::this_thread::sleep_for(std::chrono::milliseconds(10 + rng() % 30));
      }
    });
  }
  host.emplace_back([&] {
    std::mt19937 rng(7);
    const std::vector<int16_t> pcm = speechLike(16000, 17);
    while (running) {
      const int n = static_cast<int>(rng() % 4000);
      le_utt_push_audio(s, pcm.data() + rng() % (pcm.size() - n), n);
      ++pushes;
      if (rng() % 20 == 0) le_utt_end_utterance(s);
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    }
  });
  host.emplace_back([&] {
    std::mt19937 rng(8);
    char text[64];
    while (running) {
      switch (rng() % 6) {
        case 0:
          le_utt_interrupt(s);
          ++interrupts;
          break;
        case 1:
          le_utt_frames_available(s);
          break;
        case 2:
          statsOf(s);
          break;
        case 3:
          le_utt_render_status(s, text, sizeof text, nullptr);
          break;
        default:
          le_utt_ready(s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 800));
    }
  });

  const auto t0 = Clock::now();
  const double warmSeconds = std::min(30.0, seconds / 5);
  std::this_thread::sleep_for(std::chrono::duration<double>(warmSeconds));
  const long rssWarm = rss();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds - warmSeconds));
  const long rssEnd = rss();
  running = false;
  for (std::thread& t : host) t.join();

  // Work in flight: audio pending, frames being rendered, a full ring soon.
  const le_utt_stats st = statsOf(s);
  int64_t failures = 0;
  le_utt_render_status(s, nullptr, 0, &failures);
  pushSpeech(s, 2 * 16000, 18);
  le_utt_end_utterance(s);
  std::this_thread::sleep_for(30ms);
  const double destroyMs = guarded("le_utt_destroy", [&] { le_utt_destroy(s); });

  EXPECT_EQ(malformed, 0);
  EXPECT_GT(pulled, 0);
  EXPECT_GT(st.speech_frames, 0);
  EXPECT_EQ(failures, 0);
  std::printf("[   INFO   ] %.0f s: %ld frames pulled (%lld speech), %lld utterances, %ld pushes, %ld interrupts; "
              "RSS %.1f MB after %.0f s warm-up, growth %+.2f MB since; destroy in flight %.1f ms\n",
              msSince(t0) / 1000.0, pulled.load(), static_cast<long long>(st.speech_frames),
              static_cast<long long>(st.utterances), pushes.load(), interrupts.load(), rssWarm / 1048576.0,
              warmSeconds, (rssEnd - rssWarm) / 1048576.0, destroyMs);
}

}  // namespace
