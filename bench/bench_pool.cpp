// Cost of one parallelRange call on a trivial job: publishing it, waking the
// workers and waiting for them. The time column is microseconds per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>

#include "kernels/le_pool.h"

namespace {

void BM_ParallelRangeTrivial(benchmark::State& state) {
  le::pool::Pool pool(static_cast<int>(state.range(0)));
  std::atomic<size_t> sink{0};
  const le::pool::RangeFn fn = [&sink](size_t begin, size_t end) {
    sink.fetch_add(end - begin, std::memory_order_relaxed);
  };
  for (auto _ : state) pool.parallelRange(1024, 1, fn);
  benchmark::DoNotOptimize(sink.load());
}

// The same job run inline, for scale.
void BM_InlineTrivial(benchmark::State& state) {
  std::atomic<size_t> sink{0};
  const le::pool::RangeFn fn = [&sink](size_t begin, size_t end) {
    sink.fetch_add(end - begin, std::memory_order_relaxed);
  };
  for (auto _ : state) fn(0, 1024);
  benchmark::DoNotOptimize(sink.load());
}

BENCHMARK(BM_ParallelRangeTrivial)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InlineTrivial)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
