// Audio made by the ffmpeg CLI at test time, the CLI's own decodes as
// oracles, and what ffprobe sees in a written video.
#pragma once

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace le::test {

inline const std::string kFfmpeg = "ffmpeg -hide_banner -loglevel error -nostdin -y ";

// Writes `seconds` of the aevalsrc expression `expr` (one per channel,
// separated by "|") at `rate` Hz to `out`, encoded with `codecArgs`.
inline std::string makeAudio(const std::string& out, const std::string& expr, int rate,
                             double seconds, const std::string& codecArgs) {
  run(kFfmpeg + "-f lavfi -i " + quoted("aevalsrc=" + expr + ":s=" + std::to_string(rate) +
                                        ":d=" + std::to_string(seconds)) +
      " " + codecArgs + " " + quoted(out));
  return out;
}

inline std::vector<float> floatsOf(const std::string& bytes) {
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// The CLI's decode of the first audio stream of `path` as mono float at
// `rate` Hz, through `raw` (a scratch file).
inline std::vector<float> cliMonoFloat(const std::string& path, int rate, const std::string& raw) {
  run(kFfmpeg + "-i " + quoted(path) + " -map 0:a:0 -ac 1 -ar " + std::to_string(rate) +
      " -f f32le " + quoted(raw));
  return floatsOf(readFile(raw));
}

// The first sample at or above `level` in magnitude; pcm.size() when none.
inline size_t firstLoud(const std::vector<float>& pcm, float level = 0.25f) {
  for (size_t i = 0; i < pcm.size(); ++i) {
    if (pcm[i] >= level || pcm[i] <= -level) return i;
  }
  return pcm.size();
}

// ffprobe's fields for each stream of `path`, frames counted by decoding.
using StreamFields = std::map<std::string, std::string>;
inline std::vector<StreamFields> probeStreams(const std::string& path) {
  const std::string text = output(
      "ffprobe -v error -count_frames -show_entries stream=codec_type,codec_name,r_frame_rate,"
      "sample_rate,channels,start_time,duration,nb_read_frames -of compact=p=0 " +
      quoted(path));
  std::vector<StreamFields> streams;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    StreamFields f;
    std::istringstream fields(line);
    for (std::string kv; std::getline(fields, kv, '|');) {
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    streams.push_back(f);
  }
  return streams;
}

// The stream of `type` ("video", "audio") among `streams`; fields all empty
// when there is none.
inline StreamFields streamOf(const std::vector<StreamFields>& streams, const std::string& type) {
  for (const StreamFields& f : streams) {
    const auto it = f.find("codec_type");
    if (it != f.end() && it->second == type) return f;
  }
  return {};
}

}  // namespace le::test
