/*
 * Drives the FFmpeg decoder with hand-made configuration frames, freshly encoded AAC packets,
 * random bytes and MP3 frames encoded on the spot. Packets go through DoDecode in the order a
 * stream would bring them: a configuration opens the decoder, then payloads turn into PCM. Log
 * lines are part of what is checked, so their wording is tied to these tests. The MP3 case gets
 * its decoder from AudioDecoderFactory, while the AAC cases construct it directly.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/FFmpegAACDecoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <random>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AacTestPackets.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderFactory.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace f_fmpeg_aac_decoder_test {

using Bytes = std::vector<uint8_t>;

// Wraps a caller's bytes as an AAC input frame without copying, so the vector must outlive the
// Packet and must not be resized meanwhile. Rate and channels are not set here; a test that needs
// them fills them in, and MP3 tests overwrite codec_format.
struct Packet : AudioFrame {
  explicit Packet(Bytes& b, int32_t packet_type = 0) {
    SetBuffer(b.data(), static_cast<int32_t>(b.size()), false);
    codec_format = kAudioCodecAac;
    this->packet_type = packet_type;
  }
};

TEST(FFmpegAACDecoderTest, ConfigurationFramesOpenAndReopen) {
  test::LogCapture log;
  FFmpegAACDecoder dec;
  Bytes asc = {0x12, 0x10};
  Packet config(asc, kAudioPacketTypeAacConfig);
  AudioFrame out;
  ASSERT_TRUE(dec.DoDecode(config, out, kAudioDecodeModeNormal));
  EXPECT_TRUE(dec.opened());
  // A configuration frame succeeds without producing PCM, yet the out frame already reports the
  // new format.
  EXPECT_EQ(out.data_size, 0);
  EXPECT_EQ(out.sample_rate, 44100);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(dec.GetSampleRate(), 44100);
  EXPECT_EQ(dec.GetChannels(), 2);
  // The same configuration again changes nothing.
  ASSERT_TRUE(dec.DoDecode(config, out, kAudioDecodeModeNormal));
  // The capture spans the whole test, so the absence of the re-open message has to be checked
  // before the second configuration triggers it.
  EXPECT_FALSE(log.Contains("need reInit decoder"));

  uint8_t mono48[2];
  BuildAudioSpecificConfig(48000, 1, mono48);
  Bytes asc2(mono48, mono48 + 2);
  Packet config2(asc2, kAudioPacketTypeAacConfig);
  ASSERT_TRUE(dec.DoDecode(config2, out, kAudioDecodeModeNormal));
  EXPECT_TRUE(log.Contains("need reInit decoder, samplerate[44100|48000] , channel [2|1]"));
  EXPECT_EQ(dec.GetSampleRate(), 48000);
  EXPECT_EQ(dec.GetChannels(), 1);

  // Decoding a 48 kHz mono stream after the new configuration.
  const auto sine = test::SineS16(48000, 1, 440.0, 9000, 1024 * 10);
  auto packets = testing_aac::EncodeAacPackets(48000, 1, sine);
  ASSERT_EQ(packets.size(), 11u);
  size_t samples = 0;
  for (auto& p : packets) {
    Packet in(p);
    AudioFrame pcm;
    ASSERT_TRUE(dec.DoDecode(in, pcm, kAudioDecodeModeNormal));
    EXPECT_TRUE(pcm.is_buffer_malloc_by_self);
    EXPECT_EQ(pcm.sample_rate, 48000);
    EXPECT_EQ(pcm.channels, 1);
    samples += static_cast<size_t>(pcm.data_size / 2);
    // The PCM is taken over by hand: clearing the flag ends the frame's ownership, so the buffer
    // is released once, through ReleaseBuffer, which also nulls the pointer.
    uint8_t* taken = pcm.buffer;
    pcm.is_buffer_malloc_by_self = false;
    dec.ReleaseBuffer(&taken);
    EXPECT_EQ(taken, nullptr);
  }
  // Eleven packets of 1024 samples give 11264, which is the 10240 samples encoded plus one further
  // 1024-sample frame from the encoder.
  EXPECT_EQ(samples, sine.size() + 1024);
  EXPECT_EQ(dec.GetSamplesPerFrame(), 1024);
}

TEST(FFmpegAACDecoderTest, InitBuildsTheConfigurationFromTheHeaderFields) {
  test::LogCapture log;
  FFmpegAACDecoder dec;
  Bytes payload = {0x21, 0x00};
  Packet first(payload);
  // No configuration frame is sent here; the rate and channel count in these header fields are
  // what Init opens the decoder from.
  first.has_ulvo_header = true;
  first.sample_rate = 16000;
  first.channels = 1;
  ASSERT_TRUE(dec.Init(first));
  EXPECT_EQ(dec.GetSampleRate(), 16000);
  EXPECT_EQ(first.sample_rate, 16000);
  EXPECT_EQ(first.channels, 1);

  // Without header fields or a configuration frame there is nothing to describe the AAC format, so
  // Init has to refuse.
  FFmpegAACDecoder no_header;
  Packet raw(payload);
  EXPECT_FALSE(no_header.Init(raw));
  EXPECT_TRUE(log.Contains("AudioEngine: audio frame is invalid, not receive aac header!"));
  Packet opus(payload);
  opus.codec_format = kAudioCodecOpus;
  EXPECT_TRUE(no_header.Init(opus));  // not AAC: nothing to prepare
}

TEST(FFmpegAACDecoderTest, OversizedAndGarbageInput) {
  test::LogCapture log;
  FFmpegAACDecoder dec;
  Bytes asc = {0x11, 0x90};
  Packet config(asc, kAudioPacketTypeAacConfig);
  AudioFrame out;
  // The decoder is opened first so that the inputs below meet a live decoder and are not turned
  // away for lack of a configuration.
  ASSERT_TRUE(dec.DoDecode(config, out, kAudioDecodeModeNormal));
  // One byte more than kMaxInputSize (40960), the smallest size that must be rejected.
  Bytes big(40961, 0x55);
  Packet too_big(big);
  EXPECT_FALSE(dec.DoDecode(too_big, out, kAudioDecodeModeNormal));
  EXPECT_TRUE(log.Contains("invalid indata len[40961] ,so return"));
  AudioFrame empty;
  EXPECT_FALSE(dec.DoDecode(empty, out, kAudioDecodeModeNormal));
  // A one-byte configuration is read no further than its byte.
  Bytes one = {0x12};
  Packet short_config(one, kAudioPacketTypeAacConfig);
  FFmpegAACDecoder fresh;
  AudioFrame cfg_out;
  fresh.DoDecode(short_config, cfg_out, kAudioDecodeModeNormal);
  // An AudioSpecificConfig starts with 5 bits of object type, 4 of rate index and 4 of channel
  // configuration. One byte holds 8 of those 13 bits, so no channel count can come out of it.
  EXPECT_EQ(fresh.GetChannels(), 0);
  // The fixed seed makes each run feed the same 200 packets, of 1 to 600 bytes, so a failure can
  // be reproduced.
  std::mt19937 rng(1);
  for (int i = 0; i < 200; ++i) {
    Bytes junk(static_cast<size_t>(1 + rng() % 600));
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    Packet in(junk);
    AudioFrame pcm;
    dec.DoDecode(in, pcm, kAudioDecodeModeNormal);  // must not crash or read past the packet
  }
}

TEST(FFmpegAACDecoderTest, FormatTwoOpensMp3) {
  auto dec = AudioDecoderFactory::CreateDecoder(kAudioCodecMp3, false);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(dec->GetCodecId(), kAudioDecoderFFmpeg);
  auto* ffmpeg = static_cast<FFmpegAACDecoder*>(dec.get());
  Bytes junk = {0x01, 0x02, 0x03};
  Packet in(junk);
  in.codec_format = kAudioCodecMp3;
  AudioFrame out;
  // Three junk bytes yield no PCM, but the attempt itself opens the MP3 decoder, since MP3 needs
  // no configuration frame; the next checks rely on that.
  EXPECT_FALSE(dec->DoDecode(in, out, kAudioDecodeModeNormal));
  ASSERT_TRUE(ffmpeg->opened());
  EXPECT_NE(std::string(ffmpeg->codec_name()).find("mp3"), std::string::npos);

  // Real MP3 frames, where this FFmpeg has an MP3 encoder.
  const AVCodec* lame = avcodec_find_encoder(AV_CODEC_ID_MP3);
  // The skip leaves the test at this point, so the checks above still count on a build without the
  // encoder.
  if (lame == nullptr) GTEST_SKIP() << "no MP3 encoder to make test frames";
  AVCodecContext* ctx = avcodec_alloc_context3(lame);
  ctx->sample_rate = 44100;
  ctx->sample_fmt = lame->sample_fmts ? lame->sample_fmts[0] : AV_SAMPLE_FMT_S16P;
  av_channel_layout_default(&ctx->ch_layout, 1);
  ctx->bit_rate = 64000;
  ASSERT_GE(avcodec_open2(ctx, lame, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  // frame_size is only known once avcodec_open2 has run. Sample count, format and layout must all
  // be set before av_frame_get_buffer, which sizes the allocation from them.
  frame->nb_samples = ctx->frame_size;
  frame->format = ctx->sample_fmt;
  av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
  ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
  AVPacket* pkt = av_packet_alloc();
  auto mp3 = AudioDecoderFactory::CreateDecoder(kAudioCodecMp3, true);
  int decoded_frames = 0;
  // Takes out every packet the encoder has ready and decodes each one. It stops at the first
  // negative result, which means either that more input is needed or that the flushed encoder is
  // at its end. A packet that gives no PCM is not a failure here; only the final count is checked.
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, pkt) >= 0) {
      Bytes b(pkt->data, pkt->data + pkt->size);
      Packet p(b);
      p.codec_format = kAudioCodecMp3;
      AudioFrame pcm;
      if (mp3->DoDecode(p, pcm, 0)) {
        ++decoded_frames;
        EXPECT_EQ(pcm.sample_rate, 44100);
        EXPECT_EQ(pcm.channels, 1);
      }
      av_packet_unref(pkt);
    }
  };
  for (int i = 0; i < 20; ++i) {
    // The encoder may still hold a reference to the previous frame's data, so the buffer must be
    // made writable before it is refilled.
    av_frame_make_writable(frame);
    for (int s = 0; s < frame->nb_samples; ++s) {
      // The sample index runs on across frames, which keeps the sine continuous instead of
      // restarting its phase at each frame boundary.
      const double v = std::sin(2 * M_PI * 440 * (i * frame->nb_samples + s) / 44100.0);
      // The three scales give about the same loudness: 8000 of 32768 is 0.244 of full scale, the
      // 32-bit value is that shifted by 16 bits, and float uses 0.25. The stream is mono, so
      // data[0] holds all samples in planar and packed formats alike.
      if (ctx->sample_fmt == AV_SAMPLE_FMT_S16P || ctx->sample_fmt == AV_SAMPLE_FMT_S16)
        reinterpret_cast<int16_t*>(frame->data[0])[s] = static_cast<int16_t>(v * 8000);
      else if (ctx->sample_fmt == AV_SAMPLE_FMT_S32P || ctx->sample_fmt == AV_SAMPLE_FMT_S32)
        reinterpret_cast<int32_t*>(frame->data[0])[s] = static_cast<int32_t>(v * 8000 * 65536);
      else
        reinterpret_cast<float*>(frame->data[0])[s] = static_cast<float>(v * 0.25);
    }
    frame->pts = i * frame->nb_samples;
    ASSERT_GE(avcodec_send_frame(ctx, frame), 0);
    drain();
  }
  // A null frame puts the encoder into flush mode; without it the packets it still holds back
  // would never reach the last drain.
  avcodec_send_frame(ctx, nullptr);
  drain();
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  // Twenty frames go in; the lower bound leaves room for packets that give no PCM, such as at the
  // start of the stream.
  EXPECT_GE(decoded_frames, 15);
}

}  // namespace
}  // namespace zomirel::audio
