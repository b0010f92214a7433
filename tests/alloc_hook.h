// An allocation hook for tests: every operator new of the process is
// counted while the hook is armed, and attributed by walking the stack: past
// the C++ runtime's own frames, the first frame in this executable (which
// holds the whole library) makes it ours, a frame in any other object (ONNX
// Runtime) makes it theirs. Optionally only allocations on threads with
// given names count. Include it in exactly one source file of a test
// executable: it replaces the global operator new and delete. Sanitizer
// builds, which bring their own allocator, leave it out (LE_NO_ALLOC_HOOK).
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LE_NO_ALLOC_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LE_NO_ALLOC_HOOK 1
#endif
#endif

#ifndef LE_NO_ALLOC_HOOK
#include <execinfo.h>
#include <link.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>

namespace alloc_hook {

struct Range {
  uintptr_t lo = 0;
  uintptr_t hi = 0;
  bool has(uintptr_t a) const { return a >= lo && a < hi; }
};

inline Range executable;
inline Range runtime[8];
inline int runtimeCount = 0;
inline std::atomic<bool> armed{false};
inline std::atomic<long> ours{0};
inline std::atomic<long> theirs{0};
inline thread_local bool busy = false;
// Thread names whose allocations count; none: every thread's. Changed only
// while the hook is disarmed.
inline const char* threadNames[4] = {};

inline bool isRuntime(uintptr_t a) {
  for (int i = 0; i < runtimeCount; ++i)
    if (runtime[i].has(a)) return true;
  return false;
}

inline bool countsThisThread() {
  if (threadNames[0] == nullptr) return true;
  char name[16] = {};
  if (prctl(PR_GET_NAME, name) != 0) return false;
  for (const char* wanted : threadNames) {
    if (wanted != nullptr && std::strcmp(name, wanted) == 0) return true;
  }
  return false;
}

inline int collect(dl_phdr_info* info, size_t, void*) {
  Range r{UINTPTR_MAX, 0};
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    r.lo = std::min<uintptr_t>(r.lo, info->dlpi_addr + ph.p_vaddr);
    r.hi = std::max<uintptr_t>(r.hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  const std::string name = info->dlpi_name ? info->dlpi_name : "";
  if (r.has(reinterpret_cast<uintptr_t>(&collect))) executable = r;
  const bool rt = name.find("libstdc++") != std::string::npos || name.find("libgcc_s") != std::string::npos ||
                  name.find("/libc.so") != std::string::npos || name.find("libm.so") != std::string::npos;
  if (rt && runtimeCount < 8) runtime[runtimeCount++] = r;
  return 0;
}

inline void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder now, not inside a counted allocation
  dl_iterate_phdr(collect, nullptr);
}

__attribute__((noinline)) inline void record() {
  if (!armed.load(std::memory_order_relaxed) || busy) return;
  busy = true;
  if (countsThisThread()) {
    void* frames[48];
    const int n = backtrace(frames, 48);
    bool mine = false;
    // frames[0] is in record, frames[1] in operator new.
    for (int i = 2; i < n; ++i) {
      const auto a = reinterpret_cast<uintptr_t>(frames[i]);
      if (isRuntime(a)) continue;
      mine = executable.has(a);
      break;
    }
    (mine ? ours : theirs).fetch_add(1, std::memory_order_relaxed);
  }
  busy = false;
}

// Counts from construction to destruction, on the named threads only when
// names are given.
class Window {
 public:
  explicit Window(std::initializer_list<const char*> names = {}) {
    setUp();
    std::fill(std::begin(threadNames), std::end(threadNames), nullptr);
    std::copy_n(names.begin(), std::min<size_t>(names.size(), 4), threadNames);
    ours = 0;
    theirs = 0;
    armed = true;
  }
  ~Window() { armed = false; }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
};

}  // namespace alloc_hook

__attribute__((noinline)) void* operator new(std::size_t size) {
  alloc_hook::record();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

__attribute__((noinline)) void* operator new(std::size_t size, std::align_val_t align) {
  alloc_hook::record();
  void* p = nullptr;
  const size_t a = std::max(static_cast<size_t>(align), sizeof(void*));
  if (posix_memalign(&p, a, size ? size : 1) != 0) throw std::bad_alloc();
  return p;
}

__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif  // LE_NO_ALLOC_HOOK
