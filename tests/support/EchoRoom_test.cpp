/*
 * Checks the synthetic room's delay and level on white noise, then the two loss measures on
 * signals whose ratios are known in advance.
 */
#include "tests/support/EchoRoom.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/AudioTestSignal.h"

namespace zomirel::test {
namespace echo_room_test {

TEST(EchoRoomTest, EchoIsDelayedAndAtTheAskedLevel) {
  const auto far = NoiseS16(1, 1, 8000, 16000);
  const auto h = RoomImpulseResponse(3, 16000, 800, 100);
  ASSERT_EQ(h.size(), 800u);
  EXPECT_EQ(h[0], 1.0f);
  // The tail's spread at tap 799 is 0.25 * exp(-0.0043 * 799), about 0.008, so the bound leaves
  // roughly six times that.
  EXPECT_LT(std::fabs(h[799]), 0.05f);  // decayed tail
  const auto echo = RoomEcho(far, h, 1920, -10);
  for (int i = 0; i < 1920; ++i) ASSERT_EQ(echo[i], 0) << i;
  // The direct path at tap 0 is the strongest, so the best match falls on the delay itself.
  EXPECT_EQ(BestLag(far.data(), 8000, echo.data(), echo.size(), 2400), 1920);
  double ef = 0, ee = 0;
  for (size_t i = 0; i < far.size(); ++i) {
    ef += static_cast<double>(far[i]) * far[i];
    ee += static_cast<double>(echo[i]) * echo[i];
  }
  // The level holds over the whole signal; the delay cuts off its last 12 %.
  EXPECT_NEAR(10 * std::log10(ee / ef), -10.0 + 10 * std::log10(1 - 1920.0 / 16000), 0.3);
}

TEST(EchoRoomTest, MeasuresAgreeWithKnownRatios) {
  const auto x = NoiseS16(2, 1, 8000, 4000);
  std::vector<int16_t> half(x.size());
  for (size_t i = 0; i < x.size(); ++i) half[i] = static_cast<int16_t>(x[i] / 2);
  // Half the amplitude is a quarter of the energy: 10 log10 4 = 6.02. Truncating odd samples needs
  // the small tolerance.
  EXPECT_NEAR(ErleDb(x, half, 0, x.size()), 6.02, 0.05);
  EXPECT_NEAR(SpeechLossDb(x, half, 0, 0, x.size()), 6.02, 0.05);
  EXPECT_NEAR(SpeechLossDb(x, x, 0, 0, x.size()), 0.0, 1e-9);
  // Added noise hardly moves the talker's loss.
  const auto noisy = MixS16({x, NoiseS16(9, 1, 4000, 4000)});
  EXPECT_NEAR(SpeechLossDb(x, noisy, 0, 0, x.size()), 0.0, 0.3);
}

}  // namespace
}  // namespace zomirel::test
