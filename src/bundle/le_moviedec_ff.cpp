#include "bundle/le_moviedec_ff.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/le_fs.h"
#include "core/le_queue.h"
#include "kernels/le_pool.h"
#include "kernels/le_simd.h"

namespace le {
namespace {

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct ScalerFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFreer>;

const std::string kDash = " \u2014 ";

std::runtime_error outOfMemory() { return std::runtime_error("le_moviedec: out of memory"); }

// Containers a bundle movie comes in. Playlist demuxers (HLS, concat, ...)
// would follow file names or URLs written inside the member, so a member can
// only be a self-contained movie; and only the file protocol is allowed.
constexpr char kContainerFormats[] = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,h264,hevc";

FormatPtr openContainer(const std::string& path) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  av_dict_set(&opts, "format_whitelist", kContainerFormats, 0);
  AVFormatContext* raw = nullptr;
  // The explicit protocol keeps a ':' in the file name from being read as one.
  const std::string url = "file:" + path;
  const int r = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (r < 0) {
    throw std::runtime_error("le_moviedec: " + path + " is not a readable container" + kDash +
                             "refusing");
  }
  return FormatPtr(raw);
}

// A decoder that keeps failing to deliver is not going to recover; the frame
// count check then reports what was lost.
constexpr int kMaxConsecutiveDecodeErrors = 32;

// The "J" formats are the plain ones with full range; the scaler is given
// the plain layout and the range separately (it warns about the others).
AVPixelFormat withoutRange(int format) {
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: return static_cast<AVPixelFormat>(format);
  }
}

// A same-size scaler into planar 4:2:0 full range, BT.601 (the scaler's
// default matrix; it only matters for an RGB movie). The ranges must be known
// when the scaler is built: changing them afterwards does not reach the
// converter it picked for YUV to YUV.
ScalerPtr yuvScaler(int w, int h, AVPixelFormat src, bool srcFull) {
  ScalerPtr s(sws_alloc_context());
  const std::pair<const char*, int64_t> options[] = {
      {"srcw", w}, {"srch", h}, {"src_format", src}, {"src_range", srcFull ? 1 : 0},
      {"dstw", w}, {"dsth", h}, {"dst_format", AV_PIX_FMT_YUV420P}, {"dst_range", 1},
      {"sws_flags", SWS_BILINEAR}};
  bool set = s != nullptr;
  for (const auto& [name, value] : options) set = set && av_opt_set_int(s.get(), name, value, 0) >= 0;
  if (!set) throw std::runtime_error("le_moviedec: no yuvj420p conversion");
  if (sws_init_context(s.get(), nullptr, nullptr) < 0) {
    throw std::runtime_error("le_moviedec: no yuvj420p conversion");
  }
  return s;
}

struct SampleTables {
  uint8_t luma[256];
  uint8_t chroma[256];
};

// For 8-bit 4:2:0 in and out at the same size the scaler maps every sample
// on its own (no filter taps, no dither), so its whole conversion is one table
// for luma and one for chroma. They are read off the scaler itself by
// converting every value once; applying them costs a fraction of the
// scaler's general path, which range conversion forces it onto. Null when
// the scaler turns out not to work sample by sample.
std::optional<SampleTables> sampleTables(bool srcFull) {
  constexpr int w = 512, h = 2, cw = w / 2;
  ScalerPtr s = yuvScaler(w, h, AV_PIX_FMT_YUV420P, srcFull);
  // Padded: the scaler's vector code may touch a little past a row.
  std::vector<uint8_t> in(w * h + 2 * cw + 64), out(w * h + 2 * cw + 64);
  for (int i = 0; i < w * h; ++i) in[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 2 * cw; ++i) in[w * h + i] = static_cast<uint8_t>(i);
  const uint8_t* src[4] = {in.data(), in.data() + w * h, in.data() + w * h + cw, nullptr};
  uint8_t* dst[4] = {out.data(), out.data() + w * h, out.data() + w * h + cw, nullptr};
  const int strides[4] = {w, cw, cw, 0};
  if (sws_scale(s.get(), src, strides, 0, h, dst, strides) <= 0) return std::nullopt;
  SampleTables t;
  std::memcpy(t.luma, dst[0], 256);
  std::memcpy(t.chroma, dst[1], 256);
  for (int i = 0; i < w * h; ++i) {
    if (dst[0][i] != t.luma[i & 255]) return std::nullopt;
  }
  for (int i = 0; i < cw; ++i) {
    if (dst[2][i] != t.chroma[i & 255]) return std::nullopt;
  }
  return t;
}

void mapPlane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int w, int h,
              const uint8_t (&table)[256]) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* s = src + static_cast<ptrdiff_t>(y) * srcStride;
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
    for (int x = 0; x < w; ++x) d[x] = table[s[x]];
  }
}

bool isFullRange(const AVFrame* f) {
  switch (f->format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
      return true;
    default:
      return f->color_range == AVCOL_RANGE_JPEG;
  }
}

bool isRealDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Publishes the complete canvas in tmpDir as outDir. Loses gracefully to a
// process that published first; replaces an incomplete canvas left by an
// earlier run (one without its last frame), which a plain rename cannot do
// because the directory is not empty.
void publishCanvas(const std::string& tmpDir, const std::string& outDir, int n) {
  const std::string last = canvasFramePath(outDir, n - 1);
  if (::rename(tmpDir.c_str(), outDir.c_str()) == 0) return;
  const int err = errno;
  if (fs::isRegularFile(last)) {
    fs::rmTree(tmpDir);
    return;
  }
  if ((err == ENOTEMPTY || err == EEXIST) && isRealDirectory(outDir)) {
    const std::string stale = outDir + ".stale." + std::to_string(::getpid());
    fs::rmTree(stale);
    if (::rename(outDir.c_str(), stale.c_str()) == 0) {
      const bool placed = ::rename(tmpDir.c_str(), outDir.c_str()) == 0;
      if (placed || fs::isRegularFile(last)) {
        fs::rmTree(stale);
        fs::rmTree(tmpDir);
        return;
      }
      ::rename(stale.c_str(), outDir.c_str());  // put back what was there
      fs::rmTree(stale);
    }
  }
  fs::rmTree(tmpDir);
  throw std::runtime_error("could not publish " + outDir + kDash +
                           "refusing to render without a canvas");
}

// Turns decoded frames into the yuvj420p pictures the encoder takes, on the
// decoding thread. The scaler (or its tables) is made for the first frame and
// remade only if the pixel format or range changes.
class CanvasConverter {
 public:
  void convert(const AVFrame* f, AVFrame* yuv) {
    const AVPixelFormat format = withoutRange(f->format);
    const bool full = isFullRange(f);
    if (!sws_ || format != format_ || full != full_) {
      sws_ = yuvScaler(f->width, f->height, format, full);
      tables_ = format == AV_PIX_FMT_YUV420P ? sampleTables(full) : std::nullopt;
      format_ = format;
      full_ = full;
    }
    // An encoder may still hold this picture (it references suitably aligned
    // input instead of copying it); that one stays untouched and a fresh
    // buffer is taken.
    if (!yuv->buf[0] || !av_frame_is_writable(yuv)) {
      av_frame_unref(yuv);
      yuv->format = AV_PIX_FMT_YUVJ420P;
      yuv->width = f->width;
      yuv->height = f->height;
      if (av_frame_get_buffer(yuv, 32) < 0) throw outOfMemory();
    }
    yuv->sample_aspect_ratio = f->sample_aspect_ratio;
    if (tables_) {
      const int cw = (f->width + 1) / 2;
      const int ch = (f->height + 1) / 2;
      mapPlane(f->data[0], f->linesize[0], yuv->data[0], yuv->linesize[0], f->width, f->height,
               tables_->luma);
      mapPlane(f->data[1], f->linesize[1], yuv->data[1], yuv->linesize[1], cw, ch,
               tables_->chroma);
      mapPlane(f->data[2], f->linesize[2], yuv->data[2], yuv->linesize[2], cw, ch,
               tables_->chroma);
      return;
    }
    if (sws_scale(sws_.get(), f->data, f->linesize, 0, f->height, yuv->data, yuv->linesize) <= 0) {
      throw std::runtime_error("le_moviedec: no yuvj420p conversion");
    }
  }

 private:
  ScalerPtr sws_;
  std::optional<SampleTables> tables_;
  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  bool full_ = false;
};

// One encoding thread's MJPEG encoder and packet, opened for its first
// picture and reused for all others; it writes each JPEG to dir.
class CanvasEncoder {
 public:
  explicit CanvasEncoder(const std::string& dir) : dir_(dir) {}

  void encode(int index, AVFrame* yuv) {
    if (!enc_) open(yuv);
    yuv->pts = index;
    yuv->quality = kQuality;
    if (avcodec_send_frame(enc_.get(), yuv) < 0) {
      throw std::runtime_error("le_moviedec: mjpeg encode failed on frame " +
                               std::to_string(index));
    }
    drain(index);
    last_ = index;
  }

  // Collects what the encoder still holds (nothing, for MJPEG).
  void finish() {
    if (!enc_) return;
    if (avcodec_send_frame(enc_.get(), nullptr) < 0) {
      throw std::runtime_error("le_moviedec: mjpeg encode failed on frame " +
                               std::to_string(last_));
    }
    drain(last_);
  }

  int written() const { return written_; }

 private:
  // Quantiser 2 in lambda units.
  static constexpr int kQuality = 2 * FF_QP2LAMBDA;

  void open(const AVFrame* yuv) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    enc_.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!enc_) throw std::runtime_error("le_moviedec: mjpeg alloc failed");
    enc_->width = yuv->width;
    enc_->height = yuv->height;
    enc_->pix_fmt = AV_PIX_FMT_YUVJ420P;
    enc_->time_base = AVRational{1, 25};
    enc_->flags |= AV_CODEC_FLAG_QSCALE;
    enc_->global_quality = kQuality;
    enc_->thread_count = 1;
    // The ffmpeg CLI hands the movie's aspect ratio to the encoder, which
    // then writes a JFIF header; without it the files would differ from the
    // CLI's in that header.
    if (yuv->sample_aspect_ratio.num > 0 && yuv->sample_aspect_ratio.den > 0) {
      enc_->sample_aspect_ratio = yuv->sample_aspect_ratio;
    }
    if (avcodec_open2(enc_.get(), codec, nullptr) < 0) {
      throw std::runtime_error("le_moviedec: could not open the mjpeg encoder");
    }
    pkt_.reset(av_packet_alloc());
    if (!pkt_) throw outOfMemory();
  }

  void drain(int index) {
    for (;;) {
      const int r = avcodec_receive_packet(enc_.get(), pkt_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r < 0) {
        throw std::runtime_error("le_moviedec: mjpeg encode failed on frame " +
                                 std::to_string(index));
      }
      const int64_t pts = pkt_->pts == AV_NOPTS_VALUE ? index : pkt_->pts;
      write(canvasFramePath(dir_, static_cast<int>(pts)), pkt_->data,
            static_cast<size_t>(pkt_->size));
      av_packet_unref(pkt_.get());
      ++written_;
    }
  }

  static void write(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    const size_t wrote = std::fwrite(data, 1, size, f);
    const int closed = std::fclose(f);
    if (wrote != size || closed != 0) {
      throw std::runtime_error("short write on " + path + kDash +
                               "out of space? A truncated canvas frame is a paste onto garbage.");
    }
  }

  const std::string& dir_;
  CodecPtr enc_;
  PacketPtr pkt_;
  int written_ = 0;
  int last_ = 0;
};

// Thrown into the decoder loop to stop it once an encoding thread failed;
// the thread's own error is what the caller reports.
struct PipelineStopped {};

// The decoding thread decodes and converts (about half the work); JPEG
// encoding is spread over a few threads, each with its own encoder, so the
// files are the same as one encoder would write. Pictures travel in a fixed
// ring of two per thread, so memory does not grow with the number of frames,
// and the decoder's own frames never leave the decoding thread.
class CanvasPipeline {
 public:
  CanvasPipeline(const std::string& dir, int threads)
      : dir_(dir), free_(2 * static_cast<size_t>(threads)), ready_(2 * static_cast<size_t>(threads)) {
    for (int i = 0; i < 2 * threads; ++i) {
      FramePtr f(av_frame_alloc());
      if (!f || !free_.push(f)) throw outOfMemory();
    }
    try {
      for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
      abandon();
      throw;
    }
  }
  ~CanvasPipeline() { abandon(); }
  CanvasPipeline(const CanvasPipeline&) = delete;
  CanvasPipeline& operator=(const CanvasPipeline&) = delete;

  // Called by the decoding thread: converts frame `index` into a free
  // picture of the ring and queues it.
  void push(int index, const AVFrame* f) {
    std::optional<FramePtr> picture = free_.pop();
    if (!picture) throw PipelineStopped{};
    try {
      converter_.convert(f, picture->get());
    } catch (...) {
      free_.push(*picture);
      throw;
    }
    Item item{index, std::move(*picture)};
    if (!ready_.push(item)) throw PipelineStopped{};
  }

  // Waits for every queued picture; returns the number of files written or
  // throws the first encoding thread's error.
  int finish() {
    ready_.close();
    join();
    rethrowWorkerError();
    return written_;
  }

  // Stops the threads without waiting for queued pictures.
  void abandon() {
    stop();
    join();
  }

  void rethrowWorkerError() {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (error_) std::rethrow_exception(error_);
  }

 private:
  struct Item {
    int index = 0;
    FramePtr picture;
  };

  void stop() {
    free_.abort();
    ready_.abort();
  }

  void work() {
    CanvasEncoder encoder(dir_);
    try {
      while (std::optional<Item> item = ready_.pop()) {
        encoder.encode(item->index, item->picture.get());
        free_.push(item->picture);
      }
      if (ready_.aborted()) return;
      encoder.finish();
      written_ += encoder.written();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(errorMutex_);
        if (!error_) error_ = std::current_exception();
      }
      stop();
    }
  }

  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  const std::string& dir_;
  CanvasConverter converter_;  // used by the decoding thread only
  BoundedQueue<FramePtr> free_;
  BoundedQueue<Item> ready_;
  std::mutex errorMutex_;
  std::exception_ptr error_;
  std::atomic<int> written_{0};
  std::vector<std::thread> threads_;
};

}  // namespace

void decodeFrames(const std::string& path, int n, int w, int h,
                  const std::function<void(int, const AVFrame*)>& fn) {
  if (path.empty()) throw std::runtime_error("le_moviedec: empty path" + kDash + "refusing");
  if (n <= 0 || w <= 0 || h <= 0) {
    throw std::runtime_error("le_moviedec: " + path + " asked for " + std::to_string(n) +
                             " frames at " + std::to_string(w) + "x" + std::to_string(h) +
                             kDash + "a non-positive shape, refusing");
  }
  const std::string P = "le_moviedec: " + path;
  FormatPtr fmt = openContainer(path);
  if (avformat_find_stream_info(fmt.get(), nullptr) < 0) {
    throw std::runtime_error(P + " carries no stream info" + kDash + "refusing");
  }
  int streamIndex = -1;
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      streamIndex = static_cast<int>(i);
      break;
    }
  }
  if (streamIndex < 0) throw std::runtime_error(P + " has no video stream" + kDash + "refusing");
  for (unsigned i = 0; i < fmt->nb_streams; ++i) {
    if (static_cast<int>(i) != streamIndex) fmt->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVStream* stream = fmt->streams[streamIndex];
  const AVCodecParameters* par = stream->codecpar;
  if (par->width != w || par->height != h) {
    throw std::runtime_error("le_moviedec: " + path + " is " + std::to_string(par->width) + "x" +
                             std::to_string(par->height) + ", the manifest says " +
                             std::to_string(w) + "x" + std::to_string(h) + kDash +
                             "refusing to rescale an identity member");
  }
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) {
    throw std::runtime_error("le_moviedec: no decoder for " + path + " (codec id " +
                             std::to_string(static_cast<int>(par->codec_id)) + ")" + kDash +
                             "this build must carry the h264 AND hevc decoders (see "
                             "tools/android/build_ffmpeg_android.sh); refusing");
  }
  CodecPtr dec(avcodec_alloc_context3(codec));
  if (!dec) throw std::runtime_error("le_moviedec: avcodec_alloc_context3 failed");
  if (avcodec_parameters_to_context(dec.get(), par) < 0) {
    throw std::runtime_error("le_moviedec: avcodec_parameters_to_context failed");
  }
  dec->thread_count = 1;
  dec->pkt_timebase = stream->time_base;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) {
    throw std::runtime_error("le_moviedec: could not open the decoder for " + path + kDash +
                             "refusing");
  }
  PacketPtr pkt(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!pkt || !frame) throw outOfMemory();

  // The container's aspect ratio wins over the bitstream's, as in the CLI.
  const AVRational streamSar = stream->sample_aspect_ratio;
  int count = 0;
  // Hands out every frame the decoder has ready; true at its end of stream.
  auto drain = [&]() -> bool {
    int errors = 0;
    for (;;) {
      const int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR(EAGAIN)) return false;
      if (r == AVERROR_EOF) return true;
      if (r == AVERROR(ENOMEM)) throw outOfMemory();
      if (r < 0) {
        if (++errors > kMaxConsecutiveDecodeErrors) return true;
        continue;
      }
      errors = 0;
      if (frame->width != w || frame->height != h) {
        throw std::runtime_error(P + " changed size mid-stream" + kDash + "refusing");
      }
      if (count >= n) {
        throw std::runtime_error(P + " carries more than the manifest's " + std::to_string(n) +
                                 " frames" + kDash + "member/manifest mismatch, refusing");
      }
      if (streamSar.num > 0 && streamSar.den > 0) frame->sample_aspect_ratio = streamSar;
      fn(count, frame.get());
      ++count;
      av_frame_unref(frame.get());
    }
  };
  // A damaged packet is skipped, as the CLI skips it; the frames it cost are
  // caught by the count below.
  auto send = [&](const AVPacket* p) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int r = avcodec_send_packet(dec.get(), p);
      if (r == AVERROR(ENOMEM)) throw outOfMemory();
      if (r != AVERROR(EAGAIN)) return;
      drain();
    }
  };

  bool ended = false;
  for (;;) {
    const int r = av_read_frame(fmt.get(), pkt.get());
    if (r == AVERROR(ENOMEM)) throw outOfMemory();
    // End of input or an unreadable rest: decode what arrived, then count.
    if (r < 0) break;
    if (pkt->stream_index == streamIndex) {
      send(pkt.get());
      ended = drain();
    }
    av_packet_unref(pkt.get());
    if (ended) break;
  }
  if (!ended) {
    send(nullptr);
    drain();
  }
  if (count != n) {
    throw std::runtime_error(P + " decoded to " + std::to_string(count) +
                             " frames, the manifest says " + std::to_string(n) + kDash +
                             "a short expand is a short session, refusing");
  }
}

void decodeVideoRGB24(const std::string& path, int n, int w, int h,
                      const std::function<void(int, const uint8_t*)>& fn) {
  ScalerPtr sws;
  // The scaler's vector code converts whole groups of pixels and gives up
  // the last group of a row whose stride has no room for it, so it writes
  // into an aligned, padded picture; rows are packed afterwards when the
  // padding shows.
  FramePtr converted;
  std::vector<uint8_t> packed;
  decodeFrames(path, n, w, h, [&](int index, const AVFrame* f) {
    // Re-created only if the pixel format changes mid-stream; converting a
    // frame with a scaler made for another layout would read past its planes.
    SwsContext* s = sws_getCachedContext(sws.release(), w, h,
                                         static_cast<AVPixelFormat>(f->format), w, h,
                                         AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    sws.reset(s);
    if (!s) {
      throw std::runtime_error("le_moviedec: no rgb24 conversion for " + path + kDash +
                               "refusing");
    }
    if (!converted) {
      converted.reset(av_frame_alloc());
      if (!converted) throw outOfMemory();
      converted->format = AV_PIX_FMT_RGB24;
      converted->width = w;
      converted->height = h;
      if (av_frame_get_buffer(converted.get(), 0) < 0) throw outOfMemory();
    }
    if (sws_scale(s, f->data, f->linesize, 0, h, converted->data, converted->linesize) <= 0) {
      throw std::runtime_error("le_moviedec: no rgb24 conversion for " + path + kDash +
                               "refusing");
    }
    const size_t row = static_cast<size_t>(w) * 3;
    if (static_cast<size_t>(converted->linesize[0]) == row) {
      fn(index, converted->data[0]);
      return;
    }
    if (packed.empty()) {
      try {
        packed.resize(row * static_cast<size_t>(h));
      } catch (const std::bad_alloc&) {
        throw outOfMemory();
      }
    }
    for (int y = 0; y < h; ++y) {
      std::memcpy(packed.data() + row * y,
                  converted->data[0] + static_cast<ptrdiff_t>(y) * converted->linesize[0], row);
    }
    fn(index, packed.data());
  });
}

void expandWarpPriorF16(const std::string& src, const std::string& dst, int n, int crop) {
  if (n < 1 || crop < 1) {
    throw std::runtime_error("le_moviedec: warp prior expand asked for " + std::to_string(n) +
                             " frames at " + std::to_string(crop) + kDash + "refusing");
  }
  fs::PartFile out(dst + ".tmp." + std::to_string(::getpid()), dst);
  const std::string& tmp = out.tmpPath();
  if (!out.ok()) {
    throw std::runtime_error(
        "cannot write " + tmp + kDash +
        "the warp prior is expanded into the bundle directory (the only place le::Identity "
        "looks for it), so that directory must be writable. Every other tier does the same "
        "thing at activate. REFUSING rather than rendering without a warp prior.");
  }
  const size_t plane = static_cast<size_t>(crop) * static_cast<size_t>(crop);
  std::vector<uint16_t> planes;
  decodeVideoRGB24(src, n, crop, crop, [&](int, const uint8_t* rgb) {
    if (planes.empty()) {
      try {
        planes.resize(3 * plane);
      } catch (const std::bad_alloc&) {
        throw outOfMemory();
      }
    }
    simd::rgb8ToPlanarF16(rgb, planes.data(), plane, plane);
    if (!out.write(planes.data(), planes.size() * sizeof(uint16_t))) {
      throw std::runtime_error("short write expanding the warp prior into " + tmp + kDash +
                               "out of space? A truncated P.f16 is a render that reads past "
                               "the end of the map.");
    }
  });
  if (!out.publish()) {
    throw std::runtime_error("could not publish " + dst + kDash +
                             "refusing to render without a warp prior whose last write may not "
                             "have landed");
  }
}

void expandTargetFramesJpeg(const std::string& src, const std::string& outDir, int n, int w,
                            int h) {
  if (n < 1) {
    throw std::runtime_error("le_moviedec: canvas expand asked for " + std::to_string(n) +
                             " frames" + kDash + "refusing");
  }
  if (!avcodec_find_encoder(AV_CODEC_ID_MJPEG)) {
    throw std::runtime_error(
        "le_moviedec: this build carries no mjpeg encoder, so it cannot produce the paste "
        "canvas every other tier reads (ffmpeg -q:v 2 frame_%06d.jpg). Provision with "
        "tools/android/build_ffmpeg_android.sh; refusing rather than pasting onto a different "
        "pixel domain.");
  }
  const std::string tmpDir = outDir + ".tmp." + std::to_string(::getpid());
  fs::rmTree(tmpDir);
  if (::mkdir(tmpDir.c_str(), 0777) != 0 && !(errno == EEXIST && fs::isDirectory(tmpDir))) {
    throw std::runtime_error(
        "cannot create " + tmpDir + kDash +
        "the paste canvas is expanded into the bundle directory (where le_jni reads "
        "frame_%06d.jpg, as every other tier's C core does), so that directory must be "
        "writable. REFUSING rather than pasting onto a different canvas.");
  }
  int written = 0;
  try {
    CanvasPipeline pipeline(tmpDir, std::max(1, pool::threads()));
    try {
      decodeFrames(src, n, w, h, [&](int index, const AVFrame* f) { pipeline.push(index, f); });
    } catch (...) {
      pipeline.abandon();
      pipeline.rethrowWorkerError();  // it came first: the decoder only stopped for it
      throw;
    }
    written = pipeline.finish();
  } catch (...) {
    fs::rmTree(tmpDir);
    throw;
  }
  if (written != n) {
    fs::rmTree(tmpDir);
    throw std::runtime_error("le_moviedec: " + src + " expanded to " + std::to_string(written) +
                             " canvas frames, the manifest says " + std::to_string(n) + kDash +
                             "refusing to publish a short canvas");
  }
  publishCanvas(tmpDir, outDir, n);
}

std::string canvasFramePath(const std::string& dir, int index) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame_%06d.jpg", index);
  return dir + name;
}

std::string movieDecoderBuild() {
  return std::string("libavcodec " AV_STRINGIFY(LIBAVCODEC_VERSION) " / ") +
         avcodec_configuration();
}

std::string movieDecoderBuildShort() {
  const std::string full = movieDecoderBuild();
  return full.substr(0, full.find(" / "));
}

}  // namespace le
