// How far a render has come, on stderr: a bar rewritten in place on a
// terminal, a line per second of video in a log.
#pragma once

#include <chrono>

namespace dozor {

class Progress {
 public:
  // `total` frames of video at `fps` are about to be rendered; the clock
  // starts now.
  Progress(int total, int fps);

  // `done` frames are finished.
  void update(int done);

  // Ends the bar's line on a terminal, so that what follows starts on a
  // line of its own. Safe to call more than once.
  void stop();

  // Seconds since construction.
  double seconds() const;

 private:
  int total_, fps_;
  bool interactive_;
  bool open_ = false;  // a bar is on screen without its newline
  double drawn_ = 0;   // when it was last drawn, in seconds()
  std::chrono::steady_clock::time_point start_;
};

}  // namespace dozor
