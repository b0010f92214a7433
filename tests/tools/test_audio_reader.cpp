// The tool's audio reader against the ffmpeg CLI's own 16 kHz mono decode.
#include "audio_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "media_fixtures.h"

namespace {

using le::test::errorOf;
using le::test::kFfmpeg;
using le::test::makeAudio;
using le::test::quoted;
using le::test::TempDir;
using le::test::writeFile;

// Left and right differ, so a reader that kept one channel or summed them
// without the CLI's mix-down weights would not match.
const std::string kStereo = "0.4*sin(2*PI*440*t)|0.3*sin(2*PI*1250*t)+0.1*sin(2*PI*3100*t)";

TEST(DozorAudioReader, MatchesTheCliDecode) {
  struct Case {
    const char* name;
    std::string expr;
    int rate;
    const char* codec;
  };
  // The 5.1 case has six channel expressions, so the reader must mix six channels down to mono the
  // way the CLI does.
  const Case cases[] = {
      {"stereo_44k.wav", kStereo, 44100, "-c:a pcm_s16le"},
      {"stereo_44k.mp3", kStereo, 44100, "-c:a libmp3lame -b:a 128k"},
      {"stereo_48k.flac", kStereo, 48000, "-c:a flac"},
      {"stereo_22k.ogg", kStereo, 22050, "-c:a libvorbis"},
      {"mono_16k_float.wav", "0.5*sin(2*PI*300*t)", 16000, "-c:a pcm_f32le"},
      {"surround_51_48k.wav", kStereo + "|0.2*sin(2*PI*200*t)|0.05*sin(2*PI*60*t)|" + kStereo,
       48000, "-c:a pcm_s16le -channel_layout 5.1"},
  };
  TempDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = makeAudio(d / c.name, c.expr, c.rate, 1.37, c.codec);
    // The CLI's own 16 kHz mono decode is the oracle for every format.
    const std::vector<float> want = le::test::cliMonoFloat(path, 16000, d / "cli.f32");
    const std::vector<float> got = dozor::readSpeech(path);
    ASSERT_FALSE(want.empty());
    // Only the overlap is compared, so a length mismatch is reported by the size check below and
    // never reads past either vector.
    const size_t common = std::min(want.size(), got.size());
    float worst = 0.0f;
    for (size_t i = 0; i < common; ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    std::printf("%s: %zu samples (CLI %zu), largest difference %.3g\n", c.name, got.size(),
                want.size(), worst);
    EXPECT_EQ(got.size(), want.size());
    // A tolerance of 1e-6 demands the same resampling and mixing as the CLI, not merely similar
    // audio.
    EXPECT_LE(worst, 1e-6f);
  }
}

TEST(DozorAudioReader, RefusesWhatHoldsNoSpeechAndNamesTheFile) {
  TempDir d;
  writeFile(d / "empty.wav", "");
  // 4000 copies of a single byte value, not an encoded stream.
  writeFile(d / "noise.mp3", std::string(4000, '\x5a'));
  le::test::run(kFfmpeg + "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 -c:v mpeg4 " +
                quoted(d / "video_only.mp4"));
  // Zero duration gives a file with an audio stream but no samples.
  makeAudio(d / "no_samples.wav", "0", 16000, 0.0, "-c:a pcm_s16le");
  // A valid MP3 whose middle has been overwritten.
  makeAudio(d / "damaged.mp3", kStereo, 44100, 2.0, "-c:a libmp3lame -b:a 128k");
  std::string damaged = le::test::readFile(d / "damaged.mp3");
  // Overwrites the span from one third to one half of the file with 0xff bytes.
  std::fill(damaged.begin() + damaged.size() / 3, damaged.begin() + damaged.size() / 2, '\xff');
  writeFile(d / "damaged.mp3", damaged);

  struct Case {
    const char* file;
    std::string message;  // what the error starts with
  };
  const Case cases[] = {
      {"missing.wav", "cannot read audio from " + (d / "missing.wav") + ": No such file"},
      {"empty.wav", "cannot read audio from " + (d / "empty.wav") + ": "},
      {"noise.mp3", "cannot read audio from " + (d / "noise.mp3") + ": "},
      {"video_only.mp4", d / "video_only.mp4" + " has no audio stream"},
      {"no_samples.wav", d / "no_samples.wav" + " holds no audio samples"},
      {"damaged.mp3", d / "damaged.mp3" + ": cannot decode its audio after "},
  };
  for (const Case& c : cases) {
    const std::string error = errorOf([&] { dozor::readSpeech(d / c.file); });
    // rfind at position 0 checks that the error starts with the expected text.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.file << ": " << error;
  }
}

}  // namespace
