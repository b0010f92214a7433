// Small helpers shared by the tests: scratch directories, files, environment
// overrides and a byte-level container writer that can also write broken
// containers.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/le_fs.h"

namespace le::test {

// A fresh directory, removed with everything below it at scope exit.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("LE_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    le::fs::mkdirs(root);
    std::string pattern = root + "/le_test_XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed under " + root);
    path_ = pattern;
  }
  ~TempDir() { le::fs::rmTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// The bits of a float and the float of some bits.
inline uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

inline float fromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// The ffmpeg CLI, quiet, non-interactive and overwriting, with `arguments`.
inline std::string ffmpegCommand(const std::string& arguments) {
  return "ffmpeg -hide_banner -loglevel error -nostdin -y " + arguments;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  le::fs::mkdirs(le::fs::dirName(path));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in a directory, for comparing with an expected set.
inline std::set<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> names = le::fs::listDir(dir);
  return std::set<std::string>(names.begin(), names.end());
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs a shell command; throws when it fails.
inline void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Runs a shell command and returns what it wrote to standard output; throws
// when it fails.
inline std::string output(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run: " + cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

// The message `fn` throws, or "(no error)".
inline std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes container bytes: header, table, payloads back to back. Offsets and
// sizes can be overridden per member to build damaged containers.
struct PkvMember {
  std::string name;
  std::string payload;
  std::optional<uint64_t> offset = std::nullopt;
  std::optional<uint64_t> size = std::nullopt;
};

inline void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string pkvBytes(const std::vector<PkvMember>& members, uint16_t version = 2) {
  std::string out("PKV\0", 4);
  putLE(out, version, 2);
  putLE(out, members.size(), 2);
  uint64_t offset = out.size();
  for (const auto& m : members) offset += 2 + m.name.size() + 16;
  std::string payloads;
  for (const auto& m : members) {
    putLE(out, m.name.size(), 2);
    out += m.name;
    putLE(out, m.offset.value_or(offset + payloads.size()), 8);
    putLE(out, m.size.value_or(m.payload.size()), 8);
    payloads += m.payload;
  }
  return out + payloads;
}

}  // namespace le::test
