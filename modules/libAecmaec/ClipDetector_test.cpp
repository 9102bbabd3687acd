/*
 * Feeds square waves, whose half period sets the length of the flat runs, and sines to the clip
 * detector, alone and as one channel of a stereo pair.
 */
#include "modules/libAecmaec/ClipDetector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zomirel {
namespace clip_detector_test {

std::vector<int16_t> Square(int amp, int half, int n) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(((i / half) % 2) ? -amp : amp);
  return v;
}

TEST(ClipDetectorTest, RunsNearTheExtremesDecide) {
  // 16000 Hz: short run 21, long run 34.
  EXPECT_EQ(ClipDetector_Check(Square(20000, 40, 320).data(), 320, 1, 16000), 2);
  // Runs of 30 samples pass the short limit of 21 but not the long one of 34, so clipping is only
  // suspected.
  EXPECT_EQ(ClipDetector_Check(Square(20000, 30, 320).data(), 320, 1, 16000), 1);
  EXPECT_EQ(ClipDetector_Check(Square(20000, 10, 320).data(), 320, 1, 16000), 0);
  // Below 9000 nothing is clipped, whatever the shape.
  EXPECT_EQ(ClipDetector_Check(Square(8999, 80, 320).data(), 320, 1, 16000), 0);
  // A sine has no flat top.
  std::vector<int16_t> sine(320);
  // A 200 Hz period has 80 samples, of which only about 6 per crest lie above 0.973 of the peak,
  // far fewer than 21.
  for (int i = 0; i < 320; ++i) sine[i] = static_cast<int16_t>(30000 * std::sin(2 * M_PI * 200 * i / 16000));
  EXPECT_EQ(ClipDetector_Check(sine.data(), 320, 1, 16000), 0);
}

TEST(ClipDetectorTest, StereoJudgesEachChannel) {
  const auto clipped = Square(20000, 40, 320);
  std::vector<int16_t> stereo(640);
  // The first channel is a quiet sine, so a result of 2 can only come from the second.
  for (int i = 0; i < 320; ++i) {
    stereo[2 * i] = static_cast<int16_t>(1000 * std::sin(i * 0.3));
    stereo[2 * i + 1] = clipped[i];
  }
  EXPECT_EQ(ClipDetector_Check(stereo.data(), 640, 2, 16000), 2);
  EXPECT_EQ(ClipDetector_Check(stereo.data(), 640, 3, 16000), 0);
  EXPECT_EQ(ClipDetector_Check(nullptr, 640, 2, 16000), 0);
}

}  // namespace
}  // namespace zomirel
