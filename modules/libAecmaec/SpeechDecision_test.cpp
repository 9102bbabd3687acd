#include "modules/libAecmaec/SpeechDecision.h"

#include <gtest/gtest.h>

namespace zomirel {
namespace speech_decision_test {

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

TEST(SpeechDecisionTest, SimpleDecisionNeedsConfirmationAndRestartsOnRecentLoudFrames) {
  int32_t flag = 0, hang = 0;
  // Floor -60, speech off: t = -60 + 18 + 0.9 = -41.1; x = -20 gives l = -26.
  // A -20 dB frame is loud but, unconfirmed (y = 0, hangover 0), not speech.
  EXPECT_EQ(SpeechDecision_Simple(&flag, &hang, -60, -20, -20, -20, -20, -100, 0), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(SpeechDecision_Simple(&flag, &hang, -60, -20, -20, -20, -20, -100, 1), 1);  // confirmed by y
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(hang, 100);
  EXPECT_EQ(SpeechDecision_Simple(&flag, &hang, -60, -20, -20, -20, -20, -100, 0), 1);  // already on
  // -50 dB is quiet (below x - 14); a recent -10 dB frame with y set restarts.
  EXPECT_EQ(SpeechDecision_Simple(&flag, &hang, -60, -50, -50, -50, -20, -10, 1), 1);
  EXPECT_EQ(hang, 100);
  // Without y the ramp decides: t = -45.1 (speech was on), hangover 99,
  // r = 99 (-54 + 45.1) / 100 - 45.1 = -53.911 < -50: still speech.
  EXPECT_EQ(SpeechDecision_Simple(&flag, &hang, -60, -50, -50, -50, -20, -10, 0), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(hang, 99);
  // t = -41.1, r = 98 (-54 + 41.1) / 100 - 41.1 = -53.742: -58 is below it.
  EXPECT_EQ(SpeechDecision_Simple(&flag, &hang, -60, -58, -58, -58, -20, -10, 0), 0);
  EXPECT_EQ(hang, 98);
}

TEST(SpeechDecisionTest, SimpleDecisionLimitFromTheReferenceLevel) {
  struct Case {
    float x, frame;
    int32_t speech;
  } cases[] = {
      {-10.0f, -22.0f, 0},  // l = 1.5 x - 5 = -20 is above the frame
      {-10.0f, -19.0f, 1},
      {-5.0f, -16.5f, 1},   // l = -17
      {-5.0f, -17.5f, 0},
      {-20.0f, -25.0f, 1},  // l = -26
      {-20.0f, -35.0f, 0},  // below x - 14
  };
  for (const Case& c : cases) {
    int32_t flag = 1, hang = 0;
    EXPECT_EQ(SpeechDecision_Simple(&flag, &hang, -70, c.frame, c.frame, c.frame, c.x, -100, 0), c.speech)
        << c.x << " " << c.frame;
  }
}

TEST(SpeechDecisionTest, DecisionCKeepsSpeechOnOnlyOnceTheHangoverIsOut) {
  struct Case {
    int32_t flag, hang;
    float frame, z;
    int32_t speech, flagAfter, hangAfter;
  } cases[] = {
      {0, 0, -12.0f, 1.0f, 0, 0, 0},    // loud, hangover out, z <= 1.2, speech off: nothing changes
      {0, 0, -12.0f, 2.0f, 1, 1, 11},   // z above 1.2 starts speech
      {1, 0, -12.0f, 1.0f, 1, 1, 11},   // speech already on continues
      {0, 5, -12.0f, 1.0f, 1, 1, 11},   // hangover left
      {0, 0, -25.0f, 2.0f, 0, 0, 0},    // below x - 11 = -21: not loud, no hangover
      // Not loud (below -15): hangover 10 of 11, t = -45.1,
      // r = 10 (-54 + 45.1) / 11 - 45.1 = -53.19 is below -40.
      {1, 11, -40.0f, 2.0f, 1, 0, 10},
  };
  for (const Case& c : cases) {
    int32_t flag = c.flag, hang = c.hang;
    EXPECT_EQ(SpeechDecision_C(&flag, &hang, -60, c.frame, c.frame, c.frame, -10, c.z), c.speech) << c.frame;
    EXPECT_EQ(flag, c.flagAfter) << c.frame;
    EXPECT_EQ(hang, c.hangAfter) << c.frame;
  }
}

TEST(SpeechDecisionTest, ExtendedDecisionHoldsSpeechFor200MsAfterAnOnset) {
  int32_t state[5] = {0, 1, 0, 0, 0};
  int32_t hold = 0, flag = 0, hang = 0;
  // A rising frame 3.5 dB above the threshold: the first is evidence, the
  // second an onset that starts the hold.
  EXPECT_EQ(SpeechDecision_Extended(state, &hold, &flag, &hang, -60, -20, -18, -19, -20, -100, 0), 0);
  EXPECT_EQ(state[0], 1);
  EXPECT_EQ(state[1], 1 + 1);
  EXPECT_EQ(SpeechDecision_Extended(state, &hold, &flag, &hang, -60, -20, -18, -19, -20, -100, 0), 1);
  EXPECT_EQ(state[2], 1);
  EXPECT_EQ(hold, 200);
  EXPECT_EQ(state[1], 0);
  int held = 0;
  for (int i = 0; i < 15; ++i) held += SpeechDecision_Extended(state, &hold, &flag, &hang, -60, -70, -70, -70, -20, -100, 0);
  EXPECT_EQ(held, 9);  // holds of 180 down to 20 ms
  EXPECT_EQ(hold, 0);
  EXPECT_EQ(state[1], 6);
  EXPECT_EQ(state[3], 0);
  EXPECT_EQ(SpeechDecision_Extended(nullptr, &hold, &flag, &hang, -60, -70, -70, -70, -20, -100, 0), 0);
}

}  // namespace
}  // namespace zomirel
