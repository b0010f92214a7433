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
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// ------------------------------------------------------------ bounce walk

TEST(BounceWalk, GoesBackAndForthOverTheIdleFrames) {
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
  std::thread t([&] {
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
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

constexpr size_t kCropFloats = 48;

// A renderer that fills its one reused output buffer with the frame index,
// and records what the pipeline did.
struct Recorder {
  std::vector<float> buffer = std::vector<float>(kCropFloats);
  std::mutex m;
  std::condition_variable renderedMore;
  std::vector<int> rendered, pasted, delivered;
  std::thread::id renderThread, pasteThread, deliverThread;
  bool cropsIntact = true;

  le::RenderCropFn render(int failAt = -1) {
    return [this, failAt](int k) -> const float* {
      if (k == failAt) throw std::runtime_error("render refused");
      std::lock_guard<std::mutex> lock(m);
      rendered.push_back(k);
      renderThread = std::this_thread::get_id();
      std::fill(buffer.begin(), buffer.end(), static_cast<float>(k));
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
        renderedMore.wait_for(lock, std::chrono::seconds(10), [&] {
          return !rendered.empty() && rendered.back() >= lastRender;
        });
        throw std::runtime_error("paste refused");
      }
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

std::vector<int> upTo(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(RenderAhead, RendersOnAnotherThreadAndPastesInOrderHere) {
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
    static thread_local std::vector<float> crop(kCropFloats);
    std::lock_guard<std::mutex> lock(m);
    if (k >= 5 && !firstPasteDone) overran = true;
    rendered = k;
    cv.notify_all();
    return crop.data();
  };
  auto paste = [&](int k, const float*) {
    std::unique_lock<std::mutex> lock(m);
    if (k == 0) {
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return rendered >= 4; }))
          << "the renderer never got four crops ahead";
      // Let a wrongly unbounded renderer run on before the paste ends.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lock.lock();
      firstPasteDone = true;
    }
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
    bool ok = true;
    finishesWithin(std::chrono::seconds(30), [&] {
      const int aheadAtFailure = std::min(c.pasteFailsAt + le::kStreamLead, c.count - 1);
      ok = le::renderAhead(c.count, kCropFloats, r.render(c.renderFailsAt),
                           r.paste(c.pasteFailsAt, aheadAtFailure), r.deliver());
    });
    EXPECT_FALSE(ok) << c.what;
    if (c.pasteFailsAt >= 0) {
      EXPECT_EQ(r.delivered, upTo(c.pasteFailsAt)) << c.what;
    } else {
      // Crops rendered before the failure may be dropped unpasted, but what
      // was delivered is a prefix in order.
      EXPECT_LE(r.delivered.size(), static_cast<size_t>(c.renderFailsAt)) << c.what;
      EXPECT_EQ(r.delivered, upTo(static_cast<int>(r.delivered.size()))) << c.what;
      EXPECT_EQ(r.rendered, upTo(c.renderFailsAt)) << c.what;
    }
  }
}

TEST(RenderAhead, AnExceptionFromDeliveryReachesTheCallerAfterTheRendererStops) {
  Recorder r;
  std::string message;
  finishesWithin(std::chrono::seconds(30), [&] {
    try {
      le::renderAhead(20, kCropFloats, r.render(), r.paste(), [](int k) {
        if (k == 2) throw std::runtime_error("host gave up");
      });
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message, "host gave up");
  EXPECT_LE(r.rendered.size(), size_t{3 + le::kStreamLead + 1});
}

}  // namespace
