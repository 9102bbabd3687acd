/*
 * Drives the speed and pitch effector with sines at 48 kHz and judges it by how much comes out and
 * at what frequency. RunSine cuts the signal into 20 ms frames and joins the output, and Frequency
 * estimates the pitch from zero crossings. Length ratios have a tolerance because the processor
 * holds some samples back; only the neutral effectors are compared byte for byte.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/AudioSpeedPitchEffector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/AudioTestSignal.h"

namespace zomirel::audio {
namespace audio_speed_pitch_effector_test {

// Runs `seconds` of a sine through the effector in 20 ms frames and
// returns everything it produced.
std::vector<int16_t> RunSine(AudioEffector& effector, int32_t channels, double freq, int seconds) {
  // 960 sample frames are 20 ms at 48 kHz; stereo doubles that to 1,920 samples, or 3,840 bytes.
  const int32_t per_frame = 960 * channels;
  const auto pcm = test::SineS16(48000, channels, freq, 8000, 48000 * seconds);
  std::vector<int16_t> out;
  for (size_t at = 0; at + static_cast<size_t>(per_frame) <= pcm.size(); at += static_cast<size_t>(per_frame)) {
    AudioFrame in, result;
    in.Reserve(per_frame * 2);
    std::memcpy(in.buffer, pcm.data() + at, static_cast<size_t>(per_frame) * 2);
    in.data_size = per_frame * 2;
    in.sample_rate = 48000;
    in.channels = channels;
    in.bits = 16;
    effector.ProcessTo(in, result);
    const auto* p = reinterpret_cast<const int16_t*>(result.buffer);
    out.insert(out.end(), p, p + result.data_size / 2);
  }
  // Nothing is flushed at the end, so samples still inside the processor are missing from the
  // result.
  return out;
}

// Zero crossings per second of one channel over the second half.
double Frequency(const std::vector<int16_t>& x, int32_t channels) {
  // Skipping the first half keeps the start-up out of the estimate. A sine crosses zero twice per
  // period, so 600 crossings in a second give 300 Hz.
  const size_t frames = x.size() / static_cast<size_t>(channels);
  size_t crossings = 0;
  for (size_t i = frames / 2 + 1; i < frames; ++i) {
    const int16_t a = x[(i - 1) * static_cast<size_t>(channels)];
    const int16_t b = x[i * static_cast<size_t>(channels)];
    crossings += (a < 0) != (b < 0);
  }
  return static_cast<double>(crossings) / 2.0 / (static_cast<double>(frames - frames / 2) / 48000.0);
}

TEST(AudioSpeedPitchEffectorTest, SpeedOneAndAHalfGivesTwoThirdsOfTheLength) {
  auto effector = CreateAudioSpeedPitchEffector(48000, 1, 1.5f, 0.0f);
  // Four seconds are 192,000 samples, and at 1.5 times the speed about 128,000 should remain. The
  // 300 Hz tone rises by the same factor to 450 Hz.
  const auto out = RunSine(*effector, 1, 300, 4);
  EXPECT_NEAR(static_cast<double>(out.size()) / (48000 * 4), 2.0 / 3.0, 0.03);
  // Rate changes tempo and pitch together.
  EXPECT_NEAR(Frequency(out, 1), 450, 20);
}

TEST(AudioSpeedPitchEffectorTest, OneOctaveUpKeepsTheLengthAndDoublesThePitch) {
  auto effector = CreateAudioSpeedPitchEffector(48000, 1, 1.0f, 1.0f);
  const auto out = RunSine(*effector, 1, 300, 4);
  EXPECT_NEAR(static_cast<double>(out.size()) / (48000 * 4), 1.0, 0.03);
  EXPECT_NEAR(Frequency(out, 1), 600, 25);
}

TEST(AudioSpeedPitchEffectorTest, StereoWorksInFourByteSampleFrames) {
  auto effector = CreateAudioSpeedPitchEffector(48000, 2, 0.8f, 0.0f);
  const auto out = RunSine(*effector, 2, 300, 2);
  ASSERT_EQ(out.size() % 2, 0u);
  // A speed of 0.8 stretches the signal by 1 / 0.8 = 1.25. The comparison of neighbours then shows
  // that left and right stay paired in the interleaved output.
  EXPECT_NEAR(static_cast<double>(out.size()) / (48000 * 2 * 2), 1.25, 0.05);
  for (size_t i = 0; i + 1 < out.size(); i += 2) ASSERT_EQ(out[i], out[i + 1]) << i;
}

TEST(AudioSpeedPitchEffectorTest, NeutralEffectorsLeaveFramesBitIdentical) {
  const auto pcm = test::SineS16(48000, 1, 300, 8000, 960);
  AudioFrame frame;
  frame.Reserve(1920);
  std::memcpy(frame.buffer, pcm.data(), 1920);
  frame.data_size = 1920;
  frame.sample_rate = 48000;
  frame.channels = 1;
  frame.bits = 16;
  std::vector<std::unique_ptr<AudioEffector>> effectors;
  effectors.push_back(CreateAudioSpeedPitchEffector(48000, 1, 1.0f, 0.0f));
  effectors.push_back(CreateAudioVoiceChangerEffector(5, 48000, 1));
  effectors.push_back(CreateAudioVoiceChangerEffector(-3, 48000, 1));
  // The effectors share one frame, so a change made by any of them would show in the comparison
  // that follows it.
  for (auto& effector : effectors) {
    effector->Process(frame);
    ASSERT_EQ(frame.data_size, 1920);
    EXPECT_EQ(std::memcmp(frame.buffer, pcm.data(), 1920), 0);
  }
}

TEST(AudioSpeedPitchEffectorTest, PlainEffectorFollowsItsSetters) {
  auto effector = CreateAudioSpeedPitchEffectorPlain(48000, 1);
  const auto neutral = RunSine(*effector, 1, 300, 2);
  EXPECT_NEAR(static_cast<double>(neutral.size()) / (48000 * 2), 1.0, 0.04);
  effector->SetRate(2.0f);
  const auto fast = RunSine(*effector, 1, 300, 2);
  EXPECT_NEAR(static_cast<double>(fast.size()) / (48000 * 2), 0.5, 0.04);
  // Rate has to go back to 1.0 first: a rate of 2.0 with a tempo of 0.5 would cancel out and leave
  // the length unchanged.
  effector->SetRate(1.0f);
  effector->SetTempo(0.5f);
  const auto slow = RunSine(*effector, 1, 300, 2);
  EXPECT_NEAR(static_cast<double>(slow.size()) / (48000 * 2), 2.0, 0.08);
  EXPECT_NEAR(Frequency(slow, 1), 300, 15);  // tempo alone keeps the pitch
}

}  // namespace audio_speed_pitch_effector_test
}  // namespace zomirel::audio
