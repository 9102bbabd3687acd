/*
 * Checks the Opus decoder and its packet helpers against packets made by libopus itself, so
 * expected sizes follow from rate, duration and channels. Encode produces the packets, View
 * presents one as an input frame, and DoDecode turns it into PCM. The wrapper is inspected after a
 * decode, because it does not exist before the first one.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/OpusDecoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderFactory.h"
#include "tests/support/AudioTestSignal.h"
#include "tests/support/LogCapture.h"

namespace zomirel::audio {
namespace opus_decoder_test {

using Bytes = std::vector<uint8_t>;

// One Opus packet per `frame_ms` of noise, encoded with libopus directly.
std::vector<Bytes> Encode(int32_t rate, int32_t channels, int32_t frame_ms, int frames, bool fec = false) {
  int err = 0;
  ::OpusEncoder* enc = opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, &err);
  EXPECT_NE(enc, nullptr);
  // libopus adds FEC data only when it is enabled and a packet loss above zero is expected; the
  // bitrate is set as well to steer the encoder towards a mode that can carry it.
  if (fec) {
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(20));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(20000));
  }
  // Samples per channel: 48000 * 20 / 1000 is 960. The PCM is interleaved, so the offset of frame
  // f is also multiplied by the channel count.
  const int32_t samples = rate * frame_ms / 1000;
  const auto pcm = test::SineS16(rate, channels, 300.0, 8000, samples * frames);
  std::vector<Bytes> out;
  for (int f = 0; f < frames; ++f) {
    Bytes packet(4000);
    const int n = opus_encode(enc, pcm.data() + static_cast<size_t>(f) * samples * channels, samples, packet.data(),
                              4000);
    EXPECT_GT(n, 0);
    packet.resize(static_cast<size_t>(n));
    out.push_back(packet);
  }
  opus_encoder_destroy(enc);
  return out;
}

// Borrows the packet's bytes, which must outlive the View. Rate and channels matter on the first
// decode, when the decoder is created from them.
struct View : AudioFrame {
  View(Bytes& b, int32_t rate, int32_t ch) {
    SetBuffer(b.data(), static_cast<int32_t>(b.size()), false);
    sample_rate = rate;
    channels = ch;
    codec_format = kAudioCodecOpus;
  }
};

TEST(OpusDecoderTest, TwentyMsStereoGives3840Bytes) {
  auto packets = Encode(48000, 2, 20, 5);
  auto dec = AudioDecoderFactory::CreateDecoder(kAudioCodecOpus, true);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(dec->GetCodecId(), kAudioDecoderOpus);
  for (auto& p : packets) {
    View in(p, 48000, 2);
    AudioFrame out;
    ASSERT_TRUE(dec->DoDecode(in, out, kAudioDecodeModeNormal));
    // 960 samples * 2 channels * 2 bytes.
    EXPECT_EQ(out.data_size, 3840);
    EXPECT_EQ(out.sample_rate, 48000);
    EXPECT_EQ(out.channels, 2);
    // The PCM lies in the decoder's own buffer, so the frame must not free it.
    EXPECT_FALSE(out.is_buffer_malloc_by_self);
  }
  EXPECT_EQ(dec->GetSampleRate(), 48000);
  EXPECT_EQ(dec->GetChannels(), 2);
}

TEST(OpusDecoderTest, UnknownModesEmptyAndGarbageFail) {
  test::LogCapture log;
  auto packets = Encode(16000, 1, 20, 1);
  OpusDecoder dec;
  View in(packets[0], 16000, 1);
  // Marks the out frame so that the loop can show a failed decode leaves its buffer and size
  // untouched.
  uint8_t sentinel[2] = {1, 2};
  AudioFrame out;
  out.SetBuffer(sentinel, 2, false);
  for (int mode : {-1, 1, 5}) {
    EXPECT_FALSE(dec.DoDecode(in, out, mode));
    EXPECT_EQ(out.buffer, sentinel);
    EXPECT_EQ(out.data_size, 2);
  }
  AudioFrame empty;
  empty.sample_rate = 16000;
  empty.channels = 1;
  EXPECT_FALSE(dec.DoDecode(empty, out, kAudioDecodeModeNormal));
  Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x13};
  View bad(garbage, 16000, 1);
  EXPECT_FALSE(dec.DoDecode(bad, out, kAudioDecodeModeNormal));
  EXPECT_TRUE(log.Contains("AudioEngine:OpusDecoder OpusDecoder decoder frame failed:"));
  // The same decoder must still work after the failures above; 20 ms at 16 kHz mono is 320
  // samples, or 640 bytes.
  EXPECT_TRUE(dec.DoDecode(in, out, kAudioDecodeModeNormal));
  EXPECT_EQ(out.data_size, 640);
  // A silence frame of two bytes is marked as such.
  Bytes tiny = {static_cast<uint8_t>(packets[0][0]), 0};
  View t(tiny, 16000, 1);
  // The result is ignored on purpose: audio_type is set from the input length before libopus runs.
  dec.DoDecode(t, out, kAudioDecodeModeNormal);
  EXPECT_EQ(dec.wrapper()->audio_type, 2);

  OpusDecoder three_channels;
  View in3(packets[0], 16000, 3);
  // Creation is refused for three channels, whatever the packet holds.
  EXPECT_FALSE(three_channels.DoDecode(in3, out, kAudioDecodeModeNormal));
  EXPECT_TRUE(log.Contains("AudioEngine:OpusDecoder create OpusDecoder failed:"));
}

TEST(OpusDecoderTest, RatesLibopusDoesNotTakeDecodeAt48kHz) {
  for (int32_t rate : {32000, 44100}) {
    // The packets are encoded at 48 kHz and only the frame claims another rate. An Opus packet can
    // be decoded at any rate libopus supports, so 20 ms comes out as 960 samples, or 1920 bytes.
    auto packets = Encode(48000, 1, 20, 2);
    OpusDecoder dec;
    View in(packets[0], rate, 1);
    AudioFrame out;
    ASSERT_TRUE(dec.DoDecode(in, out, kAudioDecodeModeNormal)) << rate;
    EXPECT_EQ(out.sample_rate, 48000);
    EXPECT_EQ(out.data_size, 1920);
    EXPECT_EQ(dec.GetSampleRate(), 48000);
  }
}

TEST(OpusDecoderTest, LongestPacketFitsTheBuffer) {
  // Two 60 ms frames in one packet: 120 ms, the most a packet holds.
  auto frames = Encode(48000, 2, 60, 2);
  OpusRepacketizer* rp = opus_repacketizer_create();
  // The repacketizer keeps pointers into the packets it is given, so both must stay alive until
  // opus_repacketizer_out has run.
  ASSERT_EQ(opus_repacketizer_cat(rp, frames[0].data(), static_cast<opus_int32>(frames[0].size())), OPUS_OK);
  ASSERT_EQ(opus_repacketizer_cat(rp, frames[1].data(), static_cast<opus_int32>(frames[1].size())), OPUS_OK);
  Bytes packet(8000);
  const int n = opus_repacketizer_out(rp, packet.data(), 8000);
  opus_repacketizer_destroy(rp);
  ASSERT_GT(n, 0);
  packet.resize(static_cast<size_t>(n));
  OpusDecoder dec;
  View in(packet, 48000, 2);
  AudioFrame out;
  ASSERT_TRUE(dec.DoDecode(in, out, kAudioDecodeModeNormal));
  // 23040 bytes fill the decoder's stereo buffer exactly.
  EXPECT_EQ(out.data_size, 5760 * 2 * 2);
  EXPECT_EQ(OpusPlcDuration(*dec.wrapper()), 5760);
  EXPECT_EQ(OpusDurationEst(*dec.wrapper(), packet.data(), n), 5760);
}

TEST(OpusDecoderTest, PacketHelpers) {
  auto plain = Encode(16000, 1, 20, 3);
  auto with_fec = Encode(16000, 1, 20, 3, true);
  // The encoder puts FEC data in from the second packet on.
  EXPECT_EQ(OpusPacketHasFec(plain[2].data(), static_cast<int32_t>(plain[2].size()), 16000), 0);
  EXPECT_EQ(OpusPacketHasFec(with_fec[2].data(), static_cast<int32_t>(with_fec[2].size()), 16000), 1);
  // Durations count from 480 samples (10 ms at 48 kHz).
  EXPECT_EQ(OpusFecDurationEst(with_fec[2].data(), static_cast<int32_t>(with_fec[2].size()), 16000), 0);
  auto fec48 = Encode(48000, 1, 20, 3, true);
  EXPECT_EQ(OpusFecDurationEst(fec48[2].data(), static_cast<int32_t>(fec48[2].size()), 48000), 960);
  EXPECT_EQ(OpusFecDurationEst(plain[2].data(), static_cast<int32_t>(plain[2].size()), 16000), 0);
  EXPECT_EQ(OpusPacketHasFec(nullptr, 0, 16000), 0);
  // A zero rate has to be turned away before the duration is computed by dividing by it.
  EXPECT_EQ(OpusPacketHasFec(plain[2].data(), static_cast<int32_t>(plain[2].size()), 0), 0);
  // The top bit of the first byte marks a CELT-only packet, so the answer is 0 before the rest is
  // parsed.
  const uint8_t celt[3] = {0x80, 1, 2};
  EXPECT_EQ(OpusPacketHasFec(celt, 3, 48000), 0);

  OpusDecoder dec;
  View in(with_fec[0], 16000, 1);
  AudioFrame out;
  ASSERT_TRUE(dec.DoDecode(in, out, kAudioDecodeModeNormal));
  const OpusDecoderWrapper& w = *dec.wrapper();
  EXPECT_EQ(OpusDecodeFec(w, with_fec[2].data(), static_cast<int32_t>(with_fec[2].size())), -1);
  EXPECT_EQ(OpusDecodeFec(w, plain[2].data(), static_cast<int32_t>(plain[2].size())), 0);
  // One 20 ms frame at 16 kHz is 320 samples. The next check gets the same number another way,
  // from the frame decoded above.
  EXPECT_EQ(OpusDurationEst(w, plain[0].data(), static_cast<int32_t>(plain[0].size())), 320);
  EXPECT_EQ(OpusDurationEst(w, nullptr, 0), 320);
  EXPECT_EQ(OpusGetChannels(w), 1);
}

}  // namespace
}  // namespace zomirel::audio
