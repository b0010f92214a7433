/*
 * Decodes one audio stream of a file with FFmpeg and returns it as 16 kHz mono floats. readSpeech
 * opens the input through openInput, reads every packet and hands those of the chosen stream to
 * decode. decode passes each frame the decoder releases to the Resampler, which appends converted
 * samples to a single output vector. At the end a null packet drains the decoder and only then is
 * the resampler flushed, so the decoder's last frames are converted before the resampler's
 * held-back tail.
 */
#include "audio_reader.h"

#include <cstdio>
#include <stdexcept>

#include "av_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace dozor {
namespace {

// One libswresample context from the decoder's frames to 16 kHz mono float,
// remade when the stream changes format midway (flushing the old one first,
// so no samples are lost at the seam).
class Resampler {
 public:
  ~Resampler() {
    swr_free(&swr_);
    av_channel_layout_uninit(&in_);
  }

  // Appends the samples of `f` to `out`.
  void add(const AVFrame& f, std::vector<float>& out, const std::string& path) {
    if (swr_ == nullptr || !sameInput(f)) {
      if (swr_ != nullptr) flush(out, path);
      open(f, path);
    }
    // For planar formats extended_data holds one pointer per channel plane, and for packed formats
    // only the first is used; the context reads them by the format it was opened with.
    convert(const_cast<const uint8_t**>(f.extended_data), f.nb_samples, out, path);
  }

  // Appends what the resampler still holds back.
  void flush(std::vector<float>& out, const std::string& path) {
    // A null input with a count of zero makes swr_convert emit the samples it still holds back.
    if (swr_ != nullptr) convert(nullptr, 0, out, path);
  }

 private:
  bool sameInput(const AVFrame& f) const {
    // A frame with unspecified order is matched by channel count only, because in_ then holds the
    // substituted default layout, which would never compare equal to the frame's own.
    return f.format == format_ && f.sample_rate == rate_ &&
           f.ch_layout.nb_channels == in_.nb_channels &&
           (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC ||
            av_channel_layout_compare(&f.ch_layout, &in_) == 0);
  }

  void open(const AVFrame& f, const std::string& path) {
    // Both calls accept an empty context or layout, so the same code serves the first open and
    // every reopen.
    swr_free(&swr_);
    av_channel_layout_uninit(&in_);
    // Some containers give only a channel count; the mix-down needs to know
    // which channel is which, and FFmpeg's default order is what its own
    // tools assume too.
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&in_, f.ch_layout.nb_channels);
    } else {
      avCheck(av_channel_layout_copy(&in_, &f.ch_layout), "out of memory");
    }
    format_ = f.format;
    rate_ = f.sample_rate;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;  // FFmpeg 5 takes it non-const
    avCheck(swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_FLT, kSpeechRate, &in_,
                                static_cast<AVSampleFormat>(format_), rate_, 0, nullptr),
            path + ": cannot convert its audio to 16 kHz mono");
    avCheck(swr_init(swr_), path + ": cannot convert its audio to 16 kHz mono");
  }

  void convert(const uint8_t** in, int n, std::vector<float>& out, const std::string& path) {
    // This is an upper bound on output for n more input samples plus what is buffered; for example
    // 960 samples at 48 kHz give about 320 at 16 kHz.
    const int room = swr_get_out_samples(swr_, n);
    avCheck(room, path + ": cannot convert its audio to 16 kHz mono");
    const size_t at = out.size();
    // The vector is grown by the bound so that swr_convert can write straight into it. The pointer
    // is taken only after the resize, because the resize may reallocate.
    out.resize(at + static_cast<size_t>(room));
    auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
    const int got = swr_convert(swr_, &dst, room, in, n);
    avCheck(got, path + ": cannot convert its audio to 16 kHz mono");
    // The vector shrinks back to what was actually produced.
    out.resize(at + static_cast<size_t>(got));
  }

  SwrContext* swr_ = nullptr;
  AVChannelLayout in_{};
  int format_ = -1;
  int rate_ = 0;
};

// The demuxer, the decoder of the chosen audio stream and their buffers.
struct Input {
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;

  ~Input() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
  }
};

void openInput(const std::string& path, Input& in) {
  avCheck(avformat_open_input(&in.fmt, path.c_str(), nullptr, nullptr),
          "cannot read audio from " + path);
  avCheck(avformat_find_stream_info(in.fmt, nullptr), "cannot read audio from " + path);
  const AVCodec* codec = nullptr;
  in.stream = av_find_best_stream(in.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (in.stream == AVERROR_STREAM_NOT_FOUND) throw std::runtime_error(path + " has no audio stream");
  // Any other failure, or a stream without a decoder, is reported as a missing decoder. The codec
  // is named only when a stream index is at hand.
  if (in.stream < 0 || codec == nullptr) {
    const AVCodecID id = in.stream >= 0 ? in.fmt->streams[in.stream]->codecpar->codec_id
                                        : AV_CODEC_ID_NONE;
    throw std::runtime_error(path + ": this FFmpeg has no decoder for its audio (" +
                             avcodec_get_name(id) + ")");
  }
  in.dec = avcodec_alloc_context3(codec);
  in.packet = av_packet_alloc();
  in.frame = av_frame_alloc();
  // Anything already allocated is freed by Input's destructor when this throws.
  if (in.dec == nullptr || in.packet == nullptr || in.frame == nullptr) {
    throw std::runtime_error("out of memory");
  }
  avCheck(avcodec_parameters_to_context(in.dec, in.fmt->streams[in.stream]->codecpar),
          "cannot read audio from " + path);
  avCheck(avcodec_open2(in.dec, codec, nullptr),
          path + ": cannot open the " + codec->name + " decoder");
}

// Sends one packet (null at the end) and converts every frame it releases.
void decode(Input& in, const AVPacket* packet, Resampler& resampler, std::vector<float>& out,
            const std::string& path) {
  const auto where = [&] {
    char seconds[32];
    // The position is taken from the samples output so far; for example 24000 samples read as
    // "1.50 s".
    std::snprintf(seconds, sizeof seconds, "%.2f", static_cast<double>(out.size()) / kSpeechRate);
    return path + ": cannot decode its audio after " + seconds + " s";
  };
  avCheck(avcodec_send_packet(in.dec, packet), where());
  for (;;) {
    const int rc = avcodec_receive_frame(in.dec, in.frame);
    // EAGAIN means the decoder needs another packet, and EOF means it is drained after the null
    // packet; both end the loop normally.
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
    avCheck(rc, where());
    resampler.add(*in.frame, out, path);
    av_frame_unref(in.frame);
  }
}

}  // namespace

std::vector<float> readSpeech(const std::string& path) {
  Input in;
  openInput(path, in);
  Resampler resampler;
  std::vector<float> out;
  int rc;
  while ((rc = av_read_frame(in.fmt, in.packet)) >= 0) {
    if (in.packet->stream_index == in.stream) {
      decode(in, in.packet, resampler, out, path);
    }
    // Packets of other streams are skipped but still released before the next read.
    av_packet_unref(in.packet);
  }
  // End of file is the normal way out; any other negative code throws.
  if (rc != AVERROR_EOF) avCheck(rc, "cannot read audio from " + path);
  decode(in, nullptr, resampler, out, path);
  resampler.flush(out, path);
  if (out.empty()) throw std::runtime_error(path + " holds no audio samples");
  return out;
}

}  // namespace dozor
