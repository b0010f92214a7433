// Speech synthesised from text by espeak-ng, a voice nobody has to
// download, in the form the library takes.
#pragma once

#include <string>
#include <vector>

namespace dozor {

// Speaks `text` (plain text, English voice, 150 words a minute, as the demo
// does) into a temporary WAV file, reads it back as 16 kHz mono float
// samples and removes it. Throws std::runtime_error when espeak-ng cannot
// be run, fails, or writes no speech.
std::vector<float> say(const std::string& text);

}  // namespace dozor
