// The command-line tool, run as a separate process the way scripts use it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>
#include <vector>
#include <cstdio>

#include "media_fixtures.h"

namespace {

using le::test::makeAudio;
using le::test::readFile;
using le::test::ScopedEnv;
using le::test::TempDir;
using le::test::writeFile;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Runs the tool through the shell. The command is DOZOR_EXE, then args spliced in exactly as
// given, so every path must already be quoted with q(). stdout is read through the pipe until
// fread returns 0, and pclose then supplies the wait status.
Outcome dozor(const std::string& args, const TempDir& scratch) {
  std::string errPath = scratch / "stderr.txt";
  // stderr goes to a file in scratch rather than into the pipe, so out holds only stdout. The
  // shell's "2>" truncates that file on each call, so err reflects this run alone.
  std::string cmd = std::string(DOZOR_EXE) + " " + args + " 2>" + errPath;
  Outcome r{};
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(p);
  // A process ended by a signal yields -1, which matches none of the exit codes the tests expect
  // (0, 1 or 2).
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = readFile(errPath);
  return r;
}

// Shell-quotes s so that each path reaches the tool as a single argument, whatever characters the
// temporary directories contain.
std::string q(const std::string& s) { return le::test::quoted(s); }

// A command line and what is wrong with it.
struct WrongCall {
  // Label printed with a failing expectation. args is appended straight after the command name, so
  // each non-empty one begins with a space.
  const char* what;
  std::string args;
};

// Each test gets a fresh d for its inputs and outputs and a separate scratch for captured stderr,
// so stderr.txt never shows up when a test lists d. noRoot holds LE_PKV_UNWRAP_ROOT at
// std::nullopt for the fixture's lifetime.
class Dozor : public ::testing::Test {
 protected:
  ScopedEnv noRoot{"LE_PKV_UNWRAP_ROOT", std::nullopt};
  TempDir d;
  TempDir scratch;

  // Each row is refused as a wrong command line (exit 2) and writes no
  // d/v.mp4.
  void expectRefused(const std::string& command, const std::vector<WrongCall>& cases) {
    for (const auto& c : cases) {
      Outcome r = dozor(command + c.args, scratch);
      // The tool's own stderr is printed beside the label, so a wrong code shows what the tool
      // complained about.
      EXPECT_EQ(r.code, 2) << c.what << ": " << r.err;
      EXPECT_FALSE(le::fs::pathExists(d / "v.mp4")) << c.what;
    }
  }
};

// A container holds four files: JSON text, 300 bytes of binary, a file in a subdirectory, and an
// empty file. It is packed, its layout is checked, and it is unpacked and resolved.
TEST_F(Dozor, PackUnpackRoundTrip) {
  writeFile(d / "src/manifest.json", "{}");
  writeFile(d / "src/paste_mask.u8", std::string(300, '\x7f'));
  writeFile(d / "src/idle_loop/source_keypoints.f32", "abcd");
  writeFile(d / "src/b/a", "");

  Outcome pack = dozor("pack " + q(d / "src") + " " + q(d / "out.pkv"), scratch);
  ASSERT_EQ(pack.code, 0) << pack.err;
  // The count is of files only; the directories idle_loop and b are not members.
  EXPECT_EQ(pack.out, d / "out.pkv: 4 members\n");
  // A finished pack leaves no ".part" file behind, only the named output.
  EXPECT_FALSE(le::fs::pathExists(d / "out.pkv.part"));

  // Members are sorted by name in the table.
  std::string bytes = readFile(d / "out.pkv");
  // Each name is located at its first occurrence in the raw container. Sorted order means b/a
  // comes before idle_loop/, then manifest.json, then paste_mask.u8.
  size_t a = bytes.find("b/a"), i = bytes.find("idle_loop/"), m = bytes.find("manifest.json"),
         p = bytes.find("paste_mask.u8");
  EXPECT_TRUE(a < i && i < m && m < p);
  // Payloads start on 4 KiB boundaries, so unpacking moves whole pages.
  size_t pos = 8;
  // Reads n bytes at `at` as a little-endian number, starting from the highest byte and shifting
  // left. The 2 bytes 00 10 give 0x1000 = 4096.
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(bytes[at + k]);
    return v;
  };
  for (int k = 0; k < 4; ++k) {
    const size_t len = le(pos, 2);
    // The payload offset must be a multiple of 4096. On failure the member's name is printed.
    EXPECT_EQ(le(pos + 2 + len, 8) % 4096, 0u) << bytes.substr(pos + 2, len);
    pos += 2 + len + 16;
  }

  // With no destination given, unpack writes a directory named after the container with
  // ".lebundle" in place of ".pkv", beside it, and prints that path.
  Outcome unpack = dozor("unpack " + q(d / "out.pkv"), scratch);
  ASSERT_EQ(unpack.code, 0) << unpack.err;
  EXPECT_EQ(unpack.out, d / "out.lebundle\n");
  EXPECT_EQ(readFile(d / "out.lebundle/paste_mask.u8"), std::string(300, '\x7f'));
  EXPECT_EQ(readFile(d / "out.lebundle/idle_loop/source_keypoints.f32"), "abcd");
  EXPECT_EQ(readFile(d / "out.lebundle/b/a"), "");

  // resolve accepts the logical name drive/xs.f32 and prints the unpacked file that serves it,
  // here the idle_loop keypoints.
  Outcome resolve = dozor("resolve " + q(d / "out.pkv") + " drive/xs.f32", scratch);
  EXPECT_EQ(resolve.code, 0) << resolve.err;
  EXPECT_EQ(resolve.out, d / "out.lebundle/idle_loop/source_keypoints.f32\n");
}

// A failure at run time exits 1 with a "dozor: " line on stderr. A malformed command line exits 2,
// and --help exits 0.
TEST_F(Dozor, FailuresAndUsageHaveDistinctExitCodes) {
  // A member name containing ".." is refused before any output is kept. Neither the container nor
  // its ".part" file may remain.
  writeFile(d / "src/a..b", "x");
  Outcome unsafe = dozor("pack " + q(d / "src") + " " + q(d / "bad.pkv"), scratch);
  EXPECT_EQ(unsafe.code, 1);
  EXPECT_EQ(unsafe.err, "dozor: unsafe member name: a..b\n");
  EXPECT_FALSE(le::fs::pathExists(d / "bad.pkv"));
  EXPECT_FALSE(le::fs::pathExists(d / "bad.pkv.part"));

  Outcome notDir = dozor("pack " + q(d / "missing") + " " + q(d / "x.pkv"), scratch);
  EXPECT_EQ(notDir.code, 1);
  EXPECT_EQ(notDir.err, "dozor: not a directory: " + (d / "missing") + "\n");

  // A container with no members that declares version 1. The message carries the library call that
  // refused it and the file's path.
  writeFile(d / "v1.pkv", le::test::pkvBytes({}, 1));
  Outcome v1 = dozor("unpack " + q(d / "v1.pkv"), scratch);
  EXPECT_EQ(v1.code, 1);
  EXPECT_EQ(v1.err, "dozor: le_bundle_resolve_handle: " + (d / "v1.pkv") +
                        ": unsupported PKV container version 1\n");

  // A plain directory with a manifest is accepted as a bundle. A missing member is reported with
  // the full path that was looked up.
  writeFile(d / "dir/manifest.json", "{}");
  Outcome missing = dozor("resolve " + q(d / "dir") + " M.f32", scratch);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "dozor: member M.f32 not found: " + (d / "dir/M.f32") + "\n");

  // No command, too few arguments for pack, and an unknown command are all usage errors.
  EXPECT_EQ(dozor("", scratch).code, 2);
  EXPECT_EQ(dozor("pack onlyone", scratch).code, 2);
  EXPECT_EQ(dozor("frobnicate", scratch).code, 2);
  EXPECT_EQ(dozor("--help", scratch).code, 0);
}

// The output lies inside the directory being packed. On the second run self.pkv already exists
// there, yet the count must still be the single member m.
TEST_F(Dozor, PackSkipsItsOwnOutputInsideTheDirectory) {
  writeFile(d / "src/m", "1");
  ASSERT_EQ(dozor("pack " + q(d / "src") + " " + q(d / "src/self.pkv"), scratch).code, 0);
  // Packing again must not swallow the previous output either.
  Outcome again = dozor("pack " + q(d / "src") + " " + q(d / "src/self.pkv"), scratch);
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, d / "src/self.pkv: 1 members\n");
}

TEST_F(Dozor, RenderDriveWritesEveryRowAsAVideoFrame) {
  const std::string bundle = std::string(LE_BUILDER_DIR) + "/legacy";
  const std::string video = d / "drive.mp4";
  Outcome r = dozor("render-drive --bundle " + q(bundle) + " --out " + q(video), scratch);
  ASSERT_EQ(r.code, 0) << r.err;
  // The legacy builder bundle has six drive rows at 160x120. Only the presence of this phrase on
  // stdout is checked.
  EXPECT_NE(r.out.find("6 frames 160x120"), std::string::npos) << r.out;
  // ffprobe counts what a player would show: all six rows.
  const auto streams = le::test::probeStreams(video);
  // Each stream is a map of ffprobe field names. at() throws on a missing field, so an absent
  // codec or frame count fails the test.
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].at("codec_name"), "h264");
  EXPECT_EQ(streams[0].at("nb_read_frames"), "6");

  Outcome missing = dozor("render-drive --bundle " + q(d / "nothing") + " --out " +
                              q(d / "none.mp4"), scratch);
  EXPECT_EQ(missing.code, 1);
  // rfind with position 0 checks that err starts with the prefix. Whatever follows the path is not
  // fixed.
  EXPECT_EQ(missing.err.rfind("dozor: le_create: cannot open " + (d / "nothing"), 0), 0u)
      << missing.err;
  // A failed render leaves neither the video nor its ".part" file.
  EXPECT_FALSE(le::fs::pathExists(d / "none.mp4"));
  EXPECT_FALSE(le::fs::pathExists(d / "none.mp4.part"));
}

// ------------------------------------------------------------------ talk

// Speech that is silent until a 1 kHz tone starts at 0.75 s (sample 12000
// at 16 kHz): where a player hears the tone shows how the audio track sits
// against the first frame.
const std::string kToneAt075 = "if(gte(t\\,0.75)\\,0.5*sin(2*PI*1000*t)\\,0)";
// 0.75 s × 16000 samples per second = 12000.
constexpr size_t kToneSample = 12000;

// The audio file is real, so each refusal comes from the command line alone. The bundle d/b does
// not exist, so the refusal must also happen before any bundle is opened.
TEST_F(Dozor, TalkRefusesABadCommandLine) {
  makeAudio(d / "speech.wav", kToneAt075, 16000, 1.0, "-c:a pcm_s16le");
  const std::string ok = " --bundle " + q(d / "b") + " --audio " + q(d / "speech.wav");
  const std::string out = " --out " + q(d / "v.mp4");
  expectRefused("talk", {
      {"no options", ""},
      {"no bundle", " --audio " + q(d / "speech.wav") + out},
      {"no audio", " --bundle " + q(d / "b") + out},
      {"no output", ok},
      {"negative skip", ok + out + " --skip -1"},
      {"skip not a number", ok + out + " --skip two"},
      {"negative gain", ok + out + " --gain -0.5"},
      {"negative threads", ok + out + " --threads -2"},
      {"an option of another command", ok + out + " --fps 30"},
      {"a stray argument", ok + out + " extra"},
  });
}

TEST_F(Dozor, TalkFailsOnWhatItCannotUseAndSaysWhy) {
  // Holds text rather than a model. Because the audio cases report audio errors, the audio must be
  // read before this encoder is loaded, or those cases would fail on the encoder instead.
  writeFile(d / "w2v.onnx", "not read before the audio");
  writeFile(d / "bundle/manifest.json", "{}");
  // An empty file and 3000 bytes of 0x33 are both unreadable as audio. Their expected messages
  // stop at ": " because the rest is FFmpeg's own wording.
  writeFile(d / "empty.wav", "");
  writeFile(d / "noise.wav", std::string(3000, '\x33'));
  // Five frames of video with no audio track, to reach the "no audio stream" message.
  le::test::run(le::test::kFfmpeg + "-f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 5 " +
                "-c:v mpeg4 " + q(d / "video_only.mp4"));
  // 0.1 s at 16 kHz is 1600 samples, and ceil(1600 / 640) = 3 frames of 40 ms. Skipping 3
  // therefore leaves nothing to render.
  makeAudio(d / "short.wav", kToneAt075, 16000, 0.1, "-c:a pcm_s16le");  // 3 frames
  const std::string bundle = " --bundle " + q(d / "bundle");
  const std::string w2v = " --w2v " + q(d / "w2v.onnx");
  // Without --w2v the tool looks for w2v/w2v.onnx beside the bundle: d/bundle leads to
  // d/w2v/w2v.onnx. The legacy bundle with a real encoder gets as far as le_create and fails
  // there.
  const std::string builder = LE_BUILDER_DIR;
  const struct {
    const char* what;
    std::string args;
    std::string message;  // the one line on stderr, up to what FFmpeg says
  } cases[] = {
      {"missing audio", bundle + w2v + " --audio " + q(d / "missing.wav"),
       "cannot read audio from " + (d / "missing.wav") + ": No such file or directory"},
      {"empty audio", bundle + w2v + " --audio " + q(d / "empty.wav"),
       "cannot read audio from " + (d / "empty.wav") + ": "},
      {"not audio at all", bundle + w2v + " --audio " + q(d / "noise.wav"),
       "cannot read audio from " + (d / "noise.wav") + ": "},
      {"a video without sound", bundle + w2v + " --audio " + q(d / "video_only.mp4"),
       d / "video_only.mp4" + " has no audio stream"},
      {"everything skipped", bundle + w2v + " --audio " + q(d / "short.wav") + " --skip 3",
       d / "short.wav" + " lasts 3 frames of 40 ms; skipping 3 leaves none to render"},
      {"no encoder beside the bundle", bundle + " --audio " + q(d / "short.wav"),
       "speech encoder not found: " + (d / "w2v/w2v.onnx") + " (give one with --w2v)"},
      {"no encoder where --w2v says", bundle + " --w2v " + q(d / "none.onnx") + " --audio " +
                                          q(d / "short.wav"),
       "speech encoder not found: " + (d / "none.onnx")},
      {"a bundle the stream cannot open",
       " --bundle " + q(builder + "/legacy") + " --w2v " + q(builder + "/w2v/w2v.onnx") +
           " --audio " + q(d / "short.wav"),
       "le_create: "},
  };
  for (const auto& c : cases) {
    Outcome r = dozor("talk" + c.args + " --out " + q(d / "v.mp4"), scratch);
    EXPECT_EQ(r.code, 1) << c.what;
    // The message must open stderr: starts-with through rfind at position 0.
    EXPECT_EQ(r.err.rfind("dozor: " + c.message, 0), 0u) << c.what << ": " << r.err;
    // Exactly one newline means the tool wrote one line and nothing else.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
    // d is listed directly, so neither the final video nor a leftover ".part" may exist after a
    // failure.
    EXPECT_EQ(le::test::dirNames(d.path()).count("v.mp4"), 0u) << c.what;
    EXPECT_EQ(le::test::dirNames(d.path()).count("v.mp4.part"), 0u) << c.what;
  }
}

// The whole path through the library, on a builder bundle with the renderer
// model "render" and the chunked decoder, its speech encoder written to
// w2v/w2v.onnx beside it, where the tool looks when --w2v is not given.
// Speech in several forms; ffprobe and the ffmpeg CLI check the video: one
// H.264 stream at 25 fps with ceil(n / 640) - skip frames, one 16 kHz mono
// AAC stream of the same length within a frame, both from time 0, and the
// speech heard where its frames are shown.
TEST_F(Dozor, TalkRendersSpeechThroughTheLibrary) {
  // The first two cases give no --w2v, so the encoder is found through LE_BUILDER_DIR/w2v/w2v.onnx
  // beside the bundle. The third names it explicitly.
  const std::string bundle = std::string(LE_BUILDER_DIR) + "/talk";
  const std::string w2v = std::string(LE_BUILDER_DIR) + "/w2v/w2v.onnx";
  // "|" separates channels: the tone at full level on the left and at 0.3 on the right. The tool
  // has to fold stereo MP3 at 44.1 kHz down to 16 kHz mono.
  const std::string stereoTone = kToneAt075 + "|0.3*" + kToneAt075;
  const struct {
    const char* file;
    std::string expr;
    int rate;
    const char* codec;
    double seconds;
    int skip;
    std::string options;
  } cases[] = {
      {"speech.wav", kToneAt075, 16000, "-c:a pcm_s16le", 2.0123, 0, ""},
      {"speech.wav", kToneAt075, 16000, "-c:a pcm_s16le", 2.0123, 5, " --gain 0.5"},
      {"speech.mp3", stereoTone, 44100, "-c:a libmp3lame -b:a 128k", 1.7, 2,
       " --threads 1 --w2v " + q(w2v)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " skip " + std::to_string(c.skip));
    const std::string audio = makeAudio(d / c.file, c.expr, c.rate, c.seconds, c.codec);
    // The sample count is measured by decoding the file with the ffmpeg CLI to 16 kHz mono floats,
    // not computed from the duration. Encoder padding and resampling can shift it.
    const size_t n = le::test::cliMonoFloat(audio, 16000, d / "n.f32").size();
    // Integer ceiling of n / 640, minus the skipped frames. For example, about 32197 samples from
    // 2.0123 s gives 51 frames, or 46 with --skip 5.
    const int frames = static_cast<int>((n + 639) / 640) - c.skip;
    const std::string video = d / "talk.mp4";
    Outcome r = dozor("talk --bundle " + q(bundle) + " --audio " + q(audio) + " --out " +
                          q(video) + " --skip " + std::to_string(c.skip) + c.options,
                      scratch);
    ASSERT_EQ(r.code, 0) << r.err;
    // stdout starts with the summary line. Anything after the "; " is not checked.
    EXPECT_EQ(r.out.rfind(video + ": " + std::to_string(frames) + " frames 160x120, libx264 + aac; ",
                          0),
              0u)
        << r.out;
    // The progress line on stderr must reach frame N of N.
    EXPECT_NE(r.err.find("dozor: frame " + std::to_string(frames) + "/" +
                         std::to_string(frames)),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(le::fs::pathExists(video + ".part"));

    const auto streams = le::test::probeStreams(video);
    EXPECT_EQ(streams.size(), 2u);
    auto v = le::test::streamOf(streams, "video");
    auto a = le::test::streamOf(streams, "audio");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["r_frame_rate"], "25/1");
    EXPECT_EQ(v["nb_read_frames"], std::to_string(frames));
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "16000");
    EXPECT_EQ(a["channels"], "1");
    ASSERT_FALSE(v["duration"].empty() || a["duration"].empty());
    EXPECT_EQ(std::stod(v["start_time"]), 0.0);
    EXPECT_EQ(std::stod(a["start_time"]), 0.0);
    // The audio and video lengths may differ by at most one frame (40 ms).
    EXPECT_NEAR(std::stod(a["duration"]), std::stod(v["duration"]), 1.0 / 25);
    // The skipped frames' speech is cut with them: the tone comes skip x 640
    // samples earlier than in the input.
    const std::vector<float> heard = le::test::cliMonoFloat(video, 16000, d / "heard.f32");
    EXPECT_NEAR(static_cast<double>(le::test::firstLoud(heard)),
                static_cast<double>(kToneSample - 640 * static_cast<size_t>(c.skip)), 32.0);
  }
}

}  // namespace

// ------------------------------------------------------------------ live

TEST_F(Dozor, LiveRefusesABadCommandLine) {
  // Neither d/b nor speech.wav exists, so every refusal must come before any file is opened.
  const std::string base = " --bundle " + q(d / "b") + " --out " + q(d / "v.mp4");
  const std::string audio = " --audio " + q(d / "speech.wav");
  expectRefused("live", {
      {"no options", ""},
      {"no speech", base},
      {"no bundle", " --out " + q(d / "v.mp4") + audio},
      {"no output", " --bundle " + q(d / "b") + audio},
      {"files and text together", base + audio + " --say hello"},
      {"text with no words", base + " --say ' '"},
      {"negative gap", base + audio + " --gap -0.5"},
      {"gap not a number", base + audio + " --gap long"},
      {"negative interrupt time", base + audio + " --interrupt-at -1"},
      {"negative lead", base + audio + " --lead -1"},
      {"negative tail", base + audio + " --tail -1"},
      {"negative threads", base + audio + " --threads -1"},
      {"an option of another command", base + audio + " --skip 2"},
      {"a stray argument", base + audio + " extra"},
  });
}

// Each case exits 1. The tool's line must begin with its message and be the last line on stderr,
// and no video or ".part" file may be left in d.
TEST_F(Dozor, LiveFailsOnWhatItCannotUseAndSaysWhy) {
  makeAudio(d / "short.wav", kToneAt075, 16000, 0.3, "-c:a pcm_s16le");
  writeFile(d / "bundle/manifest.json", "{}");
  const std::string builder = LE_BUILDER_DIR;
  // The talk builder bundle with the renderer model selected by name. "b7" in one case names a
  // model this bundle does not have.
  const std::string talk = " --bundle " + q(builder + "/talk") + " --model render";
  const std::string w2v = " --w2v " + q(builder + "/w2v/w2v.onnx");
  const std::string speech = " --audio " + q(d / "short.wav");
  const std::string out = " --out " + q(d / "v.mp4");
  const struct {
    const char* what;
    std::string args;
    std::string message;  // the start of the tool's line on stderr
  } cases[] = {
      {"missing audio", talk + " --audio " + q(d / "missing.wav") + out,
       "cannot read audio from " + (d / "missing.wav") + ": No such file or directory"},
      {"no encoder beside the bundle", " --bundle " + q(d / "bundle") + speech + out,
       "speech encoder not found: " + (d / "w2v/w2v.onnx") + " (give one with --w2v)"},
      {"a bundle that does not open", " --bundle " + q(d / "bundle") + w2v + speech + out,
       "le_create: "},
      {"a model the bundle lacks", " --bundle " + q(builder + "/talk") + " --model b7" + speech +
                                       out,
       "le_create: "},
      {"a bundle without a streaming speech model",
       " --bundle " + q(builder + "/legacy") + w2v + speech + out,
       "the session cannot speak: no streaming audio model (a2x_enc_stream.onnx) in "},
      {"an output directory that does not exist",
       talk + speech + " --out " + q(d / "none/v.mp4"),
       "cannot make a scratch file in " + (d / "none") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Outcome r = dozor("live" + c.args, scratch);
    EXPECT_EQ(r.code, 1) << c.what;
    // The library may log lines of its own first; the tool says one thing.
    const size_t at = r.err.find("dozor: ");
    ASSERT_NE(at, std::string::npos) << c.what << ": " << r.err;
    // 7 is the length of "dozor: ". The comparison covers the prefix plus the whole expected
    // message, starting at the tool's line.
    EXPECT_EQ(r.err.compare(at, 7 + c.message.size(), "dozor: " + c.message), 0)
        << c.what << ": " << r.err;
    // The first newline after "dozor: " is the final character, so the tool's line ends stderr and
    // nothing follows it.
    EXPECT_EQ(r.err.find('\n', at), r.err.size() - 1) << c.what << ": " << r.err;
    EXPECT_TRUE(le::test::dirNames(d.path()).count("v.mp4") == 0) << c.what;
    EXPECT_TRUE(le::test::dirNames(d.path()).count("v.mp4.part") == 0) << c.what;
  }
}

// The JSON values at `paths` (dotted, list items by number), read by
// Python's own parser; a missing key fails the read.
std::map<std::string, std::string> jsonFields(const std::string& file,
                                              const std::vector<std::string>& paths) {
  // For each path, the script walks the document one dotted part at a time, indexing lists by
  // number: "utterances.0.fps" reads d["utterances"][0]["fps"]. It prints "path=" followed by
  // json.dumps, so strings come back in double quotes and booleans as true or false. A missing key
  // raises in Python before the remaining paths print, which leaves the map short.
  std::string script =
      "import functools, json, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "for p in sys.argv[2:]:\n"
      "    v = functools.reduce(lambda o, k: o[int(k)] if isinstance(o, list) else o[k],"
      " p.split(\".\"), d)\n"
      "    print(p + \"=\" + json.dumps(v))\n";
  std::string cmd = "/usr/bin/python3 -c " + q(script) + " " + q(file);
  // Paths are added unquoted, since they contain only letters, digits, underscores and dots.
  for (const std::string& p : paths) cmd += " " + p;
  std::map<std::string, std::string> fields;
  std::istringstream lines(le::test::output(cmd));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // The split is at the first '=' because keys never contain one, while a JSON value may.
    fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// A real-time run on the small speech bundle: two utterances of tone that
// is loud from its first sample, a gap, optionally an interrupt. ffprobe
// checks the recording, Python reads the report; the tone starts in the
// recording's sound under the frame that shows the first speech frame, and
// every utterance that was not cut shows one speech frame per 40 ms of it.
TEST_F(Dozor, LiveRecordsWhatAViewerSeesAndHears) {
  const std::string bundle = std::string(LE_BUILDER_DIR) + "/talk";
  // The tone is loud from t = 0, so the first loud sample marks exactly where an utterance starts.
  const std::string loud = "0.5*sin(2*PI*400*t)";
  makeAudio(d / "one.wav", loud, 16000, 1.0, "-c:a pcm_s16le");
  makeAudio(d / "two.mp3", loud, 44100, 2.4, "-c:a libmp3lame -b:a 128k");
  // Speech frames of each utterance spoken to its end: one per 40 ms.
  const auto framesOf = [&](const std::string& file) {
    // Integer ceiling of the decoded 16 kHz sample count over 640. one.wav's 16000 samples give
    // 25. The result is kept as text to compare with the report's JSON numbers.
    return std::to_string((le::test::cliMonoFloat(d / file, 16000, d / "n.f32").size() + 639) / 640);
  };
  const std::string framesOne = framesOf("one.wav"), framesTwo = framesOf("two.mp3");
  const struct {
    const char* what;
    std::string speech;
    std::string options;
    bool secondCut;
  } cases[] = {
      {"two files", " --audio " + q(d / "one.wav") + " --audio " + q(d / "two.mp3"),
       " --gap 0.4 --lead 0.3 --tail 0.3", false},
      // The second utterance is pushed from 0.3 + 1.0 + 0.4 s to 4.1 s; the
      // interrupt comes while it is being pushed, well after the first has
      // been shown.
      {"two files, the second cut", " --audio " + q(d / "one.wav") + " --audio " +
                                        q(d / "two.mp3"),
       " --gap 0.4 --lead 0.3 --tail 0.3 --interrupt-at 3.5 --threads 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string video = d / "live.mp4", report = d / "live.json";
    Outcome r = dozor("live --bundle " + q(bundle) + " --model render --out " + q(video) +
                          " --report " + q(report) + c.speech + c.options,
                      scratch);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(video + ": "), std::string::npos) << r.out;
    EXPECT_FALSE(le::fs::pathExists(video + ".part"));
    EXPECT_FALSE(le::fs::pathExists(report + ".part"));

    const std::vector<std::string> keys = {
        "frames", "width", "height", "fps", "pulled", "empty_pulls", "idle_fps", "threads",
        "session.speech_frames", "session.render_ms", "render_status.fatal",
        "utterances.0.first_video_frame", "utterances.0.first_frame_latency_ms",
        "utterances.0.speech_frames", "utterances.0.on_time", "utterances.0.empty_pulls",
        "utterances.0.fps", "utterances.0.av_offset_ms.min", "utterances.0.drift_ms",
        "utterances.0.interrupted", "utterances.1.speech_frames", "utterances.1.interrupted",
        "utterances.1.pushed_seconds"};
    auto j = jsonFields(report, keys);
    // Every key must be present; a short map means Python stopped at a missing one.
    ASSERT_EQ(j.size(), keys.size());
    const int frames = std::stoi(j["frames"]);
    EXPECT_EQ(j["width"], "160");
    EXPECT_EQ(j["height"], "120");
    EXPECT_EQ(j["fps"], "25");
    // Each tick either pulled a frame or came up empty, so the two counts make up the recording.
    EXPECT_EQ(std::stoi(j["pulled"]) + std::stoi(j["empty_pulls"]), frames);
    EXPECT_EQ(j["render_status.fatal"], "false");
    EXPECT_GT(std::stoi(j["threads"]), 3);  // the tool's own three and the session's
    EXPECT_GT(std::stod(j["utterances.0.first_frame_latency_ms"]), 0.0);
    EXPECT_EQ(j["utterances.0.interrupted"], "false");
    EXPECT_EQ(j["utterances.0.speech_frames"], framesOne);
    // All of the first utterance's frames, spoken to its end, were shown on time.
    EXPECT_EQ(j["utterances.0.on_time"], framesOne);
    EXPECT_GE(std::stod(j["utterances.0.drift_ms"]), 0.0);
    // The session's speech frames are exactly those of the two utterances together.
    EXPECT_EQ(std::stoi(j["session.speech_frames"]),
              std::stoi(j["utterances.0.speech_frames"]) +
                  std::stoi(j["utterances.1.speech_frames"]));
    if (c.secondCut) {
      EXPECT_EQ(j["utterances.1.interrupted"], "true");
      // The cut utterance pushed less than its 2.4 s and showed fewer frames than it would have
      // spoken in full.
      EXPECT_LT(std::stod(j["utterances.1.pushed_seconds"]), 2.4);
      EXPECT_LT(std::stoi(j["utterances.1.speech_frames"]), std::stoi(framesTwo));
    } else {
      EXPECT_EQ(j["utterances.1.interrupted"], "false");
      EXPECT_EQ(j["utterances.1.speech_frames"], framesTwo);
    }

    const auto streams = le::test::probeStreams(video);
    EXPECT_EQ(streams.size(), 2u);
    auto v = le::test::streamOf(streams, "video");
    auto a = le::test::streamOf(streams, "audio");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["r_frame_rate"], "25/1");
    EXPECT_EQ(v["nb_read_frames"], std::to_string(frames));
    EXPECT_EQ(a["codec_name"], "aac");
    EXPECT_EQ(a["sample_rate"], "16000");
    ASSERT_FALSE(v["duration"].empty() || a["duration"].empty());
    EXPECT_NEAR(std::stod(a["duration"]), std::stod(v["duration"]), 1.0 / 25);
    // The video's length matches its frame count at 25 fps, within one frame.
    EXPECT_NEAR(std::stod(v["duration"]), frames / 25.0, 1.0 / 25);
    const std::vector<float> heard = le::test::cliMonoFloat(video, 16000, d / "heard.f32");
    // Frame k starts at k × 40 ms, which is k × 640 samples at 16 kHz. If the first speech frame
    // is recording frame 10, the tone must begin near sample 6400, within 32 samples.
    EXPECT_NEAR(static_cast<double>(le::test::firstLoud(heard)),
                640.0 * std::stoi(j["utterances.0.first_video_frame"]), 32.0);
  }
}
