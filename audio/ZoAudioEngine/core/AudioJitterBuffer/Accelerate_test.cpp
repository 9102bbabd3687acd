/*
 * Tests Accelerate on synthetic tones, silence and noise whose pitch period, if there is one, is
 * known beforehand, so that the shortened output can be compared sample by sample with its input.
 * The tests make the object through AccelerateFactory or directly, run Process on one block, and
 * check the return code, the reported length change and the size of the output together. Sizes are
 * written for 8 kHz and scaled by fs / 8000 for the other rates.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Accelerate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"

namespace zomirel {
namespace accelerate_test {

std::vector<int16_t> Channel(const AudioMultiVector& v, size_t channel = 0) {
  std::vector<int16_t> out(v.Size());
  v[channel].CopyTo(v.Size(), 0, out.data());
  return out;
}

// Result lies between -1 and 1, and is 0 when either signal is all zero, which avoids dividing by
// zero. Sums are kept in double because one product of 16-bit samples can already reach 2^30.
double NormalisedCrossCorrelation(const int16_t* a, const int16_t* b, size_t n) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < n; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

class AccelerateTest : public ::testing::Test {
 protected:
  void SetUp() override { WebRtcSpl_Init(); }
  // Passed to each Accelerate by reference; as a fixture member it outlives the objects made
  // inside a test body.
  BackgroundNoise background_noise_{2};
};

TEST_F(AccelerateTest, TooShortInputPassesThrough) {
  for (int fs : {8000, 16000, 32000, 48000}) {
    const size_t fs_mult = static_cast<size_t>(fs / 8000);
    auto accelerate = AccelerateFactory().Create(fs, 1, background_noise_);
    const auto input = test::HarmonicTone(fs, 200, 239 * fs_mult, 8000);
    AudioMultiVector output(1);
    // Starts at a nonzero value so that the check for 0 shows Process wrote it even on failure.
    size_t change = 99;
    EXPECT_EQ(TimeStretch::kError, accelerate->Process(input.data(), 238 * fs_mult, false, &output, &change));
    EXPECT_EQ(0u, change);
    EXPECT_EQ(std::vector<int16_t>(input.begin(), input.begin() + static_cast<long>(238 * fs_mult)), Channel(output));
    AudioMultiVector processed(1);
    // One more sample per 8 kHz step is enough: at 48 kHz 238 * 6 = 1428 samples are refused and
    // 239 * 6 = 1434 are taken.
    EXPECT_NE(TimeStretch::kError, accelerate->Process(input.data(), 239 * fs_mult, false, &processed, &change));
    EXPECT_EQ(239 * fs_mult - change, processed.Size()) << fs;
  }
  // The 240 samples would be long enough for mono, so the error here comes from the channel count.
  Accelerate no_channels(8000, 0, background_noise_);
  const std::vector<int16_t> input(240, 1);
  AudioMultiVector output(1);
  size_t change = 0;
  EXPECT_EQ(TimeStretch::kError, no_channels.Process(input.data(), 240, false, &output, &change));
}

TEST_F(AccelerateTest, RemovesExactlyOnePitchPeriod) {
  // 200 Hz: a period of 40 samples per 8 kHz, a whole number of 4 kHz lags.
  for (int fs : {8000, 16000, 32000, 48000}) {
    const size_t fs_mult = static_cast<size_t>(fs / 8000);
    const size_t period = 40 * fs_mult;
    const size_t n = 240 * fs_mult;  // 30 ms
    const auto input = test::HarmonicTone(fs, 200, n, 9000, 6);
    auto accelerate = AccelerateFactory().Create(fs, 1, background_noise_);
    AudioMultiVector output(1);
    size_t change = 0;
    ASSERT_EQ(TimeStretch::kSuccess, accelerate->Process(input.data(), n, false, &output, &change)) << fs;
    EXPECT_EQ(period, change) << fs;
    ASSERT_EQ(n - period, output.Size());
    const auto out = Channel(output);
    // Unchanged before the splice, the input one period later after it.
    const size_t splice = 120 * fs_mult;
    // At 8 kHz the splice is at 120 and the period is 40: outputs 0 to 79 are copies, 80 to 119
    // are the overlap, and output 120 onwards equals input 160 onwards.
    for (size_t i = 0; i < splice - period; ++i) ASSERT_EQ(input[i], out[i]);
    for (size_t i = splice; i < out.size(); ++i) ASSERT_EQ(input[i + period], out[i]);
    // Around the splice the output still looks like the periodic input.
    EXPECT_GT(NormalisedCrossCorrelation(&out[splice - period], &input[splice - period], 2 * period), 0.9) << fs;
  }
}

TEST_F(AccelerateTest, FastModeRemovesWholePeriods) {
  // A period of 45 samples at 8 kHz, growing louder so the first period
  // correlates best: two periods fit in 15 ms.
  const size_t n = 240;
  std::vector<int16_t> input(n);
  const double pi = std::acos(-1.0);
  // The amplitude climbs to 2000 + 40 * 239 = 11560; even times 1.4 that stays within 16 bits. Two
  // periods are 90 samples and fit in the 120 samples of 15 ms, a third would need 135.
  for (size_t i = 0; i < n; ++i) {
    const double amplitude = 2000 + 40.0 * static_cast<double>(i);
    const double phase = 2 * pi * static_cast<double>(i) / 45.0;
    input[i] = static_cast<int16_t>(amplitude * (std::sin(phase) + 0.4 * std::sin(2 * phase + 0.5)));
  }
  auto accelerate = AccelerateFactory().Create(8000, 1, background_noise_);
  AudioMultiVector output(1);
  size_t change = 0;
  ASSERT_EQ(TimeStretch::kSuccess, accelerate->Process(input.data(), n, true, &output, &change));
  EXPECT_EQ(45u, change);
  EXPECT_EQ(n - 90, output.Size());
  AudioMultiVector slow(1);
  const auto result = accelerate->Process(input.data(), n, false, &slow, &change);
  ASSERT_TRUE(result == TimeStretch::kSuccess || result == TimeStretch::kNoStretch);
  EXPECT_EQ(n - change, slow.Size());  // one period at most
}

TEST_F(AccelerateTest, SilenceStretchesWithLowEnergy) {
  auto accelerate = AccelerateFactory().Create(16000, 2, background_noise_);
  const std::vector<int16_t> silence(2 * 480, 0);
  AudioMultiVector output(2);
  size_t change = 0;
  // Process takes the interleaved total, 960 values, while the output size is per channel, hence
  // 480 below.
  EXPECT_EQ(TimeStretch::kSuccessLowEnergy, accelerate->Process(silence.data(), silence.size(), false, &output, &change));
  EXPECT_GT(change, 0u);
  EXPECT_EQ(480 - change, output.Size());
  // Uncorrelated loud noise is speech without a period: no stretch.
  const auto noise = test::WhiteNoise(2 * 480, 8000, 23);
  AudioMultiVector unchanged(2);
  // `change` still holds the positive value from the silent block, so the 0 expected next must
  // come from this call.
  EXPECT_EQ(TimeStretch::kNoStretch, accelerate->Process(noise.data(), noise.size(), false, &unchanged, &change));
  EXPECT_EQ(0u, change);
  EXPECT_EQ(480u, unchanged.Size());
}

}  // namespace
}  // namespace zomirel
