// The command-line tool, run as a separate process the way scripts use it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "test_util.h"

namespace {

using le::test::readFile;
using le::test::ScopedEnv;
using le::test::TempDir;
using le::test::writeFile;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome dozor(const std::string& args, const TempDir& scratch) {
  std::string errPath = scratch / "stderr.txt";
  std::string cmd = std::string(DOZOR_EXE) + " " + args + " 2>" + errPath;
  Outcome r{};
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = readFile(errPath);
  return r;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

class Dozor : public ::testing::Test {
 protected:
  ScopedEnv noRoot{"LE_PKV_UNWRAP_ROOT", std::nullopt};
  TempDir d;
  TempDir scratch;
};

TEST_F(Dozor, PackUnpackRoundTrip) {
  writeFile(d / "src/manifest.json", "{}");
  writeFile(d / "src/paste_mask.u8", std::string(300, '\x7f'));
  writeFile(d / "src/idle_loop/source_keypoints.f32", "abcd");
  writeFile(d / "src/b/a", "");

  Outcome pack = dozor("pack " + q(d / "src") + " " + q(d / "out.pkv"), scratch);
  ASSERT_EQ(pack.code, 0) << pack.err;
  EXPECT_EQ(pack.out, d / "out.pkv: 4 members\n");
  EXPECT_FALSE(le::fs::pathExists(d / "out.pkv.part"));

  // Members are sorted by name in the table.
  std::string bytes = readFile(d / "out.pkv");
  size_t a = bytes.find("b/a"), i = bytes.find("idle_loop/"), m = bytes.find("manifest.json"),
         p = bytes.find("paste_mask.u8");
  EXPECT_TRUE(a < i && i < m && m < p);
  // Payloads start on 4 KiB boundaries, so unpacking moves whole pages.
  size_t pos = 8;
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(bytes[at + k]);
    return v;
  };
  for (int k = 0; k < 4; ++k) {
    const size_t len = le(pos, 2);
    EXPECT_EQ(le(pos + 2 + len, 8) % 4096, 0u) << bytes.substr(pos + 2, len);
    pos += 2 + len + 16;
  }

  Outcome unpack = dozor("unpack " + q(d / "out.pkv"), scratch);
  ASSERT_EQ(unpack.code, 0) << unpack.err;
  EXPECT_EQ(unpack.out, d / "out.lebundle\n");
  EXPECT_EQ(readFile(d / "out.lebundle/paste_mask.u8"), std::string(300, '\x7f'));
  EXPECT_EQ(readFile(d / "out.lebundle/idle_loop/source_keypoints.f32"), "abcd");
  EXPECT_EQ(readFile(d / "out.lebundle/b/a"), "");

  Outcome resolve = dozor("resolve " + q(d / "out.pkv") + " drive/xs.f32", scratch);
  EXPECT_EQ(resolve.code, 0) << resolve.err;
  EXPECT_EQ(resolve.out, d / "out.lebundle/idle_loop/source_keypoints.f32\n");
}

TEST_F(Dozor, FailuresAndUsageHaveDistinctExitCodes) {
  writeFile(d / "src/a..b", "x");
  Outcome unsafe = dozor("pack " + q(d / "src") + " " + q(d / "bad.pkv"), scratch);
  EXPECT_EQ(unsafe.code, 1);
  EXPECT_EQ(unsafe.err, "dozor: unsafe member name: a..b\n");
  EXPECT_FALSE(le::fs::pathExists(d / "bad.pkv"));
  EXPECT_FALSE(le::fs::pathExists(d / "bad.pkv.part"));

  Outcome notDir = dozor("pack " + q(d / "missing") + " " + q(d / "x.pkv"), scratch);
  EXPECT_EQ(notDir.code, 1);
  EXPECT_EQ(notDir.err, "dozor: not a directory: " + (d / "missing") + "\n");

  writeFile(d / "v1.pkv", le::test::pkvBytes({}, 1));
  Outcome v1 = dozor("unpack " + q(d / "v1.pkv"), scratch);
  EXPECT_EQ(v1.code, 1);
  EXPECT_EQ(v1.err, "dozor: le_bundle_resolve_handle: " + (d / "v1.pkv") +
                        ": unsupported PKV container version 1\n");

  writeFile(d / "dir/manifest.json", "{}");
  Outcome missing = dozor("resolve " + q(d / "dir") + " M.f32", scratch);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "dozor: member M.f32 not found: " + (d / "dir/M.f32") + "\n");

  EXPECT_EQ(dozor("", scratch).code, 2);
  EXPECT_EQ(dozor("pack onlyone", scratch).code, 2);
  EXPECT_EQ(dozor("frobnicate", scratch).code, 2);
  EXPECT_EQ(dozor("--help", scratch).code, 0);
}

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
  EXPECT_NE(r.out.find("6 frames 160x120"), std::string::npos) << r.out;
  // The ffmpeg CLI counts what a player would show: all six rows.
  const std::string cmd = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=codec_name,nb_read_frames -of csv=p=0 " + q(video);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::array<char, 256> buf{};
  size_t n = std::fread(buf.data(), 1, buf.size() - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf.data(), n), "h264,6\n");

  Outcome missing = dozor("render-drive --bundle " + q(d / "nothing") + " --out " +
                              q(d / "none.mp4"), scratch);
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err.rfind("dozor: le_create: cannot open " + (d / "nothing"), 0), 0u)
      << missing.err;
  EXPECT_FALSE(le::fs::pathExists(d / "none.mp4"));
  EXPECT_FALSE(le::fs::pathExists(d / "none.mp4.part"));
}

}  // namespace
