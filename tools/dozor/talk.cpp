#include "talk.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "audio_reader.h"
#include "le/le.h"
#include "mp4_writer.h"
#include "progress.h"
#include "speech_encoder.h"

namespace dozor {
namespace {

constexpr int kFps = 25;
constexpr int kFrameSamples = kSpeechRate / kFps;  // one video frame of speech, 40 ms

struct StreamCloser {
  void operator()(le_stream* s) const { le_stream_destroy(s); }
};

// What the frame callback needs; the library calls it on this thread, and
// nothing may be thrown through the C boundary, so the first failure is kept
// and rethrown once the run returns.
struct Sink {
  Mp4Writer& writer;
  Progress& progress;
  int width, height;
  std::string error;

  static void onFrame(void* user, int index, const uint8_t* rgb, int width, int height) {
    auto* self = static_cast<Sink*>(user);
    if (!self->error.empty()) return;
    try {
      if (width != self->width || height != self->height) {
        throw std::runtime_error("frame " + std::to_string(index) + " is " +
                                 std::to_string(width) + "x" + std::to_string(height) +
                                 ", the stream announced " + std::to_string(self->width) + "x" +
                                 std::to_string(self->height));
      }
      self->writer.add(rgb);
      self->progress.update(index + 1);
    } catch (const std::exception& e) {
      self->error = e.what();
    }
  }
};

}  // namespace

void talk(const TalkOptions& o) {
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const std::string w2v = findSpeechEncoder(o.bundle, o.w2v);
  const std::vector<float> speech = readSpeech(o.audio);
  if (speech.size() > static_cast<size_t>(INT_MAX)) {
    throw std::runtime_error(o.audio + " is too long: " + std::to_string(speech.size()) +
                             " samples at 16 kHz, at most " + std::to_string(INT_MAX));
  }
  const int n = static_cast<int>(speech.size());
  const int audioFrames = (n + kFrameSamples - 1) / kFrameSamples;
  if (audioFrames <= o.skip) {
    throw std::runtime_error(o.audio + " lasts " + std::to_string(audioFrames) +
                             " frames of 40 ms; skipping " + std::to_string(o.skip) +
                             " leaves none to render");
  }
  const int frames = audioFrames - o.skip;

  std::unique_ptr<le_stream, StreamCloser> stream(
      le_stream_create(o.bundle.c_str(), w2v.c_str(), o.threads, o.skip, o.gain));
  if (!stream) throw std::runtime_error(le_stream_last_error());
  const double openSeconds = elapsed();
  const int w = le_stream_width(stream.get()), h = le_stream_height(stream.get());

  // The skipped frames have no picture, so their speech is left out too.
  const std::span<const float> heard(speech.data() + static_cast<size_t>(o.skip) * kFrameSamples,
                                     speech.size() - static_cast<size_t>(o.skip) * kFrameSamples);
  Mp4Writer writer(o.out, w, h, kFps, Pixels::rgb, Mp4Audio{heard, kSpeechRate});
  Progress progress(frames, kFps);
  Sink sink{writer, progress, w, h, {}};
  const int delivered = le_stream_run(stream.get(), speech.data(), n, &Sink::onFrame, &sink);
  progress.stop();
  if (delivered < 0) throw std::runtime_error(le_stream_last_error());
  if (!sink.error.empty()) throw std::runtime_error(sink.error);
  // The audio track was cut for exactly this many frames; any other count
  // would publish a video out of step with its speech.
  if (delivered != frames) {
    throw std::runtime_error("the stream rendered " + std::to_string(delivered) + " frames of " +
                             o.audio + ", expected " + std::to_string(frames));
  }
  writer.close();

  const double wall = elapsed();
  const double speechSeconds = static_cast<double>(n) / kSpeechRate;
  std::printf("%s: %d frames %dx%d, %s + %s; %.2f s of speech in %.2f s (%.2fx real time; "
              "speech read and stream opened in %.2f s)\n",
              o.out.c_str(), delivered, w, h, writer.encoderName(), writer.audioEncoderName(),
              speechSeconds, wall, speechSeconds / wall, openSeconds);
}

}  // namespace dozor
