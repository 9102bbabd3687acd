/*
 * Drives the statistics with a fake clock, so gaps between frames are exact and limits can be
 * tested from both sides. MakeStats builds the object, FrameAfter feeds it frames, and the results
 * are read from the getters, from the status values through a second module with the same id, or
 * from the body of the key-point report. Several expected rates depend on which call armed a
 * timer, so changing a gap or a frame count can move them.
 */
#include "renderer/ZoMirelRenderer/ZoCRenderStats.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TestHome.h"

namespace zomirel {
namespace zo_c_render_stats_test {

using Stats = ZoCRenderStats;

constexpr uint64_t kMemberTinyId = 77;
constexpr char kMemberId[] = "77";
constexpr int64_t kBigStream = 2;

class RenderStatsTest : public test::TestWithHome {
 protected:
  RenderStatsTest() {
    key_points_.addRemoteUser("bob", kMemberTinyId, 0x01, true);
    // Keeps the id's status table readable after the statistics are gone,
    // as the dashboard's own registration does.
    reader_.setID(kMemberId);
  }

  // Swaps in the fixture's module before the first frame, so no frame reaches the process's own
  // one. Id and stream type also come before the frames, as status values are stored under both.
  std::shared_ptr<Stats> MakeStats(const std::string& id = kMemberId) {
    std::shared_ptr<Stats> stats = Stats::Create();
    stats->SetKeyPointModule(&key_points_);
    stats->setID(id);
    stats->setStreamType(kBigStream);
    return stats;
  }

  // One frame `gap_ms` after the clock's current time.
  void FrameAfter(Stats& stats, int64_t gap_ms, int* stalls = nullptr) {
    clock_.AdvanceMs(gap_ms);
    stats.notifyRender([stalls] {
      if (stalls != nullptr) ++*stalls;
    });
  }

  long long Status(int key) { return reader_.intValueForKey(key, kBigStream); }
  double StatusDouble(int key) { return reader_.doubleValueForKey(key, kBigStream); }

  // Points into body_, so the result holds only until the next call. It takes the first entry,
  // which is enough while one member is reported.
  const report::quality_statistics* Quality() {
    body_ = key_points_.CopyBodyForTesting();
    if (!body_ || body_->quality_statistics().empty()) return nullptr;
    return &body_->quality_statistics().front();
  }

  test::FakeClock clock_;
  // Outlives the statistics, which are locals of the test bodies and still report through their
  // pointer to it when destroyed.
  ZoCKeyPointReportModule key_points_;
  ZoCModule reader_;
  std::shared_ptr<report::ReqBody> body_;
};

TEST_F(RenderStatsTest, GapsCountByTheirLengthAndOnlyThoseAboveTheThresholdStall) {
  struct Case {
    int64_t gap;
    int64_t over200, over500, over1000;
    uint64_t stalled_ms;  // 0: not a stall (threshold 800)
  };
  // Pairs such as 200 and 201 or 800 and 801 sit on both sides of a strict limit.
  const Case cases[] = {
      {200, 0, 0, 0, 0}, {201, 1, 0, 0, 0},   {500, 1, 0, 0, 0},    {501, 1, 1, 0, 0},
      {800, 1, 1, 0, 0}, {801, 1, 1, 0, 801}, {1000, 1, 1, 0, 1000}, {1200, 1, 1, 1, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap);
    std::shared_ptr<Stats> stats = MakeStats();
    int stalls = 0;
    FrameAfter(*stats, 0, &stalls);
    FrameAfter(*stats, c.gap, &stalls);
    EXPECT_EQ(static_cast<uint64_t>(c.gap), stats->lastBlockTime());
    EXPECT_EQ(c.over200, stats->block200MsCount());
    EXPECT_EQ(c.over500, stats->block500MsCount());
    EXPECT_EQ(c.over1000, stats->block1000MsCount());
    EXPECT_EQ(c.over200, Status(Stats::kStatusBlock200Count));
    EXPECT_EQ(c.over1000, Status(Stats::kStatusBlock1000Count));
    // The maximum is updated only in the branch for gaps over 500, so 500 itself leaves it at 0.
    EXPECT_EQ(c.over500 != 0 ? c.gap : 0, Status(Stats::kStatusMaxBlockDuration));
    EXPECT_EQ(c.stalled_ms != 0 ? 1 : 0, stalls);
    EXPECT_EQ(c.stalled_ms, stats->blockDuration());
    EXPECT_EQ(static_cast<long long>(c.stalled_ms), Status(Stats::kStatusBlockDuration));
    EXPECT_EQ(c.stalled_ms != 0 ? 1 : 0, stats->feelingBlockThresholdCount());
  }
}

TEST_F(RenderStatsTest, StallTimeAndTheLargestGapAccumulateAcrossFrames) {
  std::shared_ptr<Stats> stats = MakeStats();
  // Makes the 700 ms gap a stall too: 1200 + 700 = 1900, while 33 adds nothing.
  stats->setBlockThreshold(300);
  FrameAfter(*stats, 0);
  FrameAfter(*stats, 1200);
  FrameAfter(*stats, 33);
  FrameAfter(*stats, 700);
  EXPECT_EQ(1200u, stats->maxBlockDuration()) << "a smaller gap leaves the maximum";
  EXPECT_EQ(1900u, stats->blockDuration());
  EXPECT_EQ(1900, Status(Stats::kStatusBlockDuration));
  EXPECT_EQ(2, stats->block500MsCount());
  EXPECT_EQ(2, Status(Stats::kStatusBlock500Count));
}

TEST_F(RenderStatsTest, TooFrequentOnlyUntilTheFirstMeasurementShowsLessThan31Fps) {
  std::shared_ptr<Stats> stats = MakeStats();
  EXPECT_EQ(Stats::kInitialFps, stats->fps());
  FrameAfter(*stats, 0);
  clock_.AdvanceMs(15);
  EXPECT_TRUE(stats->isTooFrequentToRender());
  clock_.AdvanceMs(1);
  EXPECT_FALSE(stats->isTooFrequentToRender());

  // Every 33 ms: the first measurement (after more than 950 ms) gives 30.
  for (int i = 0; i < 90; ++i) FrameAfter(*stats, 33);
  // The 16 ms before the loop count as well: the first measurement falls on the 30th frame, 16 +
  // 29 * 33 = 973 ms after the first, and 30000 / 973 gives 30. Later ones see 29 frames in 957
  // ms, again 30.
  EXPECT_EQ(30, stats->fps());
  EXPECT_DOUBLE_EQ(30.0, StatusDouble(Stats::kStatusFps));
  clock_.AdvanceMs(1);
  EXPECT_FALSE(stats->isTooFrequentToRender()) << "below 31 fps nothing is too frequent";
}

TEST_F(RenderStatsTest, ReportersRunOnlyFromFramesAfterMoreThanTheirInterval) {
  std::shared_ptr<Stats> stats = MakeStats();
  stats->setBlockThreshold(1000);
  clock_.AdvanceMs(5000);
  // Only arms the frame-rate timer. The clock stands still until the first frame, so both timers
  // count from the same tick.
  stats->updateRenderFps();
  EXPECT_EQ(Stats::kInitialFps, stats->fps()) << "no frames, no measurement";

  FrameAfter(*stats, 0);  // arms both reporters
  FrameAfter(*stats, 950);
  EXPECT_EQ(Stats::kInitialFps, stats->fps()) << "950 ms is not more than the interval";
  FrameAfter(*stats, 1);
  EXPECT_EQ(3, stats->fps()) << "three frames since the reporter was made, in 951 ms";
  EXPECT_EQ(0, Status(Stats::kStatusRenderTime)) << "the 2 s report is not due yet";

  FrameAfter(*stats, 1049);  // 2000 ms after the first frame
  EXPECT_EQ(0, Status(Stats::kStatusRenderTime));
  // Its own gap is 1 ms; the stall it reports was added by the frame before, which came at exactly
  // 2000 ms and so ran no report.
  FrameAfter(*stats, 1);
  EXPECT_EQ(2001, Status(Stats::kStatusRenderTime));
  // The 1049 ms gap stalled (threshold 1000): reported for the period, then
  // the period's sums start again.
  EXPECT_EQ(1, Status(Stats::kStatusFeelingBlockCount));
  EXPECT_EQ(1049, Status(Stats::kStatusFeelingBlockDuration));
  EXPECT_EQ(0u, stats->blockThresholdDuration());
  EXPECT_EQ(0, stats->feelingBlockThresholdCount());
  const report::quality_statistics* q = Quality();
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(1049u, q->video_block_time());
  EXPECT_EQ(1049u, q->video_feeling_block_time());
  EXPECT_EQ(2001u, q->video_play_time());
}

TEST_F(RenderStatsTest, AfterAPeriodResetTheNextFrameMeasuresNoGap) {
  std::shared_ptr<Stats> stats = MakeStats();
  FrameAfter(*stats, 0);
  // 30 rounds would not do: the first measurement includes the arming frame and gives 30000 / 957
  // = 31. The second, at round 58, counts 29 frames and gives 30.
  for (int i = 0; i < 70; ++i) FrameAfter(*stats, 33);
  ASSERT_EQ(30, stats->fps());

  stats->resetPeriodStatistics();
  EXPECT_EQ(0u, stats->lastRenderTime());
  EXPECT_DOUBLE_EQ(0.0, StatusDouble(Stats::kStatusFps));
  int stalls = 0;
  FrameAfter(*stats, 1500, &stalls);
  EXPECT_EQ(0, stats->block200MsCount());
  EXPECT_EQ(0, stalls);
  EXPECT_EQ(0u, stats->feelingBlockThresholdDuration());
  // The reporters started again: the next frame 951 ms on measures afresh.
  FrameAfter(*stats, 951);
  // The new reporter's base is the count at the reset, so the 1500 ms frame and this one make 2000
  // / 951 = 2.
  EXPECT_EQ(2, stats->fps());
}

TEST_F(RenderStatsTest, DisabledReportingCountsNothing) {
  std::shared_ptr<Stats> stats = MakeStats();
  stats->enableReport(false);
  FrameAfter(*stats, 0);
  FrameAfter(*stats, 1200);
  EXPECT_EQ(0, stats->frameCount());
  EXPECT_EQ(0, stats->block200MsCount());
}

TEST_F(RenderStatsTest, NoRemoteQualityWithoutAMemberIdButStatusStillWritten) {
  // Registers the unset id as a member, so an empty report comes from the id check and not from an
  // unknown member.
  key_points_.addRemoteUser("nobody", UINT64_MAX, 0x01, true);
  for (const std::string& id : {std::string(), std::string(kZoUnsetTinyIdText)}) {
    SCOPED_TRACE(id);
    ZoCModule id_reader;
    id_reader.setID(id);
    {
      std::shared_ptr<Stats> stats = MakeStats(id);
      FrameAfter(*stats, 0);
      FrameAfter(*stats, 1200);
      // Comes 3201 ms after the first frame, so both timers are due and try to report.
      FrameAfter(*stats, 2001);
      stats->reportRemoteEvent(Stats::kQualityFps, 25);
      stats->resetPeriodStatistics();
      if (!id.empty()) {
        EXPECT_EQ(2, id_reader.intValueForKey(Stats::kStatusBlock1000Count, kBigStream));
      }
    }
    // Read after the statistics are gone, so the destructor's report is covered too.
    EXPECT_EQ(nullptr, Quality());
  }
  // The same frames under a member's id do reach the report.
  {
    std::shared_ptr<Stats> stats = MakeStats();
    FrameAfter(*stats, 0);
    FrameAfter(*stats, 2001);
  }
  EXPECT_NE(nullptr, Quality());
}

TEST_F(RenderStatsTest, DestructionWritesZeros) {
  {
    std::shared_ptr<Stats> stats = MakeStats();
    FrameAfter(*stats, 0);
    for (int i = 0; i < 40; ++i) FrameAfter(*stats, 33);
    // Comes 2520 ms after the first frame and brings a stall, the first 2 s report and a new rate
    // of 12000 / 1563 = 7. The values are thus nonzero before destruction, and the zeros below
    // prove something.
    FrameAfter(*stats, 1200);
    ASSERT_NE(0, Status(Stats::kStatusBlockDuration));
    ASSERT_NE(0, Status(Stats::kStatusRenderTime));
    ASSERT_NE(0.0, StatusDouble(Stats::kStatusFps));
  }
  for (int key : {Stats::kStatusBlock500Count, Stats::kStatusMaxBlockDuration, Stats::kStatusBlock1000Count,
                  Stats::kStatusBlockDuration, Stats::kStatusRenderTime}) {
    EXPECT_EQ(0, Status(key)) << key;
  }
  EXPECT_DOUBLE_EQ(0.0, StatusDouble(Stats::kStatusFps));
}

TEST_F(RenderStatsTest, AReporterThatOutlivesItsStatisticsDoesNothing) {
  std::shared_ptr<Stats> stats = MakeStats();
  Stats::ReportTimer reporter = stats->createFpsReporter();
  // Arms the timer; otherwise the later call would only arm it and never reach the expired
  // pointer.
  reporter();
  std::weak_ptr<Stats> weak = stats;
  stats.reset();
  EXPECT_TRUE(weak.expired()) << "reporters must not keep their statistics alive";
  clock_.AdvanceMs(2000);
  reporter();
  EXPECT_DOUBLE_EQ(0.0, StatusDouble(Stats::kStatusFps));
}

}  // namespace zo_c_render_stats_test
}  // namespace zomirel
