// `dozor talk`: speech from an audio file rendered through the library's
// offline stream into an MP4 that carries the face and the speech.
#pragma once

#include <string>

namespace dozor {

struct TalkOptions {
  std::string bundle, audio, out;
  std::string w2v;  // empty: the one beside the bundle (findSpeechEncoder)
  int skip = 0;
  float gain = 1.0f;
  int threads = 0;  // 0: the library's default
};

// Renders the speech of `o.audio` and writes `o.out` (published by rename)
// with H.264 video at 25 fps and the speech as AAC. Video frame 0 shows
// audio frame `o.skip`, so the audio track starts o.skip x 640 samples into
// the speech. Prints a summary line on stdout and progress on stderr.
// Throws std::runtime_error with a one-line reason.
void talk(const TalkOptions& o);

}  // namespace dozor
