// Unpacking a 200 MiB container against copying the same bytes with a plain
// file copy, in one run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bundle/le_pkv.h"
#include "core/le_fs.h"

namespace {

constexpr size_t kMembers = 4;
// Every member holds the same 50 MiB payload, a multiple of 4096, so member offsets stay on 4 KiB
// boundaries after the first.
constexpr size_t kMemberBytes = 50u << 20;  // 4 x 50 MiB = 200 MiB

struct Scratch {
  std::string dir;
  std::string container;
  std::string flat;  // the same payload bytes as one plain file

  Scratch() {
    std::string pattern = "/tmp/le_bench_pkv_XXXXXX";
    dir = mkdtemp(pattern.data());
    container = dir + "/bundle.pkv";
    flat = dir + "/flat.bin";
    std::vector<char> payload(kMemberBytes);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 13);

    std::string head("PKV\0", 4);
    auto put = [&head](uint64_t v, int bytes) {
      // Writes v little-endian, lowest byte first, in the given number of bytes.
      for (int i = 0; i < bytes; ++i) head.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(2, 2);
    put(kMembers, 2);
    std::vector<std::string> names;
    for (size_t m = 0; m < kMembers; ++m) names.push_back("member_" + std::to_string(m) + ".bin");
    // Laid out as dozor pack writes it: payloads on 4 KiB boundaries.
    uint64_t offset = head.size();
    // Each table entry is a 2-byte name length, the name, an 8-byte offset and an 8-byte size.
    // With four 12-character names, 8 header bytes plus 4 x 30 gives 128, which rounds up to a
    // first payload offset of 4096.
    for (const auto& n : names) offset += 2 + n.size() + 16;
    const uint64_t first = (offset + 4095) / 4096 * 4096;
    offset = first;
    for (const auto& n : names) {
      put(n.size(), 2);
      head += n;
      put(offset, 8);
      put(kMemberBytes, 8);
      offset += kMemberBytes;  // a multiple of 4 KiB
    }
    // Zero padding up to the first offset puts the payloads exactly where the table says they are.
    head.resize(first, '\0');
    std::ofstream c(container, std::ios::binary), f(flat, std::ios::binary);
    c.write(head.data(), static_cast<std::streamsize>(head.size()));
    for (size_t m = 0; m < kMembers; ++m) {
      c.write(payload.data(), static_cast<std::streamsize>(payload.size()));
      f.write(payload.data(), static_cast<std::streamsize>(payload.size()));
    }
    // The variable names a directory inside the scratch tree, so the destructor removes it along
    // with everything else.
    setenv("LE_PKV_UNWRAP_ROOT", (dir + "/out").c_str(), 1);
  }
  ~Scratch() { le::fs::rmTree(dir); }
};

Scratch& scratch() {
  // Built on first use, so the 200 MiB of files are written before any timed loop runs.
  static Scratch s;
  return s;
}

void BM_PlainCopy(benchmark::State& state) {
  Scratch& s = scratch();
  const std::string target = s.dir + "/copy.bin";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(target.c_str());
    state.ResumeTiming();
    std::filesystem::copy_file(s.flat, target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMembers * kMemberBytes));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_Unwrap(benchmark::State& state) {
  Scratch& s = scratch();
  const le::pkv::UnwrapPaths paths = le::pkv::unwrapPaths(s.container);
  for (auto _ : state) {
    state.PauseTiming();
    // Removing the unpacked directory and its marker means each resolve starts from a container
    // with no earlier unpack.
    le::fs::rmTree(paths.dir);
    ::unlink(paths.marker.c_str());
    state.ResumeTiming();
    benchmark::DoNotOptimize(le::resolveBundlePath(s.container));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMembers * kMemberBytes));
}
BENCHMARK(BM_Unwrap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  // The unpacker logs one line per unpack; keep the table readable.
  std::freopen("/dev/null", "w", stderr);
  // The names must match the registered ones: Iterations(8) adds iterations:8 and UseRealTime adds
  // real_time.
  return le::bench::runWithRatios(argc, argv,
                                  {{"unwrap vs plain copy (copy time / unwrap time)",
                                    "BM_PlainCopy/iterations:8/real_time",
                                    "BM_Unwrap/iterations:8/real_time"}});
}
