// Splits an index range over a few threads. Each calling thread gets its own
// pool on its first parallel call, so independent threads (pipeline stages,
// say) run parallel ranges at the same time without sharing workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace le::pool {

using RangeFn = std::function<void(size_t begin, size_t end)>;

// Threads that share one job, fixed for the life of the process: the count
// requested by LE_CORE_THREADS, else LE_PASTE_THREADS (set and non-empty;
// values <= 0 mean 1), else 4; at most the hardware thread count.
int threads();

// Always true: the pool needs nothing the platform may lack.
bool available();

// Chunks parallelRange would use for n items of at least `grain` each.
int parts(size_t n, size_t grain);

// Calls fn over disjoint sub-ranges that cover [0, n) exactly once and
// returns when all have finished. The calling thread runs the first chunk.
// A call from inside a range function runs inline. If a range function
// throws, the exception reaches the caller after every chunk has finished;
// the calling thread's own exception takes precedence over the workers'.
void parallelRange(size_t n, size_t grain, const RangeFn& fn);

// threads() from the two variables' values (null when unset) and the
// hardware thread count (0 when unknown).
int threadsFor(const char* coreThreads, const char* pasteThreads, unsigned hardware);

// parts() for a given thread count.
int partsFor(size_t n, size_t grain, int threadCount);

// A caller plus threadCount - 1 parked workers; worker i always serves chunk
// i. Used by one calling thread at a time.
class Pool {
 public:
  // Throws std::system_error when a worker cannot be started.
  explicit Pool(int threadCount);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  // parallelRange on this pool's threads.
  void parallelRange(size_t n, size_t grain, const RangeFn& fn);

 private:
  void run(size_t total, int chunks, const RangeFn& fn);
  void serve(int index);
  void stopWorkers();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const RangeFn* job_ = nullptr;
  size_t total_ = 0;
  int parts_ = 0;
  size_t pending_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr workerError_;
};

}  // namespace le::pool
