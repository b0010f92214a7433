#include "bundle/le_bundle.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "test_util.h"

namespace le {
namespace {

using manifest_key::keyHits;
using manifest_key::scalarValuePos;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// A valid manifest with `extra` spliced in before the closing brace and the
// keys named in `drop` removed.
std::string manifest(const std::string& extra = "", std::vector<std::string> drop = {}) {
  const std::vector<std::pair<std::string, std::string>> base = {
      {"format", "\"le-bundle-v0\""}, {"agent", "\"ada\""}, {"NT", "240"},
      {"H", "1080"}, {"W", "1920"}, {"crop", "512"}, {"amount", "1.3"},
      {"sigma", "2.0"}, {"ksize", "13"}, {"frames", "100"},
      {"M_src_w", "1920"}, {"M_src_h", "1080"}};
  std::string s = "{";
  for (const auto& [k, v] : base) {
    if (std::find(drop.begin(), drop.end(), k) != drop.end()) continue;
    if (s.size() > 1) s += ", ";
    s += "\"" + k + "\": " + v;
  }
  if (!extra.empty()) s += (s.size() > 1 ? ", " : "") + extra;
  return s + "}";
}

TEST(KeyHits, PositionDepthAndScalar) {
  const std::string text = R"({"a": 1, "b": {"a": [1], "c": {"a" :  "x"}}, "s": "a", "a":})";
  auto hits = keyHits(text, "a");
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].pos, text.find("1"));
  EXPECT_EQ(hits[0].depth, 1);
  EXPECT_TRUE(hits[0].scalar);
  EXPECT_EQ(hits[1].depth, 2);
  EXPECT_FALSE(hits[1].scalar);  // array value
  EXPECT_EQ(hits[2].depth, 3);
  EXPECT_EQ(hits[2].pos, text.find("\"x\""));
  EXPECT_TRUE(hits[2].scalar);
  // A missing value: the closing brace is where the value would start, and
  // only "[" or "{" make a value non-scalar.
  EXPECT_EQ(hits[3].pos, text.size() - 1);
  EXPECT_TRUE(hits[3].scalar);
}

TEST(KeyHits, StringsAreOpaque) {
  // Brackets and quoted keys inside strings do not count; escapes are skipped.
  const std::string text = R"({"x": "{[\"a\": 5", "a": 7})";
  auto hits = keyHits(text, "a");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].depth, 1);
  EXPECT_EQ(text.substr(hits[0].pos, 1), "7");
  // A key spelled with an escape is a different key.
  EXPECT_TRUE(keyHits(R"({"\u0057": 5})", "W").empty());
  // An unterminated string ends the scan.
  EXPECT_EQ(keyHits(R"({"a": 1, "b": "open, "a": 2})", "a").size(), 1u);
  // A value running into the end of the text is recorded as not scalar.
  auto tail = keyHits(R"({"a":   )", "a");
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_FALSE(tail[0].scalar);
}

TEST(ScalarValuePos, PicksTheOneCandidate) {
  const struct {
    const char* what;
    const char* key;
    std::string text;
    std::string expect;  // the value text at the position, or "npos"
  } cases[] = {
      {"root wins over nested", "NT", R"({"n": {"NT": 12}, "NT": 240})", "240"},
      {"nested once is accepted", "frames", R"({"n": {"frames": 7}})", "7"},
      {"arrays never count", "NT", R"({"NT": [1], "n": {"NT": 3}})", "3"},
      {"absent", "NT", R"({"x": 1})", "npos"},
      {"only non-scalar", "crop", R"({"crop": {"a": 1}})", "npos"},
      {"a string value is not a key", "W", R"({"x": "W", "y": 2})", "npos"},
  };
  for (const auto& c : cases) {
    size_t pos = scalarValuePos(c.text, c.key);
    if (c.expect == "npos") {
      EXPECT_EQ(pos, std::string::npos) << c.what;
    } else {
      ASSERT_NE(pos, std::string::npos) << c.what;
      EXPECT_EQ(c.text.substr(pos, c.expect.size()), c.expect) << c.what;
    }
  }
}

TEST(ScalarValuePos, AmbiguityNamesCountAndPositions) {
  const std::string tail =
      "). A loader that picks one silently installs a number nobody checks. Rename the "
      "colliding key (a nested block must not reuse a name the bundle loader reads: "
      "NT/frame_count, H, W, crop/crop_size, amount, sigma, ksize, frames, "
      "M_src_w/paste_source_width, M_src_h/paste_source_height), or produce the bundle with "
      "the legacy manifest layout.";
  const std::string twoRoot = R"({"W": 1920, "W": 1080, "n": {"W": 5}})";
  EXPECT_EQ(errorOf([&] { scalarValuePos(twoRoot, "W"); }),
            "manifest: key \"W\" is AMBIGUOUS \xE2\x80\x94 2 scalar occurrences (byte 6, byte 17" +
                tail);
  const std::string twoNested = R"({"a": {"frames": 1}, "b": {"frames": 2}})";
  EXPECT_EQ(errorOf([&] { scalarValuePos(twoNested, "frames"); }),
            "manifest: key \"frames\" is AMBIGUOUS \xE2\x80\x94 2 scalar occurrences (byte 17, "
            "byte 37" + tail);
}

TEST(ParseManifest, ReadsEveryField) {
  Manifest m = parseManifest(manifest(), "/b");
  EXPECT_EQ(m.dir, "/b");
  EXPECT_EQ(m.agent, "ada");
  EXPECT_EQ(m.NT, 240);
  EXPECT_EQ(m.H, 1080);
  EXPECT_EQ(m.W, 1920);
  EXPECT_EQ(m.crop, 512);
  EXPECT_FLOAT_EQ(m.unsharp.amount, 1.3f);
  EXPECT_FLOAT_EQ(m.unsharp.sigma, 2.0f);
  EXPECT_EQ(m.unsharp.ksize, 13);
  EXPECT_EQ(m.frames, 100);
  EXPECT_EQ(m.M_src_w, 1920);
  EXPECT_EQ(m.M_src_h, 1080);
}

TEST(ParseManifest, SpellingsTruncationAndNesting) {
  ScopedEnv noOverride("CORVANE2_MSRC_MISSING_OK", std::nullopt);
  const struct {
    const char* what;
    std::string text;
    std::function<void(const Manifest&)> check;
  } cases[] = {
      {"nested NT does not shadow the root",
       manifest(R"("dorurav": {"NT": 12})"), [](auto& m) { EXPECT_EQ(m.NT, 240); }},
      {"frames only nested", manifest(R"("blk": {"frames": 33})", {"frames"}),
       [](auto& m) { EXPECT_EQ(m.frames, 33); }},
      {"crop_size alone", manifest(R"("crop_size": 256)", {"crop"}),
       [](auto& m) { EXPECT_EQ(m.crop, 256); }},
      {"frame_count alone", manifest(R"("frame_count": 50)", {"NT"}),
       [](auto& m) { EXPECT_EQ(m.NT, 50); }},
      {"NT wins over frame_count", manifest(R"("frame_count": 50)"),
       [](auto& m) { EXPECT_EQ(m.NT, 240); }},
      {"sentinel NT falls back to frame_count", manifest(R"("frame_count": 9, "NT": -1e300)", {"NT"}),
       [](auto& m) { EXPECT_EQ(m.NT, 9); }},
      {"fractional H truncates", manifest(R"("H": 719.9)", {"H"}),
       [](auto& m) { EXPECT_EQ(m.H, 719); }},
      {"negative fraction truncates toward zero", manifest(R"("ksize": -3.7)", {"ksize"}),
       [](auto& m) { EXPECT_EQ(m.unsharp.ksize, -3); }},
      {"mixed stamp spellings",
       manifest(R"("paste_source_width": 1280, "M_src_h": 720)", {"M_src_w", "M_src_h"}),
       [](auto& m) {
         EXPECT_EQ(m.M_src_w, 1280);
         EXPECT_EQ(m.M_src_h, 720);
       }},
      {"huge numbers saturate instead of overflowing", manifest(R"("frames": 1e300)", {"frames"}),
       [](auto& m) { EXPECT_EQ(m.frames, INT_MAX); }},
      {"whitespace around the colon", R"({ "format" :"le-bundle-v0","agent":"a","NT"
         :	3,"H":2,"W":2,"crop":2,"amount":0,"sigma":0,"ksize":1,"frames":0,"M_src_w":2,"M_src_h":2})",
       [](auto& m) { EXPECT_EQ(m.NT, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m;
    ASSERT_NO_THROW(m = parseManifest(c.text, "/b"));
    c.check(m);
  }
}

TEST(ParseManifest, Refusals) {
  ScopedEnv noOverride("CORVANE2_MSRC_MISSING_OK", std::nullopt);
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"wrong format", manifest(R"("format": "le-bundle-v1")", {"format"}),
       "not an le-bundle-v0: /b"},
      {"missing format", manifest("", {"format"}), "manifest: missing key format"},
      {"format not a string", manifest(R"("format": 5)", {"format", "agent"}),
       "manifest: bad string format"},
      {"missing agent", manifest("", {"agent"}), "manifest: missing key agent"},
      {"missing both NT spellings", manifest("", {"NT"}), "manifest: missing key NT/frame_count"},
      {"crop as array", manifest(R"("crop": [512])", {"crop"}),
       "manifest: missing key crop/crop_size"},
      {"missing H", manifest("", {"H"}), "manifest: missing key H"},
      {"missing sigma", manifest("", {"sigma"}), "manifest: missing key sigma"},
      {"missing frames", manifest("", {"frames"}), "manifest: missing key frames"},
      {"quoted NT reads 0", manifest(R"("NT": "240")", {"NT"}), "manifest: bad dims"},
      {"zero width", manifest(R"("W": 0)", {"W"}), "manifest: bad dims"},
      {"NaN crop", manifest(R"("crop": nan)", {"crop"}), "manifest: bad dims"},
      {"negative huge H", manifest(R"("H": -1e30)", {"H"}), "manifest: bad dims"},
      {"zero stamp", manifest(R"("M_src_w": 0)", {"M_src_w"}),
       "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {"non-numeric stamp", manifest(R"("M_src_h": null)", {"M_src_h"}),
       "manifest: bad paste-space stamp (M_src_w/M_src_h must be > 0)"},
      {"two root W", manifest(R"("W": 1280)"), ""},  // checked by prefix below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err = errorOf([&] { parseManifest(c.text, "/b"); });
    if (c.message.empty()) {
      EXPECT_EQ(err.rfind("manifest: key \"W\" is AMBIGUOUS", 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.message);
    }
  }
}

TEST(ParseManifest, MissingStampNeedsExactlyOne) {
  const std::string text = manifest("", {"M_src_w", "M_src_h"});
  const std::string refusal =
      "/b/manifest.json declares no paste-space stamp (M_src_w/M_src_h, aka "
      "paste_source_width/height) \xE2\x80\x94 the canvas is 1920x1080, so M cannot be placed: "
      "absence is not evidence that M was authored at that size. Re-stamp the bundle "
      "(models/corvane-2/inference/backfill_msrc.py), or set CORVANE2_MSRC_MISSING_OK=1 to "
      "restore the legacy assumption.";
  for (std::optional<std::string> value :
       {std::optional<std::string>{}, std::optional<std::string>{"true"},
        std::optional<std::string>{"11"}, std::optional<std::string>{""}}) {
    ScopedEnv env("CORVANE2_MSRC_MISSING_OK", value);
    EXPECT_EQ(errorOf([&] { parseManifest(text, "/b"); }), refusal) << value.value_or("(unset)");
  }
  ScopedEnv env("CORVANE2_MSRC_MISSING_OK", "1");
  testing::internal::CaptureStderr();
  Manifest m = parseManifest(text, "/b");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m.M_src_w, 1920);
  EXPECT_EQ(m.M_src_h, 1080);
  EXPECT_EQ(log,
            "[le] WARNING CORVANE2_MSRC_MISSING_OK=1: /b/manifest.json carries no paste-space "
            "stamp; ASSUMING M was authored on this 1920x1080 canvas. If it was not, the face "
            "pastes off-target (kesh#144) and nothing will say so.\n");
  // Half a stamp is no stamp: the override replaces both dimensions.
  testing::internal::CaptureStderr();
  Manifest half = parseManifest(manifest(R"("M_src_w": 1280)", {"M_src_w", "M_src_h"}), "/b");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(half.M_src_w, 1920);
  EXPECT_EQ(half.M_src_h, 1080);
}

TEST(LoadManifest, FromDirectoryAndContainer) {
  TempDir d;
  EXPECT_EQ(errorOf([&] { loadManifest(d.path()); }), "cannot open " + (d / "manifest.json"));
  writeFile(d / "b/manifest.json", manifest());
  EXPECT_EQ(loadManifest(d / "b").NT, 240);

  ScopedEnv noRoot("LE_PKV_UNWRAP_ROOT", std::nullopt);
  writeFile(d / "c.pkv", test::pkvBytes({{"manifest.json", manifest(R"("frame_count": 7)", {"NT"})}}));
  Manifest m = loadManifest(d / "c");
  EXPECT_EQ(m.dir, d / "c.lebundle");
  EXPECT_EQ(m.NT, 7);
}

}  // namespace
}  // namespace le
