/*
 * Checks that the platform AAC decoder keeps its fixed output format across input rates, channel
 * counts and reconfigurations. Hand-written or freshly encoded bytes are wrapped as frames and
 * passed to DoDecode after a configuration packet, since payload that comes before one gives no
 * PCM. Expected frame sizes come from scaling a 1024-sample AAC frame to 48 kHz. The last test
 * checks which decoder the factory picks for a codec and a hardware flag.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/ZoCHWAACDecoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AacTestPackets.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderFactory.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace zo_chwaac_decoder_test {

using Bytes = std::vector<uint8_t>;

// Views the vector's bytes without owning them (the false passed to SetBuffer), so the vector must
// outlive the frame and must not be resized while it is in use.
struct Packet : AudioFrame {
  explicit Packet(Bytes& b, int32_t type = 0) {
    SetBuffer(b.data(), static_cast<int32_t>(b.size()), false);
    codec_format = kAudioCodecAac;
    packet_type = type;
  }
};

TEST(ZoCHWAACDecoderTest, Always48kHzStereo) {
  auto dec = AudioDecoderFactory::CreateDecoder(kAudioCodecAac, true);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(dec->GetCodecId(), kAudioDecoderHardwareAac);
  // Before a configuration nothing is decoded, and that is no failure.
  Bytes raw = {0x21, 0x10, 0x04};
  Packet early(raw);
  AudioFrame out;
  EXPECT_TRUE(dec->DoDecode(early, out, 0));
  EXPECT_EQ(out.data_size, 0);

  uint8_t cfg[2];
  BuildAudioSpecificConfig(44100, 1, cfg);
  Bytes asc(cfg, cfg + 2);
  Packet config(asc, kAudioPacketTypeAacConfig);
  ASSERT_TRUE(dec->DoDecode(config, out, 0));
  EXPECT_EQ(out.sample_rate, 48000);
  EXPECT_EQ(out.channels, 2);
  EXPECT_EQ(out.bits, 16);
  // 1024 x 48000 / 44100 is 1114.56, and the count is cut to whole samples.
  EXPECT_EQ(dec->GetSamplesPerFrame(), 1114);
  EXPECT_EQ(dec->GetSampleRate(), 48000);
  EXPECT_EQ(dec->GetChannels(), 2);

  const auto sine = test::SineS16(44100, 1, 440.0, 9000, 1024 * 12);
  auto packets = testing_aac::EncodeAacPackets(44100, 1, sine);
  // Twelve frames of input give thirteen packets, because the encoder's delay takes one more to
  // flush the tail.
  ASSERT_EQ(packets.size(), 13u);
  size_t frames = 0;
  for (auto& p : packets) {
    Packet in(p);
    AudioFrame pcm;
    ASSERT_TRUE(dec->DoDecode(in, pcm, 0));
    EXPECT_EQ(pcm.sample_rate, 48000);
    EXPECT_EQ(pcm.channels, 2);
    EXPECT_TRUE(pcm.is_buffer_malloc_by_self);
    frames += static_cast<size_t>(pcm.data_size / 4);
  }
  // 13 frames of 1024 samples at 44.1 kHz are about 13 x 1114.6 at 48 kHz,
  // less what the resampler still holds.
  EXPECT_NEAR(static_cast<double>(frames), 13 * 1024 * 48000.0 / 44100, 64);
}

TEST(ZoCHWAACDecoderTest, InitAndReconfiguration) {
  test::LogCapture log;
  ZoCHWAACDecoder dec;
  Bytes payload = {0x21};
  Packet first(payload);
  first.has_ulvo_header = true;
  first.sample_rate = 16000;
  first.channels = 1;
  // No configuration packet is needed here: Init opens from the frame's 16 kHz mono and writes the
  // output format back into the frame. 1024 x 48000 / 16000 gives the 3072 samples below.
  ASSERT_TRUE(dec.Init(first));
  EXPECT_EQ(first.sample_rate, 48000);
  EXPECT_EQ(first.channels, 2);
  EXPECT_EQ(dec.GetSamplesPerFrame(), 3072);
  uint8_t cfg[2];
  BuildAudioSpecificConfig(32000, 2, cfg);
  Bytes asc(cfg, cfg + 2);
  Packet config(asc, kAudioPacketTypeAacConfig);
  AudioFrame out;
  // A configuration on an open decoder reopens it at the new rate: 1024 x 48000 / 32000 is 1536.
  ASSERT_TRUE(dec.DoDecode(config, out, 0));
  EXPECT_TRUE(log.Contains("need reInit decoder"));
  EXPECT_EQ(dec.GetSamplesPerFrame(), 1536);
  Bytes one = {0x12};
  // An AudioSpecificConfig takes at least two bytes, so with one the decoder cannot open and
  // DoDecode reports it.
  Packet tiny(one, kAudioPacketTypeAacConfig);
  ZoCHWAACDecoder fresh;
  EXPECT_FALSE(fresh.DoDecode(tiny, out, 0));
  EXPECT_TRUE(log.Contains("init hw aac decoder failed!"));
  Bytes garbage = {0xFF, 0x00, 0x13, 0x37};
  Packet bad(garbage);
  // Unlike payload before a configuration, undecodable bytes on an open decoder are a failure.
  EXPECT_FALSE(dec.DoDecode(bad, out, 0));
}

// A peer's packets may change the channel count mid-stream (here through the
// in-band headers FFmpeg's decoder follows): 5 channels, then 4, then 5 again.
// The output keeps its format; the resampler follows the input.
TEST(ZoCHWAACDecoderTest, FollowsAChangeOfChannelCount) {
  auto dec = AudioDecoderFactory::CreateDecoder(kAudioCodecAac, true);
  ASSERT_NE(dec, nullptr);
  uint8_t cfg[2];
  BuildAudioSpecificConfig(44100, 5, cfg);
  Bytes asc(cfg, cfg + 2);
  Packet config(asc, kAudioPacketTypeAacConfig);
  AudioFrame out;
  ASSERT_TRUE(dec->DoDecode(config, out, 0));
  const auto five = testing_aac::EncodeAacPackets(44100, 5, test::SineS16(44100, 5, 440.0, 9000, 1024 * 4));
  const auto four = testing_aac::EncodeAacPackets(44100, 4, test::SineS16(44100, 4, 440.0, 9000, 1024 * 4));
  ASSERT_FALSE(five.empty());
  ASSERT_FALSE(four.empty());
  size_t decoded = 0;
  for (const auto* run : {&five, &four, &five}) {
    const int32_t channels = run == &four ? 4 : 5;
    for (const auto& raw : *run) {
      Bytes bytes = testing_aac::InAdts(raw, 4, channels);  // 44.1 kHz
      Packet in(bytes);
      AudioFrame pcm;
      // Packets around a change may fail or give nothing yet; they are skipped here and the total
      // is judged after the loop.
      if (!dec->DoDecode(in, pcm, 0) || pcm.data_size == 0) continue;
      EXPECT_EQ(pcm.sample_rate, 48000);
      EXPECT_EQ(pcm.channels, 2);
      ++decoded;
    }
  }
  // Frames of every run came out.
  EXPECT_GT(decoded, five.size() + four.size());
}

// For AAC the second argument selects the decoder; PCM gets null, which a caller must check before
// use.
TEST(AudioDecoderFactoryTest, CodecFormats) {
  EXPECT_NE(AudioDecoderFactory::CreateDecoder(kAudioCodecOpus, false), nullptr);
  EXPECT_EQ(AudioDecoderFactory::CreateDecoder(kAudioCodecAac, false)->GetCodecId(), kAudioDecoderFFmpeg);
  EXPECT_EQ(AudioDecoderFactory::CreateDecoder(kAudioCodecAac, true)->GetCodecId(), kAudioDecoderHardwareAac);
  EXPECT_EQ(AudioDecoderFactory::CreateDecoder(kAudioCodecPcm, false), nullptr);
}

}  // namespace
}  // namespace zomirel::audio
