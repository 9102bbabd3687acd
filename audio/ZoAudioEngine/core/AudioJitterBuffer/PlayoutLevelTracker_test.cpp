/*
 * Feeds the tracker frames of chosen level at chosen times and checks both sides of the silence
 * limit and the closing of windows.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PlayoutLevelTracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel {
namespace playout_level_tracker_test {

TEST(PlayoutLevelTrackerTest, WindowPeaksLatchEvery300Ms) {
  PlayoutLevelTracker tracker;
  EXPECT_TRUE(tracker.IsLowLevel());
  std::vector<int16_t> loud(960, 1000);
  loud[5] = -32768;  // counts as 32768
  std::vector<int16_t> quiet(960, 100);
  tracker.Update(loud.data(), loud.size(), 0);
  EXPECT_TRUE(tracker.IsLowLevel());  // the first window is not complete
  tracker.Update(quiet.data(), quiet.size(), 301);
  EXPECT_EQ(tracker.window_peak(), 32768);
  EXPECT_FALSE(tracker.IsLowLevel());
  tracker.Update(quiet.data(), quiet.size(), 500);
  // 602 - 301 = 301 ms closes the second window. The quiet frame at 301 went into the first, so
  // this peak comes from the frames at 500 and 602.
  tracker.Update(quiet.data(), quiet.size(), 602);
  EXPECT_EQ(tracker.window_peak(), 100);
  EXPECT_TRUE(tracker.IsLowLevel());
}

TEST(PlayoutLevelTrackerTest, SilenceNeedsTwoSecondsBelowTheFloor) {
  PlayoutLevelTracker tracker;
  std::vector<int16_t> floor(480, 9);
  std::vector<int16_t> sound(480, 10);
  tracker.Update(sound.data(), sound.size(), 1000);
  // 2999 - 1000 = 1999 ms since the last sound, one short of the limit; the frame at 3000 reaches
  // it.
  tracker.Update(floor.data(), floor.size(), 2999);
  EXPECT_FALSE(tracker.IsSilent());
  tracker.Update(floor.data(), floor.size(), 3000);
  EXPECT_TRUE(tracker.IsSilent());
  tracker.Update(sound.data(), sound.size(), 3010);
  EXPECT_FALSE(tracker.IsSilent());
}

}  // namespace
}  // namespace zomirel
