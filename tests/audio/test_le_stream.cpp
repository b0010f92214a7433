// The offline stream: the bounce walk and the render-ahead pipeline on their
// own, then the exported family end to end on bundles from the bundle
// builder with the speech models from tools/audio (tests/CMakeLists.txt).
#include "audio/le_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bundle/le_image.h"
#include "core/le_fs.h"
#include "le/le.h"
#include "test_util.h"

namespace {

// ------------------------------------------------------------ bounce walk

TEST(BounceWalk, GoesBackAndForthOverTheIdleFrames) {
  // Each row gives output frames, idle frames nt and the expected canvas index per frame. The walk
  // climbs 0..nt-1 and comes back without repeating the turning frames, so it repeats every
  // 2*(nt-1) frames, 6 for nt 4. With nt 1 it stays on frame 0.
  const struct {
    const char* what;
    int frames;
    int nt;
    std::vector<int> expected;
  } cases[] = {
      {"four idle frames", 11, 4, {0, 1, 2, 3, 2, 1, 0, 1, 2, 3, 2}},
      {"two idle frames", 5, 2, {0, 1, 0, 1, 0}},
      {"three idle frames", 7, 3, {0, 1, 2, 1, 0, 1, 2}},
      {"a single idle frame stays on it", 4, 1, {0, 0, 0, 0}},
      {"no frames", 0, 4, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(le::bounceWalk(c.frames, c.nt), c.expected) << c.what;
  }
}

// ----------------------------------------------------- render-ahead pipeline

// Runs `body` on a thread and fails the whole program when it does not
// finish in time: a hang must not pass for a slow test.
template <class Body>
void finishesWithin(std::chrono::seconds limit, Body&& body) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  // The worker captures these locals by reference, so on a timeout the process aborts instead of
  // returning, which would leave the thread with dangling references and a joinable std::thread.
  std::thread t([&] {
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
    // done is set under the mutex and wait_for checks it as a predicate, so a notify that comes
    // before the wait begins is not lost.
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      std::fprintf(stderr, "the pipeline did not finish within %lld s\n",
                   static_cast<long long>(limit.count()));
      std::abort();
    }
  }
  t.join();
  if (error) std::rethrow_exception(error);
}

// Floats per crop; every crop is filled with its own index, so a paste can tell which crop it got.
constexpr size_t kCropFloats = 48;

// A renderer that fills its one reused output buffer with the frame index,
// and records what the pipeline did.
struct Recorder {
  // One buffer is shared by every render and each call overwrites it, so a pipeline that passed
  // this pointer on without copying would show a later index at paste time and clear cropsIntact.
  std::vector<float> buffer = std::vector<float>(kCropFloats);
  std::mutex m;
  std::condition_variable renderedMore;
  std::vector<int> rendered, pasted, delivered;
  std::thread::id renderThread, pasteThread, deliverThread;
  bool cropsIntact = true;

  le::RenderCropFn render(int failAt = -1) {
    return [this, failAt](int k) -> const float* {
      // The failing call throws before recording, so rendered lists only crops that were produced.
      if (k == failAt) throw std::runtime_error("render refused");
      std::lock_guard<std::mutex> lock(m);
      rendered.push_back(k);
      renderThread = std::this_thread::get_id();
      std::fill(buffer.begin(), buffer.end(), static_cast<float>(k));
      // Wakes a failing paste that waits for the renderer to reach lastRender.
      renderedMore.notify_all();
      return buffer.data();
    };
  }
  // A failing paste first waits until the renderer is as far ahead as it
  // may go (`lastRender`), so that it is blocked on a full ring.
  le::PasteCropFn paste(int failAt = -1, int lastRender = -1) {
    return [this, failAt, lastRender](int k, const float* crop) {
      if (k == failAt) {
        std::unique_lock<std::mutex> lock(m);
        // The wait's result is ignored: after ten seconds the paste throws anyway, so a renderer
        // that stops early only slows the test.
        renderedMore.wait_for(lock, std::chrono::seconds(10), [&] {
          return !rendered.empty() && rendered.back() >= lastRender;
        });
        throw std::runtime_error("paste refused");
      }
      // All kCropFloats values must equal k; a single stale value clears the flag for the whole
      // run.
      for (size_t i = 0; i < kCropFloats; ++i) cropsIntact &= crop[i] == static_cast<float>(k);
      pasted.push_back(k);
      pasteThread = std::this_thread::get_id();
    };
  }
  le::DeliverFn deliver() {
    return [this](int k) {
      delivered.push_back(k);
      deliverThread = std::this_thread::get_id();
    };
  }
};

// 0, 1, ..., n-1: the in-order sequence that every recorded list is compared with.
std::vector<int> upTo(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(RenderAhead, RendersOnAnotherThreadAndPastesInOrderHere) {
  // Counts below, at, just above and well above the four-crop lead, including a single crop.
  for (int count : {1, 3, 4, 5, 17}) {
    Recorder r;
    bool ok = false;
    std::thread::id caller;
    finishesWithin(std::chrono::seconds(30), [&] {
      caller = std::this_thread::get_id();
      ok = le::renderAhead(count, kCropFloats, r.render(), r.paste(), r.deliver());
    });
    EXPECT_TRUE(ok) << count;
    EXPECT_EQ(r.rendered, upTo(count)) << count;
    EXPECT_EQ(r.pasted, upTo(count)) << count;
    EXPECT_EQ(r.delivered, upTo(count)) << count;
    // The renderer reuses its buffer at once: each paste must see a copy.
    EXPECT_TRUE(r.cropsIntact) << count;
    // Rendering runs on another thread, while pasting and delivery stay on the calling thread.
    EXPECT_NE(r.renderThread, caller);
    EXPECT_EQ(r.pasteThread, caller);
    EXPECT_EQ(r.deliverThread, caller);
  }
}

TEST(RenderAhead, StaysAtMostFourCropsAhead) {
  // The first paste waits until crop 4 is rendered (the ring holds 0..3 by
  // then); crop 5 must not be rendered before a buffer comes back.
  std::mutex m;
  std::condition_variable cv;
  int rendered = -1;
  bool firstPasteDone = false;
  bool overran = false;
  int lead = 0;
  auto render = [&](int k) -> const float* {
    // One buffer per render thread that persists across calls; paste never reads it.
    static thread_local std::vector<float> crop(kCropFloats);
    std::lock_guard<std::mutex> lock(m);
    // Crop 5 or later rendered before the first paste has finished means the renderer went past
    // the crops it may hold.
    if (k >= 5 && !firstPasteDone) overran = true;
    rendered = k;
    cv.notify_all();
    return crop.data();
  };
  auto paste = [&](int k, const float*) {
    std::unique_lock<std::mutex> lock(m);
    // Only the first paste blocks; it needs crop 4 rendered, so the renderer must get four crops
    // ahead of it.
    if (k == 0) {
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return rendered >= 4; }))
          << "the renderer never got four crops ahead";
      // Let a wrongly unbounded renderer run on before the paste ends.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lock.lock();
      firstPasteDone = true;
    }
    // The largest distance between the newest render and the crop being pasted; the first paste
    // alone gives 4 - 0 = 4, and the test expects nothing larger.
    lead = std::max(lead, rendered - k);
  };
  bool ok = false;
  finishesWithin(std::chrono::seconds(30),
                 [&] { ok = le::renderAhead(12, kCropFloats, render, paste, [](int) {}); });
  EXPECT_TRUE(ok);
  EXPECT_FALSE(overran);
  EXPECT_EQ(lead, 4);
}

// A failing paste finds the renderer blocked on a full ring (but at the end):
// it must be released for the run to end.
TEST(RenderAhead, AFailureEndsTheRunWithoutHangingAndKeepsWhatWasDelivered) {
  const struct {
    const char* what;
    int count;
    int renderFailsAt;
    int pasteFailsAt;
  } cases[] = {
      {"first render", 10, 0, -1},
      {"a middle render", 10, 6, -1},
      {"last render", 10, 9, -1},
      {"first paste", 10, -1, 0},
      {"a middle paste", 10, -1, 5},
      {"last paste", 10, -1, 9},
  };
  for (const auto& c : cases) {
    Recorder r;
    // Starts true, so EXPECT_FALSE below shows that renderAhead itself returned false.
    bool ok = true;
    finishesWithin(std::chrono::seconds(30), [&] {
      // How far the renderer can be when the paste fails, capped at the last crop: failing paste 9
      // of 10 waits only for render 9. For render failures pasteFailsAt is -1, so no paste fails
      // and the value goes unused.
      const int aheadAtFailure = std::min(c.pasteFailsAt + le::kStreamLead, c.count - 1);
      ok = le::renderAhead(c.count, kCropFloats, r.render(c.renderFailsAt),
                           r.paste(c.pasteFailsAt, aheadAtFailure), r.deliver());
    });
    EXPECT_FALSE(ok) << c.what;
    if (c.pasteFailsAt >= 0) {
      // A paste failure stops delivery exactly there: every crop before the failing one is
      // delivered, and nothing after it.
      EXPECT_EQ(r.delivered, upTo(c.pasteFailsAt)) << c.what;
    } else {
      // Crops rendered before the failure may be dropped unpasted, but what
      // was delivered is a prefix in order.
      EXPECT_LE(r.delivered.size(), static_cast<size_t>(c.renderFailsAt)) << c.what;
      EXPECT_EQ(r.delivered, upTo(static_cast<int>(r.delivered.size()))) << c.what;
      // Rendering stops at the first failure; the failing call threw before recording, so rendered
      // is exactly 0 to renderFailsAt - 1.
      EXPECT_EQ(r.rendered, upTo(c.renderFailsAt)) << c.what;
    }
  }
}

TEST(RenderAhead, AnExceptionFromDeliveryReachesTheCallerAfterTheRendererStops) {
  Recorder r;
  std::string message;
  finishesWithin(std::chrono::seconds(30), [&] {
    try {
      // Delivery of crop 2 throws, and the same exception type and message must come out of
      // renderAhead.
      le::renderAhead(20, kCropFloats, r.render(), r.paste(), [](int k) {
        if (k == 2) throw std::runtime_error("host gave up");
      });
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message, "host gave up");
  // Crops 0..2, at most kStreamLead beyond them and a margin of one: far fewer than all 20, so the
  // renderer stopped.
  EXPECT_LE(r.rendered.size(), size_t{3 + le::kStreamLead + 1});
}

// ------------------------------------------------------- the exported family

constexpr int kW = 160, kH = 120;
// Bytes in one delivered frame: 160 * 120 pixels * 3 channels = 57600.
constexpr size_t kRGB = size_t{kW} * kH * 3;

std::string bundle(const std::string& name) { return std::string(LE_BUILDER_DIR) + "/" + name; }
std::string encoderOf(const std::string& dir) { return dir + "/w2v.onnx"; }

// Reads the file as native floats; a trailing remainder of fewer than four bytes is dropped.
std::vector<float> readFloats(const std::string& path) {
  const std::string bytes = le::test::readFile(path);
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

std::string memberPath(const std::string& dir, const char* member) {
  char path[4096];
  // Resolution counts as found only when the call returns 1; anything else throws with the member
  // and bundle named.
  if (le_bundle_resolve_member(dir.c_str(), member, path, sizeof path) != 1) {
    throw std::runtime_error(std::string("no member ") + member + " in " + dir);
  }
  return path;
}

// Speech from the delta cases, from inside the first phrase, so that the
// deltas move the face.
std::vector<float> speech(int samples) {
  // Starts 14400 samples, 22.5 frames of 640, into the recording, inside its first phrase.
  const std::vector<float> talk = readFloats(std::string(LE_FCA_DIR) + "/frames_250.pcm.f32");
  const int voiced = 14400;
  return std::vector<float>(talk.begin() + voiced, talk.begin() + voiced + samples);
}

struct Stream {
  le_stream* p;
  // Owns the handle: the destructor always calls le_stream_destroy, also on nullptr from a failed
  // create, and copying is deleted so that happens once.
  explicit Stream(le_stream* s) : p(s) {}
  ~Stream() { le_stream_destroy(p); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

struct Delivered {
  std::vector<int> index;
  std::vector<std::vector<uint8_t>> rgb;
  bool sizeOk = true;
};

// Has the run callback's shape: records the index, copies kRGB bytes of the frame, and clears
// sizeOk if any frame reports another size.
void collect(void* user, int index, const uint8_t* rgb, int width, int height) {
  auto* d = static_cast<Delivered*>(user);
  d->index.push_back(index);
  d->rgb.emplace_back(rgb, rgb + kRGB);
  d->sizeOk &= width == kW && height == kH;
}

// The frames as a host would make them with the exported render context
// and delta calls: canvas frame walk[k], base pose xs_target[walk[k]],
// driving pose base + gain * delta[k + skip].
std::vector<std::vector<uint8_t>> byHand(const std::string& dir, const std::vector<float>& pcm,
                                         int skip, float gain, const std::vector<int>& walk) {
  le_ctx* ctx = le_create(dir.c_str(), "render", 2, nullptr);
  le_fca* fca = le_fca_create(encoderOf(dir).c_str(), (dir + "/fca_stream.onnx").c_str(), 2);
  std::vector<std::vector<uint8_t>> frames;
  if (ctx == nullptr || fca == nullptr) {
    ADD_FAILURE() << le_last_error() << le_fca_last_error();
  } else {
    const int n = static_cast<int>(pcm.size());
    // Frames are 640 samples, rounded up: 12*640+5 samples give 13.
    const int count = (n + 639) / 640;
    // 63 delta floats per frame, the same width as one pose row of xs_target.bin.
    std::vector<float> delta(static_cast<size_t>(count) * 63);
    EXPECT_EQ(le_fca_deltas(fca, pcm.data(), n, delta.data(), count), count);
    const std::vector<float> xs = readFloats(memberPath(dir, "xs_target.bin"));
    for (size_t k = 0; k < walk.size(); ++k) {
      const float* base = xs.data() + walk[k] * 63;
      std::vector<float> driving(63);
      // Output frame k takes delta frame k + skip, so skipped frames use up deltas but produce no
      // output; with gain 0 the driving pose equals the base pose.
      for (int c = 0; c < 63; ++c) driving[c] = gain * delta[(k + skip) * 63 + c] + base[c];
      // Renders first, then pastes into a full-size frame; either step failing fails the test with
      // the context's last error.
      const float* crop = le_render_kp_crop(ctx, walk[k], base, driving.data());
      std::vector<uint8_t> out(kRGB);
      EXPECT_TRUE(crop && le_paste_crop(ctx, walk[k], crop, out.data(), out.size()))
          << le_last_error();
      frames.push_back(std::move(out));
    }
  }
  le_fca_destroy(fca);
  le_destroy(ctx);
  return frames;
}

TEST(StreamRun, DeliversInOrderWhatTheContextRendersByHand) {
  // With skip 3 and 13 frames, 10 are delivered and the walk starts at bounce position 3:
  // positions 3..12 of the four-frame walk give 3, 2, 1, 0, 1, 2, 3, 2, 1, 0. Five frames with
  // skip 1 on a single idle frame give four frames, all on canvas 0.
  const struct {
    const char* what;
    const char* bundle;
    int samples;
    int skip;
    float gain;
    std::vector<int> walk;  // canvas frame of each delivered frame
  } cases[] = {
      {"gain 0 gives the idle base pose", "stream", 10 * 640, 0, 0.0f,
       {0, 1, 2, 3, 2, 1, 0, 1, 2, 3}},
      {"scaled deltas after skipped frames", "stream", 12 * 640 + 5, 3, 1.5f,
       {3, 2, 1, 0, 1, 2, 3, 2, 1, 0}},
      {"current member names", "stream_current", 6 * 640, 0, 1.0f, {0, 1, 2, 3, 2, 1}},
      {"a single idle frame", "stream_nt1", 5 * 640, 1, 1.0f, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    const std::string dir = bundle(c.bundle);
    const std::vector<float> pcm = speech(c.samples);
    Stream stream(le_stream_create(dir.c_str(), encoderOf(dir).c_str(), 2, c.skip, c.gain));
    ASSERT_NE(stream.p, nullptr) << c.what << ": " << le_stream_last_error();
    EXPECT_EQ(le_stream_width(stream.p), kW);
    EXPECT_EQ(le_stream_height(stream.p), kH);
    Delivered got;
    const int count = static_cast<int>(c.walk.size());
    EXPECT_EQ(le_stream_run(stream.p, pcm.data(), c.samples, collect, &got), count)
        << c.what << ": " << le_stream_last_error();
    // A successful run leaves the error text empty.
    EXPECT_STREQ(le_stream_last_error(), "");
    EXPECT_EQ(got.index, upTo(count)) << c.what;
    EXPECT_TRUE(got.sizeOk) << c.what;
    // The same frames, built step by step through the exported context and delta calls; the stream
    // must match them byte for byte.
    const auto want = byHand(dir, pcm, c.skip, c.gain, c.walk);
    ASSERT_EQ(got.rgb.size(), want.size()) << c.what;
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_TRUE(got.rgb[k] == want[k]) << c.what << ": frame " << k;
    }
  }
}

TEST(StreamRun, TheCanvasFramesAndPosesTellTheWalkApart) {
  // Without this the walk test above could not fail: every canvas frame
  // and every speech frame must look different.
  const std::string dir = bundle("stream");
  const auto still = byHand(dir, speech(4 * 640), 0, 0.0f, {0, 1, 2, 3});
  const auto moved = byHand(dir, speech(4 * 640), 0, 1.0f, {0, 1, 2, 3});
  ASSERT_EQ(still.size(), 4u);
  ASSERT_EQ(moved.size(), 4u);
  for (int a = 0; a < 4; ++a) {
    // All four idle canvas frames must differ pairwise at gain 0, so a wrong walk index would
    // change the bytes.
    for (int b = a + 1; b < 4; ++b) EXPECT_NE(still[a], still[b]) << a << " " << b;
  }
  int movedFrames = 0;
  // At least one frame must change when the deltas are applied, so a dropped gain or skip would
  // show.
  for (int k = 0; k < 4; ++k) movedFrames += still[k] != moved[k];
  EXPECT_GT(movedFrames, 0);
}

TEST(StreamRun, CountsWithoutACallbackAndNothingToShow) {
  const std::string dir = bundle("stream");
  const std::vector<float> pcm = speech(5 * 640);
  // With skip 2, 5*640-1 samples still round up to 5 frames, leaving 3 to deliver; a skip of at
  // least the frame count, or no samples, gives 0.
  const struct {
    const char* what;
    int skip;
    int samples;
    bool callback;
    int result;
  } cases[] = {
      {"no callback", 0, 5 * 640, false, 5},
      {"no callback, skipped frames", 2, 5 * 640 - 1, false, 3},
      {"skip equals the frames", 5, 5 * 640, true, 0},
      {"skip beyond the frames", 9, 5 * 640, true, 0},
      {"no samples", 0, 0, true, 0},
  };
  for (const auto& c : cases) {
    Stream stream(le_stream_create(dir.c_str(), encoderOf(dir).c_str(), 1, c.skip, 1.0f));
    ASSERT_NE(stream.p, nullptr) << le_stream_last_error();
    Delivered got;
    // A null callback still runs and returns the frame count.
    EXPECT_EQ(le_stream_run(stream.p, pcm.data(), c.samples, c.callback ? collect : nullptr, &got),
              c.result)
        << c.what << ": " << le_stream_last_error();
    // Nothing is collected: the rows without a callback deliver nowhere, and the others have no
    // frames to deliver.
    EXPECT_TRUE(got.index.empty()) << c.what;
  }
}

TEST(StreamRun, APasteFailureEndsTheRunAfterTheFramesBeforeIt) {
  // Canvas frame 2 is the wrong size: output frame 2 cannot be pasted.
  const std::string dir = bundle("stream_bad_frame");
  // A 10x8 image is written over canvas frame 2, so pasting onto it fails.
  std::vector<uint8_t> small(10 * 8 * 3, 90);
  le::writePNG(dir + "/target_frames/frame_000002.jpg", small.data(), 10, 8);
  const std::vector<float> pcm = speech(8 * 640);
  Stream stream(le_stream_create(dir.c_str(), encoderOf(dir).c_str(), 2, 0, 1.0f));
  ASSERT_NE(stream.p, nullptr) << le_stream_last_error();
  // Runs twice on the same stream: after one failed run, the next must fail the same way and
  // deliver the same first two frames.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Delivered got;
    // Eight frames walk 0, 1, 2, ...: output frames 0 and 1 use canvas 0 and 1, frame 2 reaches
    // the bad canvas, and the run returns -1.
    EXPECT_EQ(le_stream_run(stream.p, pcm.data(), 8 * 640, collect, &got), -1);
    EXPECT_STREQ(le_stream_last_error(), "le_stream_run: render/paste failed");
    EXPECT_EQ(got.index, upTo(2)) << "attempt " << attempt;
    const auto want = byHand(dir, pcm, 0, 1.0f, {0, 1});
    ASSERT_EQ(got.rgb.size(), 2u);
    EXPECT_TRUE(got.rgb[0] == want[0] && got.rgb[1] == want[1]);
  }
  // Frames before the bad one still run.
  Delivered got;
  // Two frames use only canvas 0 and 1, so the stream runs through and clears the error.
  EXPECT_EQ(le_stream_run(stream.p, pcm.data(), 2 * 640, collect, &got), 2);
  EXPECT_STREQ(le_stream_last_error(), "");
}

TEST(StreamRun, AContainerBundleRunsLikeItsDirectory) {
  const std::string dir = bundle("stream");
  std::vector<le::test::PkvMember> members;
  // Packs every file of the bundle, down one level of subdirectories, as members named by their
  // relative path.
  for (const std::string& name : le::fs::listDir(dir)) {
    if (le::fs::isDirectory(dir + "/" + name)) {
      for (const std::string& inner : le::fs::listDir(dir + "/" + name)) {
        members.push_back({name + "/" + inner, le::test::readFile(dir + "/" + name + "/" + inner)});
      }
    } else {
      members.push_back({name, le::test::readFile(dir + "/" + name)});
    }
  }
  le::test::TempDir tmp;
  const std::string container = tmp / "stream.pkv";
  le::test::writeFile(container, le::test::pkvBytes(members));
  // Set to the temporary directory for the rest of the test.
  le::test::ScopedEnv root("LE_PKV_UNWRAP_ROOT", tmp.path());
  const std::vector<float> pcm = speech(4 * 640);
  Delivered fromContainer, fromDir;
  // The encoder still comes from the plain directory; only the bundle argument differs between the
  // two streams.
  Stream packed(le_stream_create(container.c_str(), encoderOf(dir).c_str(), 2, 0, 1.0f));
  ASSERT_NE(packed.p, nullptr) << le_stream_last_error();
  EXPECT_EQ(le_stream_run(packed.p, pcm.data(), 4 * 640, collect, &fromContainer), 4);
  Stream plain(le_stream_create(dir.c_str(), encoderOf(dir).c_str(), 2, 0, 1.0f));
  ASSERT_NE(plain.p, nullptr) << le_stream_last_error();
  EXPECT_EQ(le_stream_run(plain.p, pcm.data(), 4 * 640, collect, &fromDir), 4);
  EXPECT_TRUE(fromContainer.rgb == fromDir.rgb);
}

// What le_create or le_fca_create itself reports for the same files.
std::string contextError(const std::string& dir) {
  le_destroy(le_create(dir.c_str(), "render", 1, ""));
  return le_last_error();
}
std::string deltasError(const std::string& encoder, const std::string& decoder) {
  le_fca_destroy(le_fca_create(encoder.c_str(), decoder.c_str(), 1));
  return le_fca_last_error();
}

TEST(StreamCreate, ReportsWhatCannotBeOpened) {
  const std::string noRender = bundle("stream_no_render");
  const std::string noFca = bundle("stream_no_fca");
  // Removes the delta model from this bundle so that the delta family's create fails.
  le::fs::rmTree(noFca + "/fca_stream.onnx");
  const std::string shortXs = bundle("stream_short_xs");
  // Two idle poses need 2*63*4 = 504 bytes; one byte fewer leaves the track short.
  le::test::writeFile(shortXs + "/xs_target.bin", std::string(2 * 63 * 4 - 1, '\0'));  // NT = 2
  const std::string dir = bundle("stream");
  const std::string missingEncoder = dir + "/no_such_encoder.onnx";
  const char* const kBadArgs = "le_stream_create: NULL bundle_dir/w2v_onnx or skip < 0";

  const std::optional<std::string> none;
  // Failures from the wrapped families are expected verbatim, as contextError and deltasError
  // produce them; only the short track and the bad arguments carry le_stream_create's own text.
  const struct {
    const char* what;
    std::optional<std::string> bundle;
    std::optional<std::string> encoder;
    int skip;
    std::string error;
  } cases[] = {
      {"no renderer model \"render\"", noRender, encoderOf(noRender), 0, contextError(noRender)},
      {"no fca_stream.onnx", noFca, encoderOf(noFca), 0,
       deltasError(encoderOf(noFca), noFca + "/fca_stream.onnx")},
      {"no speech encoder", dir, missingEncoder, 0,
       deltasError(missingEncoder, dir + "/fca_stream.onnx")},
      {"short idle track", shortXs, encoderOf(shortXs), 0,
       "le_stream_create: cannot read xs_target.bin (NT*63 f32)"},
      {"null bundle", none, encoderOf(dir), 0, kBadArgs},
      {"null encoder", dir, none, 0, kBadArgs},
      {"negative skip", dir, encoderOf(dir), -1, kBadArgs},
  };
  for (const auto& c : cases) {
    // Each oracle message is a failure of its own family, never "".
    ASSERT_NE(c.error, "") << c.what;
    // An empty optional is passed as nullptr.
    Stream stream(le_stream_create(c.bundle ? c.bundle->c_str() : nullptr,
                                   c.encoder ? c.encoder->c_str() : nullptr, 1, c.skip, 1.0f));
    EXPECT_EQ(stream.p, nullptr) << c.what;
    EXPECT_EQ(std::string(le_stream_last_error()), c.error) << c.what;
  }
  // Confirms the forwarded texts carry their own family's prefix rather than le_stream_create's.
  EXPECT_EQ(contextError(noRender).rfind("le_create: ", 0), 0u);
  EXPECT_EQ(deltasError(encoderOf(noFca), noFca + "/fca_stream.onnx").rfind("le_fca_create: ", 0),
            0u);
}

TEST(StreamRun, ADeltaFailureIsReportedUnderItsOwnCall) {
  const std::string dir = bundle("stream");
  const std::string flat = std::string(LE_FCA_DIR) + "/flat_encoder.onnx";
  // The flat encoder still lets the stream be created; it fails only when deltas are computed
  // during the run.
  Stream stream(le_stream_create(dir.c_str(), flat.c_str(), 1, 0, 1.0f));
  ASSERT_NE(stream.p, nullptr) << le_stream_last_error();
  const std::vector<float> pcm = speech(3 * 640);
  Delivered got;
  EXPECT_EQ(le_stream_run(stream.p, pcm.data(), 3 * 640, collect, &got), -1);
  // What le_fca_deltas itself reports for this encoder.
  le_fca* fca = le_fca_create(flat.c_str(), (dir + "/fca_stream.onnx").c_str(), 1);
  ASSERT_NE(fca, nullptr);
  std::vector<float> out(3 * 63);
  // The direct call fails too, giving the text the stream's error must equal.
  EXPECT_EQ(le_fca_deltas(fca, pcm.data(), 3 * 640, out.data(), 3), -1);
  le_fca_destroy(fca);
  // The stream's error is still in place after the direct le_fca calls above and matches their
  // text.
  EXPECT_EQ(std::string(le_stream_last_error()), le_fca_last_error());
  // No frame is delivered when the deltas fail.
  EXPECT_TRUE(got.index.empty());
}

TEST(StreamRun, ArgumentFaultsAndNullHandles) {
  // Null stream and null pcm share one message, and both return -1.
  EXPECT_EQ(le_stream_run(nullptr, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_STREQ(le_stream_last_error(), "le_stream_run: NULL stream/pcm");
  const std::string dir = bundle("stream");
  Stream stream(le_stream_create(dir.c_str(), encoderOf(dir).c_str(), 1, 0, 1.0f));
  ASSERT_NE(stream.p, nullptr) << le_stream_last_error();
  EXPECT_EQ(le_stream_run(stream.p, nullptr, 640, nullptr, nullptr), -1);
  EXPECT_STREQ(le_stream_last_error(), "le_stream_run: NULL stream/pcm");
  // With a null handle, width and height read 0 and destroy returns without effect.
  EXPECT_EQ(le_stream_width(nullptr), 0);
  EXPECT_EQ(le_stream_height(nullptr), 0);
  le_stream_destroy(nullptr);
}

}  // namespace
