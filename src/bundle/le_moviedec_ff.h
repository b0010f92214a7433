// Decoding of the bundle's movie members (H.264/HEVC) with FFmpeg, and their
// expansion into the files the loaders read: the half-precision warp prior
// and the canvas JPEGs. Outputs are published by rename, so no reader ever
// sees a partial file under its final name.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct AVFrame;

namespace le {

// Decodes the first video stream of `path`, which must be w x h and hold
// exactly n frames, calling fn(index, frame) for frames 0 .. n-1 in output
// order. The frame is valid only during the call. Throws std::runtime_error
// ("le_moviedec: ...") on any mismatch or failure; exceptions from fn pass
// through.
void decodeFrames(const std::string& path, int n, int w, int h,
                  const std::function<void(int, const AVFrame*)>& fn);

// decodeFrames, handing fn each frame as packed RGB24 (row stride 3 * w),
// converted bilinearly with the default BT.601 coefficients and the range of
// the frame's pixel format. The buffer is reused for the next frame.
void decodeVideoRGB24(const std::string& path, int n, int w, int h,
                      const std::function<void(int, const uint8_t*)>& fn);

// Writes the warp prior movie `src` (n frames of crop x crop) to `dst` as
// binary16 planes R, G, B per frame, each byte v becoming the binary16 value nearest to
// the float v / 255 (simd::rgb8ToPlanarF16).
void expandWarpPriorF16(const std::string& src, const std::string& dst, int n, int crop);

// Writes the canvas movie `src` (n frames of w x h) as outDir/frame_%06d.jpg,
// 0 .. n-1, with the MJPEG encoder at fixed quantiser 2 in yuvj420p: the
// bytes the ffmpeg CLI writes with "-q:v 2". Input is taken as limited range
// unless the movie says it is full range. Frames are encoded on
// pool::threads() threads; an incomplete outDir (no last frame) is replaced,
// a complete one published meanwhile by another process is kept.
void expandTargetFramesJpeg(const std::string& src, const std::string& outDir, int n, int w,
                            int h);

// dir + "/frame_%06d.jpg" for `index`: where the canvas frames live.
std::string canvasFramePath(const std::string& dir, int index);

// "libavcodec <version this build was compiled against> / <configuration>".
std::string movieDecoderBuild();

// The part of movieDecoderBuild() before " / ", for log lines.
std::string movieDecoderBuildShort();

}  // namespace le
