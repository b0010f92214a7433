// Bundles written by the Python builder (tools/bundle), opened by the loaders:
// the builder and the library must agree on names, sizes, layouts, the
// container, the compressed members and the paste geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "bundle/le_bundle.h"
#include "bundle/le_image.h"
#include "bundle/le_pkv.h"
#include "compositing/le_paste.h"
#include "core/le_fs.h"
#include "kernels/le_simd.h"
#include "test_util.h"

namespace {

using le::test::errorOf;
using le::test::ScopedEnv;
using le::test::TempDir;

// The geometry every fixture bundle is built with (tests/CMakeLists.txt).
constexpr int kNT = 3;
constexpr int kCrop = 64;
constexpr int kW = 160;
constexpr int kH = 120;
constexpr int kFrames = 6;

std::string fixture(const std::string& name) { return std::string(LE_BUILDER_DIR) + "/" + name; }

std::string framePath(const std::string& dir, int i) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%06d.jpg", i);
  return dir + "/target_frames/" + name;
}

std::vector<float> priorFrame(const le::Identity& id, int si) {
  std::vector<float> out(3u * kCrop * kCrop);
  le::simd::f16ToF32(id.P(si), out.data(), out.size());
  return out;
}

std::vector<uint8_t> canvasFrame(const std::string& dir, int si) {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb = le::loadImageRGB(framePath(dir, si), &w, &h);
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  return rgb;
}

double meanAbsDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

enum class Shipped { Raw, Movies, FeatSynth };

struct LayoutCase {
  const char* bundle;  // fixture name; a ".pkv" one is a container
  bool current;        // members stored under their current-layout names
  Shipped shipped;     // raw prior and JPEGs, the two movies, or fs_red.f16 and JPEGs
  std::vector<const char*> models;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.bundle; }

class BuilderLayout : public ::testing::TestWithParam<LayoutCase> {
 protected:
  TempDir unwrapRoot;
  ScopedEnv root{"LE_PKV_UNWRAP_ROOT", unwrapRoot.path()};
};

TEST_P(BuilderLayout, OpensWithEveryLoaderAndResolvesEveryMember) {
  const LayoutCase& c = GetParam();
  le::Manifest m = le::loadManifest(fixture(c.bundle));
  EXPECT_EQ(m.NT, kNT);
  EXPECT_EQ(m.W, kW);
  EXPECT_EQ(m.H, kH);
  EXPECT_EQ(m.crop, kCrop);
  EXPECT_EQ(m.frames, kFrames);
  EXPECT_EQ(m.M_src_w, kW);
  EXPECT_EQ(m.M_src_h, kH);
  EXPECT_EQ(m.agent, "test");
  EXPECT_FLOAT_EQ(m.unsharpAmount, 1.3f);
  EXPECT_FLOAT_EQ(m.unsharpSigma, 2.0f);
  EXPECT_EQ(m.unsharpKsize, 13);

  std::vector<std::string> members = {"pooled64.f16", "M.f32",        "mask_512.u8",
                                      "drive/xs.f32", "drive/xd.f32", "drive/si.i32"};
  if (c.shipped == Shipped::Raw) members.push_back("P.f16");
  if (c.shipped == Shipped::FeatSynth) members.push_back("fs_red.f16");
  if (c.shipped == Shipped::Movies) {
    members.push_back("P_hevc.mov");
    members.push_back("target_frames.mp4");
  }
  for (const char* key : c.models) members.push_back(std::string("model_") + key + ".onnx");
  for (const std::string& logical : members) {
    SCOPED_TRACE(logical);
    const std::string stored = c.current ? le::canonicalMember(logical) : logical;
    EXPECT_EQ(le::resolveMember(m.dir, logical), m.dir + "/" + stored);
    EXPECT_TRUE(le::fs::isRegularFile(m.dir + "/" + stored));
    // A bundle of one layout must not carry the other spelling as well, or
    // the legacy file would shadow the current one.
    if (stored != logical) {
      EXPECT_FALSE(le::fs::pathExists(m.dir + "/" + logical));
    }
  }

  le::Identity id(m);
  EXPECT_NE(id.pooled64(kNT - 1), nullptr);
  EXPECT_EQ(id.P(0) != nullptr, c.shipped != Shipped::FeatSynth);
  EXPECT_EQ(id.fsRed(0) != nullptr, c.shipped == Shipped::FeatSynth);

  le::Drive d = le::loadDrive(m);
  ASSERT_EQ(d.n, kFrames);
  for (int r = 0; r < d.n; ++r) EXPECT_EQ(d.si[r], r % kNT);
  // Keypoints are in the director's units: the crop spans [-1, 1].
  for (float v : d.xs) EXPECT_LE(std::abs(v), 1.0f);
  for (float v : d.xd) EXPECT_LE(std::abs(v), 1.0f);

  EXPECT_GE(le::fs::readWholeFile(le::resolveMember(m.dir, "mask_512.u8")).size(),
            size_t(kCrop) * kCrop);
  for (int i = 0; i < kNT; ++i) canvasFrame(m.dir, i);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BuilderLayout,
    ::testing::Values(LayoutCase{"legacy", false, Shipped::Raw, {"b1", "b2_fp32"}},
                      LayoutCase{"current", true, Shipped::Raw, {"b1", "b2_fp32"}},
                      LayoutCase{"legacy.pkv", false, Shipped::Raw, {"b1"}},
                      LayoutCase{"current.pkv", true, Shipped::Raw, {"b1"}},
                      LayoutCase{"movies.pkv", true, Shipped::Movies, {"b1"}},
                      LayoutCase{"featsynth", false, Shipped::FeatSynth, {"b1"}}),
    [](const auto& info) {
      std::string n = info.param.bundle;
      std::replace(n.begin(), n.end(), '.', '_');
      return n;
    });

// The compressed members decode to what the raw ones hold: the same prior
// and the same canvas, up to 8-bit video coding.
TEST(BuilderMovies, ExpandToTheRawMembers) {
  TempDir unwrapRoot;
  ScopedEnv root{"LE_PKV_UNWRAP_ROOT", unwrapRoot.path()};
  le::Manifest raw = le::loadManifest(fixture("current"));
  le::Manifest movies = le::loadManifest(fixture("movies.pkv"));
  le::Identity rawId(raw);
  le::Identity movieId(movies);
  for (int si = 0; si < kNT; ++si) {
    SCOPED_TRACE(si);
    std::vector<float> a = priorFrame(rawId, si), b = priorFrame(movieId, si);
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    EXPECT_LT(sum / a.size() * 255.0, 3.0);
    EXPECT_LT(meanAbsDiff(canvasFrame(raw.dir, si), canvasFrame(movies.dir, si)), 3.0);
  }
}

// M authored on another canvas and stamped so is scaled back to the same
// matrices.
TEST(BuilderStamp, RescaledMatricesMatchTheUnstampedBundle) {
  le::Manifest plain = le::loadManifest(fixture("legacy"));
  le::Manifest stamped = le::loadManifest(fixture("stamped"));
  EXPECT_EQ(stamped.M_src_w, 80);
  EXPECT_EQ(stamped.M_src_h, 60);
  le::Identity a(plain), b(stamped);
  for (int si = 0; si < kNT; ++si) {
    for (int k = 0; k < 6; ++k) {
      EXPECT_NEAR(b.M(si)[k], a.M(si)[k], 1e-4 * std::max(1.0f, std::abs(a.M(si)[k])))
          << "frame " << si << " element " << k;
    }
  }
}

// The prior is the crop that M cuts out of the canvas, so the library's own
// paste of an unmodified prior puts the face back where the canvas has it:
// closer than with the matrix moved by half a pixel either way.
TEST(BuilderGeometry, PastingThePriorReproducesTheCanvas) {
  le::Manifest m = le::loadManifest(fixture("legacy"));
  le::Identity id(m);
  std::string maskBytes = le::fs::readWholeFile(le::resolveMember(m.dir, "mask_512.u8"));
  std::vector<uint8_t> mask(maskBytes.begin(), maskBytes.begin() + kCrop * kCrop);
  // No sharpening: the prior is as sharp as the canvas it was cut from.
  le::Paste paste(mask, kCrop, le::Unsharp{0.0f, 2.0f, 13});
  for (int si = 0; si < kNT; ++si) {
    SCOPED_TRACE(si);
    const std::vector<uint8_t> canvas = canvasFrame(m.dir, si);
    const std::vector<float> prior = priorFrame(id, si);
    auto errorWith = [&](float dx, float dy) {
      float M[6];
      std::copy(id.M(si), id.M(si) + 6, M);
      M[2] += dx;
      M[5] += dy;
      std::vector<uint8_t> out = canvas;
      paste.composite(prior.data(), 255.0f, M, out.data(), kW, kH);
      return meanAbsDiff(out, canvas);
    };
    const double aligned = errorWith(0, 0);
    EXPECT_LT(aligned, 0.5);
    const struct {
      float dx, dy;
    } shifts[] = {{0.5f, 0}, {-0.5f, 0}, {0, 0.5f}, {0, -0.5f}};
    for (const auto& s : shifts) {
      EXPECT_LT(aligned, errorWith(s.dx, s.dy)) << "shifted by " << s.dx << ", " << s.dy;
    }
  }
}

// The damage switches hit the member the library reads, in either layout,
// and each damaged bundle is refused by the loader that owns that member.
enum class Stage { Manifest, Identity, Drive };

struct DamageCase {
  const char* bundle;
  Stage stage;
  std::string message;  // expected start of the refusal; "{dir}" = bundle dir
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.bundle; }

class BuilderDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(BuilderDamage, IsRefusedByTheLoaderThatOwnsTheMember) {
  const DamageCase& c = GetParam();
  const std::string dir = fixture(c.bundle);
  std::string expected = c.message;
  if (size_t at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir);
  auto loadUpTo = [&](Stage last) {
    le::Manifest m = le::loadManifest(dir);
    if (last == Stage::Manifest) return;
    le::Identity id(m);
    if (last == Stage::Identity) return;
    le::loadDrive(m);
  };
  // Only the damaged member is refused: every loader before its own passes.
  if (c.stage != Stage::Manifest) {
    const Stage before = c.stage == Stage::Drive ? Stage::Identity : Stage::Manifest;
    EXPECT_EQ(errorOf([&] { loadUpTo(before); }), "(no error)");
  }
  const std::string error = errorOf([&] { loadUpTo(c.stage); });
  EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Switches, BuilderDamage,
    ::testing::Values(
        DamageCase{"short_pooled", Stage::Identity, "size mismatch {dir}/pooled_features.f16"},
        DamageCase{"long_si", Stage::Drive, "size mismatch {dir}/drive/si.i32"},
        DamageCase{"short_xd", Stage::Drive, "size mismatch {dir}/idle_loop/driven_keypoints.f32"},
        DamageCase{"no_stamp", Stage::Manifest,
                   "{dir}/manifest.json declares no paste-space stamp"},
        DamageCase{"no_canvas", Stage::Identity,
                   "this bundle carries neither a populated target_frames/ nor target_frames.mp4"},
        DamageCase{"no_prior", Stage::Identity, "this bundle carries neither P.f16 nor fs_red.f16"},
        DamageCase{"no_prior_movie", Stage::Identity,
                   "this bundle's manifest names P_hevc 'P_hevc.mov' and the file is not there"}),
    [](const auto& info) { return std::string(info.param.bundle); });

}  // namespace
