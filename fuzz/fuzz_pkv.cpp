// Container bytes -> file -> unpack. Besides memory errors, aborts when an
// unpack writes anything outside its own directory and marker.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "bundle/le_pkv.h"
#include "core/le_fs.h"

namespace {

std::string sandbox() {
  // Leaked on purpose: the exit handler below still needs it.
  static const std::string& dir = *new std::string([] {
    std::string base = le::fs::isDirectory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string d = base + "/le_fuzz_pkv." + std::to_string(::getpid());
    le::fs::rmTree(d);
    le::fs::mkdirs(d + "/root");
    setenv("LE_PKV_UNWRAP_ROOT", (d + "/root").c_str(), 1);
    std::atexit([] { le::fs::rmTree(sandbox()); });
    return d;
  }());
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string box = sandbox();
  const std::string container = box + "/c.pkv";
  if (FILE* f = std::fopen(container.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  try {
    le::resolveBundlePath(container);
  } catch (const std::runtime_error&) {
  }
  const std::set<std::string> allowedBox = {"c.pkv", "root"};
  const std::set<std::string> allowedRoot = {"c.lebundle", "c.lebundle.pkv_unwrapped"};
  for (const auto& n : le::fs::listDir(box)) {
    if (!allowedBox.count(n)) std::abort();
  }
  for (const auto& n : le::fs::listDir(box + "/root")) {
    if (!allowedRoot.count(n)) std::abort();
  }
  le::fs::rmTree(box + "/root/c.lebundle");
  le::fs::rmTree(box + "/root/c.lebundle.pkv_unwrapped");
  return 0;
}
