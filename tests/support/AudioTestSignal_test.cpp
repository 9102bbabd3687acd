/*
 * Checks the signal generators and the measures against values worked out by hand: sample values,
 * a repeatable noise seed, a known attenuation and a known delay. Speech is tested by size and
 * loudness, since its waveform has no fixed expectation.
 */
#include "tests/support/AudioTestSignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace zomirel::test {
namespace audio_test_signal_test {

TEST(AudioTestSignalTest, SineNoiseAndMeasures) {
  const auto sine = SineS16(48000, 2, 1000.0, 10000, 480);
  ASSERT_EQ(sine.size(), 960u);
  EXPECT_EQ(sine[0], 0);
  EXPECT_EQ(sine[24], 10000);  // a quarter period of 1 kHz at 48 kHz, left
  EXPECT_EQ(sine[25], 10000);  // and right
  EXPECT_EQ(NoiseS16(3, 1, 100, 64), NoiseS16(3, 1, 100, 64));
  EXPECT_NE(NoiseS16(3, 1, 100, 64), NoiseS16(4, 1, 100, 64));
  const auto noise = NoiseS16(3, 1, 100, 1000);
  EXPECT_TRUE(std::all_of(noise.begin(), noise.end(), [](int16_t s) { return std::abs(s) <= 100; }));

  // A signal compared with itself has no error energy, so the ratio has no finite value; the
  // measure answers exactly 200.
  EXPECT_EQ(SnrDb(sine.data(), sine.data(), sine.size()), 200.0);
  std::vector<int16_t> half(sine.size());
  for (size_t i = 0; i < sine.size(); ++i) half[i] = static_cast<int16_t>(sine[i] / 2);
  EXPECT_NEAR(SnrDb(sine.data(), half.data(), sine.size()), 6.02, 0.05);

  std::vector<int16_t> delayed(100, 0);
  const auto mono = SineS16(8000, 1, 300.0, 5000, 400);
  delayed.insert(delayed.end(), mono.begin(), mono.end());
  delayed.resize(delayed.size() + 50, 0);
  // The 300 Hz sine repeats every 80 samples, so lag 180 would match as well as 100; the limit of
  // 150 keeps it out.
  EXPECT_EQ(BestLag(mono.data(), 300, delayed.data(), delayed.size(), 150), 100);
}

TEST(AudioTestSignalTest, SpeechAtTheRequestedRate) {
  std::vector<int16_t> at16, at48;
  std::string error;
  if (!SpeechS16("one two three", 16000, &at16, &error)) GTEST_SKIP() << error;
  ASSERT_TRUE(SpeechS16("one two three", 48000, &at48, &error)) << error;
  EXPECT_GT(at16.size(), 8000u);  // more than half a second
  EXPECT_NEAR(static_cast<double>(at48.size()) / at16.size(), 3.0, 0.01);
  EXPECT_GT(*std::max_element(at16.begin(), at16.end()), 1000);
}

}  // namespace
}  // namespace zomirel::test
