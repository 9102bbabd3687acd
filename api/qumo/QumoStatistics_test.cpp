/*
 * Pins the exact log text of the statistics records and the default values and ownership rules of
 * the frame and volume classes. The text tests fill records by hand and compare whole strings or
 * telling parts of them, so a change of wording or spacing in a description has to be made here as
 * well. The frame tests destroy or alter the source and then read the copy.
 */
#include "qumo/QumoStatistics.h"

#include <gtest/gtest.h>

#include "qumo/QumoCloudDef.h"

namespace zomirel::api {
namespace qumo_statistics_test {

// The three stream types used in the text tests show the mapping from internal to printed values:
// 7 prints as 2, 3 as 1 and 2 as 0.
TEST(QumoStatisticsTextTest, SnapshotPrintsCpuRttBytesAndBothListsButNoLoss) {
  auto local = std::make_shared<QumoLocalStatistics>();
  local->width = 640;
  local->height = 360;
  local->frameRate = 15;
  local->videoBitrate = 500;
  local->audioSampleRate = 48000;
  local->audioBitrate = 64;
  local->streamType = QumoStreamTypeFromInternal(7);
  auto remote = std::make_shared<QumoRemoteStatistics>();
  remote->userId = "bob";
  remote->finalLoss = 3;
  remote->width = 320;
  remote->height = 240;
  remote->frameRate = 10;
  remote->videoBitrate = 200;
  remote->audioSampleRate = 16000;
  remote->audioBitrate = 24;
  remote->jitterBufferDelay = 80;
  remote->point2PointDelay = 120;
  remote->audioTotalBlockTime = 300;
  remote->audioBlockRate = 3;
  remote->videoTotalBlockTime = 0;
  remote->videoBlockRate = 0;
  remote->streamType = QumoStreamTypeFromInternal(3);

  QumoStatistics stats;
  // 77 and 88 occur in no other value of this snapshot, so finding either in the text would mean
  // that a loss figure was printed.
  stats.upLoss = 77;
  stats.downLoss = 88;
  stats.appCpu = 12;
  stats.systemCpu = 40;
  stats.rtt = 35;
  // Larger than 32 bits can hold, so a count cut short on its way to the text would show.
  stats.receivedBytes = 5000000000ull;
  stats.sentBytes = 42;
  stats.localStatistics = {local};
  stats.remoteStatistics = {remote};

  EXPECT_EQ(local->description(), "Size: 640 x 360, fps: 15, Video: 500Kbps, Audio: 48000 Hz, 64 Kbps, Type: 2");
  EXPECT_EQ(remote->description(),
            "userId: bob, Loss: 3%, Size: 320 x 240, fps: 10, Video: 200Kbps, Audio: 16000 Hz, 24 Kbps, jitter: 80 ms, "
            "p2p delay: 120 msAudio block 300ms 3%, Video block 0ms 0%, Type: 1");
  const std::string text = stats.description();
  // A search backwards from position 0 can only match at the start, which makes this a prefix
  // check.
  EXPECT_EQ(text.rfind("CPU\tApp: 12%, Sys: 40%,  RTT: 35, Receive: 5000000000B, Sent: 42B\nLocal: (\n    Size: 640", 0),
            0u)
      << text;
  EXPECT_NE(text.find(", Remote: (\n    userId: bob"), std::string::npos) << text;
  EXPECT_EQ(text.find("77"), std::string::npos);
  EXPECT_EQ(text.find("88"), std::string::npos);
}

TEST(QumoStatisticsTextTest, LocalStreamTypesAndEmptyLists) {
  QumoLocalStatistics big;
  big.streamType = QumoStreamTypeFromInternal(2);
  EXPECT_NE(big.description().find("Type: 0"), std::string::npos);
  // Empty lists still print their brackets, each with one line break between them.
  QumoStatistics empty;
  EXPECT_NE(empty.description().find("Local: (\n), Remote: (\n)"), std::string::npos) << empty.description();
}

TEST(QumoStatisticsTextTest, SpeedTestLossRatesPrintAsPercentages) {
  QumoSpeedTestResult result;
  result.ip = "127.0.0.1";
  result.quality = 2;
  // 0.125 is exact in binary, so the expected 12.50 does not hang on float rounding.
  result.upLostRate = 0.125f;
  result.downLostRate = 0.0f;
  result.rtt = 31;
  EXPECT_EQ(result.description(), "ip: 127.0.0.1, quality: 2, upLostRate: 12.50%, downLostRate: 0.00%, rtt: 31");
}

// Callers may leave these fields unset, so the defaults are part of what the classes promise.
TEST(QumoFrameClassesTest, DefaultsOfTheFrames) {
  QumoAudioFrame audio;
  EXPECT_EQ(audio.sampleRate, 48000);
  EXPECT_EQ(audio.channels, 1);
  EXPECT_TRUE(audio.data.empty());
  EXPECT_EQ(audio.timestamp, 0u);
  QumoVideoFrame video;
  EXPECT_EQ(video.pixelFormat, 0);
  EXPECT_EQ(video.bufferType, 0);
  EXPECT_EQ(video.pixelBuffer, nullptr);
  EXPECT_EQ(video.data, nullptr);
}

// A frame's view must never point at bytes that only the caller owned.
TEST(QumoFrameClassesTest, OwnedAudioBytesOutliveTheSourceAndCopiesShareThem) {
  auto frame = std::make_shared<QumoAudioFrame>();
  {
    std::vector<uint8_t> bytes{1, 2, 3, 4};
    frame->setOwnedData(bytes);
    // Overwriting the source before it goes out of scope would expose a frame that merely pointed
    // at it.
    bytes.assign(4, 0);
  }
  const QumoAudioFrame copy = *frame;
  // With the first frame gone, only the copy's share of the buffer keeps the bytes alive.
  frame.reset();
  ASSERT_EQ(copy.data.size(), 4u);
  EXPECT_EQ(copy.data[0], 1);
  EXPECT_EQ(copy.data[3], 4);
}

// Both fields of the source change after the copy, so neither may be shared with it.
TEST(QumoFrameClassesTest, VolumeInfoCopyIsIndependent) {
  QumoVolumeInfo info;
  info.userId = "alice";
  info.volume = 70;
  auto copied = info.copy();
  info.volume = 5;
  info.userId = "x";
  EXPECT_EQ(copied->userId, "alice");
  EXPECT_EQ(copied->volume, 70u);
}

}  // namespace qumo_statistics_test
}  // namespace zomirel::api
