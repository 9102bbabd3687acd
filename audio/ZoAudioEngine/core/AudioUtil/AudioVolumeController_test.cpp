/*
 * Tests the fixed-point gain and mixing helpers with exact values, then drives the controller with
 * generated sine frames. PcmFrame lets Process modify a vector in place, so results are read back
 * from its samples. Longer runs pass consecutive blocks with continuous phase through one
 * controller, because the limiter keeps state between frames. Limited output is judged by peak or
 * RMS, while paths that bypass the limiter are compared sample by sample.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/AudioVolumeController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zomirel::audio {
namespace audio_volume_controller_test {

constexpr double kPi = 3.14159265358979323846;

// A frame that views `samples` (interleaved).
struct PcmFrame {
  // The member vector is filled before the body runs, so the frame points at its final storage.
  // Resizing samples afterwards could leave that pointer dangling.
  PcmFrame(std::vector<int16_t> s, int32_t rate, int32_t channels) : samples(std::move(s)) {
    frame.SetBuffer(reinterpret_cast<uint8_t*>(samples.data()), static_cast<int32_t>(samples.size() * 2), false);
    frame.sample_rate = rate;
    frame.channels = channels;
    frame.bits = 16;
  }
  std::vector<int16_t> samples;
  AudioFrame frame;
};

// The offset is the number of frames already generated, so successive blocks join without a phase
// jump. The amplitude must stay within 32767 for the 16-bit cast.
std::vector<int16_t> Sine(int32_t rate, int32_t channels, int32_t frames, double amplitude, double hz = 440.0,
                          int32_t offset = 0) {
  std::vector<int16_t> out(static_cast<size_t>(frames * channels));
  for (int32_t f = 0; f < frames; ++f) {
    const double v = amplitude * std::sin(2 * kPi * hz * (f + offset) / rate);
    for (int32_t c = 0; c < channels; ++c) out[static_cast<size_t>(f * channels + c)] = static_cast<int16_t>(std::lround(v));
  }
  return out;
}

// Needs at least one sample, since the sum is divided by the size.
double Rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

TEST(VolumeToGainQ16Test, CurveValues) {
  struct Case {
    float ratio;
    int32_t expected;
  } cases[] = {
      {-1.0f, 0},      {0.0f, 0},       {0.5f, 32768},   {1.0f, 65536}, {1.5f, 98304},
      {2.0f, 131072},  {4.0f, 152534},  {1e30f, 0x7FFFFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeToGainQ16(c.ratio), c.expected) << c.ratio;
  // The curve is continuous at 2 and keeps rising above it.
  EXPECT_NEAR(VolumeToGainQ16(2.0001f), 131072, 8);
  EXPECT_GT(VolumeToGainQ16(3.0f), VolumeToGainQ16(2.5f));
}

TEST(ApplyGainQ16Test, HalfGainRoundsTowardMinusInfinityAndSaturates) {
  std::vector<int16_t> s = {1, -1, 2, -3, 32767, -32768};
  ApplyGainQ16(s.data(), static_cast<int32_t>(s.size() * 2), 32768);
  // The shift rounds down: -3 at half gain is -1.5 and becomes -2, while 32767 becomes 16383.
  EXPECT_EQ(s, (std::vector<int16_t>{0, -1, 1, -2, 16383, -16384}));

  std::vector<int16_t> loud = {25000, -25000, 100};
  ApplyGainQ16(loud.data(), static_cast<int32_t>(loud.size() * 2), 98304);
  EXPECT_EQ(loud, (std::vector<int16_t>{32767, -32768, 150}));

  std::vector<int16_t> one = {1234};
  ApplyGainQ16(one.data(), 1, 0);  // below one sample: untouched
  EXPECT_EQ(one[0], 1234);
}

TEST(MixS16Test, SaturatesAndIgnoresBadArguments) {
  std::vector<int16_t> d = {30000, -30000, 5, -7};
  const std::vector<int16_t> s = {10000, -10000, 6, 7};
  MixS16(d.data(), s.data(), 8);
  EXPECT_EQ(d, (std::vector<int16_t>{32767, -32768, 11, 0}));
  // Had one of these three calls mixed anything, the third sample would no longer be 11.
  MixS16(d.data(), nullptr, 8);
  MixS16(nullptr, s.data(), 8);
  MixS16(d.data(), s.data(), 1);
  EXPECT_EQ(d, (std::vector<int16_t>{32767, -32768, 11, 0}));
}

TEST(AudioVolumeControllerTest, VolumeIsClampedAndResetToUnity) {
  AudioVolumeController c;
  EXPECT_EQ(c.GetVolume(), 100);
  c.SetVolume(200);
  EXPECT_EQ(c.GetVolume(), 150);
  EXPECT_EQ(AudioVolumeController::VolumeToGain(150), 98304.0f);
  c.SetVolume(-5);
  EXPECT_EQ(c.GetVolume(), 0);
  c.Reset();
  EXPECT_EQ(c.GetVolume(), 100);
}

TEST(AudioVolumeControllerTest, UnityLeavesFrameBitIdentical) {
  AudioVolumeController c;
  std::vector<int16_t> s = Sine(48000, 2, 480, 32767.0);
  // The most negative sample has no positive counterpart, so a needless trip through scaling or
  // clamping is most likely to show here.
  s[0] = -32768;
  PcmFrame pcm(s, 48000, 2);
  c.SetVolume(100);
  c.Process(pcm.frame);
  EXPECT_EQ(pcm.samples, s);
}

TEST(AudioVolumeControllerTest, HalfVolumeUsesQ16Arithmetic) {
  AudioVolumeController c;
  c.SetVolume(50);
  PcmFrame pcm({1, -1, 1000, -1001, 32767, -32768}, 48000, 2);
  c.Process(pcm.frame);
  EXPECT_EQ(pcm.samples, (std::vector<int16_t>{0, -1, 500, -501, 16383, -16384}));
}

TEST(AudioVolumeControllerTest, ZeroVolumeSilences) {
  AudioVolumeController c;
  c.SetVolume(0);
  PcmFrame pcm(Sine(16000, 1, 160, 20000.0), 16000, 1);
  c.Process(pcm.frame);
  for (int16_t v : pcm.samples) EXPECT_EQ(v, 0);
}

TEST(AudioVolumeControllerTest, QuietSignalJustAbove100GetsGainAndBoostOnly) {
  AudioVolumeController c;
  // One percent above unity selects a boost of 1.0 dB on top of the 0.09 dB from the gain of 1.01.
  c.SetVolume(101);
  // -40 dBFS: the static curve is unity there, so only 1.01 and +1.0 dB apply.
  const auto in = Sine(48000, 1, 4800, 327.68);
  PcmFrame pcm(in, 48000, 1);
  c.Process(pcm.frame);
  const double db = 20 * std::log10(Rms(pcm.samples) / Rms(in));
  // The tolerance absorbs the truncation to whole samples, which matters at an amplitude of only
  // 328.
  EXPECT_NEAR(db, 20 * std::log10(1.01) + 1.0, 0.1);
}

TEST(AudioVolumeControllerTest, FullScaleAboveUnityIsLimitedWithoutWrapAround) {
  struct Case {
    int32_t volume;
    double expected_peak;
  } cases[] = {
      // +1.09 dB in, 3:1 above the knee: 0.667 * 1.09 + 3 dB taken off.
      {101, 32767.0 * std::pow(10.0, (1.0864 - 0.66704 * 1.0864 - 3.0) / 20.0)},
      // +29 dB in is past the clip level: every peak leaves at full scale.
      {150, 32767.0},
  };
  for (const auto& tc : cases) {
    AudioVolumeController c;
    c.SetVolume(tc.volume);
    int32_t peak = 0;
    for (int block = 0; block < 20; ++block) {
      const auto in = Sine(48000, 2, 480, 32767.0, 440.0, block * 480);
      PcmFrame pcm(in, 48000, 2);
      c.Process(pcm.frame);
      for (size_t i = 0; i < in.size(); ++i) {
        // No sample flips sign: nothing overflowed on the way.
        if (in[i] > 200) {
          EXPECT_GT(pcm.samples[i], 0) << tc.volume << " " << i;
        }
        if (in[i] < -200) {
          EXPECT_LT(pcm.samples[i], 0) << tc.volume << " " << i;
        }
        // The first five blocks, 50 ms, are not measured: the gain starts at 1.0, and peaks
        // passing before it settles could raise the result.
        if (block >= 5) peak = std::max(peak, std::abs(static_cast<int32_t>(pcm.samples[i])));
      }
    }
    EXPECT_NEAR(peak, tc.expected_peak, tc.expected_peak * 0.02) << tc.volume;
    // The clip level follows from the curve alone, about 3 / 0.333, and so is the same at both
    // volumes.
    EXPECT_NEAR(c.limiter_clip_level(), 9.01f, 0.01f);
  }
}

TEST(AudioVolumeControllerTest, FormatChangeReinitialisesLimiter) {
  // A loud 48 kHz stereo run pulls the held level and the smoothed gain far
  // from their start; a 16 kHz mono frame then starts from a fresh limiter.
  AudioVolumeController c;
  c.SetVolume(150);
  for (int block = 0; block < 10; ++block) {
    PcmFrame loud(Sine(48000, 2, 480, 30000.0, 440.0, block * 480), 48000, 2);
    c.Process(loud.frame);
  }
  // Only boosted samples can read above 0 dB, so this also shows that the boost comes before the
  // detector.
  EXPECT_GT(c.limiter_held_level(), 0.0f);
  EXPECT_LT(c.limiter_smoothed_gain(), 0.5f);

  const auto quiet = Sine(16000, 1, 160, 100.0);
  PcmFrame after_change(quiet, 16000, 1);
  c.Process(after_change.frame);

  // An untouched controller at the same volume gives the reference; exact equality shows that no
  // level or gain survived the format change.
  AudioVolumeController fresh;
  fresh.SetVolume(150);
  PcmFrame reference(quiet, 16000, 1);
  fresh.Process(reference.frame);
  EXPECT_EQ(after_change.samples, reference.samples);

  // The same format again keeps the state: a quiet frame right after loud
  // 16 kHz mono audio comes out quieter than from a fresh limiter.
  for (int block = 0; block < 10; ++block) {
    PcmFrame loud(Sine(16000, 1, 160, 30000.0, 440.0, block * 160), 16000, 1);
    c.Process(loud.frame);
  }
  // The held level falls 80 dB in 250 ms, only 3.2 dB during this 10 ms frame, so the gain stays
  // low throughout.
  PcmFrame held(quiet, 16000, 1);
  c.Process(held.frame);
  EXPECT_LT(Rms(held.samples), Rms(reference.samples) * 0.5);
}

TEST(AudioVolumeControllerTest, OddFramesPassTheLimiterWithGainOnly) {
  AudioVolumeController c;
  c.SetVolume(120);
  // Process derives the same gain from 120 percent, so any difference from the helper's output
  // would come from the boost or limiter.
  const int32_t gain = VolumeToGainQ16(1.2f);
  std::vector<int16_t> expected = {1000, -2000, 3000, 4000, 5000, 6000};
  ApplyGainQ16(expected.data(), static_cast<int32_t>(expected.size() * 2), gain);
  // Six channels are not limited; neither is a frame without a rate.
  PcmFrame six({1000, -2000, 3000, 4000, 5000, 6000}, 48000, 6);
  c.Process(six.frame);
  EXPECT_EQ(six.samples, expected);
  PcmFrame no_rate({1000, -2000, 3000, 4000, 5000, 6000}, 0, 2);
  c.Process(no_rate.frame);
  EXPECT_EQ(no_rate.samples, expected);
  // An empty frame is left alone.
  AudioFrame empty;
  empty.sample_rate = 48000;
  empty.channels = 2;
  c.Process(empty);
  EXPECT_EQ(empty.data_size, 0);
}

}  // namespace
}  // namespace zomirel::audio
