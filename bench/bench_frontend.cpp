// What a live stream pays per 320 ms of speech (one block of 8 frames,
// 5120 samples) for its speech features: the short-window trunk and head
// against the legacy procedure, which runs the full 8 s encoder again for
// every block until its window is complete. Two views, each with the pair
// present and absent:
//   - BM_StreamBlock: an le::A2xSession fed block by block and drained, as
//     a host does; this includes the streaming encoder and decoder, which
//     cost the same either way;
//   - BM_FeatureBlock: the frontend's two feature procedures alone, asked
//     for every frame the audio so far allows;
// and one run of the full encoder against one of the trunk and the head,
// which bounds both ratios on these networks.
// The networks are the demo's (python3 -m audio with the demo stream's
// parameters), the audio 64 s of speech-like phrases (tools/audio), both
// written under the build tree when the benchmark starts. One repetition
// is one whole stream, so both ways see the same start and the same
// steady state. The pair is looked for once per frontend, so each way has
// its own le::w2v::Frontend; the legacy one opens the same encoder file
// through a directory that holds no pair. Threads are the library's
// default (LE_CORE_THREADS sets them).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/le_a2x.h"
#include "audio/le_speech.h"
#include "audio/le_w2v.h"
#include "bench_ratio.h"
#include "core/le_fs.h"
#include "ort/le_ort.h"

namespace {

constexpr double kStreamSeconds = 64.0;
constexpr int kBlocks = static_cast<int>(kStreamSeconds * le::speech::kSampleRate) / le::speech::kBlockSamples;
// The library's default thread count, as a host that passes 0 gets.
constexpr int kThreads = 0;
// LE_A2X_W2V_RIGHT's default: the legacy right context and the blocks' one.
constexpr int kRight = 12;

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

std::vector<float> readFloats(const std::string& path) {
  const std::string bytes = le::fs::readWholeFile(path);
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

enum class Way { Legacy, Pair };

struct Bench {
  std::string dir = std::string(LE_BENCH_DATA_DIR) + "/frontend." + std::to_string(::getpid());
  std::string paired = dir + "/paired";  // the bundle members, the encoder and its pair
  std::string legacy = dir + "/legacy";  // the same encoder file, no pair beside it
  std::vector<float> pcm;
  std::map<Way, std::unique_ptr<le::w2v::Frontend>> frontends;
  std::map<Way, std::unique_ptr<le::A2xSession>> sessions;

  Bench() {
    const std::string py = std::string("PYTHONPATH=") + LE_TOOLS_DIR + " " + LE_PYTHON;
    // The demo's streaming session (tools/audio members.DEMO_STREAM) and idle rows.
    run(py + " -m audio --out " + paired +
        " --h 256 --window 2 --left 4 --layers 2 --width --silence-prime 50 --nt 60 >/dev/null");
    run(py + " -c 'import sys; from audio import speech; speech.utterance(float(sys.argv[2]))"
             ".pcm.tofile(sys.argv[1])' " +
        dir + "/speech.f32 " + std::to_string(kStreamSeconds));
    le::fs::mkdirs(legacy);
    if (::symlink((paired + "/w2v.onnx").c_str(), (legacy + "/w2v.onnx").c_str()) != 0) {
      throw std::runtime_error("cannot link the speech encoder into " + legacy);
    }
    pcm = readFloats(dir + "/speech.f32");
    if (pcm.size() < static_cast<size_t>(kBlocks) * le::speech::kBlockSamples) {
      throw std::runtime_error("the speech file " + dir + "/speech.f32 holds " +
                               std::to_string(pcm.size()) + " samples, expected at least " +
                               std::to_string(kBlocks * le::speech::kBlockSamples));
    }
    for (Way way : {Way::Legacy, Way::Pair}) open(way);
  }

  ~Bench() {
    sessions.clear();
    frontends.clear();
    le::fs::rmTree(dir);
  }

  std::string encoderPath(Way way) const { return (way == Way::Pair ? paired : legacy) + "/w2v.onnx"; }

  void open(Way way) {
    auto frontend = std::make_unique<le::w2v::Frontend>();
    // The session reads the encoder's path from the environment once, here.
    setenv("W2V_ONNX", encoderPath(way).c_str(), 1);
    auto session = std::make_unique<le::A2xSession>(paired, kThreads, *frontend);
    unsetenv("W2V_ONNX");
    if (session->shortWindow() != (way == Way::Pair)) {
      throw std::runtime_error(std::string("the ") + (way == Way::Pair ? "paired" : "legacy") +
                               " session opened the wrong frontend");
    }
    frontends[way] = std::move(frontend);
    sessions[way] = std::move(session);
  }

  const float* block(int i) const { return pcm.data() + static_cast<size_t>(i) * le::speech::kBlockSamples; }
};

Bench* bench = nullptr;

void streamBlocks(benchmark::State& state, Way way) {
  le::A2xSession& s = *bench->sessions.at(way);
  std::vector<int> idx(kBlocks * le::speech::kBlockFrames);
  std::vector<float> xs(idx.size() * 63), xd(idx.size() * 63);
  int64_t frames = 0;
  int i = 0;
  s.reset(0, 1, true);
  for (auto _ : state) {
    s.push(bench->block(i++), le::speech::kBlockSamples);
    while (s.avail() > 0) frames += s.pull(idx.data(), xs.data(), xd.data(), nullptr, static_cast<int>(idx.size()));
    if (!s.computeError().empty()) {
      state.SkipWithError(s.computeError().c_str());
      return;
    }
  }
  state.counters["frames/block"] = benchmark::Counter(static_cast<double>(frames) / state.iterations());
  state.SetLabel("one 5120-sample block per iteration");
}

void featureBlocks(benchmark::State& state, Way way) {
  le::w2v::Frontend& f = *bench->frontends.at(way);
  le::w2v::FeatureFrames features;
  le::w2v::FrontendCursor cursor;
  int64_t usable = 0;
  for (auto _ : state) {
    usable += le::speech::kBlockSamples;
    const le::w2v::AudioView audio{bench->pcm.data(), usable, false};
    if (way == Way::Pair) {
      f.fillBlocks(features, cursor, audio, kRight, le::speech::framesOf(usable));
    } else {
      f.fillLegacy(features, cursor, audio, kRight, le::speech::framesOf(usable));
    }
    features.release(cursor.filled);
  }
  state.SetLabel("one 5120-sample block per iteration");
}

// One run of each network on one window of speech: the legacy procedure
// runs the full encoder at least once per block, the short-window one the
// trunk and the head once each.
struct Runs {
  Ort::SessionOptions options = le::w2v::frontendOptions(kThreads);
  Ort::Session encoder = le::w2v::openSession(bench->paired + "/w2v.onnx", options);
  Ort::Session trunk = le::w2v::openSession(bench->paired + "/audio_encoder_fp16_window_trunk.onnx", options);
  Ort::Session head = le::w2v::openSession(bench->paired + "/audio_encoder_fp16_window_head.onnx", options);
  std::vector<float> window = normalised(le::speech::kWindowSamples);
  std::vector<float> trunkWindow = normalised(le::speech::kTrunkSamples);
  std::vector<float> headRows = std::vector<float>(le::speech::kBlockFrames * le::speech::kTrunkChannels, 0.1f);

  static std::vector<float> normalised(size_t n) {
    std::vector<float> v(bench->pcm.begin(), bench->pcm.begin() + static_cast<ptrdiff_t>(n));
    le::speech::normaliseWindow(v.data(), v.size());
    return v;
  }
};

void runOnce(Ort::Session& session, std::vector<float>& input, std::vector<int64_t> shape, const char* in,
             const char* out) {
  Ort::Value value = le::ortFloatTensor(input.data(), input.size(), shape);
  std::vector<Ort::Value> outs = session.Run(Ort::RunOptions{nullptr}, &in, &value, 1, &out, 1);
  benchmark::DoNotOptimize(outs);
}

void BM_RunEncoder(benchmark::State& state) {
  Runs r;
  for (auto _ : state) runOnce(r.encoder, r.window, {1, le::speech::kWindowSamples}, "input_values", "audio_emb");
}

void BM_RunTrunkHead(benchmark::State& state) {
  Runs r;
  Ort::AllocatorWithDefaultOptions allocator;
  const std::string trunkOut = r.trunk.GetOutputNameAllocated(0, allocator).get();
  for (auto _ : state) {
    runOnce(r.trunk, r.trunkWindow, {1, le::speech::kTrunkSamples}, "input_values", trunkOut.c_str());
    runOnce(r.head, r.headRows, {le::speech::kBlockFrames, le::speech::kTrunkChannels}, "x", "emb");
  }
}

void BM_StreamBlockLegacy(benchmark::State& state) { streamBlocks(state, Way::Legacy); }
void BM_StreamBlockPair(benchmark::State& state) { streamBlocks(state, Way::Pair); }
void BM_FeatureBlockLegacy(benchmark::State& state) { featureBlocks(state, Way::Legacy); }
void BM_FeatureBlockPair(benchmark::State& state) { featureBlocks(state, Way::Pair); }

// One repetition is one whole stream from its start; the median of three
// is reported.
#define LE_STREAM_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kBlocks)->Repetitions(3)->ReportAggregatesOnly(true)
LE_STREAM_BENCH(BM_FeatureBlockLegacy);
LE_STREAM_BENCH(BM_FeatureBlockPair);
LE_STREAM_BENCH(BM_StreamBlockLegacy);
LE_STREAM_BENCH(BM_StreamBlockPair);
BENCHMARK(BM_RunEncoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunTrunkHead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two procedures must give nearly the same features before their costs
// compare: the relative RMS difference over the whole finished stream.
void checkAgreement() {
  const int64_t n = static_cast<int64_t>(kBlocks) * le::speech::kBlockSamples;
  const le::w2v::AudioView audio{bench->pcm.data(), n, true};
  const int64_t frames = le::speech::framesOf(n);
  std::map<Way, le::w2v::FeatureFrames> features;
  for (Way way : {Way::Legacy, Way::Pair}) {
    le::w2v::FrontendCursor cursor;
    if (way == Way::Pair) {
      bench->frontends.at(way)->fillBlocks(features[way], cursor, audio, kRight, frames);
    } else {
      bench->frontends.at(way)->fillLegacy(features[way], cursor, audio, kRight, frames);
    }
  }
  double diff = 0.0, ref = 0.0;
  for (int64_t f = 0; f < frames; ++f) {
    const float* a = features[Way::Legacy].at(f);
    const float* b = features[Way::Pair].at(f);
    for (int v = 0; v < le::speech::kFeatureFloats; ++v) {
      diff += (static_cast<double>(b[v]) - a[v]) * (static_cast<double>(b[v]) - a[v]);
      ref += static_cast<double>(a[v]) * a[v];
    }
  }
  std::printf("agreement: short-window features vs legacy over %lld frames, relative RMS difference %.4f\n",
              static_cast<long long>(frames), std::sqrt(diff / ref));
}

}  // namespace

int main(int argc, char** argv) {
  // The library logs its load decisions; keep the table readable.
  std::freopen("/dev/null", "w", stderr);
  int rc = 1;
  try {
    Bench b;
    bench = &b;
    checkAgreement();
    const std::string suffix = "/iterations:" + std::to_string(kBlocks) + "/repeats:3/real_time";
    rc = le::bench::runWithRatios(
        argc, argv,
        {{"features per block, short-window vs legacy", "BM_FeatureBlockLegacy" + suffix,
          "BM_FeatureBlockPair" + suffix},
         {"stream per block, short-window vs legacy", "BM_StreamBlockLegacy" + suffix,
          "BM_StreamBlockPair" + suffix},
         {"one run, full encoder vs trunk and head", "BM_RunEncoder/real_time", "BM_RunTrunkHead/real_time"}});
    bench = nullptr;
  } catch (const std::exception& e) {
    std::printf("bench_frontend: %s\n", e.what());
  }
  return rc;
}
