/*
 * Tests the a2x session through its C calls and through the A2xSession class, checking each
 * against fixture bundles, numpy reference outputs and the error strings it must report. The A2x
 * fixture pins the process environment for each test: the legacy speech encoder, with no
 * right-context, priming, CUDA or short-window override. Tests that need something else add their
 * own ScopedEnv on top. Streaming tests follow push, then avail and pull, then finish. drain
 * collects frames until total() is reached, and Frames compares two runs bit for bit. Error tests
 * read le_a2x_last_error right after each call, and the successful calls checked leave it empty.
 */
#include "audio/le_a2x.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/a2x_fixtures.h"
#include "le/le_a2x.h"

namespace le {
namespace {

using le::test::a2xFixture;
using le::test::legacyEncoder;
using le::test::pairHead;
using le::test::pairTrunk;
using le::test::BundleCopy;
using le::test::readFloatFile;
using le::test::ScopedEnv;
using le::test::stderrOf;

// Floats per frame in each xs and xd row; every frame buffer is sized frames * kKp.
constexpr int kKp = 63;
// The deltas are about 0.03 at most; ONNX Runtime and numpy agree to float
// rounding, a frame decoded from other features would not.
constexpr double kDeltaTolerance = 2e-5;

// Passed to ScopedEnv where a variable must be absent for the scope, as the "$W2V_ONNX not set"
// error below shows.
std::optional<std::string> unset() { return std::nullopt; }

// Every frame a stream delivered, in order.
struct Frames {
  // idx holds one track index per frame, xs and xd hold kKp floats per frame back to back, and wn
  // holds one float per frame.
  std::vector<int> idx;
  std::vector<float> xs;
  std::vector<float> xd;
  std::vector<float> wn;
  size_t count() const { return idx.size(); }
  // Floats are compared with memcmp, so equality means identical bits: +0 and -0 differ and a
  // tolerance is never applied.
  bool operator==(const Frames& o) const {
    auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
    };
    return idx == o.idx && same(xs, o.xs) && same(xd, o.xd) && same(wn, o.wn);
  }
};

// Pulls up to `max` frames once; returns the count.
int pullInto(A2xSession& s, Frames& f, int max) {
  // The scratch buffers are sized for max frames, and only the first n returned rows are copied
  // out.
  std::vector<int> idx(static_cast<size_t>(max));
  std::vector<float> xs(static_cast<size_t>(max) * kKp), xd(xs.size()), wn(idx.size());
  // pull returns how many frames it delivered, 0 when none are ready; failures are read from
  // computeError, not from this count.
  const int n = s.pull(idx.data(), xs.data(), xd.data(), wn.data(), max);
  for (int i = 0; i < n; ++i) {
    f.idx.push_back(idx[i]);
    // Copies frame i's row, e.g. i = 2 takes xs[126, 189).
    f.xs.insert(f.xs.end(), xs.begin() + i * kKp, xs.begin() + (i + 1) * kKp);
    f.xd.insert(f.xd.end(), xd.begin() + i * kKp, xd.begin() + (i + 1) * kKp);
    f.wn.push_back(wn[i]);
  }
  return n;
}

// After finish: avail and pull until the total is delivered.
void drain(A2xSession& s, Frames& f) {
  // total() is -1 before finish, so called earlier the loop never runs and the assert below fails;
  // the guard turns a session that never reaches total into a failure instead of a hang.
  for (int guard = 0; static_cast<int64_t>(f.count()) < s.total() && guard < 10000; ++guard) {
    // avail's error is checked before each pull, so a compute failure stops the drain at once
    // rather than after 10000 rounds.
    s.avail();
    ASSERT_EQ(s.computeError(), "");
    pullInto(s, f, 32);
  }
  // An ASSERT in a void helper only returns from drain; the caller keeps running with the failure
  // recorded.
  ASSERT_EQ(static_cast<int64_t>(f.count()), s.total());
}

// The fixture is raw float32 samples, read as one utterance.
std::vector<float> speechSamples() { return readFloatFile(a2xFixture("speech.f32")); }

// A session over a frontend of its own: legacy, or with the short-window
// pair of the fixtures.
struct Stream {
  // Members are built in declaration order, so frontend is default-constructed before the
  // constructor body sets the variables; session is declared last, so it is destroyed first, while
  // frontend and the variables still exist.
  std::unique_ptr<ScopedEnv> trunk, head;
  w2v::Frontend frontend;
  std::unique_ptr<A2xSession> session;
  // shortWindow sets LE_A2X_W2V_WIN_ONNX to the pair's trunk, otherwise removes it; the head
  // variable is always set, so only the trunk decides which windows the session uses.
  Stream(const std::string& bundle, bool shortWindow) {
    trunk = std::make_unique<ScopedEnv>(
        "LE_A2X_W2V_WIN_ONNX", shortWindow ? std::optional<std::string>(pairTrunk()) : unset());
    head = std::make_unique<ScopedEnv>("LE_A2X_W2V_HEAD_ONNX", pairHead());
    // The session is constructed only after both variables are in place.
    session = std::make_unique<A2xSession>(bundle, 1, frontend);
  }
};

class A2x : public testing::Test {
 protected:
  // Every fixture member holds its variable for the whole test, and the tests below rely on these
  // values unless they open a ScopedEnv of their own.
  ScopedEnv w2v_{"W2V_ONNX", legacyEncoder()};
  ScopedEnv right_{"LE_A2X_W2V_RIGHT", unset()};
  ScopedEnv prime_{"LE_A2X_SILENCE_PRIME", unset()};
  ScopedEnv cuda_{"LE_A2X_CUDA", unset()};
  // The process-wide frontend of the C calls stays on the legacy windows.
  ScopedEnv trunk_{"LE_A2X_W2V_WIN_ONNX", unset()};
  ScopedEnv head_{"LE_A2X_W2V_HEAD_ONNX", unset()};
};

// ---- the meta reader ---------------------------------------------------------

TEST(A2xMeta, ReadsTheFirstKeyAnywhere) {
  // jsonInt(text, key, 256) returns the fallback 256 only when the quoted key never appears with a
  // ':' after it; once key and colon are found, unparsable or missing values give 0, fractions are
  // cut and out-of-range values clamp to the int limits.
  const struct {
    const char* text;
    const char* key;
    int expected;
  } cases[] = {
      {R"({"h": 64})", "h", 64},
      {R"({"x": {"h":  -3}, "h": 9})", "h", -3},      // first occurrence, at any depth
      {R"({"hh": 1, "h": 2})", "h", 2},               // quoted key, whole
      {"{\"h\"\n:\t\n 17,}", "h", 17},                // blanks skipped
      {R"({"h": +5})", "h", 5},
      {R"({"h": "12"})", "h", 0},                     // a string is not a number
      {R"({"h": 12.9})", "h", 12},
      {R"({"h": 99999999999999})", "h", 2147483647},  // clamped
      {R"({"h": -99999999999999})", "h", -2147483648},
      {R"({"h": )", "h", 0},                          // text ends at the value
      {R"({"h")", "h", 256},                          // no ':' after the key
      {R"({"window": 2})", "h", 256},
      {R"({"a": "h", "b": 1, "h": 6})", "h", 1},     // a value spelt like the key counts
      {"", "h", 256},
  };
  for (const auto& c : cases) {
    // The text is streamed with each failure so the failing case is named.
    EXPECT_EQ(jsonInt(c.text, c.key, 256), c.expected) << c.text;
  }
  // width reads true as 1 and false as 0, takes numbers as they are, and gives 0 when the key is
  // absent or the value is malformed.
  const struct {
    const char* text;
    int width;
  } widths[] = {{R"({"width": true})", 1}, {R"({"width":false})", 0}, {R"({"width": 2})", 2},
                {R"({"h": 1})", 0},        {R"({"width": tru})", 0}, {R"({"width": )", 0}};
  for (const auto& w : widths) EXPECT_EQ(parseA2xMeta(w.text).width, w.width) << w.text;
  // Keys absent from the text take defaults: h 256, layers 6.
  const A2xMeta m = parseA2xMeta(R"({"window": 1, "left": 4, "silence_prime": 12})");
  EXPECT_EQ(m.h, 256);
  EXPECT_EQ(m.layers, 6);
  EXPECT_EQ(m.window, 1);
  EXPECT_EQ(m.left, 4);
  EXPECT_EQ(m.silencePrime, 12);
  // A missing window reads as -1, which create refuses with "meta lacks causal window/left".
  EXPECT_EQ(parseA2xMeta("{}").window, -1);
}

// ---- create -----------------------------------------------------------------

TEST_F(A2x, CreateRefusesWhatItCannotPlace) {
  // A valid base meta; each case breaks one thing in a fresh copy, so the damage never adds up
  // across cases.
  const std::string meta = R"({"h": 16, "window": 0, "left": 2, "layers": 2})";
  const struct {
    const char* name;
    std::function<void(const BundleCopy&)> damage;
    std::string error;  // after "le_a2x_create: "; "<dir>" stands for the bundle
  } cases[] = {
      {"meta missing", [](const BundleCopy& b) { b.remove("a2x_meta.json"); },
       "a2x_meta.json missing in <dir>"},
      {"meta empty", [](const BundleCopy& b) { b.write("a2x_meta.json", ""); },
       "a2x_meta.json missing in <dir>"},
      {"no window", [](const BundleCopy& b) { b.write("a2x_meta.json", R"({"h": 16, "left": 2})"); },
       "meta lacks causal window/left (not a streaming a2x)"},
      {"negative left",
       [](const BundleCopy& b) { b.write("a2x_meta.json", R"({"window": 0, "left": -1})"); },
       "meta lacks causal window/left (not a streaming a2x)"},
      {"h zero",
       [](const BundleCopy& b) { b.write("a2x_meta.json", R"({"h": 0, "window": 0, "left": 2})"); },
       "a2x_meta.json in <dir>: h is 0, expected a positive width"},
      {"negative layers",
       [](const BundleCopy& b) {
         b.write("a2x_meta.json", R"({"h": 16, "window": 0, "left": 2, "layers": -2})");
       },
       "a2x_meta.json in <dir>: layers is -2, expected 0 or more"},
      {"look-ahead overflows",
       [](const BundleCopy& b) {
         // 70000 x 70000 layers is 4.9e9, above 2147483647, so the look-ahead cannot be held in an
         // int; left 2 x 70000 alone would fit.
         b.write("a2x_meta.json", R"({"h": 16, "window": 70000, "left": 2, "layers": 70000})");
       },
       "a2x_meta.json in <dir>: window 70000 or left 2 times 70000 layers overflows"},
      {"meta claims a wider h than pos holds",
       [](const BundleCopy& b) { b.write("a2x_meta.json", R"({"h": 200, "window": 0, "left": 2})"); },
       "pos/norm/xs_target read failed"},
      {"pos short", [](const BundleCopy& b) { b.truncate("a2x_pos.f32", 2 * 16 * 4 - 1); },
       "pos/norm/xs_target read failed"},
      {"norm short", [](const BundleCopy& b) { b.truncate("a2x_norm.f32", 125 * 4); },
       "pos/norm/xs_target read failed"},
      {"norm missing", [](const BundleCopy& b) { b.remove("a2x_norm.f32"); },
       "pos/norm/xs_target read failed"},
      {"idle track below one frame", [](const BundleCopy& b) { b.truncate("xs_target.bin", 62 * 4); },
       "pos/norm/xs_target read failed"},
      {"encoder missing", [](const BundleCopy& b) { b.remove("a2x_enc_stream.onnx"); },
       "Load model from <dir>/a2x_enc_stream.onnx failed"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE attaches the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    BundleCopy bundle("plain");
    bundle.write("a2x_meta.json", meta);
    c.damage(bundle);
    EXPECT_EQ(le_a2x_create(bundle.path().c_str(), 1), nullptr);
    std::string expected = "le_a2x_create: " + c.error;
    // Only the first "<dir>" is replaced; each expected message names the bundle at most once.
    if (const size_t at = expected.find("<dir>"); at != std::string::npos) {
      expected.replace(at, 5, bundle.path());
    }
    // Only the prefix is compared, because some messages go on with text from ONNX Runtime or the
    // file system.
    EXPECT_EQ(std::string(le_a2x_last_error()).substr(0, expected.size()), expected);
  }
}

// create refuses when $W2V_ONNX is missing or the bundle is NULL; preload_w2v falls back to
// $W2V_ONNX for a null or empty path and fails only when both are missing.
TEST_F(A2x, CreateNeedsTheSpeechEncoder) {
  {
    ScopedEnv w2v("W2V_ONNX", unset());
    EXPECT_EQ(le_a2x_create(a2xFixture("bundle_plain").c_str(), 1), nullptr);
    EXPECT_STREQ(le_a2x_last_error(), "le_a2x_create: $W2V_ONNX not set");
  }
  EXPECT_EQ(le_a2x_create(nullptr, 1), nullptr);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_create: NULL bundle_dir");
  {
    ScopedEnv w2v("W2V_ONNX", unset());
    EXPECT_EQ(le_a2x_preload_w2v(nullptr), 0);
    EXPECT_STREQ(le_a2x_last_error(), "le_a2x_preload_w2v: no path and $W2V_ONNX unset");
    // An empty path counts as no path.
    EXPECT_EQ(le_a2x_preload_w2v(""), 0);
    EXPECT_STREQ(le_a2x_last_error(), "le_a2x_preload_w2v: no path and $W2V_ONNX unset");
  }
  // With the fixture's W2V_ONNX in place, preload succeeds and clears the last error.
  EXPECT_EQ(le_a2x_preload_w2v(nullptr), 1);
  EXPECT_STREQ(le_a2x_last_error(), "");
  le_a2x* s = le_a2x_create(a2xFixture("bundle_ahead").c_str(), 0);
  ASSERT_NE(s, nullptr) << le_a2x_last_error();
  // bundle_ahead holds 5 track poses and declares width 1.
  EXPECT_EQ(le_a2x_nt(s), 5);
  EXPECT_EQ(le_a2x_width(s), 1);
  le_a2x_destroy(s);
  // Null handles give 0 from the accessors, and destroy ignores them.
  EXPECT_EQ(le_a2x_nt(nullptr), 0);
  EXPECT_EQ(le_a2x_width(nullptr), 0);
  le_a2x_destroy(nullptr);
}

// The meta asks for width 1 but the encoder has one output, so create still succeeds: it warns on
// stderr and serves width 0.
TEST_F(A2x, AWidthTheEncoderDoesNotHaveIsWarnedAndServedAsZero) {
  BundleCopy bundle("plain");
  bundle.write("a2x_meta.json", R"({"h": 16, "window": 0, "left": 2, "layers": 2, "width": true})");
  le_a2x* s = nullptr;
  const std::string said = stderrOf([&] { s = le_a2x_create(bundle.path().c_str(), 1); });
  ASSERT_NE(s, nullptr) << le_a2x_last_error();
  EXPECT_NE(said.find("[le_a2x] WARNING: a2x_meta width=1 but the encoder declares 1 output(s) "
                      "\u2014 serving the GRAPH (width=0). Repackage this bundle.\n"),
            std::string::npos)
      << said;
  EXPECT_EQ(le_a2x_width(s), 0);
  // 3000 samples give (3000 + 639) / 640 = 5 frames; wn starts at -1 so the zeros read back were
  // written by pull_wn.
  std::vector<float> pcm(3000, 0.1f), xs(kKp * 8), xd(kKp * 8), wn(8, -1.0f);
  std::vector<int> idx(8);
  le_a2x_push(s, pcm.data(), 3000);
  le_a2x_finish(s);
  EXPECT_EQ(le_a2x_pull_wn(s, idx.data(), xs.data(), xd.data(), wn.data(), 8), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(wn[i], 0.0f);
  // -3 is kept apart from -1 (null arguments) and -2 (output too small), and marks a session that
  // has no wn to give.
  EXPECT_EQ(le_a2x_deltas_wn(s, pcm.data(), 3000, xd.data(), wn.data(), 8), -3);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas_wn: encoder declares no wn output");
  le_a2x_destroy(s);
}

// ---- whole-utterance deltas against the numpy reference -------------------------

TEST_F(A2x, DeltasMatchTheNumpyReference) {
  const std::vector<float> pcm = speechSamples();
  const int n = static_cast<int>(pcm.size());
  // One frame per 640 samples, with a partial last frame counted: ceil(n / 640).
  const int frames = (n + 639) / 640;
  const struct {
    const char* bundle;
    const char* prime;  // LE_A2X_SILENCE_PRIME
    const char* reference;
  } cases[] = {
      {"plain", nullptr, "ref_deltas_plain.f32"},
      {"ahead", nullptr, "ref_deltas_ahead.f32"},
      {"worked", nullptr, "ref_deltas_worked.f32"},
      {"ahead", "30", "ref_deltas_ahead_primed30.f32"},
      {"worked", "30", "ref_deltas_worked_primed30.f32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bundle) + " " + (c.prime ? c.prime : ""));
    // The priming count comes from the environment here, and the primed cases have references of
    // their own.
    ScopedEnv prime("LE_A2X_SILENCE_PRIME", c.prime ? std::optional<std::string>(c.prime) : unset());
    le_a2x* s = le_a2x_create(a2xFixture(std::string("bundle_") + c.bundle).c_str(), 1);
    ASSERT_NE(s, nullptr) << le_a2x_last_error();
    std::vector<float> out(static_cast<size_t>(frames) * kKp, NAN);
    // Each call decodes the whole utterance and returns the frame count.
    ASSERT_EQ(le_a2x_deltas(s, pcm.data(), n, out.data(), frames), frames) << le_a2x_last_error();
    EXPECT_LE(le::test::maxAbsDiff(out, readFloatFile(a2xFixture(c.reference))), kDeltaTolerance);
    // wn is checked only for bundles that serve it, and only unprimed runs have a wn reference;
    // primed runs only check the count.
    if (le_a2x_width(s)) {
      std::vector<float> wn(static_cast<size_t>(frames), NAN);
      ASSERT_EQ(le_a2x_deltas_wn(s, pcm.data(), n, out.data(), wn.data(), frames), frames);
      const std::string ref = std::string("ref_wn_") + c.bundle + ".f32";
      if (!c.prime) {
        EXPECT_LE(le::test::maxAbsDiff(wn, readFloatFile(a2xFixture(ref))), 1e-4);
      }
    }
    le_a2x_destroy(s);
  }
}

TEST_F(A2x, DeltasCodes) {
  le_a2x* s = le_a2x_create(a2xFixture("bundle_ahead").c_str(), 1);
  ASSERT_NE(s, nullptr) << le_a2x_last_error();
  // 6401 samples are ceil(6401 / 640) = 11 frames; 7.0 marks entries that must stay untouched.
  std::vector<float> pcm(6401, 0.2f), out(11 * kKp, 7.0f), wn(11, 7.0f);
  // 6401 samples are 11 frames; one less does not fit and nothing is written.
  EXPECT_EQ(le_a2x_deltas(s, pcm.data(), 6401, out.data(), 10), -2);
  EXPECT_EQ(le_a2x_deltas_wn(s, pcm.data(), 6401, out.data(), wn.data(), 10), -2);
  // A capacity refusal (-2) leaves both buffers unwritten.
  for (float v : out) ASSERT_EQ(v, 7.0f);
  for (float v : wn) ASSERT_EQ(v, 7.0f);
  // A zero sample count returns 0 before the pointers are checked, so even null buffers pass.
  EXPECT_EQ(le_a2x_deltas(s, pcm.data(), 0, out.data(), 10), 0);
  EXPECT_EQ(le_a2x_deltas(s, nullptr, 0, nullptr, 0), 0);
  EXPECT_EQ(le_a2x_deltas(s, nullptr, 5, out.data(), 10), -1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas: NULL session, pcm or out");
  // A null wn with samples to decode is refused with the message of the _wn call.
  EXPECT_EQ(le_a2x_deltas_wn(s, pcm.data(), 5, out.data(), nullptr, 10), -1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_deltas_wn: NULL pcm, out or wn");
  // A successful call clears the error left by the refused one.
  EXPECT_EQ(le_a2x_deltas_wn(s, pcm.data(), 6401, out.data(), wn.data(), 11), 11);
  EXPECT_STREQ(le_a2x_last_error(), "");
  EXPECT_EQ(le_a2x_deltas(nullptr, pcm.data(), 5, out.data(), 10), -1);
  le_a2x_destroy(s);
}

// LE_A2X_SILENCE_PRIME overrides the meta's 30. 500 is capped, and the message reports 200 frames.
// 0 and negative values turn priming off, so the output matches the unprimed reference.
TEST_F(A2x, SilencePrimingCountComesFromTheEnvironmentOverTheMeta) {
  BundleCopy bundle("worked");
  bundle.write("a2x_meta.json", R"({"h": 16, "window": 3, "left": 1, "layers": 2, "silence_prime": 30})");
  const struct {
    const char* env;
    const char* says;  // "" when no priming happens
    const char* reference;
  } cases[] = {
      {nullptr, "[le_a2x] silence-primed AR state cached (30 frames)\n", "ref_deltas_worked_primed30.f32"},
      {"500", "[le_a2x] silence-primed AR state cached (200 frames)\n", nullptr},
      {"0", "", "ref_deltas_worked.f32"},
      {"-4", "", "ref_deltas_worked.f32"},
  };
  const std::vector<float> pcm = speechSamples();
  const int n = static_cast<int>(pcm.size());
  const int frames = (n + 639) / 640;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv prime("LE_A2X_SILENCE_PRIME", c.env ? std::optional<std::string>(c.env) : unset());
    le_a2x* s = nullptr;
    const std::string said = stderrOf([&] { s = le_a2x_create(bundle.path().c_str(), 1); });
    ASSERT_NE(s, nullptr) << le_a2x_last_error();
    // An empty expected message means no priming, checked by the absence of "silence-prime", which
    // the priming message contains.
    if (*c.says) {
      EXPECT_NE(said.find(c.says), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("silence-prime"), std::string::npos) << said;
    }
    if (c.reference) {
      std::vector<float> out(static_cast<size_t>(frames) * kKp);
      ASSERT_EQ(le_a2x_deltas(s, pcm.data(), n, out.data(), frames), frames);
      EXPECT_LE(le::test::maxAbsDiff(out, readFloatFile(a2xFixture(c.reference))), kDeltaTolerance);
    }
    le_a2x_destroy(s);
  }
}

// ---- streaming ------------------------------------------------------------------

TEST_F(A2x, WorkedExampleBeforeAndAfterFinish) {
  // window 3 x 2 layers = 6 frames of look-ahead, 12 frames of right
  // context, the legacy frontend.
  le_a2x* s = le_a2x_create(a2xFixture("bundle_worked").c_str(), 1);
  ASSERT_NE(s, nullptr) << le_a2x_last_error();
  const std::vector<float> pcm = speechSamples();
  // 5119 samples are ceil(5119 / 640) = 8 frames, all within the 12 frames of right context, so
  // none are available before finish.
  EXPECT_EQ(le_a2x_push(s, pcm.data(), 5119), 1);
  EXPECT_EQ(le_a2x_avail(s), 0);
  // total stays -1 until finish fixes the utterance length.
  EXPECT_EQ(le_a2x_total(s), -1);
  le_a2x_finish(s);
  EXPECT_EQ(le_a2x_total(s), 8);
  EXPECT_EQ(le_a2x_avail(s), 8);
  std::vector<int> idx(16, -1);
  std::vector<float> xs(16 * kKp), xd(16 * kKp);
  // max 0 delivers nothing and consumes nothing.
  EXPECT_EQ(le_a2x_pull(s, idx.data(), xs.data(), xd.data(), 0), 0);
  EXPECT_EQ(le_a2x_pull(s, idx.data(), xs.data(), xd.data(), 16), 8);
  // Pulled frames are consumed, so the second pull finds none.
  EXPECT_EQ(le_a2x_pull(s, idx.data(), xs.data(), xd.data(), 16), 0);
  EXPECT_EQ(le_a2x_avail(s), 0);
  // Pushing after finish extends the utterance.
  EXPECT_EQ(le_a2x_push(s, pcm.data(), 2), 1);
  // 5119 + 2 = 5121 samples are ceil(5121 / 640) = 9 frames.
  EXPECT_EQ(le_a2x_total(s), 9);
  // reset starts a new utterance, so total is unknown again.
  le_a2x_reset(s, 0, 1, 1);
  EXPECT_EQ(le_a2x_total(s), -1);
  EXPECT_EQ(le_a2x_total(nullptr), -1);
  le_a2x_destroy(s);
}

// reset(start, dir, loop) walks the idle track; loop 0 bounces at the ends, loop 1 wraps. With NT
// = 5 the bounce cycle is 0,1,2,3,4,3,2,1, so start 7 lands on 1 heading down, and with NT = 4
// start -1 wraps to 3.
TEST_F(A2x, BasePosesWalkTheIdleTrack) {
  const struct {
    const char* bundle;
    int start, dir, loop;
    std::vector<int> idx;
  } cases[] = {
      {"worked", 3, 1, 0, {0, 0, 0, 0, 0}},  // NT = 1
      {"plain", 0, 1, 0, {0, 1, 2, 3, 2, 1, 0, 1}},
      {"plain", 0, 1, 1, {0, 1, 2, 3, 0, 1}},
      {"plain", 0, -1, 1, {0, 3, 2, 1, 0}},
      {"plain", 2, -5, 0, {2, 1, 0, 1, 2, 3, 2}},  // any negative direction is -1
      {"plain", -1, 1, 1, {3, 0, 1}},
      {"ahead", 7, 1, 0, {1, 0, 1, 2, 3, 4, 3}},  // NT = 5, start beyond the track
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bundle) + " start " + std::to_string(c.start));
    le_a2x* s = le_a2x_create(a2xFixture(std::string("bundle_") + c.bundle).c_str(), 1);
    ASSERT_NE(s, nullptr) << le_a2x_last_error();
    const std::vector<float> track = readFloatFile(a2xFixture(std::string("bundle_") + c.bundle + "/xs_target.bin"));
    le_a2x_reset(s, c.start, c.dir, c.loop);
    const int n = static_cast<int>(c.idx.size());
    // n * 640 samples make exactly n frames.
    std::vector<float> pcm(static_cast<size_t>(n) * 640, 0.05f);
    le_a2x_push(s, pcm.data(), n * 640);
    le_a2x_finish(s);
    std::vector<int> idx(static_cast<size_t>(n));
    std::vector<float> xs(static_cast<size_t>(n) * kKp), xd(xs.size());
    ASSERT_EQ(le_a2x_pull(s, idx.data(), xs.data(), xd.data(), n), n);
    EXPECT_EQ(idx, c.idx);
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < kKp; ++k) {
        // Each frame's xs is exactly the track row of the index it reports.
        ASSERT_EQ(xs[i * kKp + k], track[c.idx[i] * kKp + k]) << i << " " << k;
      }
    }
    le_a2x_destroy(s);
  }
}

// 16000 samples, in one push or in 100 pushes of 160, with or without avail after each push, must
// give the same 25 frames (16000 / 640) bit for bit; the first run becomes the reference.
TEST_F(A2x, PushSizesDoNotChangeTheFramesWithTheShortWindowFrontend) {
  const std::vector<float> pcm = speechSamples();
  Frames reference;
  bool first = true;
  for (const int pushes : {1, 100}) {
    for (const bool availEveryPush : {false, true}) {
      SCOPED_TRACE(std::to_string(pushes) + " pushes, avail " + (availEveryPush ? "each" : "never"));
      Stream stream(a2xFixture("bundle_ahead"), true);
      A2xSession& s = *stream.session;
      // Stream set the trunk variable, so the session must have chosen the short windows.
      ASSERT_TRUE(s.shortWindow());
      const int piece = 16000 / pushes;
      for (int i = 0; i < pushes; ++i) {
        s.push(pcm.data() + i * piece, piece);
        if (availEveryPush) s.avail();
        ASSERT_EQ(s.computeError(), "");
      }
      s.finish();
      Frames frames;
      drain(s, frames);
      ASSERT_EQ(frames.count(), 25u);
      if (first) {
        reference = frames;
        first = false;
      } else {
        EXPECT_TRUE(frames == reference);
      }
    }
  }
}

// Before finish a target is counted with max(look-ahead, right context)
// frames after it, but the encoder reads look-ahead frames past it and the
// frontend stops right-context frames before the usable audio ends: frames
// made while streaming must never see features that are not there yet.
// With the short-window frontend they are then the very frames of the
// finished utterance; the legacy windows see less audio while streaming, so
// there only the absence of any failure is checked.
TEST_F(A2x, FramesMadeWhileStreamingEqualThoseOfTheFinishedUtterance) {
  const std::vector<float> pcm = speechSamples();
  const int n = static_cast<int>(pcm.size());
  for (const bool shortWindow : {false, true}) {
    SCOPED_TRACE(shortWindow ? "short window" : "legacy");
    Stream whole(a2xFixture("bundle_worked"), shortWindow);
    whole.session->push(pcm.data(), n);
    whole.session->finish();
    Frames expected;
    drain(*whole.session, expected);

    Stream live(a2xFixture("bundle_worked"), shortWindow);
    A2xSession& s = *live.session;
    // Look-ahead is window 3 x 2 layers; right context is 12 frames on the legacy windows and 20
    // on the short ones.
    ASSERT_EQ(s.lookAhead(), 6);
    ASSERT_EQ(s.rightContext(), shortWindow ? 20 : 12);
    Frames streamed;
    // 1000-sample pushes, each followed by avail and a pull, so frames are taken as soon as they
    // are ready.
    for (int at = 0; at < n; at += 1000) {
      s.push(pcm.data() + at, std::min(1000, n - at));
      s.avail();
      ASSERT_EQ(s.computeError(), "") << "at sample " << at;
      pullInto(s, streamed, 32);
      ASSERT_EQ(s.computeError(), "") << "at sample " << at;
    }
    // 258 frames of audio, the last 20 (or 12) wait for finish.
    EXPECT_GE(streamed.count(), shortWindow ? 230u : 238u);
    s.finish();
    drain(s, streamed);
    // Both modes must end with the same frame count as the whole utterance.
    ASSERT_EQ(streamed.count(), expected.count());
    if (shortWindow) {
      EXPECT_TRUE(streamed == expected);
    }
  }
}

// 9000 samples with NaN at the odd positions (17, 8999) and -inf at the even ones (640, 5000),
// against the same audio with those samples set to 0.
TEST_F(A2x, BadSamplesAreSilenceAndDoNotOutliveTheirUtterance) {
  const std::vector<float> clean(9000, 0.0f);
  std::vector<float> pcm = speechSamples();
  pcm.resize(9000);
  std::vector<float> bad = pcm, zeroed = pcm;
  for (size_t i : {17u, 640u, 5000u, 8999u}) {
    bad[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : -INFINITY;
    zeroed[i] = 0.0f;
  }
  // The reset lets one session run several utterances in turn.
  auto frames = [](A2xSession& s, const std::vector<float>& audio) {
    s.reset(0, 1, 1);
    s.push(audio.data(), static_cast<int64_t>(audio.size()));
    s.finish();
    Frames f;
    drain(s, f);
    return f;
  };
  for (const bool shortWindow : {false, true}) {
    SCOPED_TRACE(shortWindow ? "short window" : "legacy");
    Stream stream(a2xFixture("bundle_ahead"), shortWindow);
    Stream fresh(a2xFixture("bundle_ahead"), shortWindow);
    // stream decodes the bad audio and then clean pcm, while fresh decodes the zeroed audio and
    // then pcm; the last comparison shows the bad samples left nothing behind for the next
    // utterance.
    const Frames poisoned = frames(*stream.session, bad);
    // No delta may be NaN or infinite.
    for (float v : poisoned.xd) ASSERT_TRUE(std::isfinite(v));
    EXPECT_TRUE(poisoned == frames(*fresh.session, zeroed));
    EXPECT_TRUE(frames(*stream.session, pcm) == frames(*fresh.session, pcm));
  }
  // The whole-utterance call reads them the same way.
  le_a2x* s = le_a2x_create(a2xFixture("bundle_ahead").c_str(), 1);
  ASSERT_NE(s, nullptr) << le_a2x_last_error();
  // 9000 samples are ceil(9000 / 640) = 15 frames.
  std::vector<float> a(15 * kKp), b(15 * kKp);
  ASSERT_EQ(le_a2x_deltas(s, bad.data(), 9000, a.data(), 15), 15);
  ASSERT_EQ(le_a2x_deltas(s, zeroed.data(), 9000, b.data(), 15), 15);
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  le_a2x_destroy(s);
}

TEST_F(A2x, ArgumentFaultsAreRefusedBeforeAnyWork) {
  le_a2x* s = le_a2x_create(a2xFixture("bundle_plain").c_str(), 1);
  ASSERT_NE(s, nullptr) << le_a2x_last_error();
  // A null pcm is refused only when there are samples to read.
  EXPECT_EQ(le_a2x_push(s, nullptr, 5), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_push: NULL pcm with n > 0");
  EXPECT_EQ(le_a2x_push(s, nullptr, 0), 1);
  EXPECT_STREQ(le_a2x_last_error(), "");
  // A negative count is accepted like 0 and appends nothing.
  EXPECT_EQ(le_a2x_push(s, nullptr, -3), 1);
  le_a2x_finish(s);
  EXPECT_EQ(le_a2x_total(s), 0) << "nothing was appended";
  EXPECT_EQ(le_a2x_push(nullptr, nullptr, 0), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_push: NULL session");
  float buf[kKp];
  int idx = 0;
  EXPECT_EQ(le_a2x_pull(s, nullptr, buf, buf, 1), -1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_pull: NULL session or idx/xs/xd buffer");
  EXPECT_EQ(le_a2x_pull_wn(nullptr, &idx, buf, buf, nullptr, 1), -1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_pull_wn: NULL session or idx/xs/xd buffer");
  // max 0 returns 0 before the buffers are checked.
  EXPECT_EQ(le_a2x_pull(s, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(le_a2x_avail(nullptr), 0);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_avail: NULL session");
  le_a2x_finish(nullptr);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_finish: NULL session");
  le_a2x_reset(nullptr, 0, 1, 1);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_reset: NULL session");
  // Calls without a result still set the error on a null handle.
  le_a2x_set_eager(nullptr, 3);
  EXPECT_STREQ(le_a2x_last_error(), "le_a2x_set_eager: NULL session");
  le_a2x_set_eager(s, 3);
  EXPECT_STREQ(le_a2x_last_error(), "");
  le_a2x_destroy(s);
}

// An encoder narrower than the meta says fails at its first run: the
// failure is reported, nothing is delivered and nothing crashes.
TEST_F(A2x, AComputationFailureIsReportedAndKeepsWhatWasDecoded) {
  // h 8 passes create's checks but fails when the encoder first runs.
  BundleCopy bundle("plain");
  bundle.write("a2x_meta.json", R"({"h": 8, "window": 0, "left": 2, "layers": 2})");
  le_a2x* s = le_a2x_create(bundle.path().c_str(), 1);
  ASSERT_NE(s, nullptr) << le_a2x_last_error();
  // 6400 samples are exactly 10 frames.
  std::vector<float> pcm(6400, 0.1f), xs(10 * kKp), xd(10 * kKp);
  std::vector<int> idx(10);
  le_a2x_push(s, pcm.data(), 6400);
  le_a2x_finish(s);
  // max 0 computes nothing, so it cannot fail.
  EXPECT_EQ(le_a2x_pull(s, idx.data(), xs.data(), xd.data(), 0), 0);
  EXPECT_STREQ(le_a2x_last_error(), "");
  EXPECT_EQ(le_a2x_pull(s, idx.data(), xs.data(), xd.data(), 10), 0);
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(std::string(le_a2x_last_error()).rfind("le_a2x extend: ", 0), 0u) << le_a2x_last_error();
  // avail reports the same failure and makes nothing available.
  EXPECT_EQ(le_a2x_avail(s), 0);
  EXPECT_EQ(std::string(le_a2x_last_error()).rfind("le_a2x extend: ", 0), 0u);
  std::vector<float> out(10 * kKp);
  // The whole-utterance call fails with -1 under its own prefix.
  EXPECT_EQ(le_a2x_deltas(s, pcm.data(), 6400, out.data(), 10), -1);
  EXPECT_EQ(std::string(le_a2x_last_error()).rfind("le_a2x_deltas: ", 0), 0u);
  le_a2x_destroy(s);
}

// LE_A2X_CUDA alone does not try CUDA for the encoder and decoder. With LE_A2X_CUDA_ALL also set
// the append is tried; this test expects it to fail and print the message, while create still
// succeeds.
TEST_F(A2x, CudaForTheEncoderAndDecoderOnlyWhenAllAreAsked) {
  for (const bool all : {false, true}) {
    ScopedEnv cuda("LE_A2X_CUDA", "1");
    ScopedEnv everything("LE_A2X_CUDA_ALL", all ? std::optional<std::string>("1") : unset());
    le_a2x* s = nullptr;
    const std::string said =
        stderrOf([&] { s = le_a2x_create(a2xFixture("bundle_plain").c_str(), 1); });
    ASSERT_NE(s, nullptr) << le_a2x_last_error();
    EXPECT_EQ(said.find("[le_a2x] CUDA EP append failed (enc/dec): ") != std::string::npos, all) << said;
    le_a2x_destroy(s);
  }
}

}  // namespace
}  // namespace le
