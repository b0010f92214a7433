#include "mp4_writer.h"

#include <cstdio>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace dozor {
namespace {

std::string averr(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

void check(int code, const std::string& what) {
  if (code < 0) throw std::runtime_error(what + ": " + averr(code));
}

}  // namespace

struct Mp4Writer::State {
  std::string path, part;
  int w = 0, h = 0;
  int64_t next = 0;
  AVFormatContext* fmt = nullptr;
  AVCodecContext* enc = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  bool headerWritten = false;
  bool closed = false;

  ~State() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
    if (fmt != nullptr) {
      if (fmt->pb != nullptr) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
    if (!closed && !part.empty()) std::remove(part.c_str());
  }

  // Sends `f` (null flushes) and writes every packet the encoder returns.
  void encode(const AVFrame* f) {
    check(avcodec_send_frame(enc, f), "encode failed");
    for (;;) {
      int rc = avcodec_receive_packet(enc, packet);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
      check(rc, "encode failed");
      // Every frame lasts one tick; without a duration the muxer's edit list
      // ends at the last frame's start and players drop that frame.
      if (packet->duration == 0) packet->duration = 1;
      av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(fmt, packet), "cannot write " + part);
    }
  }
};

Mp4Writer::Mp4Writer(const std::string& path, int w, int h, int fps)
    : s_(std::make_unique<State>()) {
  if (w <= 0 || h <= 0 || (w % 2) != 0 || (h % 2) != 0) {
    throw std::runtime_error("video size must be positive and even, got " + std::to_string(w) +
                             "x" + std::to_string(h));
  }
  // The encoder's own statistics are noise on a command line.
  av_log_set_level(AV_LOG_ERROR);
  State& s = *s_;
  s.path = path;
  s.part = path + ".part";
  s.w = w;
  s.h = h;
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (codec == nullptr) throw std::runtime_error("this FFmpeg build has no H.264 encoder");

  check(avformat_alloc_output_context2(&s.fmt, nullptr, "mp4", s.part.c_str()),
        "cannot set up an mp4 muxer");
  s.stream = avformat_new_stream(s.fmt, nullptr);
  s.enc = avcodec_alloc_context3(codec);
  s.frame = av_frame_alloc();
  s.packet = av_packet_alloc();
  if (s.stream == nullptr || s.enc == nullptr || s.frame == nullptr || s.packet == nullptr) {
    throw std::runtime_error("out of memory");
  }
  s.enc->width = w;
  s.enc->height = h;
  s.enc->pix_fmt = AV_PIX_FMT_YUV420P;
  s.enc->time_base = AVRational{1, fps};
  s.enc->framerate = AVRational{fps, 1};
  s.enc->gop_size = 2 * fps;
  if (s.fmt->oformat->flags & AVFMT_GLOBALHEADER) s.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(s.enc->priv_data, "preset", "veryfast", 0);
  av_opt_set(s.enc->priv_data, "crf", "18", 0);
  check(avcodec_open2(s.enc, codec, nullptr), "cannot open the H.264 encoder");
  check(avcodec_parameters_from_context(s.stream->codecpar, s.enc), "encoder parameters");
  s.stream->time_base = s.enc->time_base;

  s.frame->format = AV_PIX_FMT_YUV420P;
  s.frame->width = w;
  s.frame->height = h;
  check(av_frame_get_buffer(s.frame, 32), "out of memory");
  s.sws = sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                         nullptr, nullptr);
  if (s.sws == nullptr) throw std::runtime_error("no RGBA to YUV 4:2:0 conversion");

  check(avio_open(&s.fmt->pb, s.part.c_str(), AVIO_FLAG_WRITE), "cannot write " + s.part);
  check(avformat_write_header(s.fmt, nullptr), "cannot write " + s.part);
  s.headerWritten = true;
}

Mp4Writer::~Mp4Writer() = default;

void Mp4Writer::add(const uint8_t* rgba) {
  State& s = *s_;
  check(av_frame_make_writable(s.frame), "out of memory");
  const uint8_t* src[1] = {rgba};
  const int stride[1] = {4 * s.w};
  sws_scale(s.sws, src, stride, 0, s.h, s.frame->data, s.frame->linesize);
  s.frame->pts = s.next++;
  s.encode(s.frame);
}

void Mp4Writer::close() {
  State& s = *s_;
  s.encode(nullptr);
  check(av_write_trailer(s.fmt), "cannot finish " + s.part);
  check(avio_closep(&s.fmt->pb), "cannot finish " + s.part);
  if (std::rename(s.part.c_str(), s.path.c_str()) != 0) {
    throw std::runtime_error("cannot place " + s.path);
  }
  s.closed = true;
}

const char* Mp4Writer::encoderName() const { return s_->enc->codec->name; }

}  // namespace dozor
