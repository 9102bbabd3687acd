#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel::audio {
namespace {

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
  for (const Case c : {Case{100, false, 20000, 20000}, Case{50, false, 20000, 10000}, Case{150, false, 30000, 32767},
                       Case{150, false, -30000, -32768}, Case{300, false, 100, 150}, Case{-5, false, 100, 0},
                       Case{100, true, 20000, 0}}) {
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
    }
    EXPECT_EQ(track.GetVolume(), std::clamp(c.volume, 0, 150));
    if (c.mute || c.want == 0) {
      EXPECT_EQ(track.GetLevel(), 0) << c.volume;
    } else {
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
