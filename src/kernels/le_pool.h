// Splits an index range over a few threads. Each calling thread gets its own
// pool on its first parallel call, so independent threads (pipeline stages,
// say) run parallel ranges at the same time without sharing workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace le::pool {

// A range function that owns its callable.
using RangeFn = std::function<void(size_t begin, size_t end)>;

// A range function seen through a pointer: made from a lambda, a function
// object or a RangeFn without allocating, where a std::function made from a
// closure of more than two pointers allocates, on every parallel call. It
// does not own the callable, which must outlive it; a parallelRange call
// returns before its argument dies.
class RangeRef {
 public:
  template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, RangeRef>, int> = 0>
  RangeRef(F&& f) noexcept  // NOLINT: converts implicitly, like a std::function
      : object_(static_cast<const void*>(std::addressof(f))), call_(&callAs<std::remove_reference_t<F>>) {}

  void operator()(size_t begin, size_t end) const { call_(object_, begin, end); }

 private:
  template <class F>
  static void callAs(const void* object, size_t begin, size_t end) {
    (*static_cast<F*>(const_cast<void*>(object)))(begin, end);
  }

  const void* object_;
  void (*call_)(const void*, size_t, size_t);
};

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
void parallelRange(size_t n, size_t grain, RangeRef fn);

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
  void parallelRange(size_t n, size_t grain, RangeRef fn);

 private:
  void run(size_t total, int chunks, RangeRef fn);
  void serve(int index);
  void stopWorkers();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const RangeRef* job_ = nullptr;
  size_t total_ = 0;
  int parts_ = 0;
  size_t pending_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr workerError_;
};

}  // namespace le::pool
