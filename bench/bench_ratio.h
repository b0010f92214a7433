// Runs the registered benchmarks as usual and then prints, for each declared
// pair, how the candidate compares with a baseline measured in the same
// process:
//
//   ratio <name>: <baseline time / candidate time>
//
// A ratio of 1 means equal speed, above 1 a faster candidate. Use it in place
// of BENCHMARK_MAIN:
//
//   int main(int argc, char** argv) {
//     return le::bench::runWithRatios(argc, argv, {{"f16ToF32", "BM_Memcpy/128", "BM_F16/128"}});
//   }
//
// Benchmark names are the full names printed in the table (with arguments).
// With repetitions the median is used; a pair whose benchmark was filtered
// out or failed prints "missing" instead of a number.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace le::bench {

struct RatioPair {
  std::string name;
  std::string baseline;
  std::string candidate;
};

namespace detail {

// The console table, plus the real time per iteration of every benchmark.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const double seconds =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") medians_[name] = seconds;
      } else {
        Sample& s = samples_[name];
        s.sum += seconds;
        s.count += 1;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per iteration, or a negative value when the benchmark did not run.
  double seconds(const std::string& name) const {
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    if (auto s = samples_.find(name); s != samples_.end() && s->second.count > 0)
      return s->second.sum / s->second.count;
    return -1.0;
  }

 private:
  struct Sample {
    double sum = 0.0;
    int count = 0;
  };
  std::map<std::string, double> medians_;
  std::map<std::string, Sample> samples_;
};

}  // namespace detail

inline int runWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  detail::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const RatioPair& pair : pairs) {
    const double base = reporter.seconds(pair.baseline);
    const double cand = reporter.seconds(pair.candidate);
    if (base <= 0.0 || cand <= 0.0) {
      std::printf("ratio %s: missing\n", pair.name.c_str());
    } else {
      std::printf("ratio %s: %.3f\n", pair.name.c_str(), base / cand);
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace le::bench
