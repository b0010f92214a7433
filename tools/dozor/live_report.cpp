/*
 * Turns the log, its figures, the session's own figures and the video's description into two
 * reports. The text report has one line per utterance, then a line of totals and a line on the
 * video. The JSON object holds the same figures under fixed snake_case keys. Numbers pass through
 * snprintf with fixed formats, and any absent optional figure becomes null in JSON.
 */
#include "live_report.h"

#include <cstdio>
#include <optional>

namespace dozor {
namespace {

// snprintf truncates into the 64-byte buffer rather than writing past it.
std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast to unsigned char keeps bytes above 0x7f, which are negative where char is
        // signed, from being taken for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Every JSON number carries three decimals, e.g. 1234.5678 becomes "1234.568".
std::string jsonNumber(double v) { return format("%.3f", v); }

template <class T>
std::string jsonOptional(const std::optional<T>& v) {
  return v ? jsonNumber(*v) : "null";
}

// Samples at 16 kHz to seconds: 24000 becomes "1.50 s".
std::string seconds(int64_t samples) { return format("%.2f s", samples / 16000.0); }

// Builds one line and stops early when the utterance was never pushed, or was pushed but never
// shown. utteranceFigures sets firstFrameMs, fps and offsetMs together, so once firstFrameMs is
// present the other two can be dereferenced. Drift is max minus min offset: offsets from 60 to 140
// ms give a drift of 80 ms.
std::string utteranceLine(int index, const LiveUtterance& u, const UtteranceFigures& f) {
  // Utterances are numbered from 1 for a person, while the log counts from 0.
  std::string line = "utterance " + std::to_string(index + 1) + " (" + u.source + "): ";
  if (u.firstPushMs < 0) return line + "never pushed";
  line += seconds(u.pushed) + " pushed";
  // Only a cut utterance shows its full length beside what was pushed.
  if (u.interrupted) line += " of " + seconds(u.samples) + ", interrupted";
  if (!f.firstFrameMs) return line + "; no speech frame shown";
  line += "; first frame after " + format("%.0f ms", *f.firstFrameMs) + "; " +
          std::to_string(f.speechFrames) + " speech frames, " + std::to_string(f.onTime) +
          " pulls on time, " + std::to_string(f.emptyPulls) + " found the ring empty, " +
          format("%.1f fps", *f.fps) + "; A/V offset " + format("%.0f", f.offsetMs->min) + "/" +
          format("%.0f", f.offsetMs->mean) + "/" + format("%.0f ms", f.offsetMs->max) +
          " min/mean/max (drift " + format("%.0f ms", f.offsetMs->max - f.offsetMs->min) + ")";
  return line;
}

}  // namespace

// Expects f.utterances to hold one entry per log utterance, in the same order, as liveFigures
// builds it. The utterance lines come first, then a line on the idle loop, empty pulls, render
// time, render status and threads, then a line on the video.
std::string liveReportText(const LiveVideo& video, const LiveLog& log, const LiveFigures& f,
                           const SessionFigures& s) {
  std::string text;
  const auto& utterances = log.utterances();
  for (size_t u = 0; u < utterances.size(); ++u) {
    text += utteranceLine(static_cast<int>(u), utterances[u], f.utterances[u]) + "\n";
  }
  // Render status reads "clean" only with zero failures. Otherwise it gives the count, "(fatal)"
  // when renderStatus is negative, and the session's text.
  text +=
      "idle loop " + (f.idleFps ? format("%.1f fps", *f.idleFps) : std::string("not shown")) +
      "; " + std::to_string(f.emptyPulls) + " of " + std::to_string(f.ticks) +
      " pulls found the ring empty; speech frames rendered in " + format("%.1f ms", s.renderMs) +
      " (moving average); render status " +
      (s.renderFailures == 0 ? std::string("clean")
                             : std::to_string(s.renderFailures) + " failures" +
                                   (s.renderStatus < 0 ? " (fatal)" : "") + ": " + s.renderText) +
      "; " + std::to_string(s.threads) + " threads (at most " + std::to_string(s.threadsMax) +
      ")\n";
  // Duration is frames over 25 fps: 250 ticks give "10.00 s".
  text += video.path + ": " + std::to_string(f.ticks) + " frames " + std::to_string(video.width) +
          "x" + std::to_string(video.height) + " (" + format("%.2f s", f.ticks / double(kLiveFps)) +
          "), " + video.videoEncoder + " + " + video.audioEncoder + "\n";
  return text;
}

// Each utterance object keeps all its keys. The figures it lacks are null, so a script can read
// every entry the same way.
std::string liveReportJson(const LiveVideo& video, const LiveLog& log, const LiveFigures& f,
                           const SessionFigures& s) {
  std::string j =
      "{\n  \"video\": " + jsonString(video.path) +
      ",\n  \"width\": " + std::to_string(video.width) +
      ",\n  \"height\": " + std::to_string(video.height) +
      ",\n  \"fps\": " + std::to_string(kLiveFps) + ",\n  \"frames\": " + std::to_string(f.ticks) +
      ",\n  \"seconds\": " + jsonNumber(f.ticks / double(kLiveFps)) + ",\n  \"utterances\": [";
  const auto& utterances = log.utterances();
  for (size_t i = 0; i < utterances.size(); ++i) {
    const LiveUtterance& u = utterances[i];
    const UtteranceFigures& uf = f.utterances[i];
    // The comma goes before every object except the first, which keeps the array valid JSON.
    j += std::string(i == 0 ? "" : ",") + "\n    {\"source\": " + jsonString(u.source) +
         ", \"seconds\": " + jsonNumber(u.samples / 16000.0) +
         ", \"pushed_seconds\": " + jsonNumber(u.pushed / 16000.0) +
         ", \"interrupted\": " + (u.interrupted ? "true" : "false") +
         ", \"first_video_frame\": " + (uf.firstFrame ? std::to_string(*uf.firstFrame) : "null") +
         ", \"first_frame_latency_ms\": " + jsonOptional(uf.firstFrameMs) +
         ", \"speech_frames\": " + std::to_string(uf.speechFrames) +
         ", \"on_time\": " + std::to_string(uf.onTime) +
         ", \"empty_pulls\": " + std::to_string(uf.emptyPulls) +
         ", \"fps\": " + jsonOptional(uf.fps) + ", \"av_offset_ms\": ";
    // av_offset_ms is an object of min, mean and max, with drift_ms beside it. When none of the
    // utterance's speech was shown, both are null.
    if (uf.offsetMs) {
      j += "{\"min\": " + jsonNumber(uf.offsetMs->min) +
           ", \"mean\": " + jsonNumber(uf.offsetMs->mean) +
           ", \"max\": " + jsonNumber(uf.offsetMs->max) +
           "}, \"drift_ms\": " + jsonNumber(uf.offsetMs->max - uf.offsetMs->min) + "}";
    } else {
      j += "null, \"drift_ms\": null}";
    }
  }
  // Totals across all ticks follow the array, then the session's own counters, render status and
  // thread counts.
  j += "\n  ],\n  \"pulled\": " + std::to_string(f.pulled) +
       ",\n  \"empty_pulls\": " + std::to_string(f.emptyPulls) +
       ",\n  \"idle_frames\": " + std::to_string(f.idleFrames) +
       ",\n  \"idle_fps\": " + jsonOptional(f.idleFps) +
       ",\n  \"session\": {\"frames\": " + std::to_string(s.frames) +
       ", \"speech_frames\": " + std::to_string(s.speechFrames) +
       ", \"utterances\": " + std::to_string(s.utterances) +
       ", \"first_frame_ms\": " + jsonNumber(s.firstFrameMs) +
       ", \"render_ms\": " + jsonNumber(s.renderMs) + ", \"state\": " + std::to_string(s.state) +
       "},\n  \"render_status\": {\"fatal\": " + (s.renderStatus < 0 ? "true" : "false") +
       ", \"failures\": " + std::to_string(s.renderFailures) +
       ", \"text\": " + jsonString(s.renderText) +
       "},\n  \"threads\": " + std::to_string(s.threads) +
       ",\n  \"threads_max\": " + std::to_string(s.threadsMax) + "\n}\n";
  return j;
}

}  // namespace dozor
