/*
 * Exercises Normal with a real Expand and BackgroundNoise, wired together by NormalRig over a
 * history the test chooses. The cases cover rejected input, the length of the unmute ramp, the
 * cross-fade weights and the gain after a longer concealment. Expected values are worked out from
 * the same Q14 arithmetic that Process uses.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Normal.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"

namespace zomirel {
namespace normal_test {

// Member order matters: expand_ is built from pointers to the three members above it, and normal_
// from pointers to background_noise_ and expand_. The constructor body then writes the same
// history to every channel, so a test must build the rig before it conceals anything.
class NormalRig {
 public:
  NormalRig(int fs, size_t channels, const std::vector<int16_t>& history)
      : sync_buffer_(channels, history.size()),
        background_noise_(channels),
        expand_(&background_noise_, &sync_buffer_, &random_vector_, fs, channels),
        normal_(fs, &background_noise_, &expand_) {
    WebRtcSpl_Init();
    for (size_t c = 0; c < channels; ++c)
      for (size_t i = 0; i < history.size(); ++i) sync_buffer_[c][i] = history[i];
  }
  SyncBuffer sync_buffer_;
  BackgroundNoise background_noise_;
  RandomVector random_vector_;
  Expand expand_;
  Normal normal_;
};

TEST(NormalTest, RejectsEmptyAndUnevenInput) {
  NormalRig rig(8000, 2, std::vector<int16_t>(2000, 0));
  AudioMultiVector output(2);
  int16_t mute[2] = {16384, 16384};
  // An odd count cannot split into two channels, while 160 gives 80 samples each. Mode 0 with full
  // factors takes neither branch of Process, so the samples pass unchanged.
  const std::vector<int16_t> input(161, 100);
  EXPECT_EQ(0, rig.normal_.Process(input.data(), 0, 0, mute, &output));
  EXPECT_TRUE(output.Empty());
  EXPECT_EQ(0, rig.normal_.Process(input.data(), 161, 0, mute, &output));
  EXPECT_TRUE(output.Empty());
  EXPECT_EQ(160, rig.normal_.Process(input.data(), 160, 0, mute, &output));
  EXPECT_EQ(80u, output.Size());
  EXPECT_EQ(100, output[1][79]);  // unchanged at full level
}

// At 8 kHz the step is 64, and 16384 / 64 is 256 samples. At 48 kHz the step is 64 / 6 = 10, so
// 1639 samples are needed: 1638 reach only 16380, and one more is clamped to 16384.
TEST(NormalTest, UnmutesAt64OverFsMultPerSample) {
  const struct {
    int fs;
    size_t samples_to_full;
  } cases[] = {{8000, 256}, {48000, 1639}};
  for (const auto& c : cases) {
    NormalRig rig(c.fs, 1, std::vector<int16_t>(20000, 0));
    const std::vector<int16_t> input(2000, 16384);
    AudioMultiVector output(1);
    int16_t mute = 0;
    ASSERT_EQ(static_cast<int>(c.samples_to_full),
              rig.normal_.Process(input.data(), c.samples_to_full, 0, &mute, &output));
    EXPECT_EQ(16384, mute) << c.fs;
    const int increment = 64 / (c.fs / 8000);
    EXPECT_EQ(0, output[0][0]);
    EXPECT_EQ(increment, output[0][1]);  // 16384 * increment / 16384
    AudioMultiVector shorter(1);
    mute = 0;
    rig.normal_.Process(input.data(), c.samples_to_full - 1, 0, &mute, &shorter);
    EXPECT_LT(mute, 16384) << c.fs;
  }
}

TEST(NormalTest, FadesInFromTheConcealment) {
  // A silent history conceals with silence, so the fade shows directly; an
  // input below the background level keeps the mute factor at 1.0.
  NormalRig rig(8000, 1, std::vector<int16_t>(2000, 0));
  AudioMultiVector concealed(1);
  // A concealment runs first because kModeExpand tells Process that the previous block was one.
  rig.expand_.Process(&concealed);
  const std::vector<int16_t> input(80, 49);
  int16_t mute = 16384;
  AudioMultiVector output(1);
  ASSERT_EQ(80, rig.normal_.Process(input.data(), 80, Normal::kModeExpand, &mute, &output));
  // 1 ms (8 samples) with slope 16384 / 8.
  for (size_t i = 0; i < 8; ++i) {
    const int weight = static_cast<int>(i + 1) * 2048;
    // The first weight, 2048, gives (2048 * 49 + 8192) >> 14 = 6, and the eighth gives the full
    // 49.
    EXPECT_EQ((weight * 49 + 8192) >> 14, output[0][i]) << i;
  }
  EXPECT_EQ(49, output[0][8]);
  // A block shorter than 1 ms fades over its whole length.
  NormalRig short_rig(8000, 1, std::vector<int16_t>(2000, 0));
  short_rig.expand_.Process(&concealed);
  AudioMultiVector short_output(1);
  mute = 16384;
  ASSERT_EQ(5, short_rig.normal_.Process(input.data(), 5, Normal::kModeExpand, &mute, &short_output));
  for (size_t i = 0; i < 5; ++i) {
    // Five samples are fewer than the eight in 1 ms, so the slope becomes 16384 / 5 = 3276. The
    // last weight is 16380, just short of 1.0, yet still rounds to 49.
    const int weight = static_cast<int>(i + 1) * (16384 / 5);
    EXPECT_EQ((weight * 49 + 8192) >> 14, short_output[0][i]) << i;
  }
}

TEST(NormalTest, AfterConcealmentOfATone) {
  const auto tone = test::HarmonicTone(16000, 200, 4000, 8000);
  NormalRig rig(16000, 1, tone);
  // Conceal a few blocks so the expand is muted somewhat.
  for (int i = 0; i < 5; ++i) {
    AudioMultiVector concealed(1);
    rig.expand_.Process(&concealed);
  }
  const int16_t expand_mute = rig.expand_.MuteFactor(0);
  // Without a muted concealment the final comparison could not hold, since the mute factor is
  // capped at 16384.
  ASSERT_LT(expand_mute, 16384);
  const auto next = test::HarmonicTone(16000, 200, 320, 8000);
  int16_t mute = 16384;
  AudioMultiVector output(1);
  ASSERT_EQ(320, rig.normal_.Process(next.data(), 320, Normal::kModeExpand, &mute, &output));
  // The expand was reset for the next loss.
  EXPECT_FALSE(rig.expand_.Muted());
  // The level rose from the concealment's towards full, never above it.
  int16_t peak = 0;
  for (size_t i = 0; i < output.Size(); ++i) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(output[0][i])));
  EXPECT_LE(peak, 8000 * 2);
  // The factor goes in at 16384, so the product in Process starts it at the concealment's own
  // level. The 320 samples then add 32 each, up to 10240 in total, before the cap.
  EXPECT_GT(mute, expand_mute);
}

}  // namespace
}  // namespace zomirel
