#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Expand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"

namespace zomirel {
namespace expand_test {

// A sync buffer whose played history is `history` (channel 0 and copies),
// with the usual overlap of future zeros, and an expand over it.
class ExpandRig {
 public:
  ExpandRig(int fs, const std::vector<int16_t>& history, size_t channels = 1)
      : fs_mult_(fs / 8000),
        sync_buffer_(channels, history.size()),
        background_noise_(channels),
        expand_(ExpandFactory().Create(&background_noise_, &sync_buffer_, &random_vector_, fs, channels)) {
    WebRtcSpl_Init();
    for (size_t c = 0; c < channels; ++c)
      for (size_t i = 0; i < history.size(); ++i) sync_buffer_[c][i] = history[i];
    sync_buffer_.set_next_index(history.size());
  }

  // One concealment block of channel 0.
  std::vector<int16_t> Block(size_t channel = 0) {
    AudioMultiVector out(sync_buffer_.Channels());
    expand_->Process(&out);
    std::vector<int16_t> block(out.Size());
    out[channel].CopyTo(out.Size(), 0, block.data());
    return block;
  }

  int fs_mult_;
  SyncBuffer sync_buffer_;
  BackgroundNoise background_noise_;
  RandomVector random_vector_;
  std::unique_ptr<Expand> expand_;
};

TEST(ExpandTest, ConsecutiveExpansionsStopCountingAt200) {
  ExpandRig rig(8000, test::HarmonicTone(8000, 160, 2000, 8000));
  EXPECT_FALSE(rig.expand_->Muted());  // before the first block
  for (int i = 0; i < 199; ++i) rig.Block();
  EXPECT_FALSE(rig.expand_->TooManyExpands());
  rig.Block();
  EXPECT_EQ(200, rig.expand_->consecutive_expands());
  EXPECT_TRUE(rig.expand_->TooManyExpands());
  for (int i = 0; i < 10; ++i) rig.Block();
  EXPECT_EQ(200, rig.expand_->consecutive_expands());
  rig.expand_->Reset();
  EXPECT_EQ(0, rig.expand_->consecutive_expands());
  EXPECT_FALSE(rig.expand_->Muted());
}

TEST(ExpandTest, MutingReachesZeroAndMutedFollows) {
  ExpandRig rig(16000, test::HarmonicTone(16000, 200, 4000, 8000));
  int16_t previous = 16384;
  int blocks = 0;
  while (rig.expand_->MuteFactor(0) != 0 && blocks < 200) {
    rig.Block();
    EXPECT_LE(rig.expand_->MuteFactor(0), previous) << blocks;  // never rises
    previous = rig.expand_->MuteFactor(0);
    ++blocks;
  }
  EXPECT_EQ(0, rig.expand_->MuteFactor(0));
  EXPECT_LT(blocks, 100);
  EXPECT_TRUE(rig.expand_->Muted());
  // The background noise was never learnt: the block is silent now.
  for (int16_t sample : rig.Block()) ASSERT_EQ(0, sample);
  rig.expand_->SetParametersForNormalAfterExpand();
  EXPECT_FALSE(rig.expand_->Muted());
  rig.expand_->SetParametersForMergeAfterExpand();
  EXPECT_FALSE(rig.expand_->Muted());
}

TEST(ExpandTest, BlockFollowsThePitchWithoutAStepAtTheJoint) {
  for (int fs : {8000, 16000, 32000, 48000}) {
    const double pitch = 125.0;  // 64 samples at 8 kHz
    const auto history = test::HarmonicTone(fs, pitch, static_cast<size_t>(fs / 4), 9000, 5);
    ExpandRig rig(fs, history);
    const auto block = rig.Block();
    const size_t period = static_cast<size_t>(fs / pitch);
    // The lags are within a sample or two of the period at 8 kHz.
    EXPECT_NEAR(static_cast<double>(period), static_cast<double>(block.size()), 3.0 * rig.fs_mult_) << fs;
    // The largest sample-to-sample step of the history bounds the step from
    // the (smoothed) end of the sync buffer into the block.
    int max_step = 0;
    for (size_t i = 1; i < history.size(); ++i) max_step = std::max(max_step, std::abs(history[i] - history[i - 1]));
    const int joint = std::abs(block[0] - rig.sync_buffer_[0][rig.sync_buffer_.Size() - 1]);
    EXPECT_LE(joint, 2 * max_step) << fs;
    // The block continues the periodic signal: close to the next period.
    double error = 0;
    double energy = 0;
    for (size_t i = 0; i < block.size() && i < period; ++i) {
      const double expected = history[history.size() - period + (i % period)];
      error += (block[i] - expected) * (block[i] - expected);
      energy += expected * expected;
    }
    EXPECT_LT(error, 0.25 * energy) << fs;
  }
}

TEST(ExpandTest, NoiseSegmentLength) {
  // A short distortion lag (< 40) doubles the segment; 94 samples fit the
  // table, so the seed increment stays as the period started it.
  ExpandRig short_lag(8000, test::HarmonicTone(8000, 250, 2000, 8000));
  short_lag.Block();
  EXPECT_EQ(1, short_lag.random_vector_.seed_increment());
  // At 48 kHz a 320-sample period needs 350 noise samples: the generator
  // continues with the increment raised by 2.
  ExpandRig long_lag(48000, test::HarmonicTone(48000, 150, 9600, 8000));
  long_lag.Block();
  EXPECT_EQ(3, long_lag.random_vector_.seed_increment());
  // Later blocks raise it by 2 before each chunk of at most 256 samples.
  const size_t chunks = (long_lag.expand_->max_lag() + 255) / 256;
  long_lag.Block();
  EXPECT_EQ(static_cast<int>(3 + 2 * chunks), long_lag.random_vector_.seed_increment());
}

TEST(ExpandTest, SilentHistoryGivesPureNoise) {
  ExpandRig silent(16000, std::vector<int16_t>(4000, 0));
  for (int16_t sample : silent.Block()) ASSERT_EQ(0, sample);  // no noise model yet
  // With a learnt noise model the block is noise, faded in from zero.
  ExpandRig noisy(16000, std::vector<int16_t>(4000, 0));
  PostDecodeVad stopped;
  AudioMultiVector noise(1);
  const auto white = test::WhiteNoise(480, 300, 9);
  noise.PushBackInterleaved(white.data(), white.size());
  noisy.background_noise_.Update(noise, stopped);
  ASSERT_TRUE(noisy.background_noise_.initialized());
  double energy = 0;
  for (int i = 0; i < 20; ++i)
    for (int16_t sample : noisy.Block()) energy += static_cast<double>(sample) * sample;
  EXPECT_GT(energy, 0);
  EXPECT_GT(noisy.background_noise_.MuteFactor(0), 0);
}

TEST(ExpandTest, BackgroundNoiseModes) {
  auto run = [](int32_t mode, int blocks) {
    ExpandRig rig(8000, std::vector<int16_t>(2000, 0));
    rig.background_noise_.set_mode(mode);
    PostDecodeVad stopped;
    AudioMultiVector noise(1);
    const auto white = test::WhiteNoise(480, 300, 10);
    noise.PushBackInterleaved(white.data(), white.size());
    rig.background_noise_.Update(noise, stopped);
    double last_energy = 0;
    for (int i = 0; i < blocks; ++i) {
      last_energy = 0;
      for (int16_t sample : rig.Block()) last_energy += static_cast<double>(sample) * sample;
    }
    return std::make_pair(rig.background_noise_.MuteFactor(0), last_energy);
  };
  // Off: the noise stays silent.
  const auto off = run(BackgroundNoise::kBgnOff, 30);
  EXPECT_EQ(0, off.first);
  EXPECT_EQ(0.0, off.second);
  // On: the noise rises to full level and stays.
  const auto on = run(BackgroundNoise::kBgnOn, 260);
  EXPECT_EQ(16384, on.first);
  EXPECT_GT(on.second, 0.0);
  // Fade: like on until 200 concealments, then fading out.
  const auto fade_early = run(BackgroundNoise::kBgnFade, 199);
  EXPECT_EQ(16384, fade_early.first);
  const auto fade_late = run(BackgroundNoise::kBgnFade, 260);
  EXPECT_LT(fade_late.first, 16384);
  EXPECT_GT(fade_late.first, 0);
}

TEST(ExpandTest, ShortHistoryCountsAsSilenceInFront) {
  // Less history than the analysis window: nothing is read before it.
  ExpandRig rig(16000, test::HarmonicTone(16000, 200, 300, 8000));
  const auto block = rig.Block();
  EXPECT_GT(block.size(), 0u);
}

TEST(ExpandTest, ChannelsShareTheAnalysis) {
  ExpandRig rig(16000, test::HarmonicTone(16000, 180, 4000, 7000), 2);
  AudioMultiVector out(2);
  rig.expand_->Process(&out);
  ASSERT_GT(out.Size(), 0u);
  for (size_t i = 0; i < out.Size(); ++i) ASSERT_EQ(out[0][i], out[1][i]);
  EXPECT_EQ(10u, rig.expand_->overlap_length());
  EXPECT_GE(rig.expand_->max_lag(), 40u);
}

}  // namespace
}  // namespace zomirel
