/*
 * Checks the PNG writer and the image loader: exact round trips, agreement with the ffmpeg CLI in
 * both directions, one refusal message for anything undecodable, and that failed writes leave no
 * file and keep an existing one. Test pixels come from a linear congruential noise generator, so
 * PNG compression cannot shrink them below a file-size limit.
 */
#include "bundle/le_image.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <set>

#include "test_util.h"

namespace le {
namespace {

using le::test::dirNames;
using le::test::errorOf;

using test::readFile;
using test::TempDir;
using test::writeFile;

// Pixels that do not compress, so that a size limit bites.
std::vector<uint8_t> noise(int w, int h, uint32_t seed) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (uint8_t& v : rgb) {
    // A linear congruential step; only the top byte is used, because the low bits of such a
    // generator cycle quickly.
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(seed >> 24);
  }
  return rgb;
}

void ffmpeg(const std::string& args) {
  const std::string cmd = le::test::ffmpegCommand(args);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(WritePNG, RoundTripsExactly) {
  TempDir dir;
  // Sizes include a single pixel and odd row lengths. The file is named by width alone, which is
  // distinct for these three cases.
  for (auto [w, h] : {std::pair{1, 1}, std::pair{7, 5}, std::pair{64, 3}}) {
    const std::vector<uint8_t> rgb = noise(w, h, w * 100 + h);
    std::string path = dir / "p";
    path += std::to_string(w) + ".png";
    writePNG(path, rgb.data(), w, h);
    int gotW = 0, gotH = 0;
    EXPECT_EQ(loadImageRGB(path, &gotW, &gotH), rgb);
    EXPECT_EQ(gotW, w);
    EXPECT_EQ(gotH, h);
  }
}

// The ffmpeg CLI as the other side: it reads our PNG, and writes PNGs (RGB,
// grey, RGBA) that we read, both against the raw pixels.
TEST(WritePNG, AgreesWithTheCli) {
  TempDir dir;
  const int w = 9, h = 6;
  const std::vector<uint8_t> rgb = noise(w, h, 7);
  writePNG(dir / "ours.png", rgb.data(), w, h);
  ffmpeg("-i " + (dir / "ours.png") + " -f rawvideo -pix_fmt rgb24 " + (dir / "ours.rgb"));
  EXPECT_EQ(readFile(dir / "ours.rgb"), std::string(rgb.begin(), rgb.end()));

  writeFile(dir / "raw.rgb", std::string(rgb.begin(), rgb.end()));
  const std::string raw = "-f rawvideo -pix_fmt rgb24 -s 9x6 -i " + (dir / "raw.rgb");
  ffmpeg(raw + " " + (dir / "cli.png"));
  int gw = 0, gh = 0;
  EXPECT_EQ(loadImageRGB(dir / "cli.png", &gw, &gh), rgb);

  ffmpeg(raw + " -pix_fmt rgba " + (dir / "rgba.png"));
  // The RGBA file carries the same RGB, so the loader must drop alpha rather than fold it in.
  EXPECT_EQ(loadImageRGB(dir / "rgba.png", &gw, &gh), rgb) << "alpha is dropped";

  ffmpeg(raw + " -pix_fmt gray " + (dir / "gray.png"));
  ffmpeg("-i " + (dir / "gray.png") + " -f rawvideo -pix_fmt gray " + (dir / "gray.raw"));
  const std::string gray = readFile(dir / "gray.raw");
  // A grey PNG must come back as three equal channels, each equal to the CLI's own grey decode of
  // that pixel.
  const std::vector<uint8_t> grey3 = loadImageRGB(dir / "gray.png", &gw, &gh);
  ASSERT_EQ(grey3.size(), gray.size() * 3);
  for (size_t i = 0; i < gray.size(); ++i) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(grey3[3 * i + c], static_cast<uint8_t>(gray[i]));
  }
}

TEST(LoadImageRGB, RefusesWhatItCannotDecode) {
  TempDir dir;
  const std::vector<uint8_t> rgb = noise(8, 8, 1);
  writePNG(dir / "good.png", rgb.data(), 8, 8);
  const std::string png = readFile(dir / "good.png");
  writeFile(dir / "truncated.png", png.substr(0, png.size() / 2));
  writeFile(dir / "garbage.jpg", std::string(500, '\x5A'));
  writeFile(dir / "empty.png", "");
  // missing.png is never written; a missing file gets the same message as a corrupt one.
  for (const char* name : {"truncated.png", "garbage.jpg", "empty.png", "missing.png"}) {
    int w = -1, h = -1;
    EXPECT_EQ(errorOf([&] { loadImageRGB(dir / name, &w, &h); }), "decode failed: " + (dir / name))
        << name;
  }
}

TEST(WritePNG, FailuresLeaveNoFile) {
  TempDir dir;
  const std::vector<uint8_t> rgb = noise(4, 4, 3);
  const std::string nowhere = dir / "no/such/dir/x.png";
  EXPECT_EQ(errorOf([&] { writePNG(nowhere, rgb.data(), 4, 4); }), "png write failed: " + nowhere);
  const std::string path = dir / "x.png";
  EXPECT_EQ(errorOf([&] { writePNG(path, nullptr, 4, 4); }), "png write failed: " + path);
  EXPECT_EQ(errorOf([&] { writePNG(path, rgb.data(), 0, 4); }), "png write failed: " + path);
  // The empty listing proves that none of the three failures left a partial file or temporary.
  EXPECT_EQ(dirNames(dir.path()), std::set<std::string>{});
}

// A full disk, played by a file-size limit in a child: the old file stays
// whole under its name and no temporary is left.
TEST(WritePNG, ShortWriteKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir / "frame.png";
  writeFile(path, "old picture");
  const std::vector<uint8_t> big = noise(256, 256, 9);  // ~200 KB of PNG
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // With SIGXFSZ ignored, exceeding the limit fails the write instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes is far below the roughly 200 KB this PNG needs.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string err = errorOf([&] { writePNG(path, big.data(), 256, 256); });
    ::_exit(err == "png write failed: " + path ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // "old picture" is still whole, so the failed write never touched the final name.
  EXPECT_EQ(readFile(path), "old picture");
  EXPECT_EQ(dirNames(dir.path()), std::set<std::string>{"frame.png"});
}

}  // namespace
}  // namespace le
