/*
 * Checks stretching on a tone of known period and on silence, along with blocks that are refused
 * or passed through. Several sizes sit right at the limits set in Process and
 * CheckCriteriaAndStretch.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PreemptiveExpand.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"

namespace zomirel {
namespace preemptive_expand_test {

class PreemptiveExpandTest : public ::testing::Test {
 protected:
  // The signal processing library selects its function pointers here, before a test runs a
  // correlation.
  void SetUp() override { WebRtcSpl_Init(); }
  BackgroundNoise background_noise_{1};
};

TEST_F(PreemptiveExpandTest, InsertsOnePeriodAfterTheUnplayedStart) {
  const size_t n = 480;  // 30 ms at 16 kHz
  const auto input = test::HarmonicTone(16000, 200, n, 9000, 6);
  auto expand = PreemptiveExpandFactory().Create(16000, 1, background_noise_, 10);
  AudioMultiVector output(1);
  size_t change = 0;
  ASSERT_EQ(TimeStretch::kSuccess, expand->Process(input.data(), n, 80, &output, &change));
  // A 200 Hz tone at 16 kHz repeats every 16000 / 200 = 80 samples.
  EXPECT_EQ(80u, change);
  ASSERT_EQ(n + 80, output.Size());
  // The first 15 ms stay; after them the input repeats from one period back.
  for (size_t i = 0; i < 240; ++i) ASSERT_EQ(input[i], output[0][i]);
  // Output 240 to 319 is the cross-fade and is not compared.
  for (size_t i = 240; i < n; ++i) ASSERT_EQ(input[i], output[0][i + 80]);
}

TEST_F(PreemptiveExpandTest, RefusesWhenTooMuchWasPlayed) {
  const size_t n = 480;
  const auto input = test::HarmonicTone(16000, 200, n, 9000, 6);
  auto expand = PreemptiveExpandFactory().Create(16000, 1, background_noise_, 10);
  size_t change = 9;
  // More than 15 ms already played, active speech: no stretch.
  AudioMultiVector output(1);
  // The limit is 240 samples at 16 kHz, so 241 is one too many.
  EXPECT_EQ(TimeStretch::kNoStretch, expand->Process(input.data(), n, 241, &output, &change));
  EXPECT_EQ(0u, change);
  EXPECT_EQ(n, output.Size());
  // Played up to the overlap from the end: error, passed through.
  AudioMultiVector refused(1);
  EXPECT_EQ(TimeStretch::kError, expand->Process(input.data(), n, n - 10, &refused, &change));
  EXPECT_EQ(n, refused.Size());
  AudioMultiVector too_short(1);
  // One sample under the 478 minimum.
  EXPECT_EQ(TimeStretch::kError, expand->Process(input.data(), 477, 0, &too_short, &change));
  EXPECT_EQ(477u, too_short.Size());
}

TEST_F(PreemptiveExpandTest, PassiveSpeechInsertsNoMoreThanTheNewPart) {
  const size_t n = 240;  // 30 ms at 8 kHz
  const std::vector<int16_t> silence(n, 0);
  auto expand = PreemptiveExpandFactory().Create(8000, 1, background_noise_, 5);
  // 230 is still accepted, as 230 + 5 = 235 is below 240, and leaves room for at most 10 inserted
  // samples. From 150 on, the played length and not the 120-sample minimum sets where the
  // insertion starts.
  for (size_t old_length : {0u, 150u, 200u, 230u}) {
    AudioMultiVector output(1);
    size_t change = 0;
    ASSERT_EQ(TimeStretch::kSuccessLowEnergy, expand->Process(silence.data(), n, old_length, &output, &change))
        << old_length;
    EXPECT_LE(change, n - old_length);
    EXPECT_EQ(n + change, output.Size());
  }
}

}  // namespace
}  // namespace zomirel
