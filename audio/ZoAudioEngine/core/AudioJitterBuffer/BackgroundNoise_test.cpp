#include "audio/ZoAudioEngine/core/AudioJitterBuffer/BackgroundNoise.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"

namespace zomirel {
namespace background_noise_test {

std::unique_ptr<AudioMultiVector> History(const std::vector<int16_t>& samples, size_t channels = 1) {
  auto history = std::make_unique<AudioMultiVector>(channels);
  std::vector<int16_t> interleaved;
  for (int16_t s : samples)
    for (size_t c = 0; c < channels; ++c) interleaved.push_back(s);
  history->PushBackInterleaved(interleaved.data(), interleaved.size());
  return history;
}

class BackgroundNoiseTest : public ::testing::Test {
 protected:
  void SetUp() override { WebRtcSpl_Init(); }
  PostDecodeVad stopped_vad_;  // never enabled: not running
};

TEST_F(BackgroundNoiseTest, LearnsWhiteNoise) {
  BackgroundNoise noise(2);
  EXPECT_FALSE(noise.initialized());
  EXPECT_EQ(2500, noise.Energy(0));
  EXPECT_EQ(4096, noise.Filter(0)[0]);
  EXPECT_EQ(20000, noise.Scale(0));
  EXPECT_EQ(24, noise.ScaleShift(0));
  noise.Update(*History(test::WhiteNoise(480, 100, 3), 2), stopped_vad_);
  ASSERT_TRUE(noise.initialized());
  // About 100^2 per sample.
  EXPECT_GT(noise.Energy(0), 7000);
  EXPECT_LT(noise.Energy(0), 13000);
  EXPECT_EQ(noise.Energy(0), noise.Energy(1));
  EXPECT_EQ(4096, noise.Filter(0)[0]);
  noise.SetMuteFactor(1, 1234);
  EXPECT_EQ(1234, noise.MuteFactor(1));
  noise.set_mode(BackgroundNoise::kBgnOff);
  noise.Reset();
  EXPECT_FALSE(noise.initialized());
  EXPECT_EQ(2500, noise.Energy(0));
  EXPECT_EQ(BackgroundNoise::kBgnOff, noise.mode());  // the mode stays
}

TEST_F(BackgroundNoiseTest, SilenceChangesNothingAndQuietLowersTheThreshold) {
  const auto noise_block = History(test::WhiteNoise(480, 100, 4));
  // A silent block changes nothing: the noise is still learnt afterwards.
  BackgroundNoise after_silence(1);
  after_silence.Update(*History(std::vector<int16_t>(480, 0)), stopped_vad_);
  EXPECT_FALSE(after_silence.initialized());
  after_silence.Update(*noise_block, stopped_vad_);
  EXPECT_TRUE(after_silence.initialized());
  // A very quiet block (energy per sample rounding to 0) saves no model but
  // lowers the update threshold to 1, so the louder noise is not learnt.
  std::vector<int16_t> quiet(480, 0);
  for (size_t i = 0; i < quiet.size(); i += 5) quiet[i] = 1;
  BackgroundNoise after_quiet(1);
  after_quiet.Update(*History(quiet), stopped_vad_);
  EXPECT_FALSE(after_quiet.initialized());
  after_quiet.Update(*noise_block, stopped_vad_);
  EXPECT_FALSE(after_quiet.initialized());
}

TEST_F(BackgroundNoiseTest, ActiveSpeechIsNotLearnt) {
  PostDecodeVad vad;
  vad.Enable();
  const auto tone = test::HarmonicTone(8000, 180, 480, 10000);
  vad.Update(tone.data(), 480, 0, false, 8000);
  ASSERT_TRUE(vad.running());
  ASSERT_TRUE(vad.active_speech());
  BackgroundNoise noise(1);
  noise.Update(*History(test::WhiteNoise(480, 100, 5)), vad);
  EXPECT_FALSE(noise.initialized());
}

TEST_F(BackgroundNoiseTest, LoudBlocksRaiseTheThresholdSlowly) {
  BackgroundNoise noise(1);
  // Loud noise above the initial threshold: not learnt at once...
  const auto loud = History(test::WhiteNoise(480, 1000, 6));
  noise.Update(*loud, stopped_vad_);
  EXPECT_FALSE(noise.initialized());
  // ...but the threshold rises by about 4 times in 4 seconds, so after a
  // while the same level counts as background.
  int blocks = 0;
  while (!noise.initialized() && blocks < 2000) {
    noise.Update(*loud, stopped_vad_);
    ++blocks;
  }
  EXPECT_TRUE(noise.initialized());
  EXPECT_GT(blocks, 50);
}

}  // namespace
}  // namespace zomirel
