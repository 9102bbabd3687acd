/*
 * Checks the stateless audio helpers against small inputs whose results can be worked out by hand.
 * PCM cases pack samples into byte buffers with S16, call a channel helper, compare its returned
 * byte count, then decode that many bytes with AsS16. The remaining cases pin table lookups, bit
 * layouts of AAC headers, rounding directions, clamping at the 16-bit limits and the zero results
 * given for unsupported input. Each test builds its own data, so they can run in any order.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioBitWriter.h"

namespace zomirel::audio {
namespace audio_util_test {

using Bytes = std::vector<uint8_t>;

// Copies the samples in the machine's own byte order, because the channel helpers take byte
// pointers and byte lengths rather than sample counts.
Bytes S16(std::initializer_list<int16_t> v) {
  Bytes b(v.size() * 2);
  std::memcpy(b.data(), std::data(v), b.size());
  return b;
}
// The byte count is normally the value a helper returned, so unwritten space in the output stays
// out of the comparison. It must not exceed the size of the buffer.
std::vector<int16_t> AsS16(const Bytes& b, int32_t bytes) {
  std::vector<int16_t> v(static_cast<size_t>(bytes / 2));
  std::memcpy(v.data(), b.data(), static_cast<size_t>(bytes));
  return v;
}

TEST(AudioUtilTest, AacTables) {
  const int32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(GetAacSampleRateIndex(rates[i]), i);
    EXPECT_EQ(GetSampleRateByIndex(i), rates[i]);
  }
  // The lookup needs an exact rate: 44000 is not rounded to its neighbour 44100.
  EXPECT_EQ(GetAacSampleRateIndex(44000), -1);
  EXPECT_EQ(GetSampleRateByIndex(13), 0);
  EXPECT_EQ(GetSampleRateByIndex(-1), 0);
  struct Case {
    int32_t rate, bitrate;
  };
  // Having a rate index does not imply having a bitrate: 96000, 11025 and 7350 are in the index
  // table, yet give 0 here just like the unknown 1234.
  for (const Case c : {Case{48000, 64000}, Case{44100, 64000}, Case{32000, 54000}, Case{24000, 48000},
                       Case{22050, 32000}, Case{16000, 32000}, Case{8000, 24000}, Case{96000, 0},
                       Case{11025, 0}, Case{7350, 0}, Case{1234, 0}})
    EXPECT_EQ(GetAacBitrateForSampleRate(c.rate), c.bitrate) << c.rate;
}

TEST(AudioUtilTest, AudioSpecificConfig) {
  uint8_t asc[2];
  // The fields are 5 bits of object type, 4 of rate index, 4 of channels and 3 zero bits. Type 2,
  // index 3 and 2 channels give 00010 0011 0010 000, which is 0x11 0x90.
  BuildAudioSpecificConfig(48000, 2, asc);
  EXPECT_EQ(asc[0], 0x11);
  EXPECT_EQ(asc[1], 0x90);
  BuildAudioSpecificConfig(16000, 1, asc);
  EXPECT_EQ(asc[0], 0x14);
  EXPECT_EQ(asc[1], 0x08);
  BuildAudioSpecificConfig(44000, 1, asc);
  EXPECT_EQ(asc[0], 0x17);
  EXPECT_EQ(asc[1], 0x88);
  const uint8_t cfg[2] = {0x12, 0x10};
  const auto info = ParseAudioSpecificConfig(cfg);
  EXPECT_EQ(info.object_type, 2);
  EXPECT_EQ(GetSampleRateByIndex(info.sample_rate_index), 44100);
  EXPECT_EQ(info.channels, 2);
}

TEST(AudioUtilTest, AdtsHeaders) {
  uint8_t h[7];
  WriteAdtsHeader(200, h, 48000, 2);
  // The length field counts the header too: 200 + 7 = 207, so 207 >> 3 = 0x19 lands in byte 4, and
  // the low three bits, 7, sit at the top of byte 5 above five set bits.
  EXPECT_EQ(Bytes(h, h + 7), (Bytes{0xFF, 0xF9, 0x4C, 0x80, 0x19, 0xFF, 0xFC}));
  // One raw data block whatever the length.
  for (int32_t len : {1, 1023, 1024, 2048, 3000, 8184}) {
    WriteAdtsHeader(len, h, 44100, 1);
    EXPECT_EQ(h[6], 0xFC) << len;
    // Rejoins the 13-bit length from its three pieces: 2 bits in byte 3, 8 in byte 4 and 3 in byte
    // 5.
    const int32_t full = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
    EXPECT_EQ(full, len + 7);
    uint8_t bits[7];
    EXPECT_EQ(BuildAdtsHeaderBits(1, GetAacSampleRateIndex(44100), 1, len, bits), 7);
    EXPECT_EQ(Bytes(bits, bits + 7), Bytes(h, h + 7)) << len;
  }
  WriteAdtsHeader(10, h, 12345, 1);
  EXPECT_EQ(h[2], 0xFC);

  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  Bytes payload = {1, 2, 3};
  AudioFrame frame;
  frame.SetBuffer(payload.data(), 3, false);
  ASSERT_TRUE(WriteAdtsFrame(frame, f));
  EXPECT_FALSE(WriteAdtsFrame(AudioFrame(), f));
  std::rewind(f);
  uint8_t back[16] = {};
  // Ten bytes are 7 of header plus 3 of payload; asking for 16 also proves that the rejected empty
  // frame left nothing in the file.
  ASSERT_EQ(std::fread(back, 1, sizeof back, f), 10u);
  std::fclose(f);
  EXPECT_EQ(Bytes(back, back + 3), (Bytes{0xFF, 0xF9, 0x4C}));
  EXPECT_EQ(back[3] >> 6, 1);
  EXPECT_EQ(Bytes(back + 7, back + 10), payload);
}

TEST(AudioUtilTest, BitWriterWritesMsbFirstAndStopsAtTheEnd) {
  // The non-zero fill shows that the writer clears the buffer itself, so later bits can be merged
  // into zeros.
  uint8_t buf[2] = {0xAA, 0xAA};
  AudioBitWriter w(buf, 2);
  EXPECT_EQ(buf[0], 0);
  // 101 followed by 01 fills the byte from the top: 10101000 is 0xA8, and five bits already count
  // as one used byte.
  w.WriteBits(0x5, 3);
  w.WriteBits(0x1, 2);
  EXPECT_EQ(w.BytesUsed(), 1);
  EXPECT_EQ(buf[0], 0xA8);
  // Five of 16 bits are taken, so 11 remain and a 12-bit write must raise the overflow flag.
  w.WriteBits(0xFFF, 12);
  EXPECT_TRUE(w.overflowed());
  EXPECT_EQ(w.BytesUsed(), 2);
}

TEST(AudioUtilTest, StereoToMonoRounding) {
  struct Case {
    int16_t l, r;
    bool diff;
    int16_t expect;
  };
  // Halving truncates toward zero: (3 - 4) / 2 is 0, where an arithmetic shift would give -1. The
  // full-scale pairs need a sum wider than 16 bits, as 32767 + 32767 = 65534.
  for (const Case c : {Case{3, -4, false, 0}, Case{3, -4, true, 3}, Case{-3, -4, false, -3},
                       Case{32767, 32767, false, 32767}, Case{-32768, 32767, true, -32767}}) {
    const Bytes in = S16({c.l, c.r});
    Bytes out(2);
    ASSERT_EQ(StereoToMonoS16(16, in.data(), 4, out.data(), c.diff), 2);
    EXPECT_EQ(AsS16(out, 2)[0], c.expect) << c.l << "," << c.r;
  }
  Bytes in = S16({1, 2});
  Bytes out(2);
  EXPECT_EQ(StereoToMonoS16(8, in.data(), 4, out.data(), false), 0);
  EXPECT_EQ(StereoToMonoS16(32, in.data(), 4, out.data(), false), 0);
}

TEST(AudioUtilTest, ChannelHelpers) {
  const Bytes mono = S16({1, -2});
  Bytes st(8);
  ASSERT_EQ(MonoToStereoS16(16, mono.data(), 4, st.data()), 8);
  EXPECT_EQ(AsS16(st, 8), (std::vector<int16_t>{1, 1, -2, -2}));

  const Bytes l = S16({1, 2}), r = S16({3, 4});
  ASSERT_EQ(InterleaveS16(16, l.data(), r.data(), 4, st.data()), 8);
  EXPECT_EQ(AsS16(st, 8), (std::vector<int16_t>{1, 3, 2, 4}));

  Bytes one(4);
  ASSERT_EQ(TakeLeftChannelS16(16, st.data(), 8, one.data()), 4);
  EXPECT_EQ(AsS16(one, 4), (std::vector<int16_t>{1, 2}));
  ASSERT_EQ(TakeRightChannelS16(16, st.data(), 8, one.data()), 4);
  EXPECT_EQ(AsS16(one, 4), (std::vector<int16_t>{3, 4}));
  // Two bytes are half a stereo frame, so there is no right sample to take.
  EXPECT_EQ(TakeRightChannelS16(16, st.data(), 2, one.data()), 0);

  // This mix adds the channels without halving: 30000 + 10000 = 40000 saturates to 32767, while 5
  // + 6 stays 11. The input cannot be const because its first half is overwritten.
  Bytes mix = S16({30000, 10000, -30000, -10000, 5, 6});
  Bytes mixed(6);
  ASSERT_EQ(StereoToMonoMixS16(16, mix.data(), 12, mixed.data()), 6);
  EXPECT_EQ(AsS16(mixed, 6), (std::vector<int16_t>{32767, -32768, 11}));
  // In place, as the 3A processors mix captured stereo.
  Bytes in_place = S16({30000, 10000, -30000, -10000, 5, 6});
  ASSERT_EQ(StereoToMonoMixS16(16, in_place.data(), 12, in_place.data()), 6);
  EXPECT_EQ(AsS16(in_place, 6), (std::vector<int16_t>{32767, -32768, 11}));

  // Right is picked only when it is more than 20 times louder.
  Bytes quiet_left = S16({1, 100, -1, -100});
  ASSERT_EQ(StereoToMonoPickLouderS16(16, quiet_left.data(), 8, one.data()), 4);
  EXPECT_EQ(AsS16(one, 4), (std::vector<int16_t>{100, -100}));
  // The right channel is 10 times louder here, below the threshold, so the left one is kept.
  Bytes close = S16({10, 100, -10, -100});
  ASSERT_EQ(StereoToMonoPickLouderS16(16, close.data(), 8, one.data()), 4);
  EXPECT_EQ(AsS16(one, 4), (std::vector<int16_t>{10, -10}));
}

TEST(AudioUtilTest, FloatConversionsAndVolume) {
  float f[4] = {0.5f, -1.5f, 1.0f, -0.25f};
  int16_t s[4];
  // Samples scale by 32768, so 1.0 becomes 32768 and has to be clamped to 32767, while -1.5 clamps
  // to -32768. The input array changes as well, which the check on f[0] relies on.
  FloatToS16(f, s, 4);
  EXPECT_EQ(s[0], 16384);
  EXPECT_EQ(s[1], -32768);
  EXPECT_EQ(s[2], 32767);
  EXPECT_EQ(s[3], -8192);
  EXPECT_FLOAT_EQ(f[0], 16384.0f);
  float back[4];
  S16ToFloat(s, back, 4);
  EXPECT_FLOAT_EQ(back[0], 0.5f);
  EXPECT_FLOAT_EQ(back[1], -1.0f);
  const int16_t inter[4] = {16384, -16384, 8192, -8192};
  LeftS16ToFloat(inter, back, 2);
  EXPECT_FLOAT_EQ(back[1], 0.25f);
  RightS16ToFloat(inter, back, 2);
  EXPECT_FLOAT_EQ(back[1], -0.25f);

  int16_t v[3] = {100, -99, 7};
  // Division truncates toward zero: -99 * 50 / 100 is -49.5 and becomes -49, unlike the Q16 gain,
  // which rounds down.
  ApplyVolumePercentS16(v, 6, 50);
  EXPECT_EQ(v[0], 50);
  EXPECT_EQ(v[1], -49);
  EXPECT_EQ(v[2], 3);
  ApplyVolumePercentS16(v, 6, 150);  // above 100 is ignored
  EXPECT_EQ(v[0], 50);
}

TEST(AudioUtilTest, Statistics) {
  const int16_t a[4] = {1, 2, 3, 4}, b[4] = {2, 4, 6, 8}, c[4] = {4, 3, 2, 1};
  EXPECT_FLOAT_EQ(MeanS16(a, 4), 2.5f);
  EXPECT_FLOAT_EQ(MeanProductS16(a, b, 4), 15.0f);
  // The divisor is n, not n - 1: the mean square 7.5 minus 2.5 squared is 1.25.
  EXPECT_FLOAT_EQ(Variance(a, 4), 1.25f);
  EXPECT_FLOAT_EQ(Covariance(a, b, 4), 2.5f);
  EXPECT_NEAR(Correlation(a, b, 4), 1.0f, 1e-5);
  EXPECT_NEAR(Correlation(a, c, 4), -1.0f, 1e-5);
  // With no samples the result is exactly 0 rather than the NaN of a zero division.
  EXPECT_EQ(Correlation(a, b, 0), 0.0f);
}

TEST(AudioUtilTest, LevelsAndBitrates) {
  struct Case {
    int32_t amplitude, level;
  };
  // The scale behaves logarithmically: going from 100 to 1000 adds 29 levels, not ten times the
  // level.
  for (const Case c : {Case{32767, 100}, Case{10, 0}, Case{0, 0}, Case{1, 0}, Case{-5, 0}, Case{11, 0},
                       Case{100, 28}, Case{1000, 57}})
    EXPECT_EQ(AmplitudeToVolumeLevel(c.amplitude), c.level) << c.amplitude;
  // These bitrates are multiples of 1024, not 1000: 16384 is 16 * 1024 and 51200 is 50 * 1024.
  EXPECT_EQ(GetDefaultMaxBitrate(16000, 1), 16384);
  EXPECT_EQ(GetDefaultMaxBitrate(48000, 2), 131072);
  EXPECT_EQ(GetDefaultMaxBitrate(48000, 1), 51200);
  EXPECT_EQ(GetDefaultMinBitrate(16000, 1), 16384);
  EXPECT_EQ(GetDefaultMinBitrate(48000, 2), 65536);
  EXPECT_EQ(GetDefaultMinBitrate(44100, 2), 40960);
  EXPECT_EQ(SamplesInDuration(20, 48000, 2), 1920);
  EXPECT_EQ(SamplesInDuration(10, 44100, 1), 441);
  // Both rates are cut to hundredths first, giving 960 * 160 / 480 = 320. A rate of 50 becomes 0
  // that way, and the result is 0 instead of a division by zero.
  EXPECT_EQ(ScaleByRateHundredths(48000, 16000, 960), 320);
  EXPECT_EQ(ScaleByRateHundredths(50, 16000, 960), 0);
  EXPECT_EQ(ScaleByRateHundredths(48000, 0, 960), 0);
  EXPECT_TRUE(IsFloatEqual(0.1f, 0.1f + 1e-7f));
  EXPECT_FALSE(IsFloatEqual(0.1f, 0.1001f));
  AudioFrame f;
  f.frame_type = 4;
  EXPECT_TRUE(IsAudioEosFrame(f));
  EXPECT_FALSE(IsAudioMediaFrame(f));
  f.frame_type = 3;
  EXPECT_TRUE(IsAudioFrameType3(f));
  f.frame_type = 2;
  EXPECT_TRUE(IsAudioFecFrame(f));
}

TEST(AudioUtilTest, FadeIn) {
  // 10 ms of 48 kHz mono per frame.
  std::vector<int16_t> pcm(480, 1000);
  AudioFrame frame;
  frame.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), 960, false);
  frame.sample_rate = 48000;
  frame.channels = 1;
  frame.bits = 16;
  float elapsed = 0.0f;
  // One gain covers the whole frame, taken from the time before it: at 0 ms even the last sample
  // is silenced, and then 480 samples at 48 kHz add 10 ms.
  ApplyFadeIn(&elapsed, frame);
  EXPECT_EQ(pcm[0], 0);
  EXPECT_EQ(pcm[479], 0);
  EXPECT_FLOAT_EQ(elapsed, 10.0f);

  std::fill(pcm.begin(), pcm.end(), -1001);
  // Half way through, the gain is (400 / 800) squared, or 0.25.
  elapsed = 400.0f;
  ApplyFadeIn(&elapsed, frame);
  EXPECT_EQ(pcm[0], -250);  // -250.25 truncated toward zero
  EXPECT_FLOAT_EQ(elapsed, 410.0f);

  std::fill(pcm.begin(), pcm.end(), 1000);
  elapsed = 800.0f;
  ApplyFadeIn(&elapsed, frame);
  EXPECT_EQ(pcm[0], 1000);
  EXPECT_FLOAT_EQ(elapsed, 800.0f);

  std::vector<float> fl(480, 0.5f);
  AudioFrame ff;
  ff.SetBuffer(reinterpret_cast<uint8_t*>(fl.data()), 1920, false);
  ff.sample_rate = 48000;
  ff.channels = 1;
  // A depth of 32 bits selects float samples, so 1920 bytes hold 480 of them and still last 10 ms.
  ff.bits = 32;
  elapsed = 400.0f;
  ApplyFadeIn(&elapsed, ff);
  EXPECT_FLOAT_EQ(fl[10], 0.125f);
  EXPECT_FLOAT_EQ(elapsed, 410.0f);

  AudioFrame bad;
  elapsed = 0.0f;
  // A frame without audio must not advance the fade, or the first real frame would start too loud.
  ApplyFadeIn(&elapsed, bad);
  EXPECT_EQ(elapsed, 0.0f);
}

}  // namespace
}  // namespace zomirel::audio
