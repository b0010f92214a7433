// Where the speech encoder is found, the same way for every command that
// speaks.
#pragma once

#include <string>

namespace dozor {

// Where the demo writes the speech encoder: w2v/w2v.onnx in the directory
// that holds the bundle (a directory or a container).
std::string speechEncoderBeside(const std::string& bundle);

// `given` when not empty, else speechEncoderBeside(bundle). Throws
// std::runtime_error naming the path when it is not a file (suggesting
// --w2v when the default was tried).
std::string findSpeechEncoder(const std::string& bundle, const std::string& given);

}  // namespace dozor
