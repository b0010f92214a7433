// The report of a live run: a few lines for a person, JSON for a script.
#pragma once

#include <cstdint>
#include <string>

#include "live_log.h"

namespace dozor {

// What the session and the process said about themselves at the end.
struct SessionFigures {
  int64_t frames = 0, speechFrames = 0, utterances = 0;
  double firstFrameMs = 0, renderMs = 0;
  int state = 0;
  int renderStatus = 0;  // -1: a fatal render failure was recorded
  int64_t renderFailures = 0;
  std::string renderText;
  int threads = 0;     // tasks of the process once the speech has settled
  int threadsMax = 0;  // the most seen during the run
};

struct LiveVideo {
  std::string path;
  int width = 0, height = 0;
  std::string videoEncoder, audioEncoder;
};

std::string liveReportText(const LiveVideo& video, const LiveLog& log, const LiveFigures& f,
                           const SessionFigures& s);

std::string liveReportJson(const LiveVideo& video, const LiveLog& log, const LiveFigures& f,
                           const SessionFigures& s);

}  // namespace dozor
