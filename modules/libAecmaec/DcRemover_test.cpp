/*
 * Checks the tracked means and the corrected samples against hand-worked values, and against the
 * same recursion in double precision. Make zeroes the state and sets the channel count and rate,
 * after which the tests call DcRemover_Process directly, since it does not need DcRemover_Config.
 */
#include "modules/libAecmaec/DcRemover.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zomirel {
namespace dc_remover_test {

DcRemover Make(int32_t channels, int32_t rate) {
  DcRemover dc{};
  dc.channels = channels;
  dc.sampleRate = rate;
  DcRemover_Reset(&dc);
  return dc;
}

TEST(DcRemoverTest, ConfigStoresTwentyMilliseconds) {
  DcRemover dc = Make(1, 44100);
  EXPECT_EQ(DcRemover_Config(&dc), 882);
  EXPECT_EQ(dc.samplesPer20ms, 882);
}

TEST(DcRemoverTest, MonoOffsetDecaysByFifteenPercentPerBlock) {
  DcRemover dc = Make(1, 16000);
  std::vector<int16_t> block(160, 1000);
  double expected_mean = 0;
  for (int i = 0; i < 40; ++i) {
    std::vector<int16_t> out(block.size());
    DcRemover_Process(&dc, block.data(), 160, out.data());
    expected_mean = expected_mean * 0.85 + 1000 * 0.15;
    EXPECT_NEAR(dc.mean[0], expected_mean, 1e-2) << i;
    EXPECT_EQ(out[0], static_cast<int16_t>(1000.0f - dc.mean[0])) << i;
  }
  // After 41 blocks the offset left is 1000 * 0.85^41, about 1.3, which truncates to 1.
  std::vector<int16_t> out(160);
  DcRemover_Process(&dc, block.data(), 160, out.data());
  EXPECT_LE(std::abs(out[10]), 1) << "offset almost gone";
}

TEST(DcRemoverTest, StereoTracksChannelsApartInPlace) {
  DcRemover dc = Make(2, 8000);
  std::vector<int16_t> block(160);
  for (size_t i = 0; i < block.size(); i += 2) {
    block[i] = 2000;
    block[i + 1] = -400;
  }
  // The means move by 15 % from zero, to 300 and -60, so the samples become 2000 - 300 and -400 +
  // 60.
  DcRemover_Process(&dc, block.data(), 160, block.data());
  EXPECT_FLOAT_EQ(dc.mean[0], 300.0f);
  EXPECT_FLOAT_EQ(dc.mean[1], -60.0f);
  EXPECT_EQ(block[0], 1700);
  EXPECT_EQ(block[1], -340);
}

TEST(DcRemoverTest, SaturatesAndIgnoresEmptyOrOddChannelCounts) {
  DcRemover dc = Make(1, 8000);
  dc.mean[0] = 40000.0f;  // still above 29000 after this block's update
  const int16_t low[2] = {-32768, -32768};
  int16_t out[2] = {};
  DcRemover_Process(&dc, low, 2, out);
  EXPECT_EQ(out[0], -32768);
  // The mirror case: the mean becomes about -29085, and 32767 + 29085 is far above the 16-bit
  // range.
  dc.mean[0] = -40000.0f;
  const int16_t high[2] = {32767, 32767};
  DcRemover_Process(&dc, high, 2, out);
  EXPECT_EQ(out[0], 32767);

  // An empty block leaves the mean as it is (no NaN).
  const float before = dc.mean[0];
  DcRemover_Process(&dc, high, 0, out);
  EXPECT_EQ(dc.mean[0], before);
  // One sample is not a whole stereo frame, so neither the output nor the means may change.
  DcRemover stereo = Make(2, 8000);
  int16_t untouched[1] = {77};
  DcRemover_Process(&stereo, high, 1, untouched);
  EXPECT_EQ(untouched[0], 77);
  EXPECT_EQ(stereo.mean[0], 0.0f);

  DcRemover three = Make(3, 8000);
  int16_t out3[3] = {5, 5, 5};
  const int16_t in3[3] = {100, 100, 100};
  DcRemover_Process(&three, in3, 3, out3);
  EXPECT_EQ(out3[0], 5);
}

}  // namespace
}  // namespace zomirel
