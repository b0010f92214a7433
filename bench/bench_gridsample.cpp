// GridSampleFast against ONNX Runtime's own GridSample (bilinear, border,
// align_corners 0) at 512 x 512, for the 12-channel boundary of the director
// warp and for a 3-channel image. Both run inside ONNX Runtime sessions with
// 2 intra-op threads: the one-node GridSample graph and the same graph with
// the custom node, fed the same image and a smooth warp grid (identity plus
// a few pixels of displacement, like a face warp).
//
//   ratio C=12: ORT GridSample time / GridSampleFast time
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "core/le_fs.h"
#include "renderer/gridsample_fast.h"
#include "ort/le_ort.h"

namespace {

constexpr int kThreads = 2;
constexpr int64_t kSide = 512;

// The two graphs, written by tools/op_graphs.py into a scratch directory.
struct Graphs {
  std::vector<uint8_t> reference, fast;

  Graphs() {
    const std::string dir = "/tmp/le_bench_gridsample." + std::to_string(::getpid());
    le::fs::mkdirs(dir);
    const auto make = [&](const std::string& args, const std::string& file) {
      const std::string cmd = std::string(LE_PYTHON) + " " + LE_SOURCE_DIR +
                              "/tools/op_graphs.py gridsample --out " + dir + "/" + file + " " +
                              args;
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("graph tool failed: " + cmd);
      const std::string bytes = le::fs::readWholeFile(dir + "/" + file);
      return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    reference = make("", "gridsample.onnx");
    fast = make("--fast", "gridsample_fast.onnx");
    le::fs::rmTree(dir);
  }
};

const Graphs& graphs() {
  static const Graphs g;
  return g;
}

// One session with its inputs and output bound to fixed buffers.
class Runner {
 public:
  Runner(bool fast, int64_t channels) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(kThreads);
    if (fast) le::registerGridSampleFast(options);
    session_ = std::make_unique<Ort::Session>(
        le::ortSessionFromBytes(fast ? graphs().fast : graphs().reference, options));
    const std::vector<int64_t> xd{1, channels, kSide, kSide}, gd{1, kSide, kSide, 2};
    x_.resize(static_cast<size_t>(channels) * kSide * kSide);
    grid_.resize(static_cast<size_t>(kSide) * kSide * 2);
    out_.resize(x_.size());
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& v : x_) v = u(rng);
    for (int64_t y = 0; y < kSide; ++y) {
      for (int64_t x = 0; x < kSide; ++x) {
        const float fx = (2.0f * x + 1.0f) / kSide - 1.0f, fy = (2.0f * y + 1.0f) / kSide - 1.0f;
        grid_[2 * (y * kSide + x)] = fx + 0.02f * std::sin(3.0f * fy);
        grid_[2 * (y * kSide + x) + 1] = fy + 0.02f * std::cos(2.0f * fx);
      }
    }
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    inputs_.push_back(Ort::Value::CreateTensor<float>(mem, x_.data(), x_.size(), xd.data(), 4));
    inputs_.push_back(
        Ort::Value::CreateTensor<float>(mem, grid_.data(), grid_.size(), gd.data(), 4));
    output_.push_back(Ort::Value::CreateTensor<float>(mem, out_.data(), out_.size(), xd.data(), 4));
  }

  void run() {
    const char* in[] = {"X", "Grid"};
    const char* out[] = {"Y"};
    session_->Run(Ort::RunOptions{nullptr}, in, inputs_.data(), 2, out, output_.data(), 1);
  }

 private:
  std::unique_ptr<Ort::Session> session_;
  std::vector<float> x_, grid_, out_;
  std::vector<Ort::Value> inputs_, output_;
};

void runBench(benchmark::State& state, bool fast) {
  Runner runner(fast, state.range(0));
  runner.run();  // first run outside the timing (allocation, kernel creation)
  for (auto _ : state) runner.run();
}

void BM_OrtGridSample(benchmark::State& state) { runBench(state, false); }
void BM_GridSampleFast(benchmark::State& state) { runBench(state, true); }

BENCHMARK(BM_OrtGridSample)->Arg(12)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GridSampleFast)->Arg(12)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return le::bench::runWithRatios(
      argc, argv,
      {{"C=12", "BM_OrtGridSample/12/real_time", "BM_GridSampleFast/12/real_time"},
       {"C=3", "BM_OrtGridSample/3/real_time", "BM_GridSampleFast/3/real_time"}});
}
