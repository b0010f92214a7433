// FFmpeg's error codes as the tool's exceptions.
#pragma once

#include <string>

namespace dozor {

// FFmpeg's text for an AVERROR code.
std::string avError(int code);

// Throws std::runtime_error("<what>: <FFmpeg's text>") when code < 0.
void avCheck(int code, const std::string& what);

}  // namespace dozor
