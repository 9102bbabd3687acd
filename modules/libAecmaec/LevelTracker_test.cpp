/*
 * Drives the floor and peak trackers with hand-picked levels and checks the returned value, the
 * caller-held state and the captured frames. Each test owns its count and buffer and carries them
 * from call to call, so the order of the calls matters. Short blocks of 2 to 4 levels make block
 * ends easy to reach, while the watch test uses 50 so that no block completes.
 */
#include "modules/libAecmaec/LevelTracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace zomirel {
namespace level_tracker_test {

TEST(LevelTrackerTest, FloorJumpRules) {
  float buffer[3] = {};
  int32_t count = 0;
  float floor = -60.0f;
  EXPECT_EQ(LevelTracker_Floor(nullptr, &floor, &count, buffer, 3, -75.0f), 0) << "drop of 15 dB under -40";
  EXPECT_EQ(floor, -60.0f);
  // A drop of 5 dB stays within the 10 dB limit, so it is followed at once.
  EXPECT_EQ(LevelTracker_Floor(nullptr, &floor, &count, buffer, 3, -65.0f), 1);
  EXPECT_EQ(floor, -65.0f);

  floor = -60.0f;
  // The floor is not above -56, so these loud frames are buffered rather than skipped. Their
  // minimum is 30 dB up, and the rise is cut to 7 dB.
  EXPECT_EQ(LevelTracker_Floor(nullptr, &floor, &count, buffer, 3, -30.0f), 0);
  EXPECT_EQ(LevelTracker_Floor(nullptr, &floor, &count, buffer, 3, -30.0f), 0);
  EXPECT_EQ(LevelTracker_Floor(nullptr, &floor, &count, buffer, 3, -30.0f), 1);
  EXPECT_EQ(floor, -53.0f) << "at most 7 dB up per block";
  EXPECT_EQ(count, 0);

  // Small rise: the floor becomes the block minimum.
  floor = -50.0f;
  for (float x : {-47.0f, -45.0f}) EXPECT_EQ(LevelTracker_Floor(nullptr, &floor, &count, buffer, 3, x), 0);
  // The minimum of -47, -45 and -44 is 3 dB above the floor, inside the 7 dB limit, so it is taken
  // whole.
  EXPECT_EQ(LevelTracker_Floor(nullptr, &floor, &count, buffer, 3, -44.0f), 1);
  EXPECT_EQ(floor, -47.0f);

  // A loud frame over a moderate floor is not buffered.
  floor = -50.0f;
  count = 0;
  // This floor is above -56 and the level is 30 dB over it, so the frame leaves no trace in the
  // block.
  EXPECT_EQ(LevelTracker_Floor(nullptr, &floor, &count, buffer, 3, -20.0f), 0);
  EXPECT_EQ(count, 0);

  // The clamps.
  floor = -30.0f;
  // The 10 dB drop limit applies only to floors below -40, so from -30 the 60 dB drop passes and
  // only the clamp acts.
  EXPECT_EQ(LevelTracker_Floor(nullptr, &floor, &count, buffer, 3, -90.0f), 1);
  EXPECT_EQ(floor, -80.0f);
  floor = -30.0f;
  EXPECT_EQ(LevelTracker_Floor67(nullptr, &floor, &count, buffer, 3, -90.0f), 1);
  EXPECT_EQ(floor, -67.0f);
}

TEST(LevelTrackerTest, FloorSimpleAndPeak) {
  float buffer[2] = {};
  int32_t count = 0;
  float floor = -40.0f;
  EXPECT_EQ(LevelTracker_FloorSimple(nullptr, &floor, &count, buffer, 2, -90.0f), 1);
  EXPECT_EQ(floor, -90.0f);
  // 30 dB over the floor but not above -50, so it counts as background and is buffered. The -10
  // that follows discards it.
  EXPECT_EQ(LevelTracker_FloorSimple(nullptr, &floor, &count, buffer, 2, -60.0f), 0);
  EXPECT_EQ(LevelTracker_FloorSimple(nullptr, &floor, &count, buffer, 2, -10.0f), 0) << "loud: count restarts";
  EXPECT_EQ(count, 0);
  EXPECT_EQ(LevelTracker_FloorSimple(nullptr, &floor, &count, buffer, 2, -70.0f), 0);
  // The block holds just -70 and -65, and the floor jumps 20 dB to their minimum.
  EXPECT_EQ(LevelTracker_FloorSimple(nullptr, &floor, &count, buffer, 2, -65.0f), 1);
  EXPECT_EQ(floor, -70.0f) << "no jump limit";

  float peak = -50.0f;
  count = 0;
  EXPECT_EQ(LevelTracker_Peak(&peak, &count, buffer, 2, -20.0f), 1);
  EXPECT_EQ(peak, -20.0f);
  EXPECT_EQ(LevelTracker_Peak(&peak, &count, buffer, 2, -120.0f), 0);
  EXPECT_EQ(LevelTracker_Peak(&peak, &count, buffer, 2, -130.0f), 1);
  EXPECT_EQ(peak, -100.0f) << "block maximum is at least -100";
}

TEST(LevelTrackerTest, FloorCaptureFKeepsTheTemplate) {
  constexpr int kN = 3, kLen = 4;
  float buffer[kN] = {};
  int32_t count = 0, flag = 7, quiet = 7;
  float floor = -40.0f;
  int16_t candidate[kLen] = {}, templ[kLen] = {};
  // Covers truncation toward zero for both signs and saturation at both ends of the 16-bit range.
  const float quiet_frame[kLen] = {1.9f, -2.9f, 40000.0f, -40000.0f};
  LevelTracker_FloorCaptureF(nullptr, &floor, &count, buffer, kN, -60.0f, &flag, nullptr, nullptr, &quiet,
                             quiet_frame, kLen, nullptr, candidate, templ);
  EXPECT_EQ(flag, -1);
  EXPECT_EQ(quiet, 0);
  EXPECT_EQ(floor, -60.0f);
  EXPECT_EQ(std::vector<int16_t>(templ, templ + kLen), (std::vector<int16_t>{1, -2, 32767, -32768}));

  // A block 15 dB up: the floor rises by 2 dB and the template is the last
  // candidate scaled by 10^((f + 2 - m) / 20) = 10^(-13/20).
  const float frame[kLen] = {1000.0f, -1000.0f, 500.0f, 10.0f};
  // -45 is above -50 but not above -60 + 18 = -42, so the frames are buffered. The gain is about
  // 0.2239, and truncation turns 223.9 into 223 and 111.9 into 111.
  for (int i = 0; i < kN; ++i) {
    LevelTracker_FloorCaptureF(nullptr, &floor, &count, buffer, kN, -45.0f, &flag, nullptr, nullptr, &quiet, frame,
                               kLen, nullptr, candidate, templ);
  }
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(floor, -58.0f);
  EXPECT_EQ(std::vector<int16_t>(candidate, candidate + kLen), (std::vector<int16_t>{1000, -1000, 500, 10}));
  EXPECT_EQ(std::vector<int16_t>(templ, templ + kLen), (std::vector<int16_t>{223, -223, 111, 2}));
  // The next block compares its levels with these slots before writing them, so they must be
  // cleared.
  for (float b : buffer) EXPECT_EQ(b, 0.0f);
}

// Armed by a very quiet frame under a very quiet floor, the watch runs ten
// calls (the arming one included) and keeps the quietest frame.
TEST(LevelTrackerTest, FloorCaptureQuietWatch) {
  constexpr int kN = 50, kLen = 2;
  float buffer[kN] = {};
  int32_t count = 0, flag = 0, quiet = 0, hold = 0;
  float floor = -60.0f, quiet_level = 0.0f;
  int16_t quiet_template[kLen] = {}, candidate[kLen] = {}, templ[kLen] = {};
  // The first ten levels lie below -65 under a floor of -60 and so take the watch path. The two at
  // -58 lie above the floor, so they go to the block and do not arm a new watch.
  const float levels[12] = {-70, -72, -75, -71, -80, -73, -74, -79, -76, -77, -58, -58};
  int quiet_calls = 0;
  for (int i = 0; i < 12; ++i) {
    // The samples carry the call number, so the kept template shows which call supplied it.
    const int16_t frame[kLen] = {static_cast<int16_t>(i), static_cast<int16_t>(-i)};
    const int32_t result = LevelTracker_FloorCapture(nullptr, &floor, &count, buffer, kN, levels[i], &flag, &hold,
                                                     &quiet_level, &quiet, frame, kLen, quiet_template, candidate,
                                                     templ);
    if (quiet) ++quiet_calls;
    if (i == 0) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(hold, 180);
    }
    EXPECT_EQ(floor, -60.0f) << "the floor waits for the watch";
  }
  EXPECT_EQ(quiet_calls, 10);
  EXPECT_EQ(hold, 0);
  EXPECT_EQ(quiet_level, -80.0f);
  EXPECT_EQ(quiet_template[0], 4) << "the quietest frame of the watch";

  // A frame at -65 dB or above under the floor is taken at once.
  const int16_t frame[kLen] = {9, 9};
  // The watch has ended with hold at 0, so this call takes the direct drop and starts no new one.
  LevelTracker_FloorCapture(nullptr, &floor, &count, buffer, kN, -64.0f, &flag, &hold, &quiet_level, &quiet, frame,
                            kLen, quiet_template, candidate, templ);
  EXPECT_EQ(floor, -64.0f);
  EXPECT_EQ(flag, -1);
  EXPECT_EQ(templ[0], 9);
}

TEST(LevelTrackerTest, FloorCaptureAfterAnExpiredWatchTakesTheQuietLevel) {
  float buffer[4] = {};
  // The expired state is set by hand to enter the takeover branch directly. The stored -70 passes
  // because it is not below -60 - 15 = -75.
  int32_t count = 0, flag = 0, quiet = 0, hold = -9999;
  float floor = -60.0f, quiet_level = -70.0f;
  int16_t quiet_template[1] = {42}, candidate[1] = {}, templ[1] = {};
  const int16_t frame[1] = {5};
  EXPECT_EQ(LevelTracker_FloorCapture(nullptr, &floor, &count, buffer, 4, -80.0f, &flag, &hold, &quiet_level, &quiet,
                                      frame, 1, quiet_template, candidate, templ),
            1);
  EXPECT_EQ(floor, -70.0f);
  EXPECT_EQ(flag, -1);
  // 42 is the old quiet template, copied to templ before the re-armed watch stored the new frame's
  // 5.
  EXPECT_EQ(templ[0], 42);
  EXPECT_EQ(hold, 180) << "re-armed, and the watch ran once";
  EXPECT_EQ(quiet_level, -80.0f);
  EXPECT_EQ(quiet_template[0], 5);
}

}  // namespace
}  // namespace zomirel
