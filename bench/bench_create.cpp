// Opening the demo avatar: cold (the canvas and the warp prior expanded from
// their movies first) against warm (members already expanded), in one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench_ratio.h"
#include "core/le_fs.h"
#include "le/le.h"

namespace {

struct DemoBundle {
  std::string root;
  std::string dir;

  DemoBundle() {
    std::string pattern = "/tmp/le_bench_create_XXXXXX";
    root = mkdtemp(pattern.data());
    dir = root + "/demo";
    const std::string cmd = std::string("PYTHONPATH=") + LE_TOOLS_DIR + " " + LE_PYTHON +
                            " -m bundle demo " + dir +
                            " --canvas movie --prior hevc >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bundle builder failed: " + cmd);
  }
  ~DemoBundle() { le::fs::rmTree(root); }

  // Drops what the last open expanded, so the next open starts cold.
  void forget() const {
    le::fs::rmTree(dir + "/P.f16");
    le::fs::rmTree(dir + "/target_frames");
  }
};

DemoBundle& demo() {
  static DemoBundle d;
  return d;
}

void open(benchmark::State& state, bool cold) {
  const DemoBundle& d = demo();
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      d.forget();
      state.ResumeTiming();
    }
    le_ctx* ctx = le_create(d.dir.c_str(), "b1", 0, nullptr);
    if (ctx == nullptr) {
      state.SkipWithError(le_last_error());
      return;
    }
    state.PauseTiming();
    le_destroy(ctx);
    state.ResumeTiming();
  }
}

void BM_CreateCold(benchmark::State& state) { open(state, true); }
void BM_CreateWarm(benchmark::State& state) { open(state, false); }
BENCHMARK(BM_CreateCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CreateWarm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The library logs its expansion and load decisions; keep the table readable.
  std::freopen("/dev/null", "w", stderr);
  return le::bench::runWithRatios(argc, argv,
                                  {{"cold open vs warm open (cold time / warm time)",
                                    "BM_CreateCold/iterations:3/real_time",
                                    "BM_CreateWarm/iterations:5/real_time"}});
}
