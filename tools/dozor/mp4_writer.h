// H.264 in MP4 through FFmpeg's libraries, fed RGBA frames.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace dozor {

class Mp4Writer {
 public:
  // Opens `path` (written under a temporary name until close()) for w x h
  // frames at `fps`. Throws std::runtime_error with a one-line reason.
  Mp4Writer(const std::string& path, int w, int h, int fps);
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Encodes one frame of w x h x 4 bytes (R, G, B, A).
  void add(const uint8_t* rgba);

  // Flushes the encoder, finishes the file and moves it to its final name.
  void close();

  // The encoder that was chosen, e.g. "libx264".
  const char* encoderName() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace dozor
