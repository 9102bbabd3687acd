#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioTrackBase.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"
#include "basic/utils/zog_logger.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace zomirel::audio {
namespace audio_track_base_test {

// A varying, non-silent pattern.
std::vector<int16_t> Pattern(int32_t samples) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples));
  for (int32_t i = 0; i < samples; ++i) pcm[static_cast<size_t>(i)] = static_cast<int16_t>((i * 7919 % 2000) - 1000);
  return pcm;
}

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
  return track.WriteData(&frame);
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
  EXPECT_EQ(track.AvailableReadSize(), 0u);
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
  EXPECT_EQ(track.AvailableReadSize(), 320u);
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
    track.EnableVolumeEvaluation(true);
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
      EXPECT_EQ(track.GetVolumeLevel(), 0) << c.volume;
    } else if (std::abs(c.want) >= 1000) {
      EXPECT_GT(track.GetVolumeLevel(), 0) << c.volume;
    }
  }
  // Speaker mute silences the output as well.
  AudioTrackBase track(51200);
  track.SetMuteInSpeaker(true);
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

// A 20 ms block in the reader's format, read whole or not at all.
int32_t ReadBlock(AudioTrackBase& track, int32_t rate, int32_t channels, std::vector<int16_t>* out = nullptr,
                  uint32_t* stamp = nullptr) {
  AudioFrame format;
  format.sample_rate = rate;
  format.channels = channels;
  format.bits = 16;
  format.frame_size_ms = 20;
  return track.ReadData(format, [&](AudioFrame* frame) {
    if (out != nullptr) {
      const auto* s = reinterpret_cast<const int16_t*>(frame->buffer);
      out->assign(s, s + frame->data_size / 2);
    }
    if (stamp != nullptr) *stamp = frame->timestamp_ms;
  });
}

TEST(AudioTrackBaseTest, ABlockIsReadWholeOrNotAtAll) {
  AudioTrackBase track(51200);
  std::vector<int16_t> short_of_block(950, 7);  // 1900 bytes of 48 kHz mono
  ASSERT_EQ(WritePcm(track, short_of_block, 48000, 1), 1900);
  EXPECT_EQ(ReadBlock(track, 48000, 1), 0);
  EXPECT_EQ(track.AvailableReadSize(), 1900u);
  std::vector<int16_t> more(10, 7);
  WritePcm(track, more, 48000, 1);
  EXPECT_EQ(ReadBlock(track, 48000, 1), 1920);
  EXPECT_EQ(track.AvailableReadSize(), 0u);
}

TEST(AudioTrackBaseTest, ReadingConvertsAndCountsInputBytes) {
  AudioTrackBase track(51200);
  auto pcm = Pattern(320);
  WritePcm(track, pcm, 16000, 1);
  std::vector<int16_t> out;
  EXPECT_EQ(ReadBlock(track, 48000, 2, &out), 3840);  // 20 ms of 48 kHz stereo
  EXPECT_EQ(track.GetReadBytes(), 640u);
  track.ResetReadBytes();
  EXPECT_EQ(track.GetReadBytes(), 0u);
}

TEST(AudioTrackBaseTest, UnsafeReadViewsTheRingWhenNoConversionIsDue) {
  AudioTrackBase track(51200);
  auto pcm = Block(321, 960);
  WritePcm(track, pcm, 48000, 1);
  AudioFrame frame;
  frame.sample_rate = 48000;
  frame.channels = 1;
  frame.bits = 16;
  frame.frame_size_byte = 1920;
  frame.frame_size_desc_byte = true;
  ASSERT_EQ(track.UnsafeReadData(&frame), 1920);
  EXPECT_FALSE(frame.is_buffer_malloc_by_self);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(frame.buffer)[959], 321);
}

TEST(AudioTrackBaseTest, TimestampsFollowTheAudioAndRebaseOnJumps) {
  AudioTrackBase track(51200);
  struct Step {
    uint32_t written;   // stamp of the 20 ms frame written before the read
    uint32_t expected;  // stamp of the block read
  };
  // Steady 20 ms steps; a 200 ms jump re-bases to the written stamp; a stamp
  // that goes back within tolerance keeps the computed time line.
  const Step steps[] = {{1000, 1000}, {1020, 1020}, {1040, 1040}, {1240, 1240}, {1260, 1260}, {1200, 1280}};
  for (const Step& step : steps) {
    auto pcm = Block(1, 960);
    WritePcm(track, pcm, 48000, 1, step.written);
    uint32_t stamp = 0;
    ASSERT_EQ(ReadBlock(track, 48000, 1, nullptr, &stamp), 1920);
    EXPECT_EQ(stamp, step.expected) << "written " << step.written;
  }
  // Two reads that would carry the same stamp come out 2 ms apart: half
  // blocks of 10 ms from one 20 ms frame.
  AudioTrackBase halves(51200);
  auto pcm = Block(1, 1920);
  WritePcm(halves, pcm, 48000, 1, 500);
  AudioFrame format;
  format.sample_rate = 48000;
  format.channels = 1;
  format.bits = 16;
  format.frame_size_ms = 10;
  uint32_t a = 0, b = 0;
  halves.ReadData(format, [&](AudioFrame* f) { a = f->timestamp_ms; });
  halves.ReadData(format, [&](AudioFrame* f) { b = f->timestamp_ms; });
  EXPECT_EQ(a, 500u);
  EXPECT_GT(b, a);
  EXPECT_GE(b - a, AudioTrackBase::kMinTimestampStepMs);
}

TEST(AudioTrackBaseTest, IdsAreUniqueAmongLiveTracks) {
  std::set<uint32_t> live;
  std::vector<std::unique_ptr<AudioTrackBase>> keep;
  for (int i = 0; i < 300; ++i) {
    keep.push_back(std::make_unique<AudioTrackBase>(0));
    EXPECT_TRUE(live.insert(keep.back()->audio_track_id()).second);
  }
  // Churn far beyond the id space: a short-lived track never takes an id
  // still held by a live one.
  for (uint32_t i = 0; i < AudioTrackBase::kTrackIdModulo + 50; ++i) {
    AudioTrackBase passing(0);
    ASSERT_EQ(live.count(passing.audio_track_id()), 0u) << "after " << i;
  }
}

TEST(AudioTrackBaseTest, WithoutARingEveryOperationFailsLoudly) {
  test::LogCapture log;
  AudioTrackBase track(0);
  auto pcm = Block(1, 960);
  EXPECT_EQ(WritePcm(track, pcm), -1);
  EXPECT_EQ(track.WriteData(nullptr), -1);
  EXPECT_EQ(ReadBlock(track, 48000, 1), 0);
  EXPECT_EQ(track.AvailableReadSize(), 0u);
  EXPECT_EQ(track.AvailableWriteSize(), 0u);
  EXPECT_EQ(track.AvailableReadDurationInMs(), 0);
  EXPECT_EQ(track.MoveReadPosition(10), 0);
  EXPECT_GE(log.Count(kZoLogError, "AudioEngine:AudioTrackBase buffer is not create!"), 5);
  EXPECT_EQ(log.Count(kZoLogError, "AudioEngine:AudioTrackBase ReadData error!"), 1);
  EXPECT_EQ(log.Count(kZoLogError, "AudioEngine:AudioTrackBase audio_data is nullptr!"), 1);
}

TEST(AudioTrackBaseTest, DropsAreReportedOnceASecondAtTheNextWrite) {
  test::FakeClock clock;
  test::LogCapture log;
  AudioTrackBase track(4000);
  auto pcm = Block(1, 960);
  WritePcm(track, pcm);
  WritePcm(track, pcm);
  EXPECT_EQ(WritePcm(track, pcm), 0);
  EXPECT_EQ(WritePcm(track, pcm), 0);
  EXPECT_EQ(ReadBlock(track, 48000, 2), 3840);
  clock.AdvanceMs(1001);
  EXPECT_EQ(WritePcm(track, pcm), 1920);
  EXPECT_EQ(WritePcm(track, pcm), 1920);
  const std::string line = "AudioEngine:AudioTrackBase trackid: " + std::to_string(track.audio_track_id()) +
                           " dropped 3840 audio data.";
  EXPECT_EQ(log.Count(kZoLogWarning, line), 1);
  EXPECT_EQ(track.AvailableReadDurationInMs(), 20);
}

}  // namespace audio_track_base_test
}  // namespace zomirel::audio
