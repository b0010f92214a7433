// The offline stream on 10 s of audio (250 frames) against its two halves
// measured alone on the same bundle in the same run: rendering the 250 crops
// and pasting 250 crops. With rendering and pasting overlapped, the stream's
// frame rate should come near the slower half's (the goal is at least 0.9
// of it; the larger of the two "stream vs" ratios is that figure). The
// deltas for the same 10 s are timed alone too, as a share of the run.
//
// The bundle comes from the bundle builder (crop 256 on a 1280x720 canvas,
// the reference director as model "render") with the speech members of
// tools/audio, in a scratch directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "core/le_fs.h"
#include "le/le.h"

namespace {

constexpr int kNT = 8;
constexpr int kSeconds = 10;
constexpr int kSamples = kSeconds * 16000;
constexpr int kFrames = kSamples / 640;
constexpr int kKp = 3 * le::kHostKpRows;

struct Setup {
  std::string root;
  std::string dir;
  std::vector<float> pcm;
  std::vector<float> idle;
  le_stream* stream = nullptr;
  le_ctx* ctx = nullptr;
  le_fca* fca = nullptr;

  Setup() {
    std::string pattern = "/tmp/le_bench_stream_XXXXXX";
    root = mkdtemp(pattern.data());
    dir = root + "/bundle";
    const std::string tools = std::string("PYTHONPATH=") + LE_TOOLS_DIR + " " + LE_PYTHON;
    const std::string nt = std::to_string(kNT);
    const std::string cmd = tools + " -m bundle build " + dir + " --nt " + nt +
                            " --crop 256 --size 1280x720 --frames 2 --model render=director"
                            " --model-seed 55 >/dev/null && " +
                            tools + " -m audio --out " + dir + " --nt " + nt + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("bundle tools failed: " + cmd);

    // Voiced-looking audio: a wandering tone under a syllable-rate envelope.
    pcm.resize(kSamples);
    double phase = 0.0;
    for (int i = 0; i < kSamples; ++i) {
      const double t = i / 16000.0;
      phase += 2.0 * M_PI * (120.0 + 20.0 * std::sin(2.0 * M_PI * 0.7 * t)) / 16000.0;
      const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
      pcm[i] = static_cast<float>(0.3 * envelope * (std::sin(phase) + 0.3 * std::sin(3.0 * phase)));
    }
    const std::string encoder = dir + "/w2v.onnx";
    stream = le_stream_create(dir.c_str(), encoder.c_str(), 0, 0, 1.0f);
    ctx = le_create(dir.c_str(), "render", 0, nullptr);
    fca = le_fca_create(encoder.c_str(), (dir + "/fca_stream.onnx").c_str(), 0);
    if (!stream || !ctx || !fca) {
      throw std::runtime_error(std::string("open failed: ") + le_stream_last_error() + " " +
                               le_last_error() + " " + le_fca_last_error());
    }
    idle.resize(size_t{kNT} * kKp);
    if (!le::fs::readExact(dir + "/xs_target.bin", idle.data(), idle.size() * sizeof(float))) {
      throw std::runtime_error("cannot read " + dir + "/xs_target.bin");
    }
    // Canvas frames decoded once, as they stay for the context's lifetime.
    if (le_stream_run(stream, pcm.data(), kSamples, nullptr, nullptr) != kFrames) {
      throw std::runtime_error(std::string("warm-up run failed: ") + le_stream_last_error());
    }
    for (int si = 0; si < kNT; ++si) le_target_frame(ctx, si);
  }
  ~Setup() {
    le_stream_destroy(stream);
    le_destroy(ctx);
    le_fca_destroy(fca);
    le::fs::rmTree(root);
  }

  // The canvas frame of frame k on the back-and-forth walk.
  static int frameOf(int k) {
    const int period = 2 * (kNT - 1);
    const int r = k % period;
    return r < kNT ? r : period - r;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_StreamRun(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    if (le_stream_run(s.stream, s.pcm.data(), kSamples, nullptr, nullptr) != kFrames) {
      state.SkipWithError(le_stream_last_error());
      return;
    }
  }
  state.counters["fps"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RenderOnly(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    for (int k = 0; k < kFrames; ++k) {
      const float* kp = s.idle.data() + Setup::frameOf(k) * kKp;
      if (!le_render_kp_crop(s.ctx, Setup::frameOf(k), kp, kp)) {
        state.SkipWithError(le_last_error());
        return;
      }
    }
  }
  state.counters["fps"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PasteOnly(benchmark::State& state) {
  Setup& s = setup();
  const float* kp = s.idle.data();
  const float* rendered = le_render_kp_crop(s.ctx, 0, kp, kp);
  if (!rendered) {
    state.SkipWithError(le_last_error());
    return;
  }
  const size_t cropFloats = size_t{3} * le_crop(s.ctx) * le_crop(s.ctx);
  const std::vector<float> crop(rendered, rendered + cropFloats);
  std::vector<uint8_t> out(size_t{3} * le_width(s.ctx) * le_height(s.ctx));
  for (auto _ : state) {
    for (int k = 0; k < kFrames; ++k) {
      if (!le_paste_crop(s.ctx, Setup::frameOf(k), crop.data(), out.data(), out.size())) {
        state.SkipWithError(le_last_error());
        return;
      }
    }
  }
  state.counters["fps"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
}

// Both halves one after the other on one thread: what the overlap gains.
void BM_RenderThenPaste(benchmark::State& state) {
  Setup& s = setup();
  std::vector<uint8_t> out(size_t{3} * le_width(s.ctx) * le_height(s.ctx));
  for (auto _ : state) {
    for (int k = 0; k < kFrames; ++k) {
      const int si = Setup::frameOf(k);
      const float* kp = s.idle.data() + si * kKp;
      const float* crop = le_render_kp_crop(s.ctx, si, kp, kp);
      if (!crop || !le_paste_crop(s.ctx, si, crop, out.data(), out.size())) {
        state.SkipWithError(le_last_error());
        return;
      }
    }
  }
  state.counters["fps"] = benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Deltas(benchmark::State& state) {
  Setup& s = setup();
  std::vector<float> out(size_t{kFrames} * kKp);
  for (auto _ : state) {
    if (le_fca_deltas(s.fca, s.pcm.data(), kSamples, out.data(), kFrames) != kFrames) {
      state.SkipWithError(le_fca_last_error());
      return;
    }
  }
}

BENCHMARK(BM_StreamRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RenderOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PasteOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RenderThenPaste)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Deltas)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The library logs its load decisions; keep the table readable.
  std::freopen("/dev/null", "w", stderr);
  return le::bench::runWithRatios(
      argc, argv,
      {{"stream fps vs render-only fps", "BM_RenderOnly/iterations:3/real_time",
        "BM_StreamRun/iterations:3/real_time"},
       {"stream fps vs paste-only fps", "BM_PasteOnly/iterations:3/real_time",
        "BM_StreamRun/iterations:3/real_time"},
       {"stream fps vs render-then-paste fps on one thread",
        "BM_RenderThenPaste/iterations:3/real_time", "BM_StreamRun/iterations:3/real_time"},
       {"deltas for 10 s as a share of the stream run", "BM_Deltas/iterations:5/real_time",
        "BM_StreamRun/iterations:3/real_time"}});
}
