/*
 * Encodes RGBA or RGB frames as H.264 and an optional span of mono float samples as AAC, muxed
 * into an MP4 that is written under a .part name. The constructor builds the muxer and opens the
 * video track and then the audio track. Only after that does it open the file and write the
 * header, so both streams exist before the header. Each add() converts one frame to YUV 4:2:0,
 * encodes it, then sends the audio encoder every whole audio frame that ends by that video frame's
 * end. close() sends the leftover samples, drains both encoders, writes the trailer and renames
 * the .part file. If close() never completes, State's destructor deletes the .part file.
 */
#include "mp4_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "av_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace dozor {
namespace {

// One output stream: its encoder and the frame it is fed through.
struct Track {
  AVCodecContext* enc = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;

  // Frees the frame and the encoder; the stream belongs to the format context and is freed with
  // it.
  ~Track() {
    av_frame_free(&frame);
    avcodec_free_context(&enc);
  }

  // Must run before the encoder is configured and opened, because the global-header flag has to be
  // set before avcodec_open2. If an allocation fails it throws, and whatever was made is left for
  // the destructor.
  void open(AVFormatContext* fmt, const AVCodec* codec) {
    stream = avformat_new_stream(fmt, nullptr);
    enc = avcodec_alloc_context3(codec);
    frame = av_frame_alloc();
    if (stream == nullptr || enc == nullptr || frame == nullptr) {
      throw std::runtime_error("out of memory");
    }
    // The muxer wants codec headers in the stream parameters' extradata, so the encoder is told to
    // put them there.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }

  // Opens the configured encoder and hands its parameters to the stream.
  void start(const std::string& what) {
    // The time base copied to the stream below is only a request: avformat_write_header may
    // replace it, which is why encode() rescales every packet.
    avCheck(avcodec_open2(enc, enc->codec, nullptr), "cannot open the " + what + " encoder");
    avCheck(avcodec_parameters_from_context(stream->codecpar, enc), what + " encoder parameters");
    stream->time_base = enc->time_base;
  }
};

}  // namespace

struct Mp4Writer::State {
  // path is the final name; part is the file actually written until close() renames it.
  std::string path, part;
  int w = 0, h = 0;
  AVPixelFormat pixels = AV_PIX_FMT_RGBA;
  AVFormatContext* fmt = nullptr;
  Track video, audio;
  // pts of the next video frame in 1/fps ticks, which is also the number of frames added so far.
  int64_t nextFrame = 0;
  int fps = 0;
  // Borrowed from the caller's Mp4Audio; empty when there is no audio track.
  std::span<const float> samples;
  size_t nextSample = 0;  // first sample not yet sent to the audio encoder
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  // Set only after the rename succeeds; until then the destructor deletes the .part file.
  bool closed = false;

  ~State() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    if (fmt != nullptr) {
      // pb is null if avio_open never ran or close() already closed it, since avio_closep nulls
      // it.
      if (fmt->pb != nullptr) avio_closep(&fmt->pb);
      avformat_free_context(fmt);
    }
    if (!closed && !part.empty()) std::remove(part.c_str());
  }

  void openVideo();
  void openAudio(int rate);
  void encode(Track& t, const AVFrame* f, const char* what);
  void sendAudio(size_t until, bool last);
};

void Mp4Writer::State::openVideo() {
  // Prefers libx264 by name and falls back to any registered H.264 encoder.
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (codec == nullptr) throw std::runtime_error("this FFmpeg build has no H.264 encoder");
  video.open(fmt, codec);
  AVCodecContext* enc = video.enc;
  enc->width = w;
  enc->height = h;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  // With a 1/fps time base a frame's pts is its index; gop_size gives a keyframe every two
  // seconds, e.g. 50 frames at 25 fps.
  enc->time_base = AVRational{1, fps};
  enc->framerate = AVRational{fps, 1};
  enc->gop_size = 2 * fps;
  // Their return values are ignored, so an H.264 encoder without these options still opens.
  av_opt_set(enc->priv_data, "preset", "veryfast", 0);
  av_opt_set(enc->priv_data, "crf", "18", 0);
  video.start("H.264");

  AVFrame* f = video.frame;
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  // The frame gets its own 32-byte aligned YUV planes, and add() converts into them.
  avCheck(av_frame_get_buffer(f, 32), "out of memory");
  // Input and output have the same size and only the pixel format changes; pixels must already be
  // set, as the constructor does.
  sws = sws_getContext(w, h, pixels, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                       nullptr);
  if (sws == nullptr) throw std::runtime_error("no RGB to YUV 4:2:0 conversion");
}

void Mp4Writer::State::openAudio(int rate) {
  // FFmpeg's own AAC encoder: always built, no licence strings attached.
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) throw std::runtime_error("this FFmpeg build has no AAC encoder");
  audio.open(fmt, codec);
  AVCodecContext* enc = audio.enc;
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = rate;
  // With a 1/rate time base an audio pts counts samples.
  enc->time_base = AVRational{1, rate};
  enc->bit_rate = 64000;
  const AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  avCheck(av_channel_layout_copy(&enc->ch_layout, &mono), "out of memory");
  audio.start("AAC");

  AVFrame* f = audio.frame;
  f->format = AV_SAMPLE_FMT_FLTP;
  f->sample_rate = rate;
  avCheck(av_channel_layout_copy(&f->ch_layout, &mono), "out of memory");
  // frame_size is known only after avcodec_open2 (1024 for AAC) and sizes the buffer. sendAudio
  // may lower nb_samples for the final short frame but never raises it.
  f->nb_samples = enc->frame_size;
  avCheck(av_frame_get_buffer(f, 0), "out of memory");
}

// Sends `f` (null flushes) and writes every packet the encoder returns; the
// muxer interleaves the two streams by time.
void Mp4Writer::State::encode(Track& t, const AVFrame* f, const char* what) {
  // A null frame starts draining, and the loop then runs until AVERROR_EOF.
  avCheck(avcodec_send_frame(t.enc, f), std::string("cannot encode the ") + what);
  for (;;) {
    int rc = avcodec_receive_packet(t.enc, packet);
    // EAGAIN means the encoder needs more input before it has another packet.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    avCheck(rc, std::string("cannot encode the ") + what);
    // Every video frame lasts one tick; without a duration the muxer's edit
    // list ends at the last frame's start and players drop that frame.
    if (packet->duration == 0) packet->duration = 1;
    // Converts from encoder ticks to the stream's time base: going from 1/25 to 1/12800, pts 3
    // becomes 1536.
    av_packet_rescale_ts(packet, t.enc->time_base, t.stream->time_base);
    packet->stream_index = t.stream->index;
    // The interleaving write takes the packet's data and leaves the packet blank, so the next
    // receive can reuse it.
    avCheck(av_interleaved_write_frame(fmt, packet), "cannot write " + part);
  }
}

// Encodes whole encoder frames of samples before `until`; with `last`, the
// short frame that ends the speech too.
void Mp4Writer::State::sendAudio(size_t until, bool last) {
  if (audio.enc == nullptr) return;
  // A target past the end of the speech stops at its last sample.
  until = std::min(until, samples.size());
  const size_t frameSize = static_cast<size_t>(audio.enc->frame_size);
  // Without `last`, a remainder shorter than a frame waits for the next call. With a frame size of
  // 1024, nextSample 0 and until 1280, one frame of 1024 is sent and 256 samples wait; with
  // `last`, those 256 go out as a short frame.
  while (nextSample < until && (last || until - nextSample >= frameSize)) {
    const size_t n = std::min(frameSize, until - nextSample);
    AVFrame* f = audio.frame;
    // If the encoder still references the previous buffer, this gives the frame a fresh one
    // instead of overwriting samples not yet encoded.
    avCheck(av_frame_make_writable(f), "out of memory");
    f->nb_samples = static_cast<int>(n);
    // Mono planar audio has one plane, data[0], holding the floats directly.
    std::memcpy(f->data[0], samples.data() + nextSample, n * sizeof(float));
    f->pts = static_cast<int64_t>(nextSample);
    encode(audio, f, "audio");
    nextSample += n;
  }
}

Mp4Writer::Mp4Writer(const std::string& path, int w, int h, int fps, Pixels pixels,
                     std::optional<Mp4Audio> audio)
    : s_(std::make_unique<State>()) {
  // 4:2:0 chroma halves both dimensions, so odd sizes are refused.
  if (w <= 0 || h <= 0 || (w % 2) != 0 || (h % 2) != 0) {
    throw std::runtime_error("video size must be positive and even, got " + std::to_string(w) +
                             "x" + std::to_string(h));
  }
  State& s = *s_;
  s.path = path;
  s.part = path + ".part";
  s.w = w;
  s.h = h;
  s.fps = fps;
  s.pixels = pixels == Pixels::rgba ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
  // The format is forced to mp4, since the .part extension names no muxer.
  avCheck(avformat_alloc_output_context2(&s.fmt, nullptr, "mp4", s.part.c_str()),
          "cannot set up an mp4 muxer");
  s.packet = av_packet_alloc();
  if (s.packet == nullptr) throw std::runtime_error("out of memory");
  // Streams must exist before the header is written; video is created first, so it is stream 0.
  s.openVideo();
  if (audio) {
    s.samples = audio->samples;
    s.openAudio(audio->rate);
  }
  // The file is opened only after all setup succeeds, so an earlier failure leaves nothing on
  // disk.
  avCheck(avio_open(&s.fmt->pb, s.part.c_str(), AVIO_FLAG_WRITE), "cannot write " + s.part);
  avCheck(avformat_write_header(s.fmt, nullptr), "cannot write " + s.part);
}

Mp4Writer::~Mp4Writer() = default;

// `pixels` must hold h rows of w tightly packed pixels.
void Mp4Writer::add(const uint8_t* pixels) {
  State& s = *s_;
  AVFrame* f = s.video.frame;
  avCheck(av_frame_make_writable(f), "out of memory");
  const uint8_t* src[1] = {pixels};
  // Rows have no padding, so 1280 RGB pixels give a stride of 3840 bytes.
  const int stride[1] = {(s.pixels == AV_PIX_FMT_RGBA ? 4 : 3) * s.w};
  sws_scale(s.sws, src, stride, 0, s.h, f->data, f->linesize);
  f->pts = s.nextFrame++;
  s.encode(s.video, f, "video");
  if (s.audio.enc != nullptr) {
    // Sends audio up to the end of this frame: after the third frame at 25 fps and 16000 Hz, that
    // is 3 * 16000 / 25 = 1920 samples, truncated.
    s.sendAudio(static_cast<size_t>(s.nextFrame * s.audio.enc->sample_rate / s.fps), false);
  }
}

// Call once, after the last add(); only the rename makes the output appear at path.
void Mp4Writer::close() {
  State& s = *s_;
  // Sends every remaining sample, including the short final frame; without audio, sendAudio
  // returns at once.
  s.sendAudio(s.samples.size(), true);
  if (s.audio.enc != nullptr) s.encode(s.audio, nullptr, "audio");
  s.encode(s.video, nullptr, "video");
  avCheck(av_write_trailer(s.fmt), "cannot finish " + s.part);
  // The file is closed before the rename so all its data is written under the .part name.
  avCheck(avio_closep(&s.fmt->pb), "cannot finish " + s.part);
  // On failure closed stays false, and the destructor deletes the .part file.
  if (std::rename(s.part.c_str(), s.path.c_str()) != 0) {
    throw std::runtime_error("cannot place " + s.path);
  }
  s.closed = true;
}

// A video encoder always exists, because the constructor throws without one.
const char* Mp4Writer::encoderName() const { return s_->video.enc->codec->name; }

const char* Mp4Writer::audioEncoderName() const {
  return s_->audio.enc != nullptr ? s_->audio.enc->codec->name : nullptr;
}

}  // namespace dozor
