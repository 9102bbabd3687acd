// Music files made by the tests themselves: WAV written by hand (16-bit or
// float samples), MP3 and AAC in MP4 encoded with FFmpeg's encoders, files
// with two audio tracks, and damaged copies.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace zomirel::audio::testing {

// A tone of `amplitude` (0 gives silence) at `frequency` Hz.
inline float ToneSample(int64_t index, int32_t rate, double frequency, double amplitude) {
  // The phase is worked out from the index each time, so no rounding error builds up and any block
  // can start at any index. At 48000 Hz a 1000 Hz tone reaches its peak at index 12: 2 pi * 1000 *
  // 12 / 48000 is pi / 2.
  return static_cast<float>(amplitude * std::sin(2.0 * M_PI * frequency * static_cast<double>(index) / rate));
}

// Appends the low `bytes` bytes of `value`, lowest first, whatever the byte order of the host.
// `bytes` may be at most 4, the width of `value`.
inline void PutLe(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A RIFF/WAVE file of a tone at half scale; float samples when `as_float`.
inline bool WriteToneWav(const std::string& path, int32_t rate, int32_t channels, int32_t ms, bool as_float = false,
                         double amplitude = 0.5) {
  // Widened before multiplying so that rate * ms cannot overflow 32 bits; a part of a frame is cut
  // off, so 44100 Hz for 15 ms gives 661 frames.
  const int64_t frames = static_cast<int64_t>(rate) * ms / 1000;
  const uint32_t bytes_per_sample = as_float ? 4 : 2;
  const auto data_bytes = static_cast<uint32_t>(frames * channels * bytes_per_sample);
  std::string out = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36, and the samples follow.
  PutLe(out, 36 + data_bytes, 4);
  out += "WAVEfmt ";
  PutLe(out, 16, 4);
  // The format tag tells readers how to take the samples: 3 is IEEE float, 1 is integer PCM.
  PutLe(out, as_float ? 3 : 1, 2);
  PutLe(out, static_cast<uint32_t>(channels), 2);
  PutLe(out, static_cast<uint32_t>(rate), 4);
  PutLe(out, static_cast<uint32_t>(rate) * channels * bytes_per_sample, 4);
  PutLe(out, static_cast<uint32_t>(channels) * bytes_per_sample, 2);
  PutLe(out, bytes_per_sample * 8, 2);
  out += "data";
  PutLe(out, data_bytes, 4);
  out.reserve(out.size() + data_bytes);
  for (int64_t i = 0; i < frames; ++i) {
    const float value = ToneSample(i, rate, 440.0, amplitude);
    for (int32_t c = 0; c < channels; ++c) {
      if (as_float) {
        uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        PutLe(out, bits, 4);
      } else {
        // Scaled to 16 bits and rounded, so 0.5 becomes 16384. The amplitude must stay within 1
        // for the value to fit.
        PutLe(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(value * 32767.0))), 2);
      }
    }
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
  // fclose comes first in the test so that the file is closed even after a short write, and an
  // error while flushing also counts as failure.
  return std::fclose(file) == 0 && ok;
}

// A file with a music file's name that holds only text, which no reader
// takes for audio.
inline bool WriteTextAsMusic(const std::string& path) {
  const std::string text(2048, 't');
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && ok;
}

// Encodes one tone per entry of `amplitudes` as its own audio track.
// `muxer` is FFmpeg's muxer name ("mp3", "mp4"), `encoder` its encoder
// name ("libmp3lame", "aac").
inline bool EncodeToneFile(const std::string& path, const char* muxer, const char* encoder, int32_t rate,
                           int32_t channels, int32_t ms, const std::vector<double>& amplitudes = {0.5}) {
  AVFormatContext* oc = nullptr;
  if (avformat_alloc_output_context2(&oc, nullptr, muxer, path.c_str()) < 0 || oc == nullptr) return false;
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
  std::vector<AVCodecContext*> encoders;
  bool ok = codec != nullptr;
  for (size_t t = 0; ok && t < amplitudes.size(); ++t) {
    AVStream* stream = avformat_new_stream(oc, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Stored before the null check so that the cleanup at the end reaches it; avcodec_free_context
    // accepts null.
    encoders.push_back(ctx);
    if (stream == nullptr || ctx == nullptr) {
      ok = false;
      break;
    }
    ctx->sample_rate = rate;
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->bit_rate = 128000;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->time_base = AVRational{1, rate};
    // Muxers such as MP4 keep the codec's setup data in the file header. The flag has to be set
    // before the encoder opens, and the parameters are copied to the stream after that, when the
    // data exists.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ok = avcodec_open2(ctx, codec, nullptr) >= 0 && avcodec_parameters_from_context(stream->codecpar, ctx) >= 0;
    stream->time_base = ctx->time_base;
  }
  if (ok && !(oc->oformat->flags & AVFMT_NOFILE)) ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
  if (ok) ok = avformat_write_header(oc, nullptr) >= 0;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const int64_t total = static_cast<int64_t>(rate) * ms / 1000;
  // Writes out the packets encoder `t` has ready and stops when it wants more input or has ended.
  // Timestamps are rescaled because writing the header may have changed the stream's time base.
  auto drain = [&](size_t t) {
    while (avcodec_receive_packet(encoders[t], packet) == 0) {
      packet->stream_index = static_cast<int>(t);
      av_packet_rescale_ts(packet, encoders[t]->time_base, oc->streams[t]->time_base);
      if (av_interleaved_write_frame(oc, packet) < 0) ok = false;
    }
  };
  // Tracks are encoded whole, one after the other; the interleaved write is what orders their
  // packets by time.
  for (size_t t = 0; ok && t < encoders.size(); ++t) {
    AVCodecContext* ctx = encoders[t];
    // A frame size of 0 means the encoder takes blocks of any length, and 1024 is used then.
    const int frame_size = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    for (int64_t pos = 0; ok && pos < total; pos += frame_size) {
      // The encoder may still hold the last buffer, so each pass takes a new one. Unref also
      // resets the fields, hence they are all set again below.
      av_frame_unref(frame);
      // The last block may be shorter: 48000 samples in blocks of 1024 give 46 full ones and one
      // of 896.
      frame->nb_samples = static_cast<int>(std::min<int64_t>(frame_size, total - pos));
      frame->format = ctx->sample_fmt;
      frame->sample_rate = rate;
      av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
      if (av_frame_get_buffer(frame, 0) < 0) {
        ok = false;
        break;
      }
      for (int c = 0; c < channels; ++c) {
        auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
        for (int i = 0; i < frame->nb_samples; ++i) plane[i] = ToneSample(pos + i, rate, 440.0, amplitudes[t]);
      }
      frame->pts = pos;
      if (avcodec_send_frame(ctx, frame) < 0) ok = false;
      drain(t);
    }
    // A null frame ends the input, which makes the encoder release the packets it held back.
    avcodec_send_frame(ctx, nullptr);
    drain(t);
  }
  // The trailer may be written only after a header was, which `ok` guarantees here.
  if (ok) ok = av_write_trailer(oc) >= 0;
  av_frame_free(&frame);
  av_packet_free(&packet);
  for (AVCodecContext* ctx : encoders) avcodec_free_context(&ctx);
  if (!(oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&oc->pb);
  avformat_free_context(oc);
  return ok;
}

}  // namespace zomirel::audio::testing
