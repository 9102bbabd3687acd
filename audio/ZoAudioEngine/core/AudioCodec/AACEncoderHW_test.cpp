/*
 * Tests the AAC encoder from bitrates and input checks up to whole signals decoded again.
 * EncodeAll feeds PCM and drains the encoder, and DecodeAll turns the packets back into PCM, so a
 * test can compare lengths, signal quality or plain bytes. The last test also sends the packets
 * through the packager and the header reader that a receiver uses.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/AACEncoderHW.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioUlvoPackager.h"
#include "audio/ZoAudioEngine/core/AudioCodec/FFmpegAACDecoder.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace aac_encoder_hw_test {

using Bytes = std::vector<uint8_t>;

AudioEncParams Params(int32_t rate, int32_t channels) {
  AudioEncParams p;
  p.sample_rate = rate;
  p.channels = channels;
  p.bits = 16;
  p.bitrate = GetAacBitrateForSampleRate(rate) * channels;
  p.frame_len = 21;
  return p;
}

// Feeds `pcm` frame by frame and drains the encoder; every packet, in order.
std::vector<Bytes> EncodeAll(AACEncoderHW& enc, const std::vector<int16_t>& pcm, int32_t channels,
                             int* empty_answers) {
  std::vector<Bytes> packets;
  const size_t per_frame = 1024 * static_cast<size_t>(channels);
  *empty_answers = 0;
  // Only whole frames are fed; samples left over at the end of `pcm` are not encoded.
  for (size_t off = 0; off + per_frame <= pcm.size(); off += per_frame) {
    std::vector<int16_t> chunk(pcm.begin() + static_cast<long>(off), pcm.begin() + static_cast<long>(off + per_frame));
    AudioFrame in;
    in.SetBuffer(reinterpret_cast<uint8_t*>(chunk.data()), static_cast<int32_t>(chunk.size() * 2), false);
    in.seq_number = static_cast<uint16_t>(off / per_frame);
    AudioFrame out;
    EXPECT_EQ(enc.EncodeOneFrame(in, out), 0);
    // The frame's info is copied even when no packet came out, so the number matches on the empty
    // answer too.
    EXPECT_EQ(out.seq_number, in.seq_number);
    if (out.data_size == 0) {
      ++*empty_answers;
      continue;
    }
    // Copied at once, because the encoder reuses its output buffer on the next call.
    packets.emplace_back(out.buffer, out.buffer + out.data_size);
  }
  AudioFrame out;
  int r;
  while ((r = enc.DrainOneFrame(out)) == 0) packets.emplace_back(out.buffer, out.buffer + out.data_size);
  // The loop also ends on a negative code; 1 shows that the encoder was drained and did not fail.
  EXPECT_EQ(r, 1);
  return packets;
}

std::vector<int16_t> DecodeAll(const std::vector<Bytes>& packets, int32_t rate, int32_t channels) {
  FFmpegAACDecoder dec;
  AudioFrame first;
  first.codec_format = kAudioCodecAac;
  first.has_ulvo_header = true;
  first.sample_rate = rate;
  first.channels = channels;
  // Init gets a frame that describes the stream; the single byte just gives it a non-empty buffer,
  // and the real packets are decoded in the loop below.
  uint8_t dummy = 0;
  first.SetBuffer(&dummy, 1, false);
  EXPECT_TRUE(dec.Init(first));
  std::vector<int16_t> pcm;
  for (const auto& p : packets) {
    AudioFrame in;
    in.SetBuffer(const_cast<uint8_t*>(p.data()), static_cast<int32_t>(p.size()), false);
    AudioFrame out;
    EXPECT_TRUE(dec.DoDecode(in, out, kAudioDecodeModeNormal));
    EXPECT_EQ(out.sample_rate, rate);
    EXPECT_EQ(out.channels, channels);
    const auto* s = reinterpret_cast<const int16_t*>(out.buffer);
    // data_size counts bytes, so half of it is the number of 16-bit samples over all channels.
    pcm.insert(pcm.end(), s, s + out.data_size / 2);
  }
  return pcm;
}

TEST(AACEncoderHWTest, FrameSizesAndConverterBitrates) {
  struct Case {
    int32_t rate, channels, frame_bytes;
    int64_t bitrate;
  };
  // Frame bytes follow from 1024 samples * channels * 2 bytes, whatever the rate. The bitrate
  // depends on the rate and doubles for stereo.
  for (const Case c : {Case{48000, 1, 2048, 64000}, Case{48000, 2, 4096, 128000}, Case{44100, 1, 2048, 64000},
                       Case{32000, 1, 2048, 54000}, Case{16000, 1, 2048, 32000}, Case{8000, 1, 2048, 24000}}) {
    AACEncoderHW enc;
    ASSERT_EQ(enc.Open(Params(c.rate, c.channels)), 0);
    EXPECT_EQ(enc.GetFrameSizeInBytes(), c.frame_bytes);
    EXPECT_TRUE(enc.has_converter());
    EXPECT_EQ(enc.converter_bitrate(), c.bitrate) << c.rate;
    // The frame length is fixed at 1024 samples, so this call is accepted without changing
    // anything.
    EXPECT_EQ(enc.SetFrameLength(40), 0);
    EXPECT_EQ(enc.SetInbandFecLevel(7), 0);
  }
}

TEST(AACEncoderHWTest, WrongFrameSizeAndSecondConverter) {
  test::LogCapture log;
  AACEncoderHW enc;
  ASSERT_EQ(enc.Open(Params(48000, 1)), 0);
  // One 16-bit sample short of the 2048 bytes that a mono frame needs.
  std::vector<uint8_t> pcm(2046, 0);
  AudioFrame in;
  in.SetBuffer(pcm.data(), 2046, false);
  AudioFrame out;
  EXPECT_EQ(enc.EncodeOneFrame(in, out), -8);
  EXPECT_TRUE(log.Contains("AudioEncoder:AACHW::EncodeOneFrameInternal: not enough data for encoding. [input_len:2046] [frame_len:2048]\n"));

  AACEncoderHWCore core;
  AudioStreamBasicDescription f48{48000, 1, 16};
  ASSERT_TRUE(core.createAudioConvert(f48));
  AudioStreamBasicDescription f16{16000, 2, 16};
  // True here means that a converter exists, not that the new format was taken: the checks below
  // still find 48000 Hz and its bitrate.
  EXPECT_TRUE(core.createAudioConvert(f16));
  EXPECT_EQ(core.audioStreamBasicDescription().sample_rate, 48000);
  EXPECT_EQ(core.bitrate(), 64000);
  AACEncoderHWCore bad;
  EXPECT_FALSE(bad.createAudioConvert(AudioStreamBasicDescription{48000, 1, 8}));
  // The 8-bit format was refused before a context was made, so the call fails without reading the
  // PCM.
  EXPECT_EQ(bad.encodeBuffer(pcm.data(), 2048), -1);
}

TEST(AACEncoderHWTest, SineEncodesAndDecodesToTheSameLength) {
  struct Case {
    int32_t rate, channels;
  };
  for (const Case c : {Case{48000, 1}, Case{44100, 2}, Case{16000, 1}}) {
    SCOPED_TRACE(testing::Message() << c.rate << "/" << c.channels);
    const int frames = 40;
    const auto sine = test::SineS16(c.rate, c.channels, 440.0, 10000, 1024 * frames);
    AACEncoderHW enc;
    ASSERT_EQ(enc.Open(Params(c.rate, c.channels)), 0);
    int empty = 0;
    const auto packets = EncodeAll(enc, sine, c.channels, &empty);
    EXPECT_EQ(empty, 1);  // the converter holds the first frame back
    // Every input frame comes out, plus the encoder's priming frame.
    ASSERT_EQ(packets.size(), static_cast<size_t>(frames + 1));
    const auto decoded = DecodeAll(packets, c.rate, c.channels);
    const size_t priming = 1024 * static_cast<size_t>(c.channels);
    ASSERT_EQ(decoded.size(), sine.size() + priming);
    // Skip the start-up of the codec; the rest follows the input closely.
    const size_t skip = 4096 * static_cast<size_t>(c.channels);
    // Decoded sample priming + i belongs to input sample i. Taking 2 * skip off the length leaves
    // out the end as well as the start: for mono, 32768 of the 40960 samples are compared.
    EXPECT_GT(test::SnrDb(sine.data() + skip, decoded.data() + priming + skip, sine.size() - 2 * skip), 20.0);
  }
}

TEST(AACEncoderHWTest, PackagedAacReachesTheDecoderIntact) {
  // 24 kHz stereo: the rate code 4 and codec code 11 that a receiver reads.
  const int32_t rate = 24000, channels = 2;
  const auto sine = test::SineS16(rate, channels, 1000.0, 8000, 1024 * 20);
  AACEncoderHW enc;
  ASSERT_EQ(enc.Open(Params(rate, channels)), 0);
  int empty = 0;
  const auto packets = EncodeAll(enc, sine, channels, &empty);
  ASSERT_FALSE(packets.empty());

  AudioUlvoPackager packager;
  packager.SetParams(kAudioCodecAac, rate, channels, 16, 21);
  std::vector<Bytes> received;
  for (size_t i = 0; i < packets.size(); ++i) {
    // A copy, since SetBuffer takes a pointer to mutable bytes and packets[i] is needed unchanged
    // for the comparison at the end.
    Bytes p = packets[i];
    AudioFrame in;
    in.SetBuffer(p.data(), static_cast<int32_t>(p.size()), false);
    in.samples_per_channel = 1024;
    in.seq_number = static_cast<uint16_t>(i);
    AudioFrame wire;
    ASSERT_EQ(packager.PackEncodedFrame(in, wire), 0);
    // The receive side: header, codec and rate codes, the AAC prefix.
    UlvoAudioHeaderReader r;
    ASSERT_EQ(UlvoAudioHeaderReader::Parse(wire.buffer, wire.data_size, &r), 0);
    ASSERT_EQ(r.codec, kUlvoCodecAac);
    ASSERT_EQ(UlvoRateCodeToHz(r.rate_code), rate);
    ASSERT_EQ(r.channels, channels);
    ASSERT_NE(r.frame_code, 0);
    const uint8_t* payload;
    int32_t len;
    ASSERT_EQ(r.NextPayload(&payload, &len), 0);
    // The high four bits of the first payload byte hold the prefix length less one: a first byte
    // of 0x10 means 2 bytes to skip before the AAC data.
    const int prefix = (payload[0] >> 4) + 1;
    // Without this check a payload shorter than its prefix would give a range that ends before it
    // starts.
    ASSERT_GE(len, prefix);
    received.emplace_back(payload + prefix, payload + len);
  }
  EXPECT_EQ(received, packets);
  // Both sides go through a fresh decoder, so equal packets must also give equal sound.
  EXPECT_EQ(DecodeAll(received, rate, channels), DecodeAll(packets, rate, channels));
}

}  // namespace
}  // namespace zomirel::audio
