#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DelayPeakDetector.h"

#include <gtest/gtest.h>

#include <utility>

namespace zomirel {
namespace delay_peak_detector_test {

TEST(DelayPeakDetectorTest, RepeatedPeaksAreFoundAndForgotten) {
  TickTimer timer;
  DelayPeakDetector detector(&timer);
  detector.SetPacketAudioLength(20);  // threshold 3
  EXPECT_FALSE(detector.Update(5, 2));  // first peak only starts the clock
  timer.Increment(50);
  EXPECT_FALSE(detector.Update(8, 2));  // one peak in the history
  timer.Increment(100);
  EXPECT_TRUE(detector.Update(9, 2));
  EXPECT_EQ(detector.MaxPeakHeight(), 9);
  EXPECT_EQ(detector.MaxPeakPeriod(), 1000u);
  EXPECT_TRUE(detector.Update(2, 2));  // no peak, still within the keep time
  timer.Increment(201);  // beyond 2 x the longest period
  EXPECT_FALSE(detector.Update(2, 2));
  detector.SetFactors(1.5f, 9.0f);  // the keep factor is out of range
  EXPECT_EQ(detector.keep_factor(), 2.0f);
  EXPECT_EQ(detector.MaxPeakHeight(), 13);
  timer.Increment(2001);  // 20 s without a peak: history dropped
  detector.Update(9, 2);
  EXPECT_EQ(detector.MaxPeakHeight(), -1);
}

}  // namespace
}  // namespace zomirel
