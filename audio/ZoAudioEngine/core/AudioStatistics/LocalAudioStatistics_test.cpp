/*
 * Moves a fake clock by hand to check when bitrate windows close, how they are averaged, and when
 * a capture level expires. Adding zero bytes serves to close a window, since only AddEncodedBytes
 * does so.
 */
#include "audio/ZoAudioEngine/core/AudioStatistics/LocalAudioStatistics.h"

#include <gtest/gtest.h>

#include "tests/support/FakeClock.h"

namespace zomirel::audio {
namespace local_audio_statistics_test {

const std::string kId = LocalAudioStatistics::kEntryName;

TEST(LocalAudioStatisticsTest, BitrateWindowsCloseAfterASecondAndAverage) {
  test::FakeClock clock;
  LocalAudioStatistics stats;
  stats.AddEncodedBytes(6400);
  EXPECT_EQ(stats.GetStatusBucket(2)->GetInt(kId, 10003), 0);  // no window closed yet
  clock.AdvanceMs(1000);
  stats.AddEncodedBytes(0);  // 6400 B in 1 s: 50 kbit/s (of 1024)
  EXPECT_EQ(stats.GetAverageBitrate(2), 50);
  // A pause of 3 s: the window's bytes over its real length.
  stats.AddEncodedBytes(3840);
  clock.AdvanceMs(3000);
  stats.AddEncodedBytes(0);
  // 3840 bytes over 3000 ms are 3840 * 8 * 1000 / (1024 * 3000) = 10; with the earlier 50 the mean
  // of two windows is 30.
  EXPECT_EQ(stats.GetAverageBitrate(1), 10);
  EXPECT_EQ(stats.GetStatusBucket(2)->GetInt(kId, 10003), 30);
}

TEST(LocalAudioStatisticsTest, AStaleCaptureLevelReadsZeroUntilUpdated) {
  test::FakeClock clock;
  LocalAudioStatistics stats;
  stats.SetCaptureVolumeLevel(55);
  EXPECT_EQ(stats.GetStatusBucket(2)->GetInt(kId, 10000), 55);
  // 5000 ms is past the 4000 ms limit, so the next report drops the level.
  clock.AdvanceMs(5000);
  EXPECT_EQ(stats.GetStatusBucket(2)->GetInt(kId, 10000), 0);
  clock.AdvanceMs(10);
  EXPECT_EQ(stats.GetStatusBucket(2)->GetInt(kId, 10000), 0);
  stats.SetCaptureVolumeLevel(12);
  EXPECT_EQ(stats.GetStatusBucket(2)->GetInt(kId, 10000), 12);
}

}  // namespace local_audio_statistics_test
}  // namespace zomirel::audio
