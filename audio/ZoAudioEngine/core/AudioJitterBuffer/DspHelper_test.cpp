#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DspHelper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/NetEqTables.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"

namespace zomirel {
namespace dsp_helper_test {

class DspHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { WebRtcSpl_Init(); }
};

TEST_F(DspHelperTest, ParabolaTableEndsAsPublished) {
  const int16_t parabola_start[3][3] = {{120, 32, 64}, {140, 44, 75}, {150, 50, 80}};
  const int16_t parabola_end[2][3] = {{340, 257, 181}, {360, 288, 192}};
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(parabola_start[r][c], kNetEqParabolaCoefficients[r][c]);
  for (size_t r = 0; r < 2; ++r)
    for (size_t c = 0; c < 3; ++c) EXPECT_EQ(parabola_end[r][c], kNetEqParabolaCoefficients[15 + r][c]);
}

TEST_F(DspHelperTest, RampAndMute) {
  std::vector<int16_t> signal(300, 10000);
  std::vector<int16_t> out(300);
  // From 0 up by 4096 (Q20), 64 in Q14, per sample: capped at 1.0.
  const int end = DspHelper::RampSignal(signal.data(), 300, 0, 1 << 12, out.data());
  EXPECT_EQ(0, out[0]);
  EXPECT_EQ(16384, end);  // 64 per sample in Q14, capped
  EXPECT_EQ(10000, out[299]);
  // Muting from 1.0 by a slope reaches 0 (and stays non-negative here).
  std::vector<int16_t> mute(1024, 16000);
  DspHelper::MuteSignal(mute.data(), 1049, 1024);
  EXPECT_EQ(16000, mute[0]);
  EXPECT_LT(mute[1000], 100);
  // Unmute stores the final factor.
  int16_t factor = 0;
  DspHelper::UnmuteSignal(signal.data(), 300, &factor, 4194, out.data());
  EXPECT_EQ(16384, factor);
  // Multi-vector ramp: same factor per channel; out of range changes nothing.
  AudioMultiVector multi(2, 10);
  for (size_t i = 0; i < 10; ++i) multi[0][i] = multi[1][i] = 16384;
  EXPECT_EQ(123, DspHelper::RampSignal(&multi, 5, 6, 123, 64));
  EXPECT_EQ(16384, multi[0][5]);
  // (123 << 6) + 32 + 10 * 64, back to Q14.
  EXPECT_EQ(133, DspHelper::RampSignal(&multi, 0, 10, 123, 64));
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(multi[0][i], multi[1][i]);
  EXPECT_EQ(123, multi[0][0]);
}

TEST_F(DspHelperTest, CrossFadeStoresTheFactor) {
  const std::vector<int16_t> a(4, 1000);
  const std::vector<int16_t> b(4, 0);
  std::vector<int16_t> out(4);
  int16_t factor = 16384;
  DspHelper::CrossFade(a.data(), b.data(), 4, &factor, 4096, out.data());
  EXPECT_EQ((std::vector<int16_t>{1000, 750, 500, 250}), out);
  EXPECT_EQ(0, factor);
}

TEST_F(DspHelperTest, MinDistortionPrefersTheSmallerLag) {
  // A period of 10: lags 10 and 20 both give zero distortion.
  std::vector<int16_t> signal(100);
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = static_cast<int16_t>((i % 10) * 300);
  int32_t distortion = -1;
  EXPECT_EQ(10u, DspHelper::MinDistortion(&signal[60], 8, 25, 20, &distortion));
  EXPECT_EQ(0, distortion);
  EXPECT_EQ(0u, DspHelper::MinDistortion(&signal[60], 9, 8, 20, &distortion));
  EXPECT_EQ(INT32_MAX, distortion);
}

TEST_F(DspHelperTest, PeakDetectionAndParabolicFit) {
  // A symmetric peak stays where it is, scaled to the input rate.
  for (int fs_mult : {1, 2, 4, 6}) {
    int16_t data[12] = {0, 100, 500, 1000, 500, 100, 0, 0, 0, 0, 0, 0};
    size_t index = 0;
    int16_t value = 0;
    DspHelper::PeakDetection(data, 11, 1, fs_mult, &index, &value);
    EXPECT_EQ(3u * 2 * fs_mult, index) << fs_mult;
    EXPECT_EQ(1000, value);
  }
  // A lopsided peak moves towards the larger neighbour.
  int16_t lopsided[8] = {0, 0, 900, 1000, 100, 0, 0, 0};
  size_t index = 0;
  int16_t value = 0;
  DspHelper::PeakDetection(lopsided, 7, 1, 1, &index, &value);
  EXPECT_EQ(5u, index);  // 3 * 2 - 1
  EXPECT_GE(value, 1000);
  // Three peaks: each found peak's neighbourhood is cleared for the next.
  int16_t three[20] = {0, 10, 50, 10, 0, 0, 0, 90, 0, 0, 0, 0, 70, 20, 0, 0, 0, 0, 0, 0};
  size_t indices[3];
  int16_t values[3];
  DspHelper::PeakDetection(three, 19, 3, 1, indices, values);
  EXPECT_EQ(14u, indices[0]);
  EXPECT_EQ(24u, indices[1]);
  EXPECT_EQ(4u, indices[2]);
  EXPECT_EQ((std::vector<int16_t>{90, 70, 50}), std::vector<int16_t>(values, values + 3));
  // A maximum at the first index is taken as it is.
  int16_t first[6] = {900, 10, 0, 0, 0, 0};
  DspHelper::PeakDetection(first, 5, 1, 2, &index, &value);
  EXPECT_EQ(0u, index);
  EXPECT_EQ(900, value);
  // At length - 2 with a larger next value: their mean, half-way index.
  int16_t rising[6] = {0, 0, 0, 400, 600, 0};
  DspHelper::PeakDetection(rising, 5, 2, 1, indices, values);
  EXPECT_EQ(7u, indices[0]);
  EXPECT_EQ(500, values[0]);
}

TEST_F(DspHelperTest, DownsampleTo4kHzLengths) {
  const struct {
    int rate;
    size_t taps;
  } rates[] = {{8000, 3}, {16000, 5}, {32000, 7}, {48000, 7}};
  for (const auto& r : rates) {
    const size_t factor = static_cast<size_t>(r.rate / 4000);
    std::vector<int16_t> in(110 * factor + r.taps, 1000);
    std::vector<int16_t> out(110, 0);
    EXPECT_EQ(0, DspHelper::DownsampleTo4kHz(in.data(), in.size(), 110, r.rate, true, out.data())) << r.rate;
    EXPECT_NEAR(1000, out[100], 60) << r.rate;  // unity gain at DC
    EXPECT_EQ(-1, DspHelper::DownsampleTo4kHz(in.data(), 50, 110, r.rate, false, out.data())) << r.rate;
  }
}

#ifndef NDEBUG
TEST(DspHelperDeathTest, UnsupportedRateIsAProgrammingError) {
  std::vector<int16_t> in(1000, 0);
  std::vector<int16_t> out(110);
  EXPECT_DEATH(DspHelper::DownsampleTo4kHz(in.data(), in.size(), 110, 44100, true, out.data()), "false");
}
#endif

}  // namespace
}  // namespace zomirel
