// A render of the reference director at batch 1 and crop 512, three ways in
// one process, each through le::Renderer on the same bundle:
//   - the default load: the load-time rewrites (GridSampleFast, the head
//     rewrite) and the source-cone hoist with its prefetch thread;
//   - LE_WARP_NODE=1: the whole warp fused into one WarpDirector node;
//   - LE_GS_REWRITE=0: ONNX Runtime's own GridSample (the baseline).
// Source frames are rendered in order, as a talking loop would, so that the
// prefetch can have the next boundary ready. The bundle (graph from
// tools/graphs, random identity tables) is written to a scratch directory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bundle/le_bundle.h"
#include "core/le_fs.h"
#include "kernels/le_simd.h"
#include "le/le.h"
#include "renderer/le_renderer.h"

namespace {

constexpr int kCrop = 512;
constexpr int kFrames = 25;
constexpr int kKp = 3 * le::kHostKpRows;

void writeBytes(const std::string& path, const void* data, size_t n) {
  le::fs::mkdirs(le::fs::dirName(path));
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data, 1, n, f) != n || std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
}

void writeHalves(const std::string& path, size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> f(n);
  for (float& v : f) v = u(rng);
  std::vector<uint16_t> h(n);
  le::simd::f32ToF16(f.data(), h.data(), n);
  writeBytes(path, h.data(), n * sizeof(uint16_t));
}

struct Bench {
  std::string dir = "/tmp/le_bench_renderer." + std::to_string(::getpid());
  le::Manifest manifest;
  std::unique_ptr<le::Identity> identity;
  std::vector<float> source, driving;  // per canvas frame
  std::map<std::string, std::unique_ptr<le::Renderer>> renderers;

  Bench() {
    const std::string cmd = std::string("PYTHONPATH=") + LE_TOOLS_DIR + " " + LE_PYTHON + " -m graphs --out " + dir +
                            " --batch 1 --crop " + std::to_string(kCrop) + " director";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("graph tool failed: " + cmd);
    if (std::rename((dir + "/director.onnx").c_str(), (dir + "/model_b1.onnx").c_str()) != 0) {
      throw std::runtime_error("cannot place the model in " + dir);
    }
    const std::string manifestText =
        R"({"format": "le-bundle-v0", "agent": "bench", "NT": )" + std::to_string(kFrames) +
        R"(, "H": 720, "W": 1280, "crop": )" + std::to_string(kCrop) +
        R"(, "amount": 1.3, "sigma": 2.0, "ksize": 13, "frames": 4, "M_src_w": 1280, "M_src_h": 720})";
    writeBytes(dir + "/manifest.json", manifestText.data(), manifestText.size());
    writeHalves(dir + "/pooled64.f16", size_t{kFrames} * 64 * 32 * 32, -1.0f, 1.0f, 1);
    writeHalves(dir + "/P.f16", size_t{kFrames} * 3 * kCrop * kCrop, 0.0f, 1.0f, 2);
    std::vector<float> m;
    for (int i = 0; i < kFrames; ++i) m.insert(m.end(), {1.0f, 0.0f, 300.0f, 0.0f, 1.0f, 100.0f});
    writeBytes(dir + "/M.f32", m.data(), m.size() * sizeof(float));
    char frame[64];
    std::snprintf(frame, sizeof frame, "/target_frames/frame_%06d.jpg", kFrames - 1);
    writeBytes(dir + frame, "x", 1);
    manifest = le::loadManifest(dir);
    identity = std::make_unique<le::Identity>(manifest);

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pos(-0.7f, 0.7f), move(-0.05f, 0.05f);
    for (int i = 0; i < kFrames * le::kHostKpRows; ++i) {
      const float x = pos(rng), y = pos(rng);
      source.insert(source.end(), {x, y, 0.0f});
      driving.insert(driving.end(), {x + move(rng), y + move(rng), 0.0f});
    }
  }

  ~Bench() {
    renderers.clear();
    identity.reset();
    le::fs::rmTree(dir);
  }

  // One renderer per way, built with its switch set (they are read at
  // construction) and kept for the rest of the run.
  le::Renderer& renderer(const std::string& way) {
    auto it = renderers.find(way);
    if (it != renderers.end()) return *it->second;
    const char* variable = way == "warp_node" ? "LE_WARP_NODE" : way == "ort_gridsample" ? "LE_GS_REWRITE" : nullptr;
    if (variable) setenv(variable, way == "warp_node" ? "1" : "0", 1);
    auto r = std::make_unique<le::Renderer>(manifest, *identity, "b1", 0, "");
    if (variable) unsetenv(variable);
    return *renderers.emplace(way, std::move(r)).first->second;
  }
};

Bench* bench = nullptr;

void renderLoop(benchmark::State& state, const std::string& way) {
  le::Renderer& r = bench->renderer(way);
  int si = 0;
  r.render(&si, bench->source.data(), bench->driving.data(), 1);
  for (auto _ : state) {
    si = (si + 1) % kFrames;
    const float* out = r.render(&si, bench->source.data() + si * kKp, bench->driving.data() + si * kKp, 1);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel("one frame per iteration");
}

void BM_RenderDefault(benchmark::State& state) { renderLoop(state, "default"); }
void BM_RenderWarpNode(benchmark::State& state) { renderLoop(state, "warp_node"); }
void BM_RenderOrtGridSample(benchmark::State& state) { renderLoop(state, "ort_gridsample"); }

BENCHMARK(BM_RenderDefault)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderWarpNode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderOrtGridSample)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three ways must agree before their speeds mean anything.
void checkAgreement() {
  const int si = 7;
  const size_t n = size_t{3} * kCrop * kCrop;
  const float* kpS = bench->source.data() + si * kKp;
  const float* kpD = bench->driving.data() + si * kKp;
  std::vector<float> reference;
  for (const char* way : {"ort_gridsample", "default", "warp_node"}) {
    const float* out = bench->renderer(way).render(&si, kpS, kpD, 1);
    if (reference.empty()) {
      reference.assign(out, out + n);
      continue;
    }
    float worst = 0.0f;
    for (size_t i = 0; i < n; ++i) worst = std::fmax(worst, std::fabs(out[i] - reference[i]));
    std::printf("agreement %s vs ort_gridsample: max |diff| %.3g\n", way, worst);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Bench b;
  bench = &b;
  checkAgreement();
  const int rc = le::bench::runWithRatios(
      argc, argv,
      {{"default load vs ORT GridSample", "BM_RenderOrtGridSample/real_time", "BM_RenderDefault/real_time"},
       {"warp node vs ORT GridSample", "BM_RenderOrtGridSample/real_time", "BM_RenderWarpNode/real_time"}});
  bench = nullptr;
  return rc;
}
