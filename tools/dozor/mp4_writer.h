// H.264 in MP4 through FFmpeg's libraries, fed RGBA or RGB frames, with an
// optional mono speech track encoded as AAC.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace dozor {

enum class Pixels { rgba, rgb };

// Mono float samples carried beside the video, the first sample at the
// first frame's start. They must stay valid until close().
struct Mp4Audio {
  std::span<const float> samples;
  int rate = 16000;
};

class Mp4Writer {
 public:
  // Opens `path` (written under `path`.part until close()) for w x h frames
  // of `pixels` at `fps`, with `audio` as a second stream when given.
  // Throws std::runtime_error with a one-line reason.
  Mp4Writer(const std::string& path, int w, int h, int fps, Pixels pixels = Pixels::rgba,
            std::optional<Mp4Audio> audio = std::nullopt);
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // Encodes one frame of w x h pixels (4 bytes R, G, B, A or 3 bytes R, G,
  // B each), and the audio up to that frame's end.
  void add(const uint8_t* pixels);

  // Encodes the audio not yet written, flushes the encoders, finishes the
  // file and moves it to its final name.
  void close();

  // The encoders that were chosen, e.g. "libx264" and "aac" (nullptr
  // without audio).
  const char* encoderName() const;
  const char* audioEncoderName() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace dozor
