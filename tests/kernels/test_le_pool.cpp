/*
 * Tests the pool that splits a range [0, n) into chunks and runs a callback on each, the first
 * chunk on the calling thread and the rest on workers. Recorder captures every (begin, end) call
 * and its thread under a mutex. The tests compare those records with the expected chunk lists and
 * thread counts, and also check allocation counts and exception handling. They cover both an
 * explicit Pool and the process-wide parallelRange, whose thread count comes from environment
 * variables.
 */
#include "kernels/le_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "alloc_hook.h"

namespace {

using Chunk = std::pair<size_t, size_t>;

struct Call {
  Chunk range;
  std::thread::id thread;
};

// Records every call of the range function.
class Recorder {
 public:
  le::pool::RangeFn fn() {
    return [this](size_t begin, size_t end) {
      // Workers call this concurrently, so appends are serialised. The readers below take no lock
      // and are used only after parallelRange has returned.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({{begin, end}, std::this_thread::get_id()});
    };
  }
  std::vector<Chunk> sortedChunks() const {
    std::vector<Chunk> chunks;
    for (const Call& c : calls_) chunks.push_back(c.range);
    std::sort(chunks.begin(), chunks.end());
    return chunks;
  }
  std::thread::id threadOf(Chunk chunk) const {
    for (const Call& c : calls_)
      if (c.range == chunk) return c.thread;
    // A default thread id means no recorded call covered that chunk.
    return {};
  }
  size_t distinctThreads() const {
    std::vector<std::thread::id> ids;
    for (const Call& c : calls_) ids.push_back(c.thread);
    std::sort(ids.begin(), ids.end());
    return static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
  }

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Expected chunks follow parts = min(threads, n / grain), with grain 0 read as 1 and at least one
// part, and chunk size n / parts rounded up. For n = 5 on 4 threads that gives size 2 and chunks
// {0,2}, {2,4}, {4,5}, and the empty fourth chunk is skipped.
TEST(PoolChunking, SplitsIntoCeilSizedChunksAndSkipsEmptyOnes) {
  struct Case {
    const char* name;
    int threads;
    size_t n, grain;
    std::vector<Chunk> chunks;
  };
  const Case cases[] = {
      {"short range runs whole on the caller", 4, 10, 64, {{0, 10}}},
      {"four quarters", 4, 1000, 64, {{0, 250}, {250, 500}, {500, 750}, {750, 1000}}},
      {"chunk size rounds up, one worker idle", 4, 5, 1, {{0, 2}, {2, 4}, {4, 5}}},
      {"parts limited by n / grain", 4, 300, 100, {{0, 100}, {100, 200}, {200, 300}}},
      {"exactly one grain is not split", 4, 127, 64, {{0, 127}}},
      {"two threads", 2, 1001, 1, {{0, 501}, {501, 1001}}},
      {"one thread never splits", 1, 1000, 1, {{0, 1000}}},
      {"grain 0 counts as 1", 3, 7, 0, {{0, 3}, {3, 6}, {6, 7}}},
      {"empty range", 4, 0, 1, {{0, 0}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    le::pool::Pool pool(tc.threads);
    ASSERT_EQ(pool.threads(), tc.threads);
    Recorder rec;
    pool.parallelRange(tc.n, tc.grain, rec.fn());
    EXPECT_EQ(rec.sortedChunks(), tc.chunks);
    EXPECT_EQ(rec.threadOf(tc.chunks.front()), std::this_thread::get_id())
        << "the caller runs the first chunk";
    EXPECT_EQ(rec.distinctThreads(), tc.chunks.size()) << "one thread per chunk";
  }
}

// Chunk positions are tied to fixed workers, so the same chunk runs on the same thread across two
// jobs.
TEST(PoolChunking, WorkerServesTheSameChunkEveryJob) {
  le::pool::Pool pool(4);
  Recorder first, second;
  pool.parallelRange(1000, 1, first.fn());
  pool.parallelRange(1000, 1, second.fn());
  for (Chunk c : first.sortedChunks()) EXPECT_EQ(first.threadOf(c), second.threadOf(c));
}

TEST(PoolChunking, ProcessPoolRunsShortRangesInlineAndCoversLongOnes) {
  Recorder shortRange;
  // The process-wide function treats a range of one grain or less the same way, running it whole
  // on the caller.
  le::pool::parallelRange(10, 64, shortRange.fn());
  EXPECT_EQ(shortRange.sortedChunks(), (std::vector<Chunk>{{0, 10}}));
  EXPECT_EQ(shortRange.threadOf({0, 10}), std::this_thread::get_id());

  // Whatever threads() is here, the chunks tile [0, n) exactly once.
  std::vector<std::atomic<int>> hits(10007);
  le::pool::parallelRange(hits.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) hits[i]++;
  });
  for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;
}

// Callers hand closures that capture many references; a parallel call per
// frame must not allocate one each time.
TEST(PoolChunking, AParallelCallAllocatesNothing) {
#ifdef LE_NO_ALLOC_HOOK
  GTEST_SKIP() << "the allocation hook is left out of sanitizer builds";
#else
  le::pool::Pool pool(3);
  std::vector<std::atomic<int>> hits(300);
  size_t a = 1, b = 2, c = 3, d = 4;
  const auto job = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) hits[i] += static_cast<int>(a + b + c + d > 0);
  };
  // A warm-up call runs before the counting window, so first-use setup is not counted.
  pool.parallelRange(hits.size(), 1, job);
  long allocations = 0;
  {
    alloc_hook::Window window;
    for (int i = 0; i < 100; ++i) {
      pool.parallelRange(hits.size(), 1, job);
      // The same work wrapped in a fresh capturing lambda must not allocate either.
      pool.parallelRange(hits.size(), 1, [&](size_t begin, size_t end) { job(begin, end); });
    }
    allocations = alloc_hook::ours + alloc_hook::theirs;
  }
  EXPECT_EQ(allocations, 0);
  // Each index is hit once by the warm-up and twice per loop round: 1 + 2 * 100 = 201.
  for (const auto& h : hits) ASSERT_EQ(h.load(), 201);
#endif
}

TEST(PoolNesting, InnerCallRunsInlineOnCallerAndWorkers) {
  le::pool::Pool pool(3);
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::thread::id>> outerInner;
  std::atomic<size_t> covered{0};
  // Each of the three outer chunks of 100 makes two nested calls: one through the process-wide
  // function and one back into this same pool.
  pool.parallelRange(300, 1, [&](size_t begin, size_t end) {
    const std::thread::id outer = std::this_thread::get_id();
    le::pool::parallelRange(end - begin, 1, [&](size_t b, size_t e) {
      covered += e - b;
      std::lock_guard<std::mutex> lock(mutex);
      outerInner.emplace_back(outer, std::this_thread::get_id());
    });
    pool.parallelRange(end - begin, 1, [&](size_t b, size_t e) { covered += e - b; });
  });
  // The two nested calls together cover 2 * 300 = 600 indices, so the nested call into the busy
  // pool still completes.
  EXPECT_EQ(covered.load(), 600u);
  ASSERT_EQ(outerInner.size(), 3u) << "each inner call is a single inline chunk";
  for (const auto& [outer, inner] : outerInner) EXPECT_EQ(outer, inner);
}

TEST(PoolErrors, CallerExceptionPropagatesAfterAllWorkersFinished) {
  le::pool::Pool pool(4);
  std::atomic<int> finished{0};
  const auto fn = [&](size_t begin, size_t) {
    // Only the caller's chunk (begin 0) throws. The other three sleep first, so a finished count
    // of 3 shows parallelRange waited for them before rethrowing.
    if (begin == 0) throw std::runtime_error("caller chunk failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished++;
  };
  try {
    pool.parallelRange(400, 1, fn);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "caller chunk failed");
    EXPECT_EQ(finished.load(), 3) << "returned before the workers finished";
  }
}

TEST(PoolErrors, WorkerExceptionReachesTheCallerInsteadOfEndingTheProcess) {
  struct Case {
    const char* name;
    bool callerThrows;
    std::vector<size_t> throwingChunks;  // by begin index, chunk size 100
    const char* expected;
  };
  // With chunk size 100, chunks start at 0, 100, 200 and 300, and begin 0 is the caller's chunk.
  const Case cases[] = {
      {"one worker", false, {200}, "chunk 200"},
      {"caller wins over workers", true, {100, 300}, "chunk 0"},
      {"first of several workers", false, {100, 200, 300}, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    le::pool::Pool pool(4);
    std::atomic<int> finished{0};
    const auto fn = [&](size_t begin, size_t) {
      const bool throws = (begin == 0 && tc.callerThrows) ||
                          std::count(tc.throwingChunks.begin(), tc.throwingChunks.end(), begin) > 0;
      if (!throws) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // finished is incremented before any throw, so all four chunks count whether or not they
      // fail.
      finished++;
      if (throws) throw std::runtime_error("chunk " + std::to_string(begin));
    };
    try {
      pool.parallelRange(400, 1, fn);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      if (tc.expected != nullptr) {
        EXPECT_STREQ(e.what(), tc.expected);
      } else {
        const std::string what = e.what();
        // With several failing workers, any one of their exceptions may be the one reported.
        EXPECT_TRUE(what == "chunk 100" || what == "chunk 200" || what == "chunk 300") << what;
      }
    }
    EXPECT_EQ(finished.load(), 4);

    // The pool survives and runs the next job completely.
    Recorder rec;
    pool.parallelRange(400, 1, rec.fn());
    EXPECT_EQ(rec.sortedChunks(), (std::vector<Chunk>{{0, 100}, {100, 200}, {200, 300}, {300, 400}}));
  }
}

TEST(PoolThreads, CountFromEnvironmentAndHardware) {
  struct Case {
    const char* name;
    const char* core;
    const char* paste;
    unsigned hardware;
    int expected;
  };
  // The core variable wins when it is non-empty. Zero, a negative value or a value with no leading
  // digits gives one thread, and text after the digits is ignored. An empty value falls through to
  // the paste variable, and with neither set the default is four. A known hardware count caps the
  // paste value and the default, and a count of 0 applies no cap.
  const Case cases[] = {
      {"core 0 means one thread", "0", nullptr, 8, 1},
      {"negative means one thread", "-3", nullptr, 8, 1},
      {"text without digits means one thread", "many", nullptr, 8, 1},
      {"paste capped by cores", nullptr, "8", 6, 6},
      {"neither set: four", nullptr, nullptr, 16, 4},
      {"neither set: fewer cores", nullptr, nullptr, 2, 2},
      {"both empty: four", "", "", 16, 4},
      {"core wins over paste", "3", "5", 16, 3},
      {"empty core falls to paste", "", "5", 16, 5},
      {"core alone", "2", nullptr, 16, 2},
      {"unknown hardware: as requested", "12", nullptr, 0, 12},
      {"unknown hardware, nothing set", nullptr, nullptr, 0, 4},
      {"trailing text ignored", "3 threads", nullptr, 16, 3},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(le::pool::threadsFor(tc.core, tc.paste, tc.hardware), tc.expected) << tc.name;
  }

  // The process-wide count reads the same variables, once.
  const int expected = le::pool::threadsFor(std::getenv("LE_CORE_THREADS"),
                                            std::getenv("LE_PASTE_THREADS"),
                                            std::thread::hardware_concurrency());
  EXPECT_EQ(le::pool::threads(), expected);
  EXPECT_TRUE(le::pool::available());
}

TEST(PoolThreads, PartsFollowGrainAndThreadCount) {
  struct Case {
    size_t n, grain;
    int threads, expected;
  };
  // Same parts rule as above: 1000 / 400 gives 2 parts on 4 threads, 127 / 64 gives 1, and 10 with
  // grain 0 is capped at 4.
  const Case cases[] = {
      {1000, 64, 1, 1}, {1000, 64, 4, 4}, {1000, 400, 4, 2}, {127, 64, 4, 1},
      {128, 64, 4, 2},  {10, 0, 4, 4},    {0, 1, 4, 1},      {1, 0, 4, 1},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(le::pool::partsFor(tc.n, tc.grain, tc.threads), tc.expected)
        << tc.n << "/" << tc.grain << " on " << tc.threads;
  }
}

TEST(PoolLifetime, EachCallingThreadGetsItsOwnPoolJoinedAtExit) {
  // Several threads run parallel ranges at once; each exits and joins its
  // workers. Run under the thread sanitizer to check the handshake.
  std::atomic<size_t> total{0};
  std::vector<std::thread> callers;
  // Three caller threads run jobs at the same time, each with its own process-wide pool, and
  // together they must cover 3 * 50 * 1000 = 150000 indices.
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      for (int job = 0; job < 50; ++job) {
        le::pool::parallelRange(1000, 1, [&](size_t begin, size_t end) { total += end - begin; });
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(total.load(), 3u * 50u * 1000u);
}

}  // namespace
