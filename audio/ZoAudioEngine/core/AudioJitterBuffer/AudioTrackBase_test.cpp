#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace zomirel::audio {
namespace audio_track_base_test {

// 10 ms of 48 kHz stereo holding `value` in every sample.
std::vector<int16_t> Block(int16_t value, size_t samples = 960) { return std::vector<int16_t>(samples, value); }

int32_t WritePcm(AudioTrackBase& track, std::vector<int16_t>& pcm, int32_t rate = 48000, int32_t channels = 2,
                 uint32_t stamp = 0) {
  AudioFrame frame;
  frame.SetBuffer(reinterpret_cast<uint8_t*>(pcm.data()), static_cast<int32_t>(pcm.size() * 2), false);
  frame.sample_rate = rate;
  frame.channels = channels;
  frame.bits = 16;
  frame.timestamp_ms = stamp;
  return track.Write(frame);
}

std::vector<int16_t> ReadPcm(AudioTrackBase& track, int32_t ms, int32_t rate = 0, int32_t channels = 0,
                             uint32_t* stamp = nullptr) {
  AudioFrame out;
  out.frame_size_ms = ms;
  out.sample_rate = rate;
  out.channels = channels;
  const int32_t got = track.UnsafeRead(out);
  if (stamp != nullptr) *stamp = out.timestamp_ms;
  if (got <= 0) return {};
  const auto* s = reinterpret_cast<const int16_t*>(out.buffer);
  return std::vector<int16_t>(s, s + got / 2);
}

TEST(AudioTrackBaseTest, WrittenAudioIsReadBackInTheInputFormat) {
  AudioTrackBase track(51200);
  EXPECT_TRUE(ReadPcm(track, 10).empty());  // nothing written yet
  auto pcm = Block(1000);
  EXPECT_EQ(WritePcm(track, pcm, 48000, 2, 777), 1920);
  uint32_t stamp = 0;
  const auto out = ReadPcm(track, 10, 0, 0, &stamp);
  ASSERT_EQ(out.size(), 960u);
  EXPECT_EQ(out.front(), 1000);
  EXPECT_EQ(out.back(), 1000);
  EXPECT_EQ(stamp, 777u);
  EXPECT_EQ(track.available_bytes(), 0u);
  // Paused: nothing is read, the audio stays.
  WritePcm(track, pcm);
  track.Pause(true);
  EXPECT_TRUE(ReadPcm(track, 10).empty());
  track.Pause(false);
  EXPECT_EQ(ReadPcm(track, 10).size(), 960u);
}

TEST(AudioTrackBaseTest, AFullRingDropsAndAFormatChangeEmptiesIt) {
  AudioTrackBase track(4000);
  auto pcm = Block(5);
  EXPECT_EQ(WritePcm(track, pcm), 1920);
  EXPECT_EQ(WritePcm(track, pcm), 1920);
  EXPECT_EQ(WritePcm(track, pcm), 0);  // 160 bytes free
  EXPECT_EQ(track.dropped_bytes(), 1920u);
  auto mono = Block(7, 160);  // 16 kHz mono: the old audio goes
  EXPECT_EQ(WritePcm(track, mono, 16000, 1), 320);
  EXPECT_EQ(track.available_bytes(), 320u);
  const auto out = ReadPcm(track, 10);
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(out[0], 7);
}

TEST(AudioTrackBaseTest, VolumeMuteAndLevelApplyOnTheWayOut) {
  struct Case {
    int32_t volume;
    bool mute;
    int16_t in;
    int16_t want;
  };
  // 150 boosts a quiet block by 1.5 and then 25.5 dB, which the limiter
  // leaves alone (far below its knee).
  for (const Case c : {Case{50, false, 20000, 10000}, Case{50, false, 1, 0}, Case{50, false, -1, -1},
                       Case{0, false, 20000, 0}, Case{-5, false, 100, 0}, Case{150, false, 100, 2825},
                       Case{300, false, 100, 2825}, Case{100, true, 20000, 0}}) {
    AudioTrackBase track(51200);
    track.EnableLevelEvaluation(true);
    track.SetVolume(c.volume);
    track.SetMute(c.mute);
    for (int i = 0; i < 10; ++i) {
      auto pcm = Block(c.in);
      WritePcm(track, pcm);
      const auto out = ReadPcm(track, 10);
      ASSERT_EQ(out.size(), 960u);
      EXPECT_EQ(out[0], c.want) << c.volume << " " << c.in;
      EXPECT_EQ(out[959], c.want) << c.volume << " " << c.in;
    }
    EXPECT_EQ(track.GetVolume(), std::clamp(c.volume, 0, 150));
    if (c.mute || c.want == 0) {
      EXPECT_EQ(track.GetLevel(), 0) << c.volume;
    } else if (std::abs(c.want) >= 1000) {
      EXPECT_GT(track.GetLevel(), 0) << c.volume;
    }
  }
  // Speaker mute silences the output as well.
  AudioTrackBase track(51200);
  track.SetSpeakerMute(true);
  auto pcm = Block(3000);
  WritePcm(track, pcm);
  EXPECT_EQ(ReadPcm(track, 10)[0], 0);
}

// A block with every kind of sample: the extremes, +-1 and a ramp.
std::vector<int16_t> Mixed() {
  std::vector<int16_t> pcm(960);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(static_cast<int32_t>(i * 6871 % 65536) - 32768);
  pcm[0] = 32767;
  pcm[1] = -32768;
  pcm[2] = 1;
  pcm[3] = -1;
  pcm[4] = 0;
  return pcm;
}

TEST(AudioTrackBaseTest, UnityVolumeIsBitIdentical) {
  AudioTrackBase track(51200);
  track.SetVolume(150);
  track.SetVolume(100);
  for (int i = 0; i < 5; ++i) {
    auto pcm = Mixed();
    const auto in = pcm;
    WritePcm(track, pcm);
    EXPECT_EQ(ReadPcm(track, 10), in);
  }
}

TEST(AudioTrackBaseTest, AboveUnityTheLimiterKeepsLoudAudioWithinFullScale) {
  // The track's output is exactly what the volume controller makes of the
  // same frames, frame after frame (its limiter keeps state between them).
  AudioTrackBase track(51200);
  AudioVolumeController reference;
  track.SetVolume(150);
  reference.SetVolume(150);
  int32_t peak = 0;
  for (int i = 0; i < 20; ++i) {
    std::vector<int16_t> pcm(960);
    for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = static_cast<int16_t>(k % 2 == 0 ? 30000 : -30000);
    auto expected = pcm;
    AudioFrame frame;
    frame.SetBuffer(reinterpret_cast<uint8_t*>(expected.data()), static_cast<int32_t>(expected.size() * 2), false);
    frame.sample_rate = 48000;
    frame.channels = 2;
    frame.bits = 16;
    reference.Process(frame);
    WritePcm(track, pcm);
    const auto out = ReadPcm(track, 10);
    ASSERT_EQ(out, expected) << i;
    if (i >= 10) {
      for (int16_t s : out) peak = std::max(peak, std::abs(static_cast<int32_t>(s)));
    }
  }
  // Simple gain would clip everything; the limiter settles with its peaks
  // at full scale and not a sample beyond.
  EXPECT_GE(peak, 32000);
  EXPECT_GT(reference.limiter_clip_level(), 0.0f);
}

TEST(AudioTrackBaseTest, AReaderInAnotherFormatGetsConvertedAudio) {
  AudioTrackBase track(51200);
  size_t total = 0;
  for (int i = 0; i < 10; ++i) {
    auto pcm = Block(4000);
    WritePcm(track, pcm);
    total += ReadPcm(track, 10, 16000, 1).size();
  }
  // 100 ms at 16 kHz mono, give or take the resampler's delay.
  EXPECT_NEAR(static_cast<double>(total), 1600.0, 40.0);
}

}  // namespace
}  // namespace zomirel::audio
