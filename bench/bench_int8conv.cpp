// Int8ConvVNNI against ONNX Runtime's float Conv on the renderer's two
// typical 3x3, pads 1 convolutions: [1,24,256,256] -> 24 and [1,96,32,32] ->
// 96. Both graphs carry the same seeded weights as initializers (the float
// graph's are W * wscale) and run in ONNX Runtime sessions with 2 intra-op
// threads; the int8 kernel spreads its own work over the worker pool.
//
//   ratio 24@256: ORT Conv time / Int8ConvVNNI time
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "core/le_fs.h"
#include "kernels/le_pool.h"
#include "renderer/int8conv_vnni.h"
#include "ort/le_ort.h"

namespace {

constexpr int kThreads = 2;

// Graphs per (channels, int8), written by tools/op_graphs.py into a scratch
// directory on first use.
const std::vector<uint8_t>& graph(int channels, bool int8) {
  static std::map<std::pair<int, bool>, std::vector<uint8_t>> cache;
  auto& bytes = cache[{channels, int8}];
  if (bytes.empty()) {
    const std::string dir = "/tmp/le_bench_int8conv." + std::to_string(::getpid());
    le::fs::mkdirs(dir);
    const std::string file = dir + "/conv.onnx";
    const std::string c = std::to_string(channels);
    const std::string cmd = std::string(LE_PYTHON) + " " + LE_SOURCE_DIR +
                            "/tools/op_graphs.py conv --out " + file + " --pads 1 1 1 1 --embed " +
                            c + " " + c + " 3 --seed 1" + (int8 ? " --int8" : "");
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("graph tool failed: " + cmd);
    const std::string data = le::fs::readWholeFile(file);
    bytes.assign(data.begin(), data.end());
    le::fs::rmTree(dir);
  }
  return bytes;
}

class Runner {
 public:
  Runner(bool int8, int64_t channels, int64_t side) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(kThreads);
    if (int8) le::registerInt8ConvVNNI(options);
    session_ = std::make_unique<Ort::Session>(
        le::ortSessionFromBytes(graph(static_cast<int>(channels), int8), options));
    const std::vector<int64_t> dims{1, channels, side, side};
    x_.resize(static_cast<size_t>(channels) * side * side);
    out_.resize(x_.size());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 2.0f);
    for (float& v : x_) v = u(rng);
    const Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    input_.push_back(Ort::Value::CreateTensor<float>(mem, x_.data(), x_.size(), dims.data(), 4));
    output_.push_back(
        Ort::Value::CreateTensor<float>(mem, out_.data(), out_.size(), dims.data(), 4));
  }

  void run() {
    const char* in[] = {"X"};
    const char* out[] = {"Y"};
    session_->Run(Ort::RunOptions{nullptr}, in, input_.data(), 1, out, output_.data(), 1);
  }

 private:
  std::unique_ptr<Ort::Session> session_;
  std::vector<float> x_, out_;
  std::vector<Ort::Value> input_, output_;
};

void runBench(benchmark::State& state, bool int8) {
  Runner runner(int8, state.range(0), state.range(1));
  runner.run();  // weight preparation and allocations stay outside the timing
  for (auto _ : state) runner.run();
}

void BM_OrtConv(benchmark::State& state) { runBench(state, false); }
void BM_Int8ConvVNNI(benchmark::State& state) { runBench(state, true); }

BENCHMARK(BM_OrtConv)
    ->Args({24, 256})
    ->Args({96, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Int8ConvVNNI)
    ->Args({24, 256})
    ->Args({96, 32})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::printf("int8 loop: %s, worker pool threads: %d\n", le::int8DotName(le::Int8Dot::Best),
              le::pool::threads());
  return le::bench::runWithRatios(
      argc, argv,
      {{"24@256", "BM_OrtConv/24/256/real_time", "BM_Int8ConvVNNI/24/256/real_time"},
       {"96@32", "BM_OrtConv/96/32/real_time", "BM_Int8ConvVNNI/96/32/real_time"}});
}
