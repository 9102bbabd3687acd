// Build-time tool: writes the demo's sounds as short MP3 tones, so that no
// recording is kept in the tree. Usage: qumo-demo-tone <out.mp3> <hz> <ms>.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kSampleRate = 44100;

int Fail(const char* what) {
  std::fprintf(stderr, "qumo-demo-tone: %s\n", what);
  return 1;
}

// Sends `frame` (null: flush) and writes every packet the encoder gives back.
bool Encode(AVCodecContext* codec, AVFrame* frame, AVFormatContext* out, AVStream* stream, AVPacket* packet) {
  if (avcodec_send_frame(codec, frame) < 0) return false;
  while (true) {
    const int got = avcodec_receive_packet(codec, packet);
    // EAGAIN means the encoder wants more input before it can give a packet, and EOF that a flush
    // is complete; both end the call well, and only other negative codes count as errors.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) return false;
    // Packets carry times in the codec's time base, but avformat_write_header may have replaced
    // the stream's with one of its own, so the times are rescaled before writing.
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    if (av_interleaved_write_frame(out, packet) < 0) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: qumo-demo-tone <out.mp3> <hz> <ms>");
  const double hz = std::atof(argv[2]);
  // Multiplying before dividing keeps the part below a second: 250 ms gives 250 * 44100 / 1000 =
  // 11025 samples.
  const long total = std::atol(argv[3]) * kSampleRate / 1000;
  const AVCodec* encoder = avcodec_find_encoder_by_name("libmp3lame");
  if (!encoder) return Fail("no MP3 encoder in libavcodec");
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, nullptr, "mp3", argv[1]) < 0) return Fail("no MP3 muxer");
  AVStream* stream = avformat_new_stream(out, nullptr);
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  codec->sample_rate = kSampleRate;
  codec->sample_fmt = AV_SAMPLE_FMT_S16P;
  codec->bit_rate = 64000;
  codec->time_base = AVRational{1, kSampleRate};
  av_channel_layout_default(&codec->ch_layout, 1);
  if (avcodec_open2(codec, encoder, nullptr) < 0) return Fail("cannot open the MP3 encoder");
  avcodec_parameters_from_context(stream->codecpar, codec);
  stream->time_base = codec->time_base;
  if (avio_open(&out->pb, argv[1], AVIO_FLAG_WRITE) < 0 || avformat_write_header(out, nullptr) < 0) {
    return Fail("cannot write the output file");
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  bool ok = true;
  // An MP3 frame holds 1152 samples at this rate, so 11025 samples take ten frames; the last
  // starts at 10368 and carries 657 samples of tone and 495 zeros.
  for (long at = 0; ok && at < total; at += codec->frame_size) {
    frame->nb_samples = codec->frame_size;
    frame->format = codec->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    // av_frame_unref at the end of the pass clears the fields and drops the buffer, so size,
    // format, layout and memory are set up anew each time; the encoder may still hold a reference
    // to the previous buffer.
    if (av_frame_get_buffer(frame, 0) < 0) return Fail("out of memory");
    auto* samples = reinterpret_cast<int16_t*>(frame->data[0]);
    for (int i = 0; i < codec->frame_size; ++i) {
      const double t = static_cast<double>(at + i) / kSampleRate;
      samples[i] = at + i < total ? static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * t)) : 0;
    }
    frame->pts = at;
    ok = Encode(codec, frame, out, stream, packet);
    av_frame_unref(frame);
  }
  // The flush brings out packets the encoder still holds, so it must come before the trailer
  // closes the stream.
  ok = ok && Encode(codec, nullptr, out, stream, packet) && av_write_trailer(out) == 0;
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  avio_closep(&out->pb);
  avformat_free_context(out);
  return ok ? 0 : Fail("encoding failed");
}
