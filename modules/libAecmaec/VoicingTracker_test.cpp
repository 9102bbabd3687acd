#include "modules/libAecmaec/VoicingTracker.h"

#include <gtest/gtest.h>

namespace zomirel {
namespace voicing_tracker_test {

VoicingTrackerState Make() {
  VoicingTrackerState st{};
  VoicingTracker_Configure(&st);
  VoicingTracker_Reset(&st);
  return st;
}

TEST(VoicingTrackerTest, FirstReportOnTheFifthVoicedFrame) {
  auto st = Make();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(VoicingTracker_Update(&st, 0, 0.0f), 0.0f);
  for (int call = 1; call <= 4; ++call) EXPECT_EQ(VoicingTracker_Update(&st, 60, 1.2f), 0.0f) << call;
  EXPECT_NEAR(VoicingTracker_Update(&st, 60, 1.3f), 1.3f, 1e-4);
  EXPECT_EQ(st.count, 1);
  EXPECT_NEAR(VoicingTracker_Update(&st, 62, 1.1f), 1.1f, 1e-4);
  EXPECT_NEAR(st.mean, 12000.0f, 1.0f);  // kept in units of 1/10000
  // The judged frame needs a voiced successor: an unvoiced frame ends the
  // run at once.
  EXPECT_EQ(VoicingTracker_Update(&st, 0, 0.0f), 0.0f);
  EXPECT_EQ(st.run, 0);
}

TEST(VoicingTrackerTest, JumpsBeyondTheLimitsAreRejected) {
  auto st = Make();
  for (int i = 0; i < 6; ++i) VoicingTracker_Update(&st, 60, 1.5f);
  ASSERT_GT(st.run, 2);
  // 60, 60, 100: the centre 60 is 40 below its successor and is rejected;
  // the rejection makes the tracker tolerant.
  EXPECT_EQ(VoicingTracker_Update(&st, 100, 1.5f), 0.0f);
  EXPECT_EQ(st.tolerant, 1);
  EXPECT_EQ(st.run, 0);
  // 60, 100, 100: the jump from the predecessor is tolerated; without the
  // tolerance it is refused.
  VoicingTrackerState strict = st;
  strict.tolerant = 0;
  EXPECT_EQ(VoicingTracker_Update(&st, 100, 1.5f), 0.0f);
  EXPECT_EQ(st.run, 1);
  EXPECT_EQ(VoicingTracker_Update(&strict, 100, 1.5f), 0.0f);
  EXPECT_EQ(strict.run, 0);
  EXPECT_EQ(strict.tolerant, 1);
  // Within the limits the run builds again.
  VoicingTracker_Reset(&st);
  EXPECT_EQ(st.tolerant, 0);
  EXPECT_EQ(st.framesAfter, 1);
  for (int i = 0; i < 8; ++i) VoicingTracker_Update(&st, 60 + 5 * (i % 2), 1.5f);
  EXPECT_GT(st.run, 2);
}

}  // namespace
}  // namespace zomirel
