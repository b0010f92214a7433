// The render context through its exported functions, on small bundles
// written by the bundle builder (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bundle/le_image.h"
#include "core/le_fs.h"
#include "le/le.h"
#include "test_util.h"

namespace {

// Dimensions of the builder bundles: three target frames, a 64-pixel crop, a 160 x 120 canvas and
// six drive rows. So kRGB = 160 * 120 * 3 = 57600 and kRGBA = 76800 bytes.
constexpr int kNT = 3, kCrop = 64, kW = 160, kH = 120, kFrames = 6;
constexpr size_t kRGB = size_t{kW} * kH * 3, kRGBA = size_t{kW} * kH * 4;

std::string fixture(const std::string& name) { return std::string(LE_BUILDER_DIR) + "/" + name; }

// Zero-pads to six digits; i = 1 gives 'frame_000001.jpg' under target_frames unless another
// subdirectory is named.
std::string framePath(const std::string& dir, int i, const std::string& sub = "target_frames") {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%06d.jpg", i);
  return dir + "/" + sub + "/" + name;
}

// Owns one context and destroys it once; copies are deleted so le_destroy cannot run twice on the
// same pointer.
struct Ctx {
  le_ctx* p;
  explicit Ctx(le_ctx* ctx) : p(ctx) {}
  ~Ctx() { le_destroy(p); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

class Context : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(ctx.p, nullptr) << le_last_error();
  }
  // dir is declared before ctx so it is built first; ctx's initializer reads dir.c_str().
  const std::string dir = fixture("legacy");
  Ctx ctx{le_create(dir.c_str(), "b1", 0, nullptr)};
};

// Every getter returns 0 for a null context, and le_destroy accepts null. Keypoint arrays in these
// tests hold 63 floats, three per row of le_host_kp_rows().
TEST_F(Context, GettersAndNullHandles) {
  EXPECT_STREQ(le_last_error(), "");
  EXPECT_EQ(le_nt(ctx.p), kNT);
  EXPECT_EQ(le_width(ctx.p), kW);
  EXPECT_EQ(le_height(ctx.p), kH);
  EXPECT_EQ(le_crop(ctx.p), kCrop);
  EXPECT_EQ(le_drive_frames(ctx.p), kFrames);
  EXPECT_EQ(le_host_kp_rows(), 21);
  EXPECT_EQ(le_nt(nullptr), 0);
  EXPECT_EQ(le_width(nullptr), 0);
  EXPECT_EQ(le_height(nullptr), 0);
  EXPECT_EQ(le_crop(nullptr), 0);
  EXPECT_EQ(le_drive_frames(nullptr), 0);
  le_destroy(nullptr);
}

TEST_F(Context, ArgumentFaultsHaveFixedMessages) {
  std::vector<float> kp(63, 0.0f);
  std::vector<uint8_t> out(kRGBA);
  // Each call must fail and leave exactly its fixed message. si is valid only in [0, kNT) and
  // drive rows only in [0, kFrames). A paste of the last crop needs an earlier render, and a paste
  // buffer must hold at least kRGB bytes.
  const struct {
    const char* what;
    std::function<bool()> call;  // true when the call reported failure
    const char* message;
  } cases[] = {
      {"si = NT", [&] { return !le_render_kp_crop(ctx.p, kNT, kp.data(), kp.data()); },
       "le_render_kp_crop: bad args"},
      {"negative si", [&] { return !le_render_kp_crop(ctx.p, -1, kp.data(), kp.data()); },
       "le_render_kp_crop: bad args"},
      {"null keypoints", [&] { return !le_render_kp_crop(ctx.p, 0, nullptr, kp.data()); },
       "le_render_kp_crop: bad args"},
      {"null context", [&] { return !le_render_kp_crop(nullptr, 0, kp.data(), kp.data()); },
       "le_render_kp_crop: bad args"},
      {"drive row past the end", [&] { return !le_render_drive_crop(ctx.p, kFrames); },
       "le_render_drive_crop: bad frame index"},
      {"paste before any render", [&] { return !le_paste_last(ctx.p, 0); },
       "le_paste_last: bad args / no prior render"},
      {"paste into a short buffer",
       [&] { return !le_paste_crop(ctx.p, 0, kp.data(), out.data(), kRGB - 1); },
       "le_paste_crop: bad args / out too small"},
      {"paste a null crop", [&] { return !le_paste_crop(ctx.p, 0, nullptr, out.data(), kRGB); },
       "le_paste_crop: bad args / out too small"},
      {"target si = NT", [&] { return !le_target_frame(ctx.p, kNT); }, "le_target_frame: bad args"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_STREQ(le_last_error(), c.message) << c.what;
  }
}

TEST(ContextCreate, RefusalsNameTheCall) {
  // The error is per thread: another thread still sees an empty string after this failure.
  EXPECT_EQ(le_create(fixture("legacy").c_str(), nullptr, 0, nullptr), nullptr);
  EXPECT_STREQ(le_last_error(), "le_create: NULL bundle_dir/model_key");
  std::string elsewhere = "unset";
  std::thread([&] { elsewhere = le_last_error(); }).join();
  EXPECT_EQ(elsewhere, "");

  const struct {
    const char* bundle;
    const char* key;
    std::string message;
  } cases[] = {
      {"ctx_mask_short", "b1", "le_create: mask read failed"},
      {"no_stamp", "b1",
       "le_create: " + fixture("no_stamp") + "/manifest.json declares no paste-space stamp"},
      {"short_pooled", "b1", "le_create: size mismatch " + fixture("short_pooled") +
                                 "/pooled_features.f16"},
      {"legacy", "zz", "le_create: Renderer: cannot open " + fixture("legacy") + "/model_zz.onnx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(le_create(fixture(c.bundle).c_str(), c.key, 1, ""), nullptr) << c.bundle;
    // Only the prefix is compared, since a message may carry more text after the expected part.
    EXPECT_EQ(std::string(le_last_error()).substr(0, c.message.size()), c.message) << c.bundle;
  }
}

// Every bundle form the builder writes must open, report three target frames, render the last
// drive row and paste it.
TEST(ContextCreate, OpensEveryBundleForm) {
  for (const char* name : {"legacy", "current", "ctx_container", "movies.pkv", "featsynth",
                           "ctx_mask_long", "stamped"}) {
    Ctx ctx(le_create(fixture(name).c_str(), "b1", 1, nullptr));
    ASSERT_NE(ctx.p, nullptr) << name << ": " << le_last_error();
    EXPECT_EQ(le_nt(ctx.p), kNT) << name;
    EXPECT_NE(le_render_drive_crop(ctx.p, kFrames - 1), nullptr) << name << ": " << le_last_error();
    EXPECT_NE(le_paste_last(ctx.p, 0), nullptr) << name << ": " << le_last_error();
  }
}

TEST_F(Context, DriveRowsRenderTheirOwnKeypoints) {
  const auto xs = le::test::readArray<float>(dir + "/drive/xs.f32");
  const auto xd = le::test::readArray<float>(dir + "/drive/xd.f32");
  const auto si = le::test::readArray<int32_t>(dir + "/drive/si.i32");
  ASSERT_EQ(si.size(), size_t{kFrames});
  const size_t planes = 3u * kCrop * kCrop;
  for (int row : {0, kFrames - 1}) {
    // The crop is copied before the keypoint render so the comparison does not rely on whether
    // both calls return the same buffer. Keypoints start at 63 * row in the drive arrays.
    const float* byDrive = le_render_drive_crop(ctx.p, row);
    ASSERT_NE(byDrive, nullptr) << le_last_error();
    std::vector<float> a(byDrive, byDrive + planes);
    const float* byKp = le_render_kp_crop(ctx.p, si[row], xs.data() + 63 * row, xd.data() + 63 * row);
    ASSERT_NE(byKp, nullptr) << le_last_error();
    EXPECT_EQ(0, std::memcmp(a.data(), byKp, planes * sizeof(float))) << "row " << row;
    // Rendered values must stay within [0, 1].
    for (float v : a) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  }
}

TEST_F(Context, PasteCallsAgreeAndLeaveTheRestOfTheCanvas) {
  // The temporary keypoint vectors live until the end of this call. The crop is then copied so
  // later calls cannot change it.
  const float* crop = le_render_kp_crop(ctx.p, kNT - 1, std::vector<float>(63, 0.1f).data(),
                                        std::vector<float>(63, 0.1f).data());
  ASSERT_NE(crop, nullptr) << le_last_error();
  std::vector<float> kept(crop, crop + 3u * kCrop * kCrop);
  for (int si = 0; si < kNT; ++si) {
    const uint8_t* last = le_paste_last(ctx.p, si);
    ASSERT_NE(last, nullptr) << le_last_error();
    std::vector<uint8_t> byLast(last, last + kRGB);
    std::vector<uint8_t> byCrop(kRGB, 0);
    // Pasting the saved crop explicitly must give the same bytes as pasting the last render, for
    // every target frame.
    ASSERT_EQ(le_paste_crop(ctx.p, si, kept.data(), byCrop.data(), byCrop.size()), 1);
    EXPECT_EQ(byLast, byCrop) << si;
    const uint8_t* target = le_target_frame(ctx.p, si);
    ASSERT_NE(target, nullptr);
    // The crop lands somewhere, and the canvas corners (outside the crop's
    // footprint in every builder bundle) are the canvas frame's own.
    EXPECT_NE(0, std::memcmp(target, byLast.data(), kRGB)) << si;
    EXPECT_EQ(0, std::memcmp(target, byLast.data(), 3 * 8)) << si;
    EXPECT_EQ(0, std::memcmp(target + kRGB - 3 * 8, byLast.data() + kRGB - 3 * 8, 3 * 8)) << si;
  }
}

TEST_F(Context, RgbaChecksItsBufferBeforeRendering) {
  std::vector<uint8_t> rgba(kRGBA, 7);
  const struct {
    const char* what;
    uint8_t* out;
    size_t len;
  } tooSmall[] = {{"one byte short", rgba.data(), kRGBA - 1}, {"no buffer", nullptr, kRGBA}};
  for (const auto& c : tooSmall) {
    // Both too-small cases are refused before any rendering.
    EXPECT_EQ(le_render_drive_rgba(ctx.p, 1, c.out, c.len), 0) << c.what;
    EXPECT_STREQ(le_last_error(), "le_render_*_rgba: out buffer too small") << c.what;
    const float kp[63] = {};
    EXPECT_EQ(le_render_kp_rgba(ctx.p, 0, kp, kp, c.out, c.len), 0) << c.what;
    EXPECT_STREQ(le_last_error(), "le_render_*_rgba: out buffer too small") << c.what;
  }
  // Nothing was rendered: there is still no crop to paste, and the caller's
  // buffer is untouched.
  EXPECT_EQ(le_paste_last(ctx.p, 0), nullptr);
  EXPECT_STREQ(le_last_error(), "le_paste_last: bad args / no prior render");
  for (uint8_t b : rgba) ASSERT_EQ(b, 7);

  // A successful drive-row render fills the RGBA buffer. Its RGB must match pasting that row onto
  // the frame named by row 1's si, with alpha always 255.
  ASSERT_EQ(le_render_drive_rgba(ctx.p, 1, rgba.data(), rgba.size()), 1) << le_last_error();
  const int32_t si1 = le::test::readArray<int32_t>(dir + "/drive/si.i32")[1];
  const uint8_t* pasted = le_paste_last(ctx.p, si1);
  ASSERT_NE(pasted, nullptr);
  // Pixel i sits at byte 4 * i in RGBA and 3 * i in RGB.
  for (size_t i = 0; i < size_t{kW} * kH; ++i) {
    ASSERT_EQ(rgba[4 * i + 0], pasted[3 * i + 0]) << i;
    ASSERT_EQ(rgba[4 * i + 1], pasted[3 * i + 1]) << i;
    ASSERT_EQ(rgba[4 * i + 2], pasted[3 * i + 2]) << i;
    ASSERT_EQ(rgba[4 * i + 3], 255) << i;
  }
  EXPECT_EQ(le_render_kp_rgba(nullptr, 0, nullptr, nullptr, rgba.data(), rgba.size()), 0);
}

// The canvas is expanded into the subdirectory the manifest names, and the
// paste must read it from there too.
TEST(ContextCanvas, FramesComeFromTheManifestsSubdirectory) {
  const std::string dir = fixture("ctx_canvas_subdir");
  Ctx ctx{le_create(dir.c_str(), "b1", 0, nullptr)};
  ASSERT_NE(ctx.p, nullptr) << le_last_error();
  std::vector<uint8_t> rgba(kRGBA);
  // Rendering first exercises the paste. The target frames must then match the files decoded from
  // 'canvas', not 'target_frames'.
  ASSERT_EQ(le_render_drive_rgba(ctx.p, 0, rgba.data(), rgba.size()), 1) << le_last_error();
  for (int si = 0; si < kNT; ++si) {
    const uint8_t* frame = le_target_frame(ctx.p, si);
    ASSERT_NE(frame, nullptr) << le_last_error();
    int w = 0, h = 0;
    const std::string path = framePath(dir, si, "canvas");
    std::vector<uint8_t> file = le::loadImageRGB(path, &w, &h);
    ASSERT_EQ(file.size(), kRGB) << path;
    EXPECT_EQ(0, std::memcmp(frame, file.data(), kRGB)) << si;
  }
  EXPECT_FALSE(le::fs::pathExists(dir + "/target_frames")) << "nothing was expanded elsewhere";
}

TEST_F(Context, TargetFramesDecodeOnceAndMatchTheFiles) {
  const uint8_t* first = le_target_frame(ctx.p, 1);
  ASSERT_NE(first, nullptr) << le_last_error();
  // A second call returns the same pointer, so the frame is decoded once and kept.
  EXPECT_EQ(le_target_frame(ctx.p, 1), first);
  int w = 0, h = 0;
  std::vector<uint8_t> file = le::loadImageRGB(framePath(dir, 1), &w, &h);
  ASSERT_EQ(file.size(), kRGB);
  EXPECT_EQ(0, std::memcmp(first, file.data(), kRGB));
}

TEST(ContextFrames, AWronglySizedCanvasFrameFailsOnlyItself) {
  const std::string dir = fixture("ctx_bad_frame");
  std::vector<uint8_t> small(10 * 8 * 3, 90);
  // Overwrites frame 1 of the fixture on disk with a 10 x 8 image before the context opens, so its
  // size is wrong.
  le::writePNG(framePath(dir, 1), small.data(), 10, 8);  // a PNG under the .jpg name decodes too
  // Creation still succeeds. Only calls that use frame 1 fail; the message names its path, and a
  // later success on frame 0 clears the error.
  Ctx ctx(le_create(dir.c_str(), "b1", 1, nullptr));
  ASSERT_NE(ctx.p, nullptr) << le_last_error();
  std::vector<float> crop(3u * kCrop * kCrop, 0.5f);
  std::vector<uint8_t> out(kRGB);
  EXPECT_EQ(le_paste_crop(ctx.p, 1, crop.data(), out.data(), out.size()), 0);
  EXPECT_EQ(std::string(le_last_error()),
            "le_paste_crop: target size mismatch " + framePath(dir, 1));
  EXPECT_EQ(le_paste_crop(ctx.p, 0, crop.data(), out.data(), out.size()), 1);
  EXPECT_STREQ(le_last_error(), "");
  EXPECT_EQ(le_target_frame(ctx.p, 1), nullptr);
  EXPECT_EQ(std::string(le_last_error()),
            "le_target_frame: target size mismatch " + framePath(dir, 1));
}

}  // namespace
