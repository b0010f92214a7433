// `dozor live`: the avatar hosted in real time, as an application would
// host it. A pusher thread feeds speech to an utterance session in 20 ms
// chunks on the clock, the way a microphone delivers it; a display thread
// pulls one frame per 40 ms tick. What the display showed, and the speech
// under the frames that show it, is recorded into an MP4, and the run is
// measured: how soon each utterance's face moved, how often the display
// found nothing new, how far the face drifted from the voice.
#pragma once

#include <string>
#include <vector>

namespace dozor {

struct LiveOptions {
  std::string bundle, out;
  std::vector<std::string> audio;  // utterances from files ...
  std::vector<std::string> say;    // ... or said by espeak-ng
  double gap = 1.0;                // seconds without pushes between utterances
  double interruptAt = -1;         // seconds from the first tick; < 0: no interrupt
  std::string model = "b1";
  std::string w2v;     // empty: the one beside the bundle
  int threads = 0;     // 0: the library's default
  std::string report;  // JSON report to write; empty: none
  double lead = 1.0;   // seconds of idle before the first utterance
  double tail = 1.0;   // seconds of idle recorded once the speech has settled
};

// Runs the host and writes `o.out` (and `o.report`), each published by
// rename; prints the report on stdout. Throws std::runtime_error with a
// one-line reason.
void live(const LiveOptions& o);

}  // namespace dozor
