/*
 * Tests for the bundle loader: the raw key scan of manifest text (keyHits, scalarValuePos),
 * manifest parsing and loading, the Identity view over the per-frame tables, and loadDrive. The
 * manifest helper builds the JSON text, and Tables writes a small but complete bundle into a
 * temporary directory. Each refusal test starts from a fresh bundle, damages one member and
 * compares the exact error text that errorOf catches. ScopedEnv sets or clears the stamp override
 * variable around each parse, so the environment a test runs in cannot change the outcome.
 */
#include "bundle/le_bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "test_util.h"

namespace le {
namespace {

using le::test::errorOf;

using manifest_key::keyHits;
using manifest_key::scalarValuePos;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// A valid manifest with `extra` spliced in before the closing brace and the
// keys named in `drop` removed.
std::string manifest(const std::string& extra = "", std::vector<std::string> drop = {}) {
  // Values are raw JSON text spliced in as they are, so string values carry their own quotes and
  // numbers stay unquoted.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"format", "\"le-bundle-v0\""}, {"agent", "\"ada\""}, {"NT", "240"},
      {"H", "1080"}, {"W", "1920"}, {"crop", "512"}, {"amount", "1.3"},
      {"sigma", "2.0"}, {"ksize", "13"}, {"frames", "100"},
      {"M_src_w", "1920"}, {"M_src_h", "1080"}};
  std::string s = "{";
  for (const auto& [k, v] : base) {
    // A name in drop that is not one of these keys is ignored, so callers can drop a key and then
    // supply their own spelling of it through extra.
    if (std::find(drop.begin(), drop.end(), k) != drop.end()) continue;
    // A size above 1 means something follows the opening brace, so the separator is written only
    // between pairs.
    if (s.size() > 1) s += ", ";
    s += "\"" + k + "\": " + v;
  }
  // For example, manifest(R"("crop_size": 256)", {"crop"}) gives every base pair except crop and
  // ends with , "crop_size": 256}.
  if (!extra.empty()) s += (s.size() > 1 ? ", " : "") + extra;
  return s + "}";
}

// The fourth "a" in the text is the value of "s". It is a string, not a key, so only four of the
// five spellings are hits.
TEST(KeyHits, PositionDepthAndScalar) {
  const std::string text = R"({"a": 1, "b": {"a": [1], "c": {"a" :  "x"}}, "s": "a", "a":})";
  auto hits = keyHits(text, "a");
  ASSERT_EQ(hits.size(), 4u);
  // The first "1" in the text is the root value, so pos is the first character of the value after
  // the colon and any spaces.
  EXPECT_EQ(hits[0].pos, text.find("1"));
  EXPECT_EQ(hits[0].depth, 1);
  EXPECT_TRUE(hits[0].scalar);
  EXPECT_EQ(hits[1].depth, 2);
  EXPECT_FALSE(hits[1].scalar);  // array value
  EXPECT_EQ(hits[2].depth, 3);
  // Spaces on both sides of the colon are skipped, and pos lands on the opening quote of a string
  // value.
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
  // The escaped quote inside the value of "x" does not close that string, so the "a" inside it is
  // never seen as a key.
  EXPECT_EQ(text.substr(hits[0].pos, 1), "7");
  // A key spelled with an escape is a different key.
  EXPECT_TRUE(keyHits(R"({"\u0057": 5})", "W").empty());
  // An unterminated string ends the scan.
  EXPECT_EQ(keyHits(R"({"a": 1, "b": "open, "a": 2})", "a").size(), 1u);
  // A value running into the end of the text is recorded as not scalar.
  auto tail = keyHits(R"({"a":   )", "a");
  // Only spaces follow the colon here, and the text ends where a value would start.
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_FALSE(tail[0].scalar);
}

// Among the scalar hits, a root hit is preferred. A single nested hit is accepted when there is no
// root hit. Hits whose value is an array or an object never count.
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
      // ASSERT stops here, so substr is never called with npos, which would throw.
      ASSERT_NE(pos, std::string::npos) << c.what;
      EXPECT_EQ(c.text.substr(pos, c.expect.size()), c.expect) << c.what;
    }
  }
}

// Byte positions are value offsets. In twoRoot the first 1920 starts at byte 6 and the second
// value at byte 17. The nested W is not counted, because two root hits are already ambiguous.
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
  // With no root hit, two nested hits are just as ambiguous. Both "frames" values start at bytes
  // 17 and 37.
  EXPECT_EQ(errorOf([&] { scalarValuePos(twoNested, "frames"); }),
            "manifest: key \"frames\" is AMBIGUOUS \xE2\x80\x94 2 scalar occurrences (byte 17, "
            "byte 37" + tail);
}

// The keys amount, sigma and ksize fill the unsharp fields. Every other key maps to the field of
// the same name, and dir is the path argument.
TEST(ParseManifest, ReadsEveryField) {
  Manifest m = parseManifest(manifest(), "/b");
  EXPECT_EQ(m.dir, "/b");
  EXPECT_EQ(m.agent, "ada");
  EXPECT_EQ(m.NT, 240);
  EXPECT_EQ(m.H, 1080);
  EXPECT_EQ(m.W, 1920);
  EXPECT_EQ(m.crop, 512);
  EXPECT_FLOAT_EQ(m.unsharpAmount, 1.3f);
  EXPECT_FLOAT_EQ(m.unsharpSigma, 2.0f);
  EXPECT_EQ(m.unsharpKsize, 13);
  EXPECT_EQ(m.frames, 100);
  EXPECT_EQ(m.M_src_w, 1920);
  EXPECT_EQ(m.M_src_h, 1080);
}

TEST(ParseManifest, SpellingsTruncationAndNesting) {
  // Cleared so that only the manifest text decides each case.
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
       [](auto& m) { EXPECT_EQ(m.unsharpKsize, -3); }},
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
    // Manifest must be default-constructible for this. The ASSERT ends the whole test on the first
    // case that throws, and SCOPED_TRACE names that case.
    ASSERT_NO_THROW(m = parseManifest(c.text, "/b"));
    c.check(m);
  }
}

// A non-scalar value counts as missing, as the crop array shows. A quoted number reads as 0 and
// fails the dims check instead of the key check.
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
      // rfind with position 0 can only match at the start, so this is a prefix test on the
      // ambiguity message.
      EXPECT_EQ(err.rfind("manifest: key \"W\" is AMBIGUOUS", 0), 0u) << err;
    } else {
      EXPECT_EQ(err, c.message);
    }
  }
}

// Only the exact value "1" enables the override. Unset, "true", "11" and the empty string all give
// the same refusal. With "1" both stamp fields take the canvas size W x H, and one warning line
// goes to stderr.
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
    // An empty optional leaves the variable unset, as the "(unset)" label for that case shows.
    ScopedEnv env("CORVANE2_MSRC_MISSING_OK", value);
    EXPECT_EQ(errorOf([&] { parseManifest(text, "/b"); }), refusal) << value.value_or("(unset)");
  }
  ScopedEnv env("CORVANE2_MSRC_MISSING_OK", "1");
  // Capture must start before parsing so the warning is caught, and each CaptureStderr needs a
  // matching GetCapturedStderr.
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
  // M_src_w is present as 1280, but M_src_h is missing. Both fields still end up as the canvas
  // size 1920x1080, not 1280.
  Manifest half = parseManifest(manifest(R"("M_src_w": 1280)", {"M_src_w", "M_src_h"}), "/b");
  // The warning is discarded here; capturing it only keeps it out of the test output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(half.M_src_w, 1920);
  EXPECT_EQ(half.M_src_h, 1080);
}

TEST(LoadManifest, FromDirectoryAndContainer) {
  TempDir d;
  // A directory without a manifest is refused with the path of manifest.json inside it.
  EXPECT_EQ(errorOf([&] { loadManifest(d.path()); }), "cannot open " + (d / "manifest.json"));
  writeFile(d / "b/manifest.json", manifest());
  EXPECT_EQ(loadManifest(d / "b").NT, 240);

  // The container case runs with LE_PKV_UNWRAP_ROOT cleared, so the setting this test runs under
  // does not change it.
  ScopedEnv noRoot("LE_PKV_UNWRAP_ROOT", std::nullopt);
  writeFile(d / "c.pkv", test::pkvBytes({{"manifest.json", manifest(R"("frame_count": 7)", {"NT"})}}));
  Manifest m = loadManifest(d / "c");
  // Asked for d/c with only d/c.pkv on disk, the loader reports d/c.lebundle as the bundle
  // directory.
  EXPECT_EQ(m.dir, d / "c.lebundle");
  EXPECT_EQ(m.NT, 7);
}

// ---- identity and drive tables ----

std::string bytePattern(size_t n, int seed) {
  std::string s(n, '\0');
  // Without the i >> 11 term the bytes repeat every 256, so frame 0 and frame 1 of pooled64
  // (131072 bytes apart) would be identical. At i = 131072 that term adds 64, so an
  // off-by-one-frame pointer fails memcmp. The seed makes each file differ from the others.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 11)) & 0xFF);
  return s;
}

template <typename T>
std::string bytesOf(const std::vector<T>& v) {
  // The elements are copied byte for byte in host order, which is what the .f32 and .i32 readers
  // are given.
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// A bundle of two canvas frames with 4 x 4 crops and three drive rows, every
// table the size its manifest implies. Tests damage one member at a time.
class Tables {
 public:
  static constexpr int kNT = 2;
  static constexpr int kCrop = 4;
  static constexpr int kRows = 3;

  explicit Tables(const std::string& stamp = R"("M_src_w": 1920, "M_src_h": 1080)") {
    // The dropped keys are added back with small values, and the caller's stamp text supplies both
    // stamp keys. The default stamp equals the 1920x1080 canvas, so M is not rescaled.
    writeFile(dir_ / "manifest.json",
              manifest(R"("NT": 2, "crop": 4, "frames": 3, )" + stamp,
                       {"NT", "crop", "frames", "M_src_w", "M_src_h"}));
    // 131072 bytes per frame for two frames.
    writeFile(dir_ / "pooled64.f16", bytePattern(kNT * 131072, 1));
    // 3 * 4 * 4 halves of 2 bytes each make 96 bytes per frame, 192 in all.
    writeFile(dir_ / "P.f16", bytePattern(kNT * 3 * kCrop * kCrop * 2, 2));
    // Twelve floats, six per frame.
    writeFile(dir_ / "M.f32", bytesOf(m_));
    // Each drive row holds 63 floats, and three rows match frames = 3.
    writeFile(dir_ / "drive/xs.f32", bytesOf(std::vector<float>(kRows * 63, 0.25f)));
    writeFile(dir_ / "drive/xd.f32", bytesOf(std::vector<float>(kRows * 63, -0.5f)));
    // Every source index lies in [0, kNT), so the intact bundle loads.
    writeFile(dir_ / "drive/si.i32", bytesOf(std::vector<int32_t>{1, 0, 1}));
    // A populated canvas: expansion has nothing to do.
    writeFile(dir_ / "target_frames/frame_000001.jpg", "jpeg");
  }
  std::string operator/(const std::string& rel) const { return dir_ / rel; }
  // The bundle is read from disk on each call, so damage done after construction is what the
  // loader sees.
  Manifest load() const { return loadManifest(dir_.path()); }
  const std::vector<float>& storedM() const { return m_; }

 private:
  TempDir dir_;
  // Distinct values, so reading a neighbouring element or the wrong frame's matrix shows up as a
  // mismatch.
  std::vector<float> m_ = {0.5f, -0.25f, 100.0f, 0.125f, 0.75f, -33.0f,
                           1.1f, 0.3f,   7.7f,   -2.2f,  0.9f,  412.6f};
};

// Per-frame strides: 131072 bytes into pooled64, 96 bytes into P and 6 floats into M.
TEST(Identity, PointsAtEachFramesRows) {
  Tables t;
  Identity id(t.load());
  EXPECT_EQ(id.nt, 2);
  EXPECT_EQ(id.crop, 4);
  const std::string pooled = test::readFile(t / "pooled64.f16");
  const std::string prior = test::readFile(t / "P.f16");
  for (int si = 0; si < Tables::kNT; ++si) {
    EXPECT_EQ(std::memcmp(id.pooled64(si), pooled.data() + si * 131072, 131072), 0) << si;
    EXPECT_EQ(std::memcmp(id.P(si), prior.data() + si * 96, 96), 0) << si;
    for (int k = 0; k < 6; ++k) EXPECT_EQ(id.M(si)[k], t.storedM()[si * 6 + k]);
  }
  // No synthesised feature file is present, so fsRed has nothing to point at.
  EXPECT_EQ(id.fsRed(0), nullptr);
}

// With the prior gone, P gives null for every frame, and fsRed points into feature_synth.f16 at
// 524288 bytes per frame.
TEST(Identity, SynthesisedFeaturesWithoutPrior) {
  Tables t;
  ::unlink((t / "P.f16").c_str());
  writeFile(t / "feature_synth.f16", bytePattern(Tables::kNT * 524288, 3));
  Identity id(t.load());
  EXPECT_EQ(id.P(0), nullptr);
  EXPECT_EQ(id.P(1), nullptr);
  const std::string synth = test::readFile(t / "feature_synth.f16");
  ASSERT_NE(id.fsRed(1), nullptr);
  EXPECT_EQ(std::memcmp(id.fsRed(1), synth.data() + 524288, 524288), 0);
}

// Sizes must match the manifest exactly, one byte either way. The reported path is the file the
// loader read, which is why the pooled_features.f16 case names that file once pooled64.f16 is
// gone.
TEST(Identity, RefusesTablesOfTheWrongSize) {
  const struct {
    const char* what;
    const char* file;  // as written, before any renaming
    std::function<void(const Tables&)> damage;
    const char* message;  // prefix; the path of `file` follows
  } cases[] = {
      {"pooled64 one byte long", "pooled64.f16",
       [](const Tables& t) { writeFile(t / "pooled64.f16", bytePattern(2 * 131072 + 1, 1)); },
       "size mismatch "},
      {"pooled64 one byte short", "pooled64.f16",
       [](const Tables& t) { writeFile(t / "pooled64.f16", bytePattern(2 * 131072 - 1, 1)); },
       "size mismatch "},
      {"pooled64 missing", "pooled64.f16",
       [](const Tables& t) { ::unlink((t / "pooled64.f16").c_str()); }, "cannot open "},
      {"pooled64 under its current-layout name, one byte long", "pooled_features.f16",
       [](const Tables& t) {
         ::unlink((t / "pooled64.f16").c_str());
         writeFile(t / "pooled_features.f16", bytePattern(2 * 131072 + 1, 1));
       },
       "size mismatch "},
      {"prior one byte long", "P.f16",
       [](const Tables& t) { writeFile(t / "P.f16", bytePattern(2 * 96 + 1, 2)); },
       "size mismatch "},
      {"prior empty", "P.f16", [](const Tables& t) { writeFile(t / "P.f16", ""); },
       "size mismatch "},
      {"synthesised features one frame short", "fs_red.f16",
       [](const Tables& t) { writeFile(t / "fs_red.f16", bytePattern(524288, 3)); },
       "size mismatch "},
      {"paste matrices one float short", "M.f32",
       [](const Tables& t) { writeFile(t / "M.f32", std::string(11 * 4, '\0')); },
       "size mismatch "},
      {"paste matrices one byte long", "M.f32",
       [](const Tables& t) { writeFile(t / "M.f32", std::string(12 * 4 + 1, '\0')); },
       "size mismatch "},
      {"paste matrices missing", "M.f32",
       [](const Tables& t) { ::unlink((t / "M.f32").c_str()); }, "cannot open "},
  };
  for (const auto& c : cases) {
    // A new bundle for each case, so the damage from one case never carries into the next.
    Tables t;
    c.damage(t);
    EXPECT_EQ(errorOf([&] { Identity id(t.load()); }), c.message + (t / c.file)) << c.what;
  }
}

// A crop so large that the prior's size overflows: no file matches it.
TEST(Identity, PriorSizeOverflowIsAMismatch) {
  // With crop = 2e9, the prior size 2 * 3 * crop * crop * 2 does not fit a 64-bit count. The test
  // expects that to be reported as a size mismatch on P.f16.
  Tables t;
  Manifest m = t.load();
  m.crop = 2000000000;
  EXPECT_EQ(errorOf([&] { Identity id(m); }), "size mismatch " + (t / "P.f16"));
}

// The first three elements of each matrix scale by W / M_src_w and the last three by H / M_src_h.
// The product is formed in double and rounded once to float. Bits are compared, so the NaN payload
// and -0.0 are checked too, where float equality would fail on NaN.
TEST(Identity, RescalesThePasteMatricesToTheCanvas) {
  const uint32_t quietNanWithPayload = 0x7FC12345u;
  float nan;
  // memcpy carries the exact bit pattern into the float, payload included.
  std::memcpy(&nan, &quietNanWithPayload, 4);
  const std::vector<float> stored = {0.1f, -0.0f, nan, 1e-30f, 3.3f, -7.9f};
  const struct {
    const char* what;
    int srcW, srcH, w, h;
  } cases[] = {
      {"1280x720 authored, 1920x1080 canvas", 1280, 720, 1920, 1080},
      {"authored on this canvas", 1920, 1080, 1920, 1080},
      {"thirds", 3, 7, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tables t;
    writeFile(t / "M.f32", bytesOf(std::vector<float>{stored.begin(), stored.end()}) +
                               bytesOf(std::vector<float>{stored.begin(), stored.end()}));
    Manifest m = t.load();
    m.M_src_w = c.srcW;
    m.M_src_h = c.srcH;
    m.W = c.w;
    m.H = c.h;
    Identity id(m);
    // For example, 1280 to 1920 gives sx = 1.5, and 0.1f becomes 0.15 in double before rounding to
    // float.
    const double sx = static_cast<double>(c.w) / c.srcW;
    const double sy = static_cast<double>(c.h) / c.srcH;
    for (int si = 0; si < 2; ++si) {
      for (int k = 0; k < 6; ++k) {
        // When the stamp equals the canvas, the stored bits are expected unchanged.
        const float expect = c.srcW == c.w && c.srcH == c.h
                                 ? stored[k]
                                 : static_cast<float>(stored[k] * (k < 3 ? sx : sy));
        uint32_t got, want;
        std::memcpy(&got, &id.M(si)[k], 4);
        std::memcpy(&want, &expect, 4);
        EXPECT_EQ(got, want) << "frame " << si << " element " << k;
      }
    }
  }
  // The double product differs from a float one here, so the case above
  // tells the two apart.
  EXPECT_NE(static_cast<float>(3.3f * (1000.0 / 7)), 3.3f * static_cast<float>(1000.0 / 7));
}

// Identity checks the stamp itself, so a Manifest edited after parsing is refused when it is used.
TEST(Identity, RefusesMatricesWithoutAStamp) {
  Tables t;
  Manifest m = t.load();
  m.M_src_w = 0;
  EXPECT_EQ(errorOf([&] { Identity id(m); }),
            "le::Identity: manifest carries no paste-space stamp (M_src_w/M_src_h) \u2014 "
            "refusing to paste M without knowing the space it was authored in");
}

// n equals the manifest's frames. si holds one index per row, and xs and xd hold 63 floats per
// row.
TEST(LoadDrive, ReadsEveryRow) {
  Tables t;
  Drive d = loadDrive(t.load());
  EXPECT_EQ(d.n, 3);
  EXPECT_EQ(d.si, (std::vector<int32_t>{1, 0, 1}));
  EXPECT_EQ(d.xs, std::vector<float>(3 * 63, 0.25f));
  EXPECT_EQ(d.xd, std::vector<float>(3 * 63, -0.5f));
}

TEST(LoadDrive, Refusals) {
  const struct {
    const char* what;
    std::function<void(const Tables&)> damage;
    std::function<std::string(const Tables&)> message;
  } cases[] = {
      {"si equal to NT",
       [](const Tables& t) { writeFile(t / "drive/si.i32", bytesOf(std::vector<int32_t>{1, 2, 0})); },
       [](const Tables&) { return std::string("drive: si out of range"); }},
      {"negative si",
       [](const Tables& t) { writeFile(t / "drive/si.i32", bytesOf(std::vector<int32_t>{0, -1, 0})); },
       [](const Tables&) { return std::string("drive: si out of range"); }},
      {"one si too many",
       [](const Tables& t) { writeFile(t / "drive/si.i32", bytesOf(std::vector<int32_t>{0, 1, 0, 1})); },
       [](const Tables& t) { return "size mismatch " + (t / "drive/si.i32"); }},
      {"xs one byte short",
       [](const Tables& t) { writeFile(t / "drive/xs.f32", std::string(3 * 63 * 4 - 1, '\0')); },
       [](const Tables& t) { return "size mismatch " + (t / "drive/xs.f32"); }},
      {"xd missing", [](const Tables& t) { ::unlink((t / "drive/xd.f32").c_str()); },
       [](const Tables& t) { return "cannot open " + (t / "drive/xd.f32"); }},
      {"current-layout si with a byte too many",
       [](const Tables& t) {
         ::unlink((t / "drive/si.i32").c_str());
         writeFile(t / "idle_loop/source_index.i32", std::string(3 * 4 + 1, '\0'));
       },
       [](const Tables& t) { return "size mismatch " + (t / "idle_loop/source_index.i32"); }},
  };
  for (const auto& c : cases) {
    Tables t;
    c.damage(t);
    EXPECT_EQ(errorOf([&] { loadDrive(t.load()); }), c.message(t)) << c.what;
  }
}

TEST(LoadDrive, FrameCountsAtTheEdges) {
  Tables t;
  Manifest m = t.load();
  m.frames = 0;
  // With frames = 0 the 3-row files no longer fit. xs is checked first, so its path is the one in
  // the message.
  EXPECT_EQ(errorOf([&] { loadDrive(m); }), "size mismatch " + (t / "drive/xs.f32"));
  // Empty tables match zero rows, and the loader returns an empty Drive instead of refusing.
  for (const char* f : {"drive/xs.f32", "drive/xd.f32", "drive/si.i32"}) writeFile(t / f, "");
  Drive empty = loadDrive(m);
  EXPECT_EQ(empty.n, 0);
  EXPECT_TRUE(empty.xs.empty() && empty.xd.empty() && empty.si.empty());
  // A negative count must not turn into a huge one.
  m.frames = -1;
  EXPECT_EQ(errorOf([&] { loadDrive(m); }),
            "drive: the manifest says -1 frames \u2014 a negative row count, refusing");
}

}  // namespace
}  // namespace le
