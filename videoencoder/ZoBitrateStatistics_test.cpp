// Windows of encoded frames on a fake clock, the records they make and when
// those reach the log.
#include "videoencoder/ZoBitrateStatistics.h"

#include <gtest/gtest.h>

#include <vector>

#include "basic/utils/zog_logger.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace zo_bitrate_statistics_test {

constexpr char kRecordLine[] = "it->targetBitrate[";

TEST(ZoBitrateStatisticsTest, AWindowClosesAfterASecondWithItsBitrateAndFrameCount) {
  struct Case {
    const char* name;
    std::vector<uint64_t> offsetsMs;  // from the first frame
    std::vector<uint32_t> bytes;
    uint32_t realBitrate;
  };
  const Case cases[] = {
      // span 1000 * 2 / 1 = 2000 ms; 400,000,000 / 2000 = 200,000 >> 10
      {"two frames, 50,000 bytes", {0, 1000}, {20000, 30000}, 195},
      // 4,000,000,000 bits do not fit 32 bits
      {"500,000 bytes", {0, 1000}, {250000, 250000}, 1953},
      // span 1000 * 3 / 2 = 1500 ms; 240,000,000 / 1500 = 160,000 >> 10
      {"three frames", {0, 500, 1000}, {10000, 10000, 10000}, 156},
      // the window closes at the first frame at or past the second
      {"late frame", {0, 400, 1200}, {5000, 5000, 5000}, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock clock;
    ZoBitrateStatistics statistics;
    statistics.setFlushCount(100);
    const uint64_t start = static_cast<uint64_t>(clock.MonotonicMs());
    for (size_t i = 0; i < c.offsetsMs.size(); ++i) {
      clock.SetMonotonicMs(static_cast<int64_t>(start + c.offsetsMs[i]));
      statistics.inputFrame(1, c.bytes[i], 7);
      EXPECT_EQ(statistics.records().size(), i + 1 == c.offsetsMs.size() ? 1u : 0u) << "frame " << i;
    }
    ASSERT_EQ(statistics.records().size(), 1u);
    const ZoBitrateStatistics::Record& record = statistics.records()[0];
    EXPECT_EQ(record.realBitrate, c.realBitrate);
    EXPECT_EQ(record.realFps, c.offsetsMs.size());
    EXPECT_EQ(record.cpuRate, 7u);
    EXPECT_EQ(record.tick, start + c.offsetsMs.back());
    EXPECT_EQ(statistics.pendingSamples(), 0u);
  }
}

TEST(ZoBitrateStatisticsTest, FramesOnOneTickLogAnErrorAndKeepTheirSamplesUntilTheClockMoves) {
  test::FakeClock clock;
  test::LogCapture log;
  ZoBitrateStatistics statistics;
  statistics.setFlushCount(100);
  // A new target opens the window now; the frames come a second later, all
  // on one tick.
  statistics.setTargetFps(15);
  clock.AdvanceMs(1000);
  for (int i = 0; i < 3; ++i) statistics.inputFrame(1, 1000, 0);
  EXPECT_EQ(log.Count(kZoLogError, "statistic span = 0! error"), 2);
  EXPECT_TRUE(statistics.records().empty());
  EXPECT_EQ(statistics.pendingSamples(), 3u);

  clock.AdvanceMs(30);
  statistics.inputFrame(1, 1000, 0);
  ASSERT_EQ(statistics.records().size(), 1u);
  // Four frames over 30 ms: span 40 ms.
  EXPECT_EQ(statistics.records()[0].realFps, 4u);
  EXPECT_EQ(statistics.records()[0].realBitrate, (4000ull * 8000 / 40) >> 10);
  EXPECT_EQ(statistics.records()[0].targetFps, 15u);
}

TEST(ZoBitrateStatisticsTest, ANewTargetDropsTheOpenWindow) {
  test::FakeClock clock;
  ZoBitrateStatistics statistics;
  statistics.inputFrame(1, 90000, 0);
  clock.AdvanceMs(600);
  statistics.inputFrame(1, 90000, 0);
  statistics.setTargetBitrate(800);
  EXPECT_EQ(statistics.pendingSamples(), 0u);
  // The window opened with the target: 900 ms later it is still open.
  clock.AdvanceMs(900);
  statistics.inputFrame(1, 1000, 0);
  EXPECT_TRUE(statistics.records().empty());
  clock.AdvanceMs(100);
  statistics.inputFrame(1, 1000, 0);
  ASSERT_EQ(statistics.records().size(), 1u);
  EXPECT_EQ(statistics.records()[0].targetBitrate, 800u);
  EXPECT_EQ(statistics.records()[0].realFps, 2u);
}

// Twenty-one seconds of 20 fps output, with and without the log flag.
TEST(ZoBitrateStatisticsTest, RecordsReachTheLogInBatchesOfTenOnlyWhenLoggingIsOn) {
  for (const bool logOn : {true, false}) {
    SCOPED_TRACE(logOn ? "log on" : "log off");
    test::FakeClock clock;
    test::LogCapture log;
    ZoBitrateStatistics statistics;
    statistics.setLogEnable(logOn);
    std::vector<int> linesAtSecond;
    for (int frame = 0; frame <= 21 * 20; ++frame) {
      statistics.inputFrame(frame % 20 == 0 ? 2 : 0, 2000, 0);
      if (frame % 20 == 0) linesAtSecond.push_back(log.CountPrefix(kZoLogInfo, kRecordLine));
      clock.AdvanceMs(50);
    }
    // A window closes every second; ten of them make a batch.
    const int per = logOn ? 10 : 0;
    EXPECT_EQ(linesAtSecond[9], 0);
    EXPECT_EQ(linesAtSecond[10], per);
    EXPECT_EQ(linesAtSecond[19], per);
    EXPECT_EQ(linesAtSecond[20], 2 * per);
    EXPECT_EQ(statistics.records().size(), 1u);
    if (logOn) {
      // 40,000 bytes a second: 320,000 bit/s >> 10. The first window holds
      // the frame that opened it and the one that closed it.
      const std::vector<test::CapturedLine> lines = log.Matching(kRecordLine);
      ASSERT_EQ(lines.size(), 20u);
      EXPECT_EQ(lines[0].text.rfind("it->targetBitrate[0] it->targetFps [0] it->realBitrate[312] it->realFps[21] "
                                    "it->cpuRate[0]",
                                    0),
                0u)
          << lines[0].text;
      EXPECT_NE(lines[1].text.find("it->realBitrate[312] it->realFps[20]"), std::string::npos) << lines[1].text;
    }
  }
}

TEST(ZoBitrateStatisticsTest, WriteEmptiesTheRecordsAndTheDestructorLogsNothing) {
  test::FakeClock clock;
  test::LogCapture log;
  {
    ZoBitrateStatistics statistics;
    statistics.setLogEnable(true);
    for (int i = 0; i < 4; ++i) {
      statistics.inputFrame(1, 100, 0);
      clock.AdvanceMs(500);
    }
    ASSERT_EQ(statistics.records().size(), 1u);
    statistics.write();
    EXPECT_TRUE(statistics.records().empty());
    EXPECT_EQ(log.CountPrefix(kZoLogInfo, kRecordLine), 1);
    for (int i = 0; i < 4; ++i) {
      statistics.inputFrame(1, 100, 0);
      clock.AdvanceMs(500);
    }
    ASSERT_FALSE(statistics.records().empty());
  }
  EXPECT_EQ(log.CountPrefix(kZoLogInfo, kRecordLine), 1);
}

}  // namespace zo_bitrate_statistics_test
}  // namespace zomirel
