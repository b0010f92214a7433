// The tool's MP4 writer, read back by ffprobe and the ffmpeg CLI.
#include "mp4_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "media_fixtures.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The encoders' statistics are noise in a test log.
const int kQuietEncoders = (av_log_set_level(AV_LOG_ERROR), 0);

using le::test::errorOf;
using le::test::firstLoud;
using le::test::probeStreams;
using le::test::TempDir;

constexpr int kRate = 16000;
constexpr int kFps = 25;
constexpr int kFrameSamples = kRate / kFps;

// Silence with a 1 kHz tone switched on abruptly at sample `onset`.
std::vector<float> toneFrom(size_t n, size_t onset) {
  std::vector<float> pcm(n, 0.0f);
  for (size_t i = onset; i < n; ++i) pcm[i] = 0.5f * std::sin(2.0 * M_PI * 1000.0 * i / kRate);
  return pcm;
}

void writeVideo(const std::string& path, int frames, dozor::Pixels pixels,
                std::optional<dozor::Mp4Audio> audio) {
  const int w = 64, h = 48, bpp = pixels == dozor::Pixels::rgba ? 4 : 3;
  dozor::Mp4Writer writer(path, w, h, kFps, pixels, audio);
  std::vector<uint8_t> image(static_cast<size_t>(w) * h * bpp);
  for (int i = 0; i < frames; ++i) {
    std::fill(image.begin(), image.end(), static_cast<uint8_t>(20 * i));
    writer.add(image.data());
  }
  writer.close();
}

TEST(DozorMp4Writer, AudioStartsWithTheFirstFrameAndEndsWithinTheLast) {
  struct Case {
    const char* name;
    int frames;
    size_t samples;  // of speech
    size_t onset;    // of the tone
  };
  const Case cases[] = {
      // Speech of the video's length to the sample, the tone on a frame
      // boundary.
      {"whole_frames", 30, 30 * kFrameSamples, 10 * kFrameSamples},
      // A last partial frame of speech and an AAC frame cut short, the tone
      // in the first encoder frame.
      {"partial_last_frame", 17, 16 * kFrameSamples + 37, 700},
      // Less speech than one AAC frame.
      {"shorter_than_an_aac_frame", 1, 500, 100},
  };
  TempDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d / (std::string(c.name) + ".mp4");
    const std::vector<float> pcm = toneFrom(c.samples, c.onset);
    writeVideo(path, c.frames, dozor::Pixels::rgb, dozor::Mp4Audio{pcm, kRate});
    EXPECT_FALSE(le::fs::pathExists(path + ".part"));

    const auto streams = probeStreams(path);
    ASSERT_EQ(streams.size(), 2u);
    auto v = le::test::streamOf(streams, "video");
    auto a = le::test::streamOf(streams, "audio");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["r_frame_rate"], "25/1");
    EXPECT_EQ(v["nb_read_frames"], std::to_string(c.frames));
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "16000");
    EXPECT_EQ(a["channels"], "1");
    EXPECT_EQ(std::stod(a["start_time"]), 0.0);
    EXPECT_EQ(std::stod(v["start_time"]), 0.0);
    const double videoSeconds = std::stod(v["duration"]);
    EXPECT_NEAR(videoSeconds, c.frames / double(kFps), 1e-6);
    EXPECT_NEAR(std::stod(a["duration"]), videoSeconds, 1.0 / kFps);

    // What a player hears: the encoder's priming is hidden, so the tone
    // starts where it did in the speech.
    const std::vector<float> heard = le::test::cliMonoFloat(path, kRate, d / "heard.f32");
    std::printf("%s: %zu samples written, %zu decoded; tone at %zu, heard at %zu\n", c.name,
                pcm.size(), heard.size(), c.onset, firstLoud(heard));
    // The decoder pads the last AAC frame (1024 samples) with silence.
    EXPECT_GE(heard.size(), pcm.size());
    EXPECT_LT(heard.size(), pcm.size() + 1024);
    EXPECT_NEAR(static_cast<double>(firstLoud(heard)), static_cast<double>(c.onset), 16.0);
  }
}

TEST(DozorMp4Writer, VideoAloneTakesRgba) {
  TempDir d;
  writeVideo(d / "v.mp4", 6, dozor::Pixels::rgba, std::nullopt);
  const auto streams = probeStreams(d / "v.mp4");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_EQ(streams[0].at("nb_read_frames"), "6");
}

TEST(DozorMp4Writer, FailuresLeaveNoFileBehind) {
  TempDir d;
  const std::vector<float> pcm(1000, 0.0f);
  EXPECT_EQ(errorOf([&] { dozor::Mp4Writer(d / "odd.mp4", 63, 48, kFps); }),
            "video size must be positive and even, got 63x48");
  EXPECT_EQ(errorOf([&] { dozor::Mp4Writer(d / "no/dir/x.mp4", 64, 48, kFps); })
                .rfind("cannot write " + (d / "no/dir/x.mp4.part") + ": ", 0),
            0u);
  EXPECT_EQ(errorOf([&] {
              dozor::Mp4Writer(d / "rate.mp4", 64, 48, kFps, dozor::Pixels::rgb,
                               dozor::Mp4Audio{pcm, 12345});
            }).rfind("cannot open the AAC encoder: ", 0),
            0u);
  {
    // Abandoned before close(): the partial file goes away.
    dozor::Mp4Writer writer(d / "abandoned.mp4", 64, 48, kFps, dozor::Pixels::rgb,
                            dozor::Mp4Audio{pcm, kRate});
    std::vector<uint8_t> image(64 * 48 * 3, 0);
    writer.add(image.data());
    EXPECT_TRUE(le::fs::pathExists(d / "abandoned.mp4.part"));
  }
  EXPECT_EQ(le::test::dirNames(d.path()), std::set<std::string>{});
}

}  // namespace
