// What the load-time rewrites buy, with ONNX Runtime (2 intra-op threads)
// running both the original and the rewritten graph in the same process:
//   - head cubic x2: ORT's cubic Resize of [1,16,256,256] against the
//     Pad + depthwise 5x5 Conv + DepthToSpace that replaces it (both graphs
//     end in the same strided 1x1 Conv the rewrite requires, which costs
//     under a millisecond);
//   - director warp at 512 x 512: the source cone, the 12-channel GridSample
//     and the recombination against the one fused WarpDirector node.
// The graphs come from tools/graphs, written to a scratch directory first.
#include <benchmark/benchmark.h>
#include <unistd.h>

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
#include "renderer/le_rewrites.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kThreads = 2;
constexpr int64_t kHeadChannels = 16, kHeadSide = 256, kCrop = 512;

// Writes the named graphs with the Python tool and returns their bytes.
struct Graphs {
  Bytes head, warp;

  Graphs() {
    const std::string dir = "/tmp/le_bench_rewrites." + std::to_string(::getpid());
    auto make = [&](const std::string& name, int64_t crop) {
      const std::string cmd = std::string("PYTHONPATH=") + LE_TOOLS_DIR + " " + LE_PYTHON + " -m graphs --out " +
                              dir + " --crop " + std::to_string(crop) + " " + name;
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("graph tool failed: " + cmd);
      const std::string bytes = le::fs::readWholeFile(dir + "/" + name + ".onnx");
      return Bytes(bytes.begin(), bytes.end());
    };
    head = make("head_resize", kHeadSide);
    warp = make("warp_block", kCrop);
    le::fs::rmTree(dir);
  }
};

const Graphs& graphs() {
  static const Graphs g;
  return g;
}

struct Input {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// One session with its inputs bound once; run() is what gets timed.
class Runner {
 public:
  Runner(const Bytes& model, std::vector<Input> inputs) : inputs_(std::move(inputs)) {
    Ort::SessionOptions o;
    o.SetIntraOpNumThreads(kThreads);
    o.SetInterOpNumThreads(1);
    o.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    o.AddConfigEntry("session.intra_op.allow_spinning", "0");
    le::registerGridSampleFast(o);
    session_ = std::make_unique<Ort::Session>(le::ortSessionFromBytes(model, o));
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    for (auto& in : inputs_) {
      values_.push_back(Ort::Value::CreateTensor<float>(mem, in.data.data(), in.data.size(), in.shape.data(),
                                                        in.shape.size()));
      names_.push_back(in.name.c_str());
    }
    Ort::AllocatorWithDefaultOptions alloc;
    output_ = session_->GetOutputNameAllocated(0, alloc).get();
  }

  void run() {
    const char* out[] = {output_.c_str()};
    auto result = session_->Run(Ort::RunOptions{nullptr}, names_.data(), values_.data(), values_.size(), out, 1);
    benchmark::DoNotOptimize(result[0].GetTensorData<float>());
  }

 private:
  std::vector<Input> inputs_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<Ort::Value> values_;
  std::vector<const char*> names_;
  std::string output_;
};

Input randomInput(const std::string& name, std::vector<int64_t> shape, float lo, float hi, unsigned seed) {
  size_t n = 1;
  for (int64_t d : shape) n *= static_cast<size_t>(d);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  Input in{name, std::move(shape), std::vector<float>(n)};
  for (float& v : in.data) v = dist(rng);
  return in;
}

std::vector<Input> headInputs() {
  return {randomInput("x", {1, kHeadChannels, kHeadSide, kHeadSide}, -1.0f, 1.0f, 1)};
}

std::vector<Input> warpInputs() {
  // A gently displaced identity grid, as a face motion field gives.
  Input grid = randomInput("grid_in", {1, kCrop, kCrop, 2}, -0.02f, 0.02f, 2);
  for (int64_t y = 0; y < kCrop; ++y)
    for (int64_t x = 0; x < kCrop; ++x) {
      float* g = &grid.data[static_cast<size_t>((y * kCrop + x) * 2)];
      g[0] += (2.0f * static_cast<float>(x) + 1.0f) / kCrop - 1.0f;
      g[1] += (2.0f * static_cast<float>(y) + 1.0f) / kCrop - 1.0f;
    }
  return {randomInput("P_rgb", {1, 3, kCrop, kCrop}, 0.0f, 1.0f, 3), grid};
}

void runLoop(benchmark::State& state, Runner& r) {
  r.run();  // first run allocates
  for (auto _ : state) r.run();
}

void BM_HeadOrtCubicResize(benchmark::State& state) {
  Runner r(graphs().head, headInputs());
  runLoop(state, r);
}

void BM_HeadRewritten(benchmark::State& state) {
  Bytes model = graphs().head;
  if (le::rewriteHeadCubicResize(model) != 1) {
    state.SkipWithError("the head rewrite refused the bench graph");
    return;
  }
  Runner r(model, headInputs());
  runLoop(state, r);
}

void BM_WarpUnfused(benchmark::State& state) {
  Runner r(graphs().warp, warpInputs());
  runLoop(state, r);
}

void BM_WarpDirectorNode(benchmark::State& state) {
  Bytes model = graphs().warp;
  std::string reason;
  if (le::rewriteWarpBlockToCustomOp(model, reason) == 0) {
    state.SkipWithError(("the warp rewrite refused the bench graph: " + reason).c_str());
    return;
  }
  Runner r(model, warpInputs());
  runLoop(state, r);
}

BENCHMARK(BM_HeadOrtCubicResize)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HeadRewritten)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WarpUnfused)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WarpDirectorNode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return le::bench::runWithRatios(
      argc, argv,
      {{"head cubic x2 rewrite (goal >= 20)", "BM_HeadOrtCubicResize/min_time:2.000/real_time",
        "BM_HeadRewritten/min_time:2.000/real_time"},
       {"fused WarpDirector (goal >= 15)", "BM_WarpUnfused/min_time:2.000/real_time",
        "BM_WarpDirectorNode/min_time:2.000/real_time"}});
}
