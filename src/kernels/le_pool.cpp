#include "kernels/le_pool.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/le_env.h"

namespace le::pool {
namespace {

// Set while this thread runs a chunk of some job, as the caller or as a
// worker: a parallel call from there runs inline, because the caller's pool
// is busy with the very job that made the call, and a worker starting pools
// of its own would multiply the threads.
thread_local bool tBusy = false;

// This thread's pool, joined when the thread exits.
thread_local std::unique_ptr<Pool> tPool;

struct BusyScope {
  BusyScope() { tBusy = true; }
  ~BusyScope() { tBusy = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

size_t chunkSize(size_t total, int chunks) {
  const size_t p = static_cast<size_t>(chunks);
  return total / p + (total % p != 0 ? 1 : 0);
}

}  // namespace

int threadsFor(const char* coreThreads, const char* pasteThreads, unsigned hardware) {
  const char* chosen = nullptr;
  if (coreThreads != nullptr && *coreThreads != '\0') {
    chosen = coreThreads;
  } else if (pasteThreads != nullptr && *pasteThreads != '\0') {
    chosen = pasteThreads;
  }
  // Four leaves the remaining cores to the inference runtime.
  const int requested = chosen != nullptr ? std::max(le::env::parseInt(chosen), 1) : 4;
  if (hardware == 0) return requested;
  return static_cast<int>(std::min<long long>(requested, hardware));
}

int threads() {
  static const int count = [] {
    const auto core = le::env::nonEmpty("LE_CORE_THREADS");
    const auto paste = le::env::nonEmpty("LE_PASTE_THREADS");
    return threadsFor(core ? core->c_str() : nullptr, paste ? paste->c_str() : nullptr,
                      std::thread::hardware_concurrency());
  }();
  return count;
}

bool available() { return true; }

int partsFor(size_t n, size_t grain, int threadCount) {
  if (threadCount <= 1) return 1;
  const size_t q = n / std::max<size_t>(grain, 1);
  if (q <= 1) return 1;
  return static_cast<int>(std::min(q, static_cast<size_t>(threadCount)));
}

int parts(size_t n, size_t grain) { return partsFor(n, grain, threads()); }

void parallelRange(size_t n, size_t grain, RangeRef fn) {
  if (tBusy) {
    fn(0, n);
    return;
  }
  const int chunks = parts(n, grain);
  if (chunks < 2) {
    fn(0, n);
    return;
  }
  if (!tPool) tPool = std::make_unique<Pool>(threads());
  tPool->parallelRange(n, grain, fn);
}

Pool::Pool(int threadCount) {
  const int count = std::max(threadCount, 1);
  workers_.reserve(static_cast<size_t>(count - 1));
  try {
    for (int i = 1; i < count; ++i) workers_.emplace_back([this, i] { serve(i); });
  } catch (...) {
    stopWorkers();
    throw;
  }
}

Pool::~Pool() { stopWorkers(); }

void Pool::stopWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    ++generation_;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void Pool::parallelRange(size_t n, size_t grain, RangeRef fn) {
  const int chunks = tBusy ? 1 : partsFor(n, grain, threads());
  if (chunks < 2) {
    fn(0, n);
    return;
  }
  run(n, chunks, fn);
}

void Pool::run(size_t total, int chunks, RangeRef fn) {
  BusyScope busy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = &fn;
    total_ = total;
    parts_ = chunks;
    pending_ = workers_.size();
    workerError_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();

  // The workers still use fn and the caller's data until pending_ drops to
  // zero, so the caller waits for them even when its own chunk throws.
  std::exception_ptr own;
  try {
    fn(0, std::min(total, chunkSize(total, chunks)));
  } catch (...) {
    own = std::current_exception();
  }
  std::exception_ptr fromWorker;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
    fromWorker = std::exchange(workerError_, nullptr);
  }
  if (own) std::rethrow_exception(own);
  if (fromWorker) std::rethrow_exception(fromWorker);
}

void Pool::serve(int index) {
  tBusy = true;
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return generation_ != seen; });
    seen = generation_;
    if (stop_) return;
    const RangeRef* job = job_;
    const size_t total = total_;
    const int chunks = parts_;
    lock.unlock();

    // An exception must not leave a worker thread, which would end the
    // process; it is handed to the caller instead.
    std::exception_ptr error;
    if (index < chunks) {
      const size_t size = chunkSize(total, chunks);
      const size_t begin = static_cast<size_t>(index) * size;
      if (begin < total) {
        try {
          (*job)(begin, begin + std::min(size, total - begin));
        } catch (...) {
          error = std::current_exception();
        }
      }
    }

    lock.lock();
    if (error && !workerError_) workerError_ = error;
    if (--pending_ == 0) done_.notify_one();
  }
}

}  // namespace le::pool
