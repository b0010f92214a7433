// Canvas expansion of a 250-frame 1920 x 1080 H.264 movie into quantiser-2
// JPEGs, against the ffmpeg CLI writing the same JPEGs from the same movie
// in the same run. The movie is made by the CLI when the benchmark starts.
//
//   ratio canvas_vs_cli: CLI seconds / our seconds (above 1: we are faster)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "bench_ratio.h"
#include "bundle/le_moviedec_ff.h"
#include "core/le_fs.h"

namespace {

constexpr int kFrames = 250;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Scratch space for the movie and the outputs, removed at exit.
const std::string& workDir() {
  static const std::string& dir = *new std::string([] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/le_bench_expand." +
                    std::to_string(::getpid());
    le::fs::rmTree(d);
    le::fs::mkdirs(d);
    std::atexit([] { le::fs::rmTree(workDir()); });
    return d;
  }());
  return dir;
}

const std::string& movie() {
  static const std::string path = [] {
    const std::string p = workDir() + "/canvas.mp4";
    run("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=" +
        std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=25 -frames:v " +
        std::to_string(kFrames) + " -c:v libx264 -preset veryfast -pix_fmt yuv420p '" + p + "'");
    return p;
  }();
  return path;
}

void BM_ExpandCanvas(benchmark::State& state) {
  const std::string out = workDir() + "/ours";
  movie();  // made before the clock starts
  for (auto _ : state) {
    le::expandTargetFramesJpeg(movie(), out, kFrames, kWidth, kHeight);
    state.PauseTiming();
    le::fs::rmTree(out);
    state.ResumeTiming();
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                         benchmark::Counter::kIsRate);
}

void BM_CliCanvas(benchmark::State& state) {
  const std::string out = workDir() + "/cli";
  movie();
  for (auto _ : state) {
    le::fs::mkdirs(out);
    run("ffmpeg -hide_banner -loglevel error -nostdin -y -i '" + movie() +
        "' -q:v 2 -pix_fmt yuvj420p -start_number 0 '" + out + "/frame_%06d.jpg'");
    state.PauseTiming();
    le::fs::rmTree(out);
    state.ResumeTiming();
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                         benchmark::Counter::kIsRate);
}

// Whole runs of several seconds: a few repetitions, the median counts.
BENCHMARK(BM_ExpandCanvas)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_CliCanvas)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  return le::bench::runWithRatios(
      argc, argv, {{"canvas_vs_cli", "BM_CliCanvas/iterations:1/repeats:3/real_time",
                    "BM_ExpandCanvas/iterations:1/repeats:3/real_time"}});
}
