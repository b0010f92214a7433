#include "audio/le_w2v.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/a2x_fixtures.h"
#include "audio/le_speech.h"
#include "ort/le_ort.h"

namespace le::w2v {
namespace {

using le::test::a2xFixture;
using le::test::legacyEncoder;
using le::test::pairedEncoder;
using le::test::pairHead;
using le::test::pairTrunk;
using le::test::readFloatFile;
using le::test::ScopedEnv;
using le::test::stderrOf;
using le::test::TempDir;

// Features of frames [0, count) as one array.
std::vector<float> collect(const FeatureFrames& features, int64_t count) {
  std::vector<float> out;
  for (int64_t f = 0; f < count; ++f) {
    const float* v = features.at(f);
    out.insert(out.end(), v, v + speech::kFeatureFloats);
  }
  return out;
}

// Half-rounded features from ONNX Runtime and from numpy: the same value,
// or (where the two land on either side of a rounding tie) one half step
// apart, and that rarely. A frame taken from another window differs in
// most of its values.
void expectSameFeatures(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  size_t differ = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    ++differ;
    // A half step, or the flush of a value at the smallest normal half.
    const double step = std::max(std::fabs(want[i]), std::fabs(got[i])) * 0x1p-10 + 0x1p-13;
    ASSERT_LE(std::fabs(static_cast<double>(got[i]) - want[i]), step)
        << "frame " << i / speech::kFeatureFloats << " value " << i % speech::kFeatureFloats;
  }
  EXPECT_LT(differ, got.size() / 100) << differ << " of " << got.size() << " values differ";
}

// ---- the two feature procedures against the numpy reference ----------------

struct FillCase {
  const char* name;
  bool blocks;
  bool finished;
  int64_t usable;  // samples; -1 for all of them
  int right;
  const char* reference;
};

class FeatureProcedures : public testing::TestWithParam<FillCase> {};

TEST_P(FeatureProcedures, MatchTheNumpyReference) {
  const FillCase& c = GetParam();
  Frontend frontend;
  ASSERT_NE(frontend.encoder(pairedEncoder(), 1), nullptr);
  if (c.blocks) {
    ASSERT_TRUE(frontend.windowPair(1, pairedEncoder()));
  }
  const std::vector<float> pcm = readFloatFile(a2xFixture("speech.f32"));
  const std::vector<float> expected = readFloatFile(a2xFixture(c.reference));
  const int64_t n = static_cast<int64_t>(pcm.size());
  const AudioView audio{pcm.data(), c.usable < 0 ? n : c.usable, c.finished};
  FeatureFrames features;
  FrontendCursor cursor;
  const int64_t need = speech::framesOf(n);
  if (c.blocks) {
    frontend.fillBlocks(features, cursor, audio, c.right, need);
  } else {
    frontend.fillLegacy(features, cursor, audio, c.right, need);
  }
  // The count of final frames is the window arithmetic itself.
  const int64_t expectedFrames = static_cast<int64_t>(expected.size()) / speech::kFeatureFloats;
  ASSERT_EQ(cursor.filled, expectedFrames);
  expectSameFeatures(collect(features, expectedFrames), expected);
  // Asking again without new audio changes nothing.
  if (c.blocks) {
    frontend.fillBlocks(features, cursor, audio, c.right, need);
  } else {
    frontend.fillLegacy(features, cursor, audio, c.right, need);
  }
  EXPECT_EQ(cursor.filled, expectedFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Frontend, FeatureProcedures,
    testing::Values(
        // 258 frames: windows at 0, 100 and 200 frames, the last one partial.
        FillCase{"legacy_finished", false, true, -1, 12, "ref_legacy_finished.f32"},
        // 200 usable frames with 12 of right context: the second window
        // stops at frame 188 and waits.
        FillCase{"legacy_streaming", false, false, 25 * 5120, 12, "ref_legacy_streaming.f32"},
        // The first trunk window is mostly padding and still gives 8 frames.
        FillCase{"blocks_finished", true, true, -1, 12, "ref_block_finished.f32"},
        FillCase{"blocks_streaming", true, false, 25 * 5120, 12, "ref_block_streaming.f32"}),
    [](const testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

// ---- the legacy grid and the trunk positions --------------------------------

TEST(Grid, WindowStoresAndTrunkPositions) {
  const struct {
    int64_t start, filled, limit;
    speech::FrameRange stores;
  } windows[] = {
      {0, 0, 1000, {0, 200}},
      {0, 0, 150, {0, 150}},      // waits for audio at 150
      {0, 150, 150, {150, 150}},  // nothing new
      {100, 200, 1000, {200, 300}},
      {100, 0, 1000, {150, 300}},  // a later window never gives its first 50
  };
  for (const auto& w : windows) {
    const speech::FrameRange r = speech::windowStores(w.start, w.filled, w.limit);
    EXPECT_EQ(r.begin, w.stores.begin) << w.start << " " << w.filled << " " << w.limit;
    EXPECT_EQ(r.end, w.stores.end) << w.start << " " << w.filled << " " << w.limit;
  }
  // Frame 250 sits at offset 150 of the window starting at 4 s; frame 199
  // at the end of the first window.
  EXPECT_EQ(speech::gridPosition(250).a, 150);
  EXPECT_EQ(speech::gridPosition(250).windowStart, 64000);
  EXPECT_EQ(speech::gridPosition(199).a, 199);
  EXPECT_EQ(speech::gridPosition(199).windowStart, 0);
  // Block at frame 0 with 12 frames of right context: the trunk window
  // ends at 20 frames and starts 1.2 s before the stream, at -19200.
  EXPECT_DOUBLE_EQ(speech::trunkPosition(0, -19200), 240.0);
  EXPECT_DOUBLE_EQ(speech::trunkPosition(1, -19200), 240.0 + 1598.0 / 199.0);
  EXPECT_DOUBLE_EQ(speech::trunkPosition(250, 64000 + 150 * 640 - 20000),
                   (64000.0 - (64000 + 150 * 640 - 20000)) / 80 + 150 * (1598.0 / 199.0));
}

TEST(Grid, HeadInputsBlendInDoubleAndRefuseOutsideTheTrunk) {
  // Two channels' worth is enough to see the blend; the rest are zero.
  std::vector<float> x(static_cast<size_t>(speech::kTrunkChannels) * 3, 0.0f);
  x[0] = 1.0f;
  x[1] = 2.0f;
  x[2] = 4.0f;
  std::vector<float> in(speech::kTrunkChannels);
  speech::headInputs(x.data(), 3, 0.25, in.data());
  EXPECT_EQ(in[0], 1.25f);
  speech::headInputs(x.data(), 3, 2.5, in.data());  // the last step blends with itself
  EXPECT_EQ(in[0], 4.0f);
  // 1 + 1/3 rounds to the nearest half, 1.333008.
  speech::headInputs(x.data(), 3, 1.0 / 3.0, in.data());
  EXPECT_EQ(in[0], speech::halfRound(static_cast<float>(1.0 + 1.0 / 3.0)));
  for (double p : {-0.01, 3.0, 7.5}) {
    EXPECT_EQ(le::test::errorOf([&] { speech::headInputs(x.data(), 3, p, in.data()); }),
              "w2v_win: trunk pos out of range")
        << p;
  }
}

TEST(FeatureFrames, DropsOnlyWhatIsReleasedInBatches) {
  FeatureFrames f;
  for (int i = 0; i < 600; ++i) f.append()[0] = static_cast<float>(i);
  f.release(100);  // below a batch: kept
  EXPECT_EQ(f.at(0)[0], 0.0f);
  f.release(300);
  EXPECT_EQ(f.at(300)[0], 300.0f);
  EXPECT_EQ(f.end(), 600);
  EXPECT_THROW(f.at(299), std::logic_error);
  EXPECT_THROW(f.at(600), std::logic_error);
}

// ---- opening the frontend ----------------------------------------------------

TEST(SharedEncoder, TheFirstLoadServesEveryPathAndAFailedLoadIsRetried) {
  Frontend frontend;
  EXPECT_THROW(frontend.encoder(a2xFixture("missing.onnx"), 1), std::exception);
  EXPECT_EQ(frontend.encoderPath(), "");
  Ort::Session* first = frontend.encoder(legacyEncoder(), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(frontend.encoder(pairedEncoder(), 2), first);
  EXPECT_EQ(frontend.encoderPath(), legacyEncoder());
}

TEST(WindowPair, FoundFromTheEnvironmentOrBesideTheEncoder) {
  TempDir dir;
  const std::string w2v = dir / "w2v.onnx";
  ScopedEnv trunkUnset("LE_A2X_W2V_WIN_ONNX", std::nullopt);
  ScopedEnv headUnset("LE_A2X_W2V_HEAD_ONNX", std::nullopt);
  EXPECT_FALSE(findWindowPair(w2v));
  le::test::writeFile(dir / "w2v_trunk32.onnx", "x");
  EXPECT_FALSE(findWindowPair(w2v)) << "half a pair does not qualify";
  le::test::writeFile(dir / "w2v_head32.onnx", "x");
  ASSERT_TRUE(findWindowPair(w2v));
  EXPECT_EQ(findWindowPair(w2v)->trunk, dir / "w2v_trunk32.onnx");
  le::test::writeFile(dir / "audio_encoder_fp16_window_trunk.onnx", "x");
  le::test::writeFile(dir / "audio_encoder_fp16_window_head.onnx", "x");
  EXPECT_EQ(findWindowPair(w2v)->head, dir / "audio_encoder_fp16_window_head.onnx");
  EXPECT_EQ(findWindowPair("w2v.onnx").value_or(PairPaths{}).trunk, "")
      << "no directory in the path means the working directory";
  {
    ScopedEnv trunk("LE_A2X_W2V_WIN_ONNX", "/t.onnx");
    EXPECT_EQ(findWindowPair(w2v)->trunk, dir / "audio_encoder_fp16_window_trunk.onnx")
        << "one variable alone is not a pair";
    ScopedEnv head("LE_A2X_W2V_HEAD_ONNX", "/h.onnx");
    EXPECT_EQ(findWindowPair(w2v)->trunk, "/t.onnx");
    EXPECT_EQ(findWindowPair(w2v)->head, "/h.onnx");
    ScopedEnv headEmpty("LE_A2X_W2V_HEAD_ONNX", "");
    EXPECT_EQ(findWindowPair(w2v)->trunk, dir / "audio_encoder_fp16_window_trunk.onnx");
  }
}

TEST(WindowPair, LoadsOnceAndSaysHow) {
  const struct {
    const char* name;
    std::string w2v;
    std::optional<std::string> trunk;  // LE_A2X_W2V_WIN_ONNX
    bool loads;
    std::string says;
  } cases[] = {
      {"named", legacyEncoder(), pairTrunk(), true,
       "[le_a2x] short-window w2v frontend loaded (LT=399) trunk=" + pairTrunk() + " ("},
      {"beside the encoder", pairedEncoder(), std::nullopt, true,
       "loaded (LT=399) trunk=" + pairTrunk() + " ("},
      {"symbolic steps", legacyEncoder(), pairTrunk(true), true, "loaded (LT=from-first-run)"},
      {"absent", legacyEncoder(), std::nullopt, false,
       "[le_a2x] short-window audio frontend NOT DEPLOYED on this plane: neither "
       "LE_A2X_W2V_WIN_ONNX/LE_A2X_W2V_HEAD_ONNX are set nor is the pair beside $W2V_ONNX (" +
           legacyEncoder() + ") as audio_encoder_fp16_window_{trunk,head}.onnx"},
      {"broken", legacyEncoder(), a2xFixture("speech.f32"), false,
       "[le_a2x] short-window w2v load FAILED ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trunk("LE_A2X_W2V_WIN_ONNX", c.trunk);
    ScopedEnv head("LE_A2X_W2V_HEAD_ONNX", pairHead());
    Frontend frontend;
    bool loaded = false;
    const std::string said = stderrOf([&] { loaded = frontend.windowPair(1, c.w2v); });
    EXPECT_EQ(loaded, c.loads);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    // Looked for once: the answer stands and nothing more is said.
    EXPECT_EQ(stderrOf([&] { loaded = frontend.windowPair(1, c.w2v); }), "");
    EXPECT_EQ(loaded, c.loads);
  }
}

TEST(WindowPair, LearnsTheTrunkLengthFromItsFirstRun) {
  ScopedEnv trunk("LE_A2X_W2V_WIN_ONNX", pairTrunk(true));
  ScopedEnv head("LE_A2X_W2V_HEAD_ONNX", pairHead());
  Frontend frontend;
  ASSERT_TRUE(frontend.windowPair(1, legacyEncoder()));
  EXPECT_EQ(frontend.trunkSteps(), 0);
  const std::vector<float> pcm(8000, 0.1f);
  FeatureFrames features;
  FrontendCursor cursor;
  frontend.fillBlocks(features, cursor, {pcm.data(), 8000, true}, 12, 8);
  EXPECT_EQ(cursor.filled, 8);
  EXPECT_EQ(frontend.trunkSteps(), 399);
}

// ---- switches -----------------------------------------------------------------

TEST(Cuda, OnlyExactlyOneAsksAndOnlyTheFrontendUnlessAll) {
  const struct {
    const char* cuda;
    const char* all;
    const char* tag;
    bool tries;
  } cases[] = {
      {"1", nullptr, "w2v", true},      {"1", nullptr, "enc/dec", false},
      {"1", "1", "enc/dec", true},      {"1", "yes", "enc/dec", false},
      {"true", nullptr, "w2v", false},  {"1x", "1", "w2v", false},
      {nullptr, "1", "w2v", false},     {"", "1", "w2v", false},
  };
  for (const auto& c : cases) {
    ScopedEnv cuda("LE_A2X_CUDA", c.cuda ? std::optional<std::string>(c.cuda) : std::nullopt);
    ScopedEnv all("LE_A2X_CUDA_ALL", c.all ? std::optional<std::string>(c.all) : std::nullopt);
    Ort::SessionOptions options;
    const std::string said = stderrOf([&] { maybeCuda(options, c.tag); });
    // This runtime has no CUDA provider: asking for it always falls back.
    const std::string expected = c.tries ? std::string("[le_a2x] CUDA EP append failed (") + c.tag +
                                               "): CUDA execution provider is not enabled in this "
                                               "build. -- falling back to CPU\n"
                                         : "";
    EXPECT_EQ(said, expected) << (c.cuda ? c.cuda : "(unset)") << " " << (c.all ? c.all : "(unset)")
                              << " " << c.tag;
  }
}

TEST(Cuda, MemoryLimitFallsBackToThreeGigabytes) {
  const struct {
    const char* value;
    size_t mib;
  } cases[] = {{nullptr, 3072}, {"0", 3072}, {"-5", 3072}, {"lots", 3072}, {"", 3072},
               {"512", 512},    {"8192", 8192}};
  for (const auto& c : cases) {
    ScopedEnv mem("LE_A2X_CUDA_MEM_MIB", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(cudaMemLimitBytes(), c.mib << 20) << (c.value ? c.value : "(unset)");
  }
}

// ---- the float16 Gelu fusion fallback ------------------------------------------
// ONNX Runtime 1.29 runs float16 Gelu patterns on the CPU at every level, so
// no graph here makes the fusion fail: the fallback is driven by a factory
// that fails the way older runtimes did.

TEST(GeluFallback, RecognisesOnlyTheFusionFailure) {
  EXPECT_TRUE(isGeluFusionFailure(
      "Could not find an implementation for Gelu(1) node with name 'GeluFusion' "
      "(type: tensor(float16))"));
  EXPECT_FALSE(isGeluFusionFailure("Could not find an implementation for Gelu(1)"));
  EXPECT_FALSE(isGeluFusionFailure("float16 Erf is not supported"));
  EXPECT_FALSE(isGeluFusionFailure(""));
}

TEST(GeluFallback, ReopensOnceAtBasicAndPassesOtherFailures) {
  const std::string model = pairHead();
  const struct {
    const char* name;
    std::vector<std::string> failures;  // what the attempts throw, in order
    int attempts;
    const char* outcome;  // the message that escapes, "" when a session is made
    bool logs;
  } cases[] = {
      {"gelu then success", {"Gelu kernel for float16 missing"}, 2, "", true},
      {"gelu twice", {"Gelu kernel for float16 missing", "second failure"}, 2, "second failure", true},
      {"other failure", {"no such file"}, 1, "no such file", false},
      {"first time fine", {}, 1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ort::SessionOptions options;
    int attempts = 0;
    const SessionFactory create = [&](const Ort::SessionOptions& o) {
      const size_t i = static_cast<size_t>(attempts++);
      if (i < c.failures.size()) throw Ort::Exception(std::string(c.failures[i]), ORT_FAIL);
      return Ort::Session(le::ortEnv(), model.c_str(), o);
    };
    std::string escaped;
    const std::string said = stderrOf([&] {
      escaped = le::test::errorOf([&] { openWithGeluFallback(model, options, create); });
    });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(escaped, *c.outcome ? c.outcome : "(no error)");
    const std::string line = "[le_a2x] " + model +
                             ": ORT's level-2 Gelu fusion produced a float16 com.microsoft.Gelu this "
                             "runtime has no CPU kernel for; reopening at ORT_ENABLE_BASIC\n";
    EXPECT_EQ(said, c.logs ? line : "");
  }
}

TEST(FileBytes, SizeOrMinusOne) {
  TempDir dir;
  le::test::writeFile(dir / "five", "12345");
  EXPECT_EQ(fileBytes((dir / "five").c_str()), 5);
  EXPECT_EQ(fileBytes(nullptr), -1);
  EXPECT_EQ(fileBytes(""), -1);
  EXPECT_EQ(fileBytes((dir / "missing").c_str()), -1);
  EXPECT_EQ(fileBytes(dir.path().c_str()), -1);
}

}  // namespace
}  // namespace le::w2v
