/*
 * Checks that ensureIdentityMembers turns a bundle's movie members into what the renderer reads:
 * the warp prior movie into P.f16, and the canvas movie into a directory of JPEG frames. When it
 * cannot, it must refuse with an exact message. Each case builds a fresh Bundle in its own scratch
 * directory, writes a manifest and makes the call. It then compares the error text and the
 * listings of the bundle and its parent from before and after, so a refusal is shown to leave no
 * temporary anywhere. Successful expansions are matched byte for byte against direct
 * expandWarpPriorF16 and expandTargetFramesJpeg calls, and the stderr log lines are matched
 * exactly.
 */
#include "bundle/le_expand.h"

extern "C" {
#include <libavutil/log.h>
}

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "bundle/le_bundle.h"
#include "bundle/le_moviedec_ff.h"
#include "bundle/movie_fixtures.h"
#include "test_util.h"

namespace le {
namespace {

using le::test::dirNames;
using le::test::errorOf;

using test::makeMovie;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Separator that every expected message uses between its cause and its consequence: a space, an em
// dash, a space.
const std::string kDash = " \u2014 ";

// Silences libav logging for the whole run, so decoder chatter cannot land in the stderr that the
// log-line tests capture and compare exactly.
class Quiet : public ::testing::Environment {
  void SetUp() override { av_log_set_level(AV_LOG_QUIET); }
};
// Registering at static initialisation makes gtest own the environment and run SetUp before any
// test; the pointer is kept only so that the registration happens.
const auto* const kQuiet = ::testing::AddGlobalTestEnvironment(new Quiet);

// A bundle of kNT frames on a 64 x 48 canvas with 48 x 48 crops. Movies and
// members are added per test.
constexpr int kNT = 3;
constexpr int kW = 64;
constexpr int kH = 48;
// Prior movies are made kCrop x kCrop, while canvas movies are kW x kH, so the two expansions are
// checked at different shapes.
constexpr int kCrop = 48;

// A bundle directory alone in a scratch directory of its own, so that what
// expansion leaves beside the bundle can be seen while other tests run.
class Bundle {
 public:
  // Only the bundle directory is created; its parent, the scratch directory, stays otherwise
  // empty, so its listing shows anything expansion leaves beside the bundle.
  Bundle() { fs::mkdirs(dir_); }
  // Joins a relative name onto the bundle directory; for example, b / "P.f16" is the prior's full
  // path.
  std::string operator/(const std::string& rel) const { return dir_ + "/" + rel; }
  const std::string& dir() const { return dir_; }

  // `extra` is spliced into the root object (keys of this module).
  Manifest manifest(const std::string& extra = "", int w = kW, int h = kH) {
    // Writes a minimal manifest: NT is kNT, H/W and M_src are the canvas size, and crop is kCrop.
    // `extra` follows a comma, so it must be complete "key": value pairs.
    writeFile(*this / "manifest.json",
              "{\"format\": \"le-bundle-v0\", \"agent\": \"ada\", \"NT\": " + std::to_string(kNT) +
                  ", \"H\": " + std::to_string(h) + ", \"W\": " + std::to_string(w) +
                  ", \"crop\": " + std::to_string(kCrop) +
                  ", \"amount\": 1.3, \"sigma\": 2.0, \"ksize\": 13, \"frames\": 0, "
                  "\"M_src_w\": " + std::to_string(w) + ", \"M_src_h\": " + std::to_string(h) +
                  (extra.empty() ? "" : ", " + extra) + "}");
    // Read back through the real loader. It accepts "P_hevc": 7, since that refusal only shows up
    // inside ensureIdentityMembers.
    return loadManifest(dir_);
  }
  void file(const std::string& rel, const std::string& bytes = "x") { writeFile(*this / rel, bytes); }
  void canvasFrames(std::initializer_list<int> frames, const std::string& sub = "target_frames") {
    // canvasFramePath("", i) starts with a slash (for i = 1 it is "/frame_000001.jpg"), so
    // substr(1) drops it before the name is joined under `sub`. The frame's bytes are a
    // placeholder, not a JPEG.
    for (int i : frames) file(sub + "/" + canvasFramePath("", i).substr(1), "jpeg");
  }
  // Returns the movie's full path, so that tests can unlink it or decode it directly.
  std::string movie(const std::string& rel, int w, int h, int frames,
                    const std::string& codec = "h264") {
    return makeMovie(*this / rel, codec, w, h, frames);
  }

 private:
  TempDir scratch_;
  // Initialised from scratch_, which works only because scratch_ is declared first and so is
  // constructed first.
  std::string dir_ = scratch_ / "bundle";
};

// ---- the warp prior ----

struct PriorCase {
  const char* what;
  std::function<void(Bundle&)> setup;
  std::string extra;                       // manifest keys
  // When null, the call must succeed and errorOf yields "(no error)".
  std::function<std::string(Bundle&)> message;  // expected refusal; null: passes
};

TEST(EnsureWarpPrior, DecidesFromWhatTheBundleCarries) {
  const PriorCase cases[] = {
      {"P.f16 present: the movie is never opened",
       [](Bundle& b) {
         b.file("P.f16");
         // Junk bytes under the named movie: if the decoder opened it, this case would fail with a
         // decode error instead of passing.
         b.file("P_hevc.mov", "not a movie");
       },
       R"("P_hevc": "P_hevc.mov")", nullptr},
      {"the prior under its current-layout name",
       [](Bundle& b) { b.file("source_frames.f16"); }, "", nullptr},
      {"fs_red.f16 alone needs no prior and no movie",
       [](Bundle& b) { b.file("fs_red.f16"); }, "", nullptr},
      {"nothing to expand from", [](Bundle&) {}, "",
       [](Bundle&) {
         // Neither prior form is present and no movie is named, so there is nothing to expand
         // from.
         return "this bundle carries neither P.f16 nor fs_red.f16, and its manifest names no "
                "P_hevc member to expand one from" + kDash +
                "the renderer has no warp prior and le::Identity would hand it a null pointer. "
                "REFUSING to create a session.";
       }},
      {"the named movie is missing", [](Bundle&) {}, R"("P_hevc": "P_hevc.mov")",
       [](Bundle& b) {
         // A movie that is named but absent is refused, not skipped.
         return "this bundle's manifest names P_hevc 'P_hevc.mov' and the file is not there (" +
                b / "P_hevc.mov" + ")" + kDash +
                "the renderer has no warp prior. REFUSING to create a session.";
       }},
      {"P_hevc that is not a string", [](Bundle&) {}, R"("P_hevc": 7)",
       [](Bundle&) { return std::string("manifest: bad string P_hevc"); }},
      {"an earlier run left a prior under a name nothing maps",
       [](Bundle& b) { b.file("prior.f16"); }, R"("P_rgb": "prior.f16")",
       [](Bundle&) {
         // prior.f16 exists, but Identity maps only P.f16, so the prior would go unread.
         return "this bundle carries its warp prior as 'prior.f16' (from manifest P_rgb) but "
                "le::Identity maps the welded name P.f16 and would find nothing" + kDash +
                "it maps NOTHING silently and Identity::P(si) is then an offset from a null "
                "pointer. REFUSING rather than rendering off a prior nothing will read.";
       }},
      {"a prior name outside the bundle",
       [](Bundle& b) { b.file("P_hevc.mov", "not a movie"); },
       R"("P_rgb": "../P.f16", "P_hevc": "P_hevc.mov")",
       [](Bundle&) {
         // The path check comes before the junk movie is decoded, since the expected message is
         // about the path and not about the container.
         return "manifest: P_rgb '../P.f16' does not name a path inside the bundle directory" +
                kDash + "refusing to write outside it";
       }},
  };
  // Each case gets its own Bundle holding the last canvas frame, kNT - 1. That frame alone makes
  // the canvas count as populated, so only the prior decision is under test.
  for (const PriorCase& c : cases) {
    Bundle b;
    b.canvasFrames({kNT - 1});
    c.setup(b);
    const Manifest m = b.manifest(c.extra);
    const std::set<std::string> before = dirNames(b.dir());
    // Snapshots of both listings; equality afterwards proves that no file or temporary directory
    // was left in the bundle or beside it.
    const std::set<std::string> parent = dirNames(fs::dirName(b.dir()));
    const std::string err = errorOf([&] { ensureIdentityMembers(m); });
    EXPECT_EQ(err, c.message ? c.message(b) : "(no error)") << c.what;
    EXPECT_EQ(dirNames(b.dir()), before) << c.what;
    EXPECT_EQ(dirNames(fs::dirName(b.dir())), parent) << c.what;
  }
}

// The log line's "3 frames, 48x48" comes from kNT and kCrop. The prior lands under the logical
// name P.f16 even though the movie sits as source_frames.hevc.
TEST(EnsureWarpPrior, ExpandsTheMovieIntoPf16) {
  // The current-layout movie name is found under the logical one.
  Bundle b;
  b.canvasFrames({kNT - 1});
  const std::string movie = b.movie("source_frames.hevc", kCrop, kCrop, kNT, "hevc");
  const Manifest m = b.manifest(R"("P_hevc": "P_hevc.mov")");
  // stderr is captured only around the call, so the log holds exactly this expansion's single
  // line.
  testing::internal::CaptureStderr();
  ensureIdentityMembers(m);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[le] expanding warp prior P_hevc.mov -> P.f16 (3 frames, 48x48)" + kDash +
                     movieDecoderBuildShort() + "\n");
  // An independent expansion to compare against, so ensureIdentityMembers is shown to add nothing
  // of its own to the bytes.
  expandWarpPriorF16(movie, b / "direct.f16", kNT, kCrop);
  EXPECT_TRUE(readFile(b / "P.f16") == readFile(b / "direct.f16"));
  // The movie is kept, and no .tmp name remains.
  EXPECT_EQ(dirNames(b.dir()), (std::set<std::string>{"manifest.json", "source_frames.hevc",
                                                     "target_frames", "P.f16", "direct.f16"}));
  // Once there, the movie is not needed again.
  ::unlink(movie.c_str());
  EXPECT_EQ(errorOf([&] { ensureIdentityMembers(m); }), "(no error)");
}

// The first call expands into prior.f16 and then refuses. The second finds that file already there
// and refuses with the other prefix. rfind(prefix, 0) == 0 is a starts-with test.
TEST(EnsureWarpPrior, PriorUnderAnotherNameIsRefusedEveryTime) {
  Bundle b;
  b.canvasFrames({kNT - 1});
  b.movie("P_hevc.mov", kCrop, kCrop, kNT, "hevc");
  const Manifest m = b.manifest(R"("P_rgb": "prior.f16", "P_hevc": "P_hevc.mov")");
  const std::string tail = " 'prior.f16' (from manifest P_rgb) but le::Identity maps the welded "
                           "name P.f16 and would find nothing";
  EXPECT_EQ(errorOf([&] { ensureIdentityMembers(m); })
                .rfind("expanded the warp prior to" + tail, 0),
            0u);
  EXPECT_EQ(errorOf([&] { ensureIdentityMembers(m); })
                .rfind("this bundle carries its warp prior as" + tail, 0),
            0u);
}

// ---- the canvas ----

TEST(EnsureCanvas, LastFrameDecidesWhetherToExpand) {
  {
    // Frame 0 is missing, but the last frame decides, and there is no movie; the listing shows
    // nothing was added.
    SCOPED_TRACE("missing only frame 0: populated, the movie is not needed");
    Bundle b;
    b.file("P.f16");
    b.canvasFrames({1, 2});
    const Manifest m = b.manifest();
    EXPECT_EQ(errorOf([&] { ensureIdentityMembers(m); }), "(no error)");
    EXPECT_EQ(dirNames(b / "target_frames"),
              (std::set<std::string>{"frame_000001.jpg", "frame_000002.jpg"}));
  }
  {
    // Frames 0 and 1 are present as placeholder bytes, but the last frame (2) is missing, so the
    // canvas is rebuilt and the placeholders are overwritten.
    SCOPED_TRACE("missing only the last frame: expanded again, the stale frames replaced");
    Bundle b;
    b.file("P.f16");
    b.canvasFrames({0, 1});
    const std::string movie = b.movie("target_frames.mp4", kW, kH, kNT);
    const Manifest m = b.manifest();
    testing::internal::CaptureStderr();
    ensureIdentityMembers(m);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[le] paste canvas: expanding target_frames.mp4 -> target_frames/ (3 frames, 64x48, "
              "mjpeg q2" + kDash + "the same bytes pkv_wrap._decode_target_frames writes)" +
                  kDash + movieDecoderBuildShort() + "\n");
    // Frames decoded directly into "direct", to compare every canvas frame byte for byte.
    expandTargetFramesJpeg(movie, b / "direct", kNT, kW, kH);
    EXPECT_EQ(dirNames(b / "target_frames"), dirNames(b / "direct"));
    for (int i = 0; i < kNT; ++i) {
      const std::string name = canvasFramePath("", i);
      EXPECT_TRUE(readFile(b / ("target_frames" + name)) == readFile(b / ("direct" + name)));
    }
    EXPECT_EQ(dirNames(b.dir()), (std::set<std::string>{"manifest.json", "P.f16", "direct",
                                                       "target_frames", "target_frames.mp4"}));
  }
}

// Both names come from the manifest: frames go to canvas/ from idle.mp4, and no target_frames/
// appears.
TEST(EnsureCanvas, NamesFromTheManifest) {
  Bundle b;
  b.file("P.f16");
  b.movie("idle.mp4", kW, kH, kNT);
  const Manifest m = b.manifest(R"("target_frames": "canvas", "target_frames_mp4": "idle.mp4")");
  ensureIdentityMembers(m);
  EXPECT_EQ(dirNames(b / "canvas").size(), static_cast<size_t>(kNT));
  EXPECT_EQ(dirNames(b.dir()), (std::set<std::string>{"manifest.json", "P.f16", "idle.mp4", "canvas"}));
}

struct CanvasRefusal {
  const char* what;
  // Any positive count makes a canvas movie of that many frames, so counts of kNT ± 1 test the
  // frame mismatches.
  int movieFrames;  // 0: no movie
  std::string extra;
  // Manifest height: kH + 8 = 56 makes the manifest disagree with a 48-high movie.
  int manifestH;
  std::function<std::string(Bundle&)> message;
};

// Refusals leave neither the canvas directory nor a temporary one.
TEST(EnsureCanvas, RefusalsLeaveNothing) {
  const CanvasRefusal cases[] = {
      {"no movie", 0, "", kH,
       [](Bundle& b) {
         return "this bundle carries neither a populated target_frames/ nor target_frames.mp4 (" +
                b / "target_frames.mp4" + ")" + kDash +
                "there is no paste canvas to composite onto. REFUSING to create a session.";
       }},
      {"one frame short", kNT - 1, "", kH,
       [](Bundle& b) {
         return "le_moviedec: " + b / "target_frames.mp4" + " decoded to 2 frames, the manifest "
                "says 3" + kDash + "a short expand is a short session, refusing";
       }},
      {"one frame long", kNT + 1, "", kH,
       [](Bundle& b) {
         return "le_moviedec: " + b / "target_frames.mp4" +
                " carries more than the manifest's 3 frames" + kDash +
                "member/manifest mismatch, refusing";
       }},
      {"taller canvas than the movie", kNT, "", kH + 8,
       [](Bundle& b) {
         return "le_moviedec: " + b / "target_frames.mp4" + " is 64x48, the manifest says 64x56" +
                kDash + "refusing to rescale an identity member";
       }},
      {"canvas directory outside the bundle", kNT, R"("target_frames": "../canvas")", kH,
       [](Bundle&) {
         return "manifest: target_frames '../canvas' does not name a path inside the bundle "
                "directory" + kDash + "refusing to write outside it";
       }},
  };
  for (const CanvasRefusal& c : cases) {
    Bundle b;
    b.file("P.f16");
    // P.f16 is always present, so every refusal here comes from the canvas.
    if (c.movieFrames > 0) b.movie("target_frames.mp4", kW, kH, c.movieFrames);
    const Manifest m = b.manifest(c.extra, kW, c.manifestH);
    const std::set<std::string> before = dirNames(b.dir());
    const std::set<std::string> parent = dirNames(fs::dirName(b.dir()));
    EXPECT_EQ(errorOf([&] { ensureIdentityMembers(m); }), c.message(b)) << c.what;
    EXPECT_EQ(dirNames(b.dir()), before) << c.what;
    EXPECT_EQ(dirNames(fs::dirName(b.dir())), parent) << c.what;
  }
}

// Contexts of one process opening one bundle at once share the temporary
// names; they must not trip over each other.
TEST(EnsureIdentityMembers, ConcurrentCallsInOneProcess) {
  // Four threads share one Manifest and one bundle, so each expansion's temporary and final names
  // collide across threads.
  Bundle b;
  b.movie("P_hevc.mov", kCrop, kCrop, kNT, "hevc");
  const std::string movie = b.movie("target_frames.mp4", kW, kH, kNT);
  const Manifest m = b.manifest(R"("P_hevc": "P_hevc.mov")");
  std::vector<std::string> errors(4);
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (std::string& err : errors) {
    threads.emplace_back([&m, &err] { err = errorOf([&] { ensureIdentityMembers(m); }); });
  }
  for (std::thread& t : threads) t.join();
  const std::string log = testing::internal::GetCapturedStderr();
  for (const std::string& err : errors) EXPECT_EQ(err, "(no error)");
  // Exactly two log lines, one for the prior and one for the canvas, means that only one thread
  // expanded each member.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;  // one expansion of each
  expandTargetFramesJpeg(movie, b / "direct", kNT, kW, kH);
  for (int i = 0; i < kNT; ++i) {
    const std::string name = canvasFramePath("", i);
    EXPECT_TRUE(readFile(b / ("target_frames" + name)) == readFile(b / ("direct" + name)));
  }
  // No per-thread temporaries remain, and both movies are kept.
  EXPECT_EQ(dirNames(b.dir()), (std::set<std::string>{"manifest.json", "P_hevc.mov", "P.f16",
                                                     "target_frames.mp4", "target_frames",
                                                     "direct"}));
}

// ---- the identity on an expanded bundle ----

TEST(Identity, MapsTheExpandedPrior) {
  Bundle b;
  b.movie("P_hevc.mov", kCrop, kCrop, kNT, "hevc");
  b.movie("target_frames.mp4", kW, kH, kNT);
  // Zero-filled members sized in proportion to kNT, written so that constructing Identity gets
  // past them; only the prior's content is checked.
  b.file("pooled64.f16", std::string(kNT * 131072, '\0'));
  b.file("M.f32", std::string(kNT * 6 * 4, '\0'));
  const Manifest m = b.manifest(R"("P_hevc": "P_hevc.mov")");
  // Constructing Identity runs the expansion itself; no explicit ensureIdentityMembers call
  // precedes it.
  Identity id(m);
  const std::string prior = readFile(b / "P.f16");
  // Three channels × 48 × 48 pixels × 2 bytes per half = 13824 bytes per frame.
  const size_t frameBytes = 3 * kCrop * kCrop * 2;
  ASSERT_EQ(prior.size(), kNT * frameBytes);
  for (int si = 0; si < kNT; ++si) {
    ASSERT_NE(id.P(si), nullptr);
    // P(si) must point at frame si's slice of the file, i.e. offset si × 13824.
    EXPECT_EQ(std::memcmp(id.P(si), prior.data() + si * frameBytes, frameBytes), 0) << si;
  }
  EXPECT_EQ(dirNames(b / "target_frames").size(), static_cast<size_t>(kNT));
}

}  // namespace
}  // namespace le
