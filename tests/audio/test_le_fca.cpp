// The exported chunked-delta family against the numpy reference of the
// whole procedure (tools/audio/pipeline.py) on the models of tools/audio,
// generated at test time by tools/fca_cases.py (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "le/le.h"
#include "test_util.h"

namespace {

// LE_FCA_DIR is a compile-time definition naming the generated fixture directory.
std::string fixture(const std::string& name) { return std::string(LE_FCA_DIR) + "/" + name; }
const std::string kEncoder = fixture("w2v.onnx");
const std::string kDecoder = fixture("fca_stream.onnx");

std::vector<float> readFloats(const std::string& path) {
  const std::string bytes = le::test::readFile(path);
  // Bytes past the last whole float are dropped.
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// Owns one handle and destroys it on scope exit, also when create returned null. Copying is
// deleted so the handle is never destroyed twice.
struct Fca {
  le_fca* p;
  explicit Fca(le_fca* fca) : p(fca) {}
  ~Fca() { le_fca_destroy(p); }
  Fca(const Fca&) = delete;
  Fca& operator=(const Fca&) = delete;
};

class FcaDeltas : public ::testing::Test {
 protected:
  // The member is created before SetUp runs, so SetUp only checks it and stops the test when
  // create failed.
  void SetUp() override { ASSERT_NE(fca.p, nullptr) << le_fca_last_error(); }
  Fca fca{le_fca_create(kEncoder.c_str(), kDecoder.c_str(), 2)};
};

// ONNX Runtime and numpy sum in other orders (about 5e-7 after 300
// recurrent steps); a frame taken from the wrong window, a gate off by one
// frame or a context clamped short moves the deltas by 1e-3 and more.
constexpr double kTolerance = 1e-5;

// Largest difference relative to the largest reference value.
double relativeError(const std::vector<float>& got, const std::vector<float>& want) {
  // scale starts at 1e-30 so an all-zero reference cannot divide by zero; e.g. a largest gap of
  // 2e-6 with a largest reference value of 0.4 gives 5e-6, under 1e-5.
  double diff = 0.0, scale = 1e-30;
  // Only want.size() entries are read, so the spare frame after them is not compared.
  for (size_t i = 0; i < want.size(); ++i) {
    diff = std::max(diff, std::fabs(static_cast<double>(got[i]) - want[i]));
    scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
  }
  return diff / scale;
}

// Frames are ceil(samples / 640): 641 gives 2, 160000 gives 250 and 192123 gives 301.
TEST_F(FcaDeltas, MatchTheNumpyProcedure) {
  const struct {
    const char* name;
    int samples;
    int frames;
  } cases[] = {
      {"one_frame", 640, 1},
      {"one_frame_and_a_sample", 641, 2},
      {"one_window", 64000, 100},
      {"frames_250", 160000, 250},    // the third window adds nothing
      {"frames_301", 192123, 301},    // every window adds frames
      {"silence", 19200, 30},
      {"silence_then_speech", 64000, 100},
  };
  for (const auto& c : cases) {
    const std::vector<float> pcm = readFloats(fixture(std::string(c.name) + ".pcm.f32"));
    const std::vector<float> want = readFloats(fixture(std::string(c.name) + ".deltas.f32"));
    ASSERT_EQ(pcm.size(), static_cast<size_t>(c.samples)) << c.name;
    ASSERT_EQ(want.size(), static_cast<size_t>(c.frames) * 63) << c.name;
    // One spare frame of -7 past F frames; the call is given room for F + 1 and must return F and
    // leave the spare frame alone.
    std::vector<float> got(want.size() + 63, -7.0f);
    EXPECT_EQ(le_fca_deltas(fca.p, pcm.data(), c.samples, got.data(), c.frames + 1), c.frames)
        << c.name << ": " << le_fca_last_error();
    EXPECT_STREQ(le_fca_last_error(), "");
    EXPECT_LT(relativeError(got, want), kTolerance) << c.name;
    EXPECT_TRUE(std::all_of(got.end() - 63, got.end(), [](float v) { return v == -7.0f; }))
        << c.name << ": wrote past F frames";
  }
}

// Decoding a, then other audio, then a again must give identical output, so no state outlasts a
// call.
TEST_F(FcaDeltas, EveryCallStartsAfresh) {
  const std::vector<float> a = readFloats(fixture("one_window.pcm.f32"));
  const std::vector<float> b = readFloats(fixture("silence.pcm.f32"));
  const int na = static_cast<int>(a.size()), nb = static_cast<int>(b.size());
  std::vector<float> first(100 * 63), between(30 * 63), again(100 * 63);
  ASSERT_EQ(le_fca_deltas(fca.p, a.data(), na, first.data(), 100), 100);
  ASSERT_EQ(le_fca_deltas(fca.p, b.data(), nb, between.data(), 30), 30);
  ASSERT_EQ(le_fca_deltas(fca.p, a.data(), na, again.data(), 100), 100);
  EXPECT_EQ(first, again);
}

// Unlike le_a2x_deltas, a short buffer gives -1 with an empty error. Counts of 0 or below return 0
// before any pointer check, and null arguments give -1 with a message.
TEST_F(FcaDeltas, SizesAndArguments) {
  std::vector<float> pcm(641, 0.1f);
  std::vector<float> out(2 * 63, -7.0f);
  const struct {
    const char* what;
    le_fca* fca;
    const float* pcm;
    int n;
    float* out;
    int cap;
    int result;
    const char* error;
  } cases[] = {
      {"no samples", fca.p, pcm.data(), 0, out.data(), 2, 0, ""},
      {"negative count", fca.p, nullptr, -5, nullptr, 0, 0, ""},
      {"room for one frame less", fca.p, pcm.data(), 641, out.data(), 1, -1, ""},
      {"no room at all", fca.p, pcm.data(), 640, out.data(), 0, -1, ""},
      {"null handle", nullptr, pcm.data(), 641, out.data(), 2, -1,
       "le_fca_deltas: NULL fca/pcm/out"},
      {"null samples", fca.p, nullptr, 641, out.data(), 2, -1, "le_fca_deltas: NULL fca/pcm/out"},
      {"null output", fca.p, pcm.data(), 641, nullptr, 2, -1, "le_fca_deltas: NULL fca/pcm/out"},
  };
  for (const auto& c : cases) {
    // A failure before, to see that every call clears the error first and
    // that a short buffer is told by the result alone.
    ASSERT_EQ(le_fca_create(nullptr, nullptr, 1), nullptr);
    ASSERT_STRNE(le_fca_last_error(), "");
    EXPECT_EQ(le_fca_deltas(c.fca, c.pcm, c.n, c.out, c.cap), c.result) << c.what;
    EXPECT_STREQ(le_fca_last_error(), c.error) << c.what;
    // No case may write a delta into out.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }))
        << c.what << ": wrote deltas";
  }
}

TEST(FcaDeltasFailure, AnEncoderOutputOfTheWrongShapeFailsTheCall) {
  Fca fca(le_fca_create(fixture("flat_encoder.onnx").c_str(), kDecoder.c_str(), 1));
  ASSERT_NE(fca.p, nullptr) << le_fca_last_error();
  std::vector<float> pcm(640, 0.1f), out(63);
  // The encoder's flat output is refused at the first run, not at create.
  EXPECT_EQ(le_fca_deltas(fca.p, pcm.data(), 640, out.data(), 1), -1);
  EXPECT_STREQ(le_fca_last_error(),
               "le_fca_deltas: speech encoder output audio_emb [1,128000] is not float32 layers x "
               "200 x 768 with at least 10 layers");
}

TEST(FcaCreate, RefusesWhatItCannotOpen) {
  const std::string missing = fixture("no_such_model.onnx");
  const struct {
    const char* what;
    const char* encoder;
    const char* decoder;
    std::string error;  // the whole message, or its start when `prefixOnly`
    bool prefixOnly;
  } cases[] = {
      {"null encoder", nullptr, kDecoder.c_str(), "le_fca_create: NULL w2v_onnx/fca_onnx", false},
      {"null decoder", kEncoder.c_str(), nullptr, "le_fca_create: NULL w2v_onnx/fca_onnx", false},
      // ONNX Runtime's own words follow.
      {"missing encoder", missing.c_str(), kDecoder.c_str(), "le_fca_create: ", true},
      {"missing decoder", kEncoder.c_str(), missing.c_str(), "le_fca_create: ", true},
      {"encoder in the decoder's place", kEncoder.c_str(), kEncoder.c_str(),
       "le_fca_create: delta decoder " + kEncoder +
           " has no input \"cond\" (its inputs: input_values)",
       false},
      {"decoder in the encoder's place", kDecoder.c_str(), kDecoder.c_str(),
       "le_fca_create: speech encoder " + kDecoder +
           " has no input \"input_values\" (its inputs: cond, prev, h)",
       false},
  };
  for (const auto& c : cases) {
    // Each case must fail, and Fca destroys the null handle harmlessly.
    Fca fca(le_fca_create(c.encoder, c.decoder, 1));
    EXPECT_EQ(fca.p, nullptr) << c.what;
    const std::string error = le_fca_last_error();
    if (c.prefixOnly) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
      // Missing-file errors must name the file.
      EXPECT_NE(error.find("no_such_model.onnx"), std::string::npos) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
  // A second argument of 0 is accepted, and success clears the error.
  Fca ok(le_fca_create(kEncoder.c_str(), kDecoder.c_str(), 0));
  EXPECT_NE(ok.p, nullptr) << le_fca_last_error();
  EXPECT_STREQ(le_fca_last_error(), "");
  le_fca_destroy(nullptr);
}

}  // namespace
