/*
 * Checks the two static formulas with tables of inputs and results, then runs whole estimators
 * through the EstimatorRunTest fixture. There a picture size is put in the status store, synthetic
 * H.264 frames go in through InputFrame, and Report is called with hand-picked times. The results
 * are read back from the status store and from the body of the key point collector.
 */
#include "basic/jitterbuffer/ZoCVideoQualityEstimator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basic/jitterbuffer/testing/H264TestStream.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatusStore.h"
#include "tests/support/FakeClock.h"

namespace zomirel {
namespace zo_c_video_quality_estimator_test {

using Estimator = ZoCVideoQualityEstimator;

// The rows sit on the edges of the formula: QP 0 and 52 just outside the rated range, 9 and 10
// bytes around the minimum length, and sizes that push the result past both ends. At 1920x1080 and
// QP 10 the raw value is 59.9, held to 50; at 3840x2160 and QP 50 it is -15.7, raised to 5.
TEST(ZoCVideoQualityEstimatorTest, ScoreFollowsQpSizeAndKind) {
  struct Case {
    uint32_t frame_type;
    uint64_t length;
    uint32_t width, height, kind;
    int32_t qp;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {1, 500, 1280, 720, 0, 30, 30},
      {1, 500, 640, 360, 0, 10, 50},
      {1, 500, 1920, 1080, 0, 10, 50},
      {1, 500, 640, 360, 0, 4, 50},   // clamped up to 10
      {1, 500, 320, 180, 0, 50, 5},
      {1, 500, 3840, 2160, 0, 50, 5},
      {1, 500, 1280, 720, 0, 52, 0},
      {1, 500, 1280, 720, 0, 0, 0},
      {1, 500, 1280, 720, 0, -3, 0},
      {1, 9, 1280, 720, 0, 30, 0},
      {1, 10, 1280, 720, 0, 30, 30},
      // A screen stream gains nothing from its size.
      {1, 500, 1280, 720, 7, 30, 26},
      {1, 500, 320, 180, 7, 30, 22},
      // Type 6 maps its QP first: 30 -> 31.
      {6, 500, 1280, 720, 0, 30, 27},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Estimator::VideoQualityScore(c.frame_type, c.length, c.width, c.height, c.kind, c.qp),
              c.want)
        << c.qp << " at " << c.width << "x" << c.height << " kind " << c.kind;
  }
}

// Seven scores are one short for kind 0, while four are enough for kind 7. The sum of 241 over
// eight scores shows that the mean is truncated: 30.125 gives 30.
TEST(ZoCVideoQualityEstimatorTest, AverageNeedsEnoughNonZeroScores) {
  struct Case {
    std::vector<uint32_t> scores;
    uint32_t kind;
    uint32_t want;
  };
  const std::vector<Case> cases = {
      {{30, 30, 30, 30, 30, 30, 30}, 0, 0},
      {{30, 30, 30, 30, 30, 30, 30, 31}, 0, 30},
      {{30, 30, 30, 30}, 7, 30},
      {{30, 30, 30}, 7, 0},
      {{0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
      {{0, 0, 0, 0, 0, 0, 0, 20}, 0, 5},  // a mean of 2 is raised
      {{50, 50, 50, 50, 50, 50, 50, 50}, 0, 50},
      {{}, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Estimator::VideoQualityAverage(c.scores, c.kind), c.want);
}

// The helpers fix stream type 2 and the id in kPeer, so a test has to pass both to SetUserInfo or
// the estimator will look under other keys.
class EstimatorRunTest : public ::testing::Test {
 protected:
  static constexpr const char* kPeer = "77";

  void SetUp() override {
    sizes_.SetID(kPeer);
    keys_.addRemoteUser("bob", 77, 0x01, false);
    estimator_.SetKeyPointModule(&keys_);
  }

  void SetSize(int32_t key, uint32_t width, uint32_t height) {
    sizes_.SetStatusValue(key, 2, static_cast<int64_t>((width << 16) | height));
  }

  // SPS, PPS and an IDR slice with QP `qp`.
  static test::Bytes Frame(int32_t qp) {
    test::SliceFields slice;
    // The default PPS has an initial QP of 26, so the slice carries only the difference: QP 30 is
    // written as 4 and QP 20 as -6.
    slice.qp_delta = qp - 26;
    return test::Join({test::Sps({}), test::Pps({}), test::Slice(slice)});
  }

  uint32_t Input(uint64_t at, int32_t qp) {
    const test::Bytes f = Frame(qp);
    return estimator_.InputFrame(at, 1, f.data(), f.size());
  }

  int64_t Stored(int32_t key) {
    return ZoCStatusStore::GetInstance().GetIntValue(kPeer, ZoCStatusStore::MakeKey(key, 2));
  }

  // Gives 0xFFFFFFFF when there is no entry for this user and stream, which keeps a missing key
  // point apart from a reported quality of 0.
  uint32_t KeyPoint() {
    const auto body = keys_.CopyBodyForTesting();
    if (!body) return 0xFFFFFFFF;
    for (const auto& q : body->quality_statistics()) {
      if (q.user_info().tinyid() == 77 && q.stream_type() == 2) return q.video_quality();
    }
    return 0xFFFFFFFF;
  }

  test::FakeClock clock_;
  ZoCStatusModule sizes_;
  ZoCKeyPointReportModule keys_;
  // Declared after keys_ and so destroyed before it, since the estimator holds a plain pointer to
  // that collector.
  Estimator estimator_;
};

TEST_F(EstimatorRunTest, NothingIsCollectedUntilTheSizeIsKnown) {
  estimator_.SetUserInfo(kPeer, 2, false);
  EXPECT_EQ(Input(0, 30), 0u);
  EXPECT_EQ(Input(10, 30), 0u);
  EXPECT_FALSE(estimator_.Report(0));
  EXPECT_TRUE(estimator_.Report(2001));
  // Nothing was collected: no value and no key point.
  EXPECT_EQ(Stored(17019), 0);
  EXPECT_EQ(KeyPoint(), 0xFFFFFFFFu);
  SetSize(5003, 1280, 720);
  // The time 20 lies before the last report, which does no harm: InputFrame only stores the time
  // and does not use it for scoring.
  EXPECT_EQ(Input(20, 30), 30u);
}

TEST_F(EstimatorRunTest, ReportsEveryPeriodAndThe40011MeanCountsZeroPeriods) {
  SetSize(5003, 1280, 720);
  estimator_.SetUserInfo(kPeer, 2, false);
  EXPECT_FALSE(estimator_.Report(1000));
  EXPECT_FALSE(estimator_.Report(3000));  // 2000 after: not yet
  // 8 frames enter 7 scores (a score enters when the next frame comes).
  for (int i = 0; i < 8; ++i) Input(3000 + i, 30);
  // Seven scores are below the required eight, so the period ends with an average of 0, and that 0
  // is reported too.
  EXPECT_TRUE(estimator_.Report(3001));
  EXPECT_EQ(Stored(17019), 0);
  EXPECT_EQ(KeyPoint(), 0u);
  // 8 more scores: 30 (the last of before) and then QP 20 frames.
  for (int i = 0; i < 8; ++i) Input(4000 + i, 20);
  // The period restarted at 3001, not at 3000, so 5002 is the first time that passes. The sum is
  // 30 + 7 * 47 = 359, and 359 / 8 truncates to 44.
  EXPECT_TRUE(estimator_.Report(5002));
  // One score of 30 and seven of QP 20 (47): mean 44.
  EXPECT_EQ(Stored(17019), 44);
  EXPECT_EQ(KeyPoint(), 22u);  // (0 + 44) / 2
}

TEST_F(EstimatorRunTest, LocalStreamWritesItsOwnKeyAndNoKeyPoint) {
  SetSize(4003, 1280, 720);
  estimator_.SetUserInfo(kPeer, 2, true);
  // Nine frames are needed for eight scores. They arrive before the first Report call, which
  // starts the period without clearing them.
  for (int i = 0; i < 9; ++i) Input(i, 30);
  EXPECT_FALSE(estimator_.Report(0));
  EXPECT_FALSE(estimator_.Report(2000));
  EXPECT_EQ(Stored(13016), 0);
  EXPECT_TRUE(estimator_.Report(2001));
  EXPECT_EQ(Stored(13016), 30);
  EXPECT_EQ(Stored(17019), 0);
  EXPECT_EQ(KeyPoint(), 0xFFFFFFFFu);
}

TEST_F(EstimatorRunTest, FramesWithoutAQpCountAsZero) {
  SetSize(5003, 640, 360);
  estimator_.SetUserInfo(kPeer, 2, false);
  // No slice has parsed yet: QP 0.
  const uint8_t junk[12] = {0x11, 0x22};
  // At 12 bytes the junk passes the minimum length, so the 0 comes from the QP.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(estimator_.InputFrame(i, 1, junk, sizeof(junk)), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Input(10 + i, 10), 50u);
  estimator_.Report(0);
  EXPECT_TRUE(estimator_.Report(2001));
  // Nine frames enter eight scores, four of 0 and four of 50: 200 / 8 = 25.
  EXPECT_EQ(Stored(17019), 25);
}

}  // namespace zo_c_video_quality_estimator_test
}  // namespace zomirel
