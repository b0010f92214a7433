/*
 * Resolves the speech encoder's path: one that is given wins, otherwise w2v/w2v.onnx beside the
 * bundle; either must be an existing regular file.
 */
#include "speech_encoder.h"

#include <filesystem>
#include <stdexcept>

namespace dozor {

std::string speechEncoderBeside(const std::string& bundle) {
  std::filesystem::path p(bundle);
  if (!p.has_filename()) p = p.parent_path();  // "dir/" names dir
  // "models/b.pack" and "models/b/" both give "models/w2v/w2v.onnx".
  return (p.parent_path() / "w2v" / "w2v.onnx").string();
}

std::string findSpeechEncoder(const std::string& bundle, const std::string& given) {
  const std::string path = given.empty() ? speechEncoderBeside(bundle) : given;
  if (!std::filesystem::is_regular_file(path)) {
    throw std::runtime_error("speech encoder not found: " + path +
                             (given.empty() ? " (give one with --w2v)" : ""));
  }
  return path;
}

}  // namespace dozor
