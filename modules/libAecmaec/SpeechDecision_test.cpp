#include "modules/libAecmaec/SpeechDecision.h"

#include <gtest/gtest.h>

namespace zomirel {
namespace {

TEST(SpeechDecisionTest, LoudFrameThenHangoverWithLoweredThreshold) {
  int32_t flag = 0, hang = 0;
  // T = -60 + 8.35 + 0.9 = -50.75, clamped to -50: -30 dB is speech.
  EXPECT_EQ(SpeechDecision_Basic(&flag, &hang, -60, -30, -30, -30), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(hang, 11);
  // T = -40 + 1.672 = -38.328: -45 is background; counter 10 gives
  // T2 = 10 (-54 + 38.328) / 11 - 38.328 = -52.575; -45 > T2 but not above
  // the floor minus 1 (-41).
  EXPECT_EQ(SpeechDecision_Basic(&flag, &hang, -40, -45, -45, -45), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(hang, 10);
  // Same frame over a lower floor: kept as speech by the hangover.
  EXPECT_EQ(SpeechDecision_Basic(&flag, &hang, -48, -45, -45, -46), 1);
  EXPECT_EQ(hang, 9);
}

TEST(SpeechDecisionTest, HangoverRunsOutAndLoudFramesAlwaysCount) {
  int32_t flag = 0, hang = 0;
  SpeechDecision_Basic(&flag, &hang, -70, -20, -20, -20);
  int kept = 0;
  // T = -50 (clamped); T2 climbs from -53.6 by about 0.36 dB a frame, so a
  // -52 dB tail is kept while the counter runs 10, 9, 8, 7, 6.
  for (int i = 0; i < 15; ++i) kept += SpeechDecision_Basic(&flag, &hang, -70, -52, -52, -52);
  EXPECT_EQ(kept, 5);
  EXPECT_EQ(hang, 0);
  EXPECT_EQ(SpeechDecision_Basic(&flag, &hang, -10, -30, -30, -22), 1);  // -22 dB is always speech
  EXPECT_EQ(SpeechDecision_Basic(nullptr, &hang, -10, -30, -30, -22), 0);
}

}  // namespace
}  // namespace zomirel
