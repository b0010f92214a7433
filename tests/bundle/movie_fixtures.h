// Movies and reference decodes made by the ffmpeg CLI at test time, shared by
// the movie decoder and expansion tests.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_util.h"

namespace le::test {

// The ffmpeg CLI reading `input`.
inline void runFfmpeg(const std::string& input, const std::string& arguments) {
  run(ffmpegCommand("-i " + quoted(input) + " " + arguments));
}

// An animated test pattern with exactly `frames` frames (tools/movies.py).
struct MovieOptions {
  bool faststart = false;              // index up front, so a cut file still opens
  std::string pixFmt = "yuv420p";      // yuvj420p: flagged full range in the bitstream
};

inline std::string makeMovie(const std::string& out, const std::string& codec, int w, int h,
                             int frames, MovieOptions options = {}) {
  run(std::string(LE_PYTHON) + " " + LE_MOVIES_PY + " " + quoted(out) + " --codec " + codec +
      " --size " + std::to_string(w) + "x" + std::to_string(h) + " --frames " +
      std::to_string(frames) + (options.faststart ? " --faststart" : "") +
      " --pix-fmt " + options.pixFmt);
  return out;
}

// The CLI's rgb24 decode of `movie`, all frames back to back. The scaler
// flags are ours (bilinear); the movies carry no colour matrix, so both sides
// use BT.601 and the range of the pixel format.
inline std::string cliDecodeRGB24(const std::string& movie, const std::string& out) {
  runFfmpeg(movie, "-sws_flags bilinear -fps_mode passthrough -f rawvideo -pix_fmt rgb24 " +
                       quoted(out));
  return readFile(out);
}

// What the CLI writes for the canvas: "-q:v 2" JPEGs in yuvj420p, numbered
// from 0. `swsFlags` replaces the CLI's scaler default (bicubic), which
// matters only where chroma is resampled, i.e. for a movie that is not 4:2:0.
inline void cliCanvas(const std::string& movie, const std::string& dir,
                      const std::string& swsFlags = "") {
  le::fs::mkdirs(dir);
  runFfmpeg(movie, (swsFlags.empty() ? "" : "-sws_flags " + swsFlags + " ") +
                       "-fps_mode passthrough -q:v 2 -pix_fmt yuvj420p -start_number 0 " +
                       quoted(dir + "/frame_%06d.jpg"));
}

// Runs fn in a child process (for resource limits and peak memory) and
// returns its exit status; fn's own return value is the exit code.
inline int inChild(const std::function<int()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = fn();
    } catch (...) {
      code = 98;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace le::test
