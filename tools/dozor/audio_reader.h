// Speech from any audio file FFmpeg reads, in the form the library takes.
#pragma once

#include <string>
#include <vector>

namespace dozor {

inline constexpr int kSpeechRate = 16000;

// Decodes the first-choice audio stream of `path` (any container, codec,
// rate and channel layout FFmpeg reads) and returns it as 16 kHz mono
// float samples, channels mixed down and resampled by libswresample.
// Throws std::runtime_error naming `path` when the file cannot be opened,
// has no audio stream, fails to decode anywhere or holds no samples: a
// packet dropped in the middle would shift the rest of the speech against
// the face.
std::vector<float> readSpeech(const std::string& path);

}  // namespace dozor
