/*
 * Checks the libav-backed movie decoder: its build string, RGB24 frames, and warp prior and canvas
 * expansions compared byte for byte with the ffmpeg CLI across four codec and pixel-format cases.
 * It also covers the exact refusal for each malformed movie or shape, cleanup after failures and
 * short writes under a file-size limit, losing a publish race, and peak memory against frame
 * count. Movies are made with the CLI through the fixtures. Expansions write to a name suffixed
 * ".tmp.<pid>" first, so expected messages embed the process id.
 */
#include "bundle/le_moviedec_ff.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <set>

#include "bundle/movie_fixtures.h"
#include "kernels/le_simd.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Set under AddressSanitizer or ThreadSanitizer, so the memory test can skip itself.
#define LE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LE_TEST_SANITIZED 1
#endif
#endif

namespace le {
namespace {

using le::test::dirNames;
using le::test::errorOf;

using test::cliCanvas;
using test::cliDecodeRGB24;
using test::inChild;
using test::makeMovie;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string kDash = " \u2014 ";

// The id of the calling process; inside a forked child it is the child's, matching the temporary
// that the child names.
std::string pid() { return std::to_string(::getpid()); }

class Quiet : public ::testing::Environment {
  void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new Quiet);

// ---- build string ----

TEST(MovieDecoderBuild, NamesTheHeadersVersionAndTheRunningConfiguration) {
  const std::string build = movieDecoderBuild();
  const unsigned v = avcodec_version();
  // libav packs its version as major << 16 | minor << 8 | micro, so v >> 16 is the loaded
  // library's major version.
  const std::string majorPrefix = "libavcodec " + std::to_string(v >> 16) + ".";
  // The library loaded at run time must be the major version compiled for.
  EXPECT_EQ(build.rfind(majorPrefix, 0), 0u) << build;
  EXPECT_NE(build.find(std::string(" / ") + avcodec_configuration()), std::string::npos);
  // The full string is the short one plus the configuration, so the short form is a strict prefix.
  EXPECT_EQ(movieDecoderBuildShort() + " / " + avcodec_configuration(), build);
}

// ---- decoding ----

struct Codec {
  const char* name;
  const char* codec;
  const char* ext;
  const char* pixFmt;
};
// Makes gtest print the case's name rather than the struct's raw bytes.
void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

class PerCodec : public ::testing::TestWithParam<Codec> {
 protected:
  std::string movie(int w, int h, int frames) {
    return makeMovie(dir_ / (std::string("m.") + GetParam().ext), GetParam().codec, w, h, frames,
                     {.pixFmt = GetParam().pixFmt});
  }
  TempDir dir_;
};

// Covers limited and full range at 4:2:0 with H.264, HEVC in a .mov, and 4:4:4 chroma.
INSTANTIATE_TEST_SUITE_P(Codecs, PerCodec,
                         ::testing::Values(Codec{"h264", "h264", "mp4", "yuv420p"},
                                           Codec{"hevc", "hevc", "mov", "yuv420p"},
                                           Codec{"h264_full_range", "h264", "mp4", "yuvj420p"},
                                           Codec{"h264_444", "h264", "mp4", "yuv444p"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PerCodec, Rgb24IsTheCliDecode) {
  const std::string m = movie(64, 48, 5);
  std::string ours;
  std::vector<int> order;
  decodeVideoRGB24(m, 5, 64, 48, [&](int i, const uint8_t* rgb) {
    order.push_back(i);
    ours.append(reinterpret_cast<const char*>(rgb), 64 * 48 * 3);
  });
  // Callbacks arrive once per frame, in display order.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  const std::string cli = cliDecodeRGB24(m, dir_ / "cli.rgb");
  ASSERT_EQ(cli.size(), ours.size());
  EXPECT_TRUE(cli == ours) << "rgb24 differs from the CLI's decode";
}

// The expected prior is built from the CLI's RGB24 mapped through v / 255 to half floats. It is
// laid out planar: each frame holds three channel planes of crop × crop halves.
TEST_P(PerCodec, WarpPriorIsTheCliDecodeThroughTheHalfTable) {
  const int crop = 48, n = 3;
  const std::string m = movie(crop, crop, n);
  const std::string dst = dir_ / "P.f16";
  expandWarpPriorF16(m, dst, n, crop);

  const std::string cli = cliDecodeRGB24(m, dir_ / "cli.rgb");
  const size_t plane = crop * crop;
  ASSERT_EQ(cli.size(), n * plane * 3);
  std::vector<uint16_t> expect(n * plane * 3);
  for (int f = 0; f < n; ++f) {
    for (size_t i = 0; i < plane; ++i) {
      for (int c = 0; c < 3; ++c) {
        const uint8_t v = static_cast<uint8_t>(cli[(f * plane + i) * 3 + c]);
        const float quotient = v / 255.0f;
        // Index (f × 3 + c) × plane + i. For example, frame 1, green, pixel 0 is (1 × 3 + 1) ×
        // 2304 = 9216.
        simd::f32ToF16(&quotient, &expect[(f * 3 + c) * plane + i], 1);
      }
    }
  }
  const std::string got = readFile(dst);
  ASSERT_EQ(got.size(), expect.size() * 2);
  EXPECT_EQ(std::memcmp(got.data(), expect.data(), got.size()), 0);
  // Only P.f16 is added beside the movie and the CLI output; no temporary remains.
  EXPECT_EQ(dirNames(dir_.path()), (std::set<std::string>{"P.f16", "cli.rgb", "m." + std::string(GetParam().ext)}));
}

TEST_P(PerCodec, CanvasIsByteForByteTheCliCanvas) {
  const int n = 4;
  const std::string m = movie(64, 48, n);
  expandTargetFramesJpeg(m, dir_ / "ours", n, 64, 48);
  // The CLI as it is for 4:2:0; a 4:4:4 movie has its chroma resampled, and
  // there the CLI is given our filter (bilinear) instead of its bicubic.
  const bool is420 = std::string(GetParam().pixFmt).find("420") != std::string::npos;
  // An empty filter leaves the CLI's default scaler, which is only correct for 4:2:0 here.
  cliCanvas(m, dir_ / "cli", is420 ? "" : "bilinear");
  const std::set<std::string> names = dirNames(dir_ / "cli");
  ASSERT_EQ(names.size(), static_cast<size_t>(n));
  EXPECT_EQ(dirNames(dir_ / "ours"), names);
  for (const std::string& name : names) {
    EXPECT_TRUE(readFile(dir_ / ("ours/" + name)) == readFile(dir_ / ("cli/" + name))) << name;
  }
  EXPECT_EQ(dirNames(dir_.path()),
            (std::set<std::string>{"ours", "cli", "m." + std::string(GetParam().ext)}));
}

// Widths that are not a multiple of the scaler's vector width: the last
// pixels of each row must be converted too.
TEST(DecodeVideoRGB24, EveryWidth) {
  TempDir dir;
  for (const auto& size : {std::pair{66, 50}, std::pair{100, 36}, std::pair{62, 46}}) {
    const int w = size.first, h = size.second;
    const std::string m = makeMovie(dir / "m.mp4", "h264", w, h, 2);
    std::string ours;
    decodeVideoRGB24(m, 2, w, h, [&](int, const uint8_t* rgb) {
      ours.append(reinterpret_cast<const char*>(rgb), static_cast<size_t>(w) * h * 3);
    });
    EXPECT_TRUE(ours == cliDecodeRGB24(m, dir / "cli.rgb")) << w << "x" << h;
    expandTargetFramesJpeg(m, dir / "ours", 2, w, h);
    cliCanvas(m, dir / "cli");
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(readFile(canvasFramePath(dir / "ours", i)) ==
                  readFile(canvasFramePath(dir / "cli", i)))
          << w << "x" << h << " frame " << i;
    }
    // Cleared so that the next size's listing and frames start fresh; m.mp4 is overwritten by
    // makeMovie on each pass.
    fs::rmTree(dir / "ours");
    fs::rmTree(dir / "cli");
  }
}

// Movie faults: every one is refused with its own message.
TEST(DecodeFrames, RefusesWhatItCannotPlace) {
  TempDir dir;
  const std::string good = makeMovie(dir / "good.mp4", "h264", 64, 48, 5);
  const std::string four = makeMovie(dir / "four.mp4", "h264", 64, 48, 4);
  const std::string six = makeMovie(dir / "six.mov", "hevc", 64, 48, 6);
  const std::string garbage = dir / "garbage.mp4";
  std::string noise(4096, '\0');
  // Deterministic junk bytes derived from the index, not any container.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  writeFile(garbage, noise);
  // No frames at all: the CLI writes a movie without any stream.
  const std::string empty = dir / "empty.mp4";
  // Zero frames requested, so the container holds no stream at all.
  test::run(test::ffmpegCommand("-f lavfi -i testsrc2=size=64x48 -frames:v 0 -c:v libx264 " +
                                 test::quoted(empty)));
  // The index sits at the end: a cut file has none.
  const std::string cut = dir / "cut.mp4";
  // Half of a movie whose index is at the end, so nothing in the file locates its frames.
  writeFile(cut, readFile(good).substr(0, readFile(good).size() / 2));
  // A playlist naming a good movie must not be followed.
  const std::string playlist = dir / "list.m3u8";
  // An HLS playlist pointing at a good movie must be refused as unreadable rather than followed to
  // that movie.
  writeFile(playlist, "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + good +
                          "\n#EXT-X-ENDLIST\n");
  const std::string missing = dir / "missing.mp4";

  const struct {
    const char* what;
    std::string path;
    int n, w, h;
    std::string message;
  } cases[] = {
      {"wider than the manifest", good, 5, 80, 48,
       "le_moviedec: " + good + " is 64x48, the manifest says 80x48" + kDash +
           "refusing to rescale an identity member"},
      {"taller than the manifest", good, 5, 64, 56,
       "le_moviedec: " + good + " is 64x48, the manifest says 64x56" + kDash +
           "refusing to rescale an identity member"},
      {"one frame short", four, 5, 64, 48,
       "le_moviedec: " + four + " decoded to 4 frames, the manifest says 5" + kDash +
           "a short expand is a short session, refusing"},
      {"one frame long", six, 5, 64, 48,
       "le_moviedec: " + six + " carries more than the manifest's 5 frames" + kDash +
           "member/manifest mismatch, refusing"},
      {"garbage", garbage, 5, 64, 48,
       "le_moviedec: " + garbage + " is not a readable container" + kDash + "refusing"},
      {"truncated before its index", cut, 5, 64, 48,
       "le_moviedec: " + cut + " is not a readable container" + kDash + "refusing"},
      {"no stream", empty, 5, 64, 48,
       "le_moviedec: " + empty + " has no video stream" + kDash + "refusing"},
      {"playlist", playlist, 5, 64, 48,
       "le_moviedec: " + playlist + " is not a readable container" + kDash + "refusing"},
      {"missing file", missing, 5, 64, 48,
       "le_moviedec: " + missing + " is not a readable container" + kDash + "refusing"},
      {"empty path", "", 5, 64, 48, "le_moviedec: empty path" + kDash + "refusing"},
      {"no frames asked", good, 0, 64, 48,
       "le_moviedec: " + good + " asked for 0 frames at 64x48" + kDash +
           "a non-positive shape, refusing"},
      {"negative width", good, 5, -64, 48,
       "le_moviedec: " + good + " asked for 5 frames at -64x48" + kDash +
           "a non-positive shape, refusing"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    EXPECT_EQ(errorOf([&] {
                decodeFrames(c.path, c.n, c.w, c.h, [&](int, const AVFrame*) { ++calls; });
              }),
              c.message)
        << c.what;
    // The overlong movie is detected only after all 5 requested frames reached the callback.
    if (std::string(c.what) == "one frame long") {
      EXPECT_EQ(calls, 5);  // every frame up to the manifest's count was delivered
    }
  }
}

TEST(DecodeFrames, TruncatedMovieWithItsIndexUpFrontIsShort) {
  TempDir dir;
  // With faststart the index sits at the front, so the 3/4 cut still opens and decodes some
  // frames. The message must then report exactly the count the callback saw.
  const std::string whole = makeMovie(dir / "whole.mp4", "h264", 64, 48, 8, {.faststart = true});
  const std::string bytes = readFile(whole);
  const std::string cut = dir / "cut.mp4";
  writeFile(cut, bytes.substr(0, bytes.size() * 3 / 4));
  int calls = 0;
  const std::string err = errorOf([&] {
    decodeFrames(cut, 8, 64, 48, [&](int, const AVFrame*) { ++calls; });
  });
  EXPECT_EQ(err, "le_moviedec: " + cut + " decoded to " + std::to_string(calls) +
                     " frames, the manifest says 8" + kDash +
                     "a short expand is a short session, refusing");
  EXPECT_LT(calls, 8);
}

// An exception from the callback must reach the caller unchanged, not be wrapped in a decoder
// message.
TEST(DecodeFrames, CallbackExceptionsPassThrough) {
  TempDir dir;
  const std::string m = makeMovie(dir / "m.mp4", "h264", 64, 48, 3);
  EXPECT_EQ(errorOf([&] {
              decodeFrames(m, 3, 64, 48, [](int i, const AVFrame*) {
                if (i == 1) throw std::runtime_error("stop at 1");
              });
            }),
            "stop at 1");
}

// ---- expansion failures leave nothing behind ----

TEST(ExpandWarpPrior, FailuresLeaveNoFileAndKeepAnOldOne) {
  TempDir dir;
  const std::string m = makeMovie(dir / "m.mp4", "h264", 48, 48, 3);
  const std::string dst = dir / "P.f16";
  writeFile(dst, "old");
  // The listing and the old P.f16 are compared after three refusals, proving none of them created
  // a temporary or touched the destination.
  const std::set<std::string> before = dirNames(dir.path());
  EXPECT_EQ(errorOf([&] { expandWarpPriorF16(m, dst, 4, 48); }),
            "le_moviedec: " + m + " decoded to 3 frames, the manifest says 4" + kDash +
                "a short expand is a short session, refusing");
  EXPECT_EQ(errorOf([&] { expandWarpPriorF16(m, dst, 3, 64); }),
            "le_moviedec: " + m + " is 48x48, the manifest says 64x64" + kDash +
                "refusing to rescale an identity member");
  // A non-positive count is refused before the movie is opened, with a message naming no file.
  EXPECT_EQ(errorOf([&] { expandWarpPriorF16(m, dst, 0, 48); }),
            "le_moviedec: warp prior expand asked for 0 frames at 48" + kDash + "refusing");
  EXPECT_EQ(dirNames(dir.path()), before);
  EXPECT_EQ(readFile(dst), "old");

  // Writing into a missing directory fails on the temporary name, dst + ".tmp." + pid.
  const std::string nowhere = dir / "no/such/dir/P.f16";
  EXPECT_EQ(errorOf([&] { expandWarpPriorF16(m, nowhere, 3, 48); }).rfind(
                "cannot write " + nowhere + ".tmp." + pid() + kDash +
                    "the warp prior is expanded into the bundle directory",
                0),
            0u);
}

// A full disk, played by a file-size limit in a child process.
TEST(ExpandWarpPrior, ShortWriteIsRefusedAndCleanedUp) {
  TempDir dir;
  const std::string m = makeMovie(dir / "m.mp4", "h264", 48, 48, 3);
  const std::string dst = dir / "P.f16";
  const std::set<std::string> before = dirNames(dir.path());
  const int status = inChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    // One frame is 48 × 48 × 3 × 2 = 13824 bytes, so 20000 bytes runs out partway through the
    // second frame.
    rlimit limit{20000, 20000};  // under two frames of 48 x 48 x 3 halves
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string err = errorOf([&] { expandWarpPriorF16(m, dst, 3, 48); });
    const std::string expect = "short write expanding the warp prior into " + dst + ".tmp." +
                               pid() + kDash + "out of space?";
    // Printed so that a failing child's actual message shows up in the test log.
    std::fprintf(stderr, "%s\n", err.c_str());
    return err.rfind(expect, 0) == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dirNames(dir.path()), before);
}

TEST(ExpandCanvas, FailuresLeaveNoDirectory) {
  TempDir dir;
  const std::string m = makeMovie(dir / "m.mp4", "h264", 64, 48, 3);
  const std::string garbage = dir / "garbage.mp4";
  writeFile(garbage, std::string(1000, 'x'));
  const std::string out = dir / "target_frames";
  const std::set<std::string> before = dirNames(dir.path());
  EXPECT_EQ(errorOf([&] { expandTargetFramesJpeg(m, out, 4, 64, 48); }),
            "le_moviedec: " + m + " decoded to 3 frames, the manifest says 4" + kDash +
                "a short expand is a short session, refusing");
  EXPECT_EQ(errorOf([&] { expandTargetFramesJpeg(m, out, 2, 64, 48); }),
            "le_moviedec: " + m + " carries more than the manifest's 2 frames" + kDash +
                "member/manifest mismatch, refusing");
  EXPECT_EQ(errorOf([&] { expandTargetFramesJpeg(garbage, out, 3, 64, 48); }),
            "le_moviedec: " + garbage + " is not a readable container" + kDash + "refusing");
  EXPECT_EQ(errorOf([&] { expandTargetFramesJpeg(m, out, 0, 64, 48); }),
            "le_moviedec: canvas expand asked for 0 frames" + kDash + "refusing");
  EXPECT_EQ(dirNames(dir.path()), before);

  const std::string nowhere = dir / "no/such/target_frames";
  EXPECT_EQ(errorOf([&] { expandTargetFramesJpeg(m, nowhere, 3, 64, 48); })
                .rfind("cannot create " + nowhere + ".tmp." + pid() + kDash, 0),
            0u);
}

TEST(ExpandCanvas, ShortWriteIsRefusedAndCleanedUp) {
  TempDir dir;
  const std::string m = makeMovie(dir / "m.mp4", "h264", 64, 48, 3);
  const std::string out = dir / "target_frames";
  const std::set<std::string> before = dirNames(dir.path());
  const int status = inChild([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    // 200 bytes is below any JPEG frame, so every frame write fails.
    rlimit limit{200, 200};  // smaller than any frame
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string err = errorOf([&] { expandTargetFramesJpeg(m, out, 3, 64, 48); });
    // Frames are encoded on several threads: whichever failed first is named.
    const std::string expect = "short write on " + out + ".tmp." + pid() + "/frame_00000";
    std::fprintf(stderr, "%s\n", err.c_str());
    // Either frame number may be named, so only the prefix and the ".jpg" tail are checked.
    return err.rfind(expect, 0) == 0 &&
                   err.find(".jpg" + kDash + "out of space? A truncated canvas frame") !=
                       std::string::npos
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dirNames(dir.path()), before);
}

// Another process published first: its canvas stays, ours goes.
TEST(ExpandCanvas, LosingThePublishRaceIsAccepted) {
  TempDir dir;
  const std::string m = makeMovie(dir / "m.mp4", "h264", 64, 48, 3);
  const std::string out = dir / "target_frames";
  // A complete canvas already published, whose last frame exists. Our expansion must succeed, keep
  // those bytes and remove its own temporary.
  for (int i = 0; i < 3; ++i) writeFile(canvasFramePath(out, i), "theirs");
  expandTargetFramesJpeg(m, out, 3, 64, 48);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(readFile(canvasFramePath(out, i)), "theirs");
  EXPECT_EQ(dirNames(dir.path()), (std::set<std::string>{"m.mp4", "target_frames"}));
}

// An incomplete canvas (no last frame) is replaced, not refused: a plain
// rename cannot replace a directory that is not empty.
TEST(ExpandCanvas, ReplacesAnIncompleteCanvas) {
  TempDir dir;
  const std::string m = makeMovie(dir / "m.mp4", "h264", 64, 48, 3);
  const std::string out = dir / "target_frames";
  // Only frame 0 plus an unrelated file: the last frame is missing, so everything is replaced.
  // Matching the CLI's listing shows that the unrelated file went too.
  writeFile(canvasFramePath(out, 0), "stale");
  writeFile(out + "/unrelated", "stale");
  expandTargetFramesJpeg(m, out, 3, 64, 48);
  cliCanvas(m, dir / "cli");
  EXPECT_EQ(dirNames(out), dirNames(dir / "cli"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(readFile(canvasFramePath(out, i)) == readFile(canvasFramePath(dir / "cli", i)));
  }
  EXPECT_EQ(dirNames(dir.path()), (std::set<std::string>{"m.mp4", "target_frames", "cli"}));
}

// Peak memory of an expansion in a fresh child, in KiB.
long peakKiB(const std::function<void()>& expand) {
  // The pipe is made before the fork, so the child can send its peak resident size back; ru_maxrss
  // is reported in KiB on Linux.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const int status = inChild([&] {
    expand();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long kib = usage.ru_maxrss;
    return ::write(pipeFds[1], &kib, sizeof kib) == sizeof kib ? 0 : 1;
  });
  long kib = -1;
  // -1 for any failure in the child or the pipe, which the test's ASSERT_GT then catches.
  if (status != 0 || ::read(pipeFds[0], &kib, sizeof kib) != sizeof kib) kib = -1;
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  return kib;
}

// Ten times the frames must not cost noticeably more memory: one frame of
// 256 x 256 is 192 KiB in RGB, so holding on to the extra 180 would show as
// tens of MiB.
TEST(Expand, MemoryDoesNotGrowWithTheFrameCount) {
#if LE_TEST_SANITIZED
  // Retained freed memory would inflate the 200-frame peak and fail the comparison for reasons
  // unrelated to expansion.
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory for a while";
#endif
  TempDir dir;
  const std::string few = makeMovie(dir / "few.mp4", "h264", 256, 256, 20);
  const std::string many = makeMovie(dir / "many.mp4", "h264", 256, 256, 200);
  auto both = [&](const std::string& movie, int n, const std::string& tag) {
    // movie, n and tag are copied into the closure, since `both`'s parameters go out of scope
    // before the child runs; dir is shared by reference.
    return [=, &dir] {
      expandWarpPriorF16(movie, dir / ("P" + tag + ".f16"), n, 256);
      expandTargetFramesJpeg(movie, dir / ("frames" + tag), n, 256, 256);
    };
  };
  const long small = peakKiB(both(few, 20, "a"));
  const long large = peakKiB(both(many, 200, "b"));
  ASSERT_GT(small, 0);
  ASSERT_GT(large, 0);
  // If 180 extra frames of 192 KiB each were retained, that would be about 34 MiB; the bound
  // allows 4 MiB of growth.
  EXPECT_LT(large - small, 4 * 1024) << "20 frames: " << small << " KiB, 200 frames: " << large
                                     << " KiB";
  // Confirms the large run really wrote all 200 frames, so its peak reflects the full workload.
  EXPECT_EQ(dirNames(dir / "framesb").size(), 200u);
}

}  // namespace
}  // namespace le
