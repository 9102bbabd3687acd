#include "audio/ZoAudioEngine/core/AudioStatistics/RemoteAudioStatistics.h"

#include <gtest/gtest.h>

#include "tests/support/FakeClock.h"

namespace zomirel::audio {
namespace remote_audio_statistics_test {

const std::string kUser = "42";

PacketList Extracted(std::initializer_list<std::pair<uint16_t, int32_t>> seq_and_type, int32_t bytes = 40) {
  PacketList list;
  for (const auto& [seq, type] : seq_and_type) {
    auto packet = std::make_unique<Packet>();
    packet->frame.seq_number = seq;
    packet->frame.frame_type = type;
    packet->frame.data_size = bytes;
    list.push_back(std::move(packet));
  }
  return list;
}

int32_t Key(RemoteAudioStatistics& stats, int32_t key) { return stats.GetStatus(1)->GetInt(kUser, key); }

TEST(RemoteAudioStatisticsTest, LossCountsAcrossTheSequenceWrapAndIgnoresGoingBack) {
  test::FakeClock clock;
  RemoteAudioStatistics stats(kUser);
  stats.ExtractPackets(Extracted({{65535, kAudioFrameMedia}}));  // the first one only sets the start
  stats.ExtractPackets(Extracted({{1, kAudioFrameMedia}, {2, kAudioFrameFec}, {3, kAudioFrameMedia}}));
  // Going back counts nothing; the next extraction counts from there.
  stats.ExtractPackets(Extracted({{1, kAudioFrameMedia}}));
  stats.ExtractPackets(Extracted({{2, kAudioFrameMediaLike}}));
  clock.AdvanceMs(1001);
  auto status = stats.GetStatus(1);
  EXPECT_EQ(status->GetInt(kUser, 10202), 5);  // 65535 -> 3 is 4, 1 -> 2 is 1
  EXPECT_EQ(status->GetInt(kUser, 10203), 3);  // advances minus media frames (2)
  EXPECT_EQ(status->GetInt(kUser, 10206), 1);  // minus FEC and type 3 as well
  EXPECT_EQ(status->GetInt(kUser, 10207), 1);
  EXPECT_EQ(status->GetInt(kUser, 10209), 1);
  int32_t loss = -1, residual = -1;
  uint32_t dropped = 1;
  stats.GetLossRates(&loss, &residual, &dropped);
  EXPECT_EQ(loss, 60);
  EXPECT_EQ(residual, 20);
  EXPECT_EQ(dropped, 0u);
}

TEST(RemoteAudioStatisticsTest, ReportsOncePerPeriodAndBitratesFallBackToReceived) {
  test::FakeClock clock;
  RemoteAudioStatistics stats(kUser);
  AudioFrame packet(1000);
  packet.data_size = 1000;
  stats.AddReceivedPacket(packet);
  stats.AddCacheSample(60);
  stats.AddCacheSample(80);
  clock.AdvanceMs(1000);
  EXPECT_EQ(Key(stats, 10103), 0);  // the period has not passed: nothing computed yet
  clock.AdvanceMs(1);
  auto first = stats.GetStatus(1);
  EXPECT_EQ(first->GetInt(kUser, 10103), 7);  // 8000 bits in 1001 ms
  EXPECT_EQ(first->GetInt(kUser, 10104), 7);  // nothing extracted: the received figure
  EXPECT_EQ(first->GetInt(kUser, 10106), 70);
  EXPECT_EQ(first->GetInt(kUser, 10102), 21);
  stats.AddCacheSample(10);
  clock.AdvanceMs(500);
  EXPECT_EQ(stats.GetStatus(1)->ToString(), first->ToString());  // within the period: unchanged
  clock.AdvanceMs(501);
  auto second = stats.GetStatus(1);
  EXPECT_EQ(second->GetInt(kUser, 10103), 0);
  EXPECT_EQ(second->GetInt(kUser, 10104), 0);
  EXPECT_EQ(second->GetInt(kUser, 10106), 10);
  EXPECT_EQ(second->GetInt(kUser, 10112), 50);  // since construction
  EXPECT_EQ(second->GetInt(kUser, 10113), 2002);
}

TEST(RemoteAudioStatisticsTest, PlayoutEnergyOlderThanFourSecondsReadsZero) {
  test::FakeClock clock;
  RemoteAudioStatistics stats(kUser);
  stats.SetPlayoutEnergy(8000);
  clock.AdvanceMs(3000);
  EXPECT_EQ(Key(stats, 10219), 8000);
  EXPECT_GT(Key(stats, 10201), 0);
  stats.SetPlayoutEnergy(8000);
  clock.AdvanceMs(4000);
  EXPECT_EQ(Key(stats, 10219), 8000);
  stats.SetPlayoutEnergy(8000);
  clock.AdvanceMs(4001);
  EXPECT_EQ(Key(stats, 10219), 0);
  EXPECT_EQ(Key(stats, 10201), 0);
}

// Pulls every 10 ms; `data` says whether each pull had audio.
class PullRig {
 public:
  PullRig(test::FakeClock& clock, RemoteAudioStatistics& stats) : clock_(clock), stats_(stats) {}
  void Pulls(int n, bool data) {
    for (int i = 0; i < n; ++i) {
      clock_.AdvanceMs(10);
      stats_.RTCBlockCalculate(!data, false, false);
    }
  }

 private:
  test::FakeClock& clock_;
  RemoteAudioStatistics& stats_;
};

TEST(RemoteAudioStatisticsTest, NoBlockIsCountedDuringTheWarmUp) {
  test::FakeClock clock;
  RemoteAudioStatistics stats(kUser);
  PullRig rig(clock, stats);
  rig.Pulls(1, true);
  rig.Pulls(100, false);  // a second of nothing
  rig.Pulls(300, true);
  clock.AdvanceMs(1);
  auto status = stats.GetStatus(1);
  EXPECT_EQ(status->GetInt(kUser, 10115), 0);
  EXPECT_EQ(status->GetInt(kUser, 10214), 0);
  // After it the same gap is one big block.
  rig.Pulls(200, true);
  rig.Pulls(101, false);  // 1020 ms since the last data, 1010 beyond the expected pull
  rig.Pulls(1, true);
  clock.AdvanceMs(1000);
  status = stats.GetStatus(1);
  EXPECT_EQ(status->GetInt(kUser, 10115), 1);
  EXPECT_EQ(status->GetInt(kUser, 10114), 1020);
  EXPECT_EQ(status->GetInt(kUser, 10214), 1);
  EXPECT_EQ(status->GetInt(kUser, 10111), 1);
}

TEST(RemoteAudioStatisticsTest, ThreeShortGapsInOneSecondMakeOneBlock) {
  test::FakeClock clock;
  RemoteAudioStatistics stats(kUser);
  stats.SetBlockThreshold(250);
  PullRig rig(clock, stats);
  clock.AdvanceMs(RemoteAudioStatistics::kWarmUpMs);
  rig.Pulls(1, true);  // opens the one-second window
  for (int gap = 0; gap < 3; ++gap) {
    rig.Pulls(15, false);
    rig.Pulls(1, true);  // 160 ms since the last data: 150 beyond the expected pull
  }
  auto before = stats.GetStatus(0);
  rig.Pulls(60, true);  // the second passes
  clock.AdvanceMs(1);
  auto status = stats.GetStatus(0);
  EXPECT_EQ(status->GetInt(kUser, 10115), 1);
  EXPECT_EQ(status->GetInt(kUser, 10114), 480);
  EXPECT_EQ(status->GetInt(kUser, 10212), 3);  // each one a small gap
  EXPECT_EQ(before->GetInt(kUser, 10115), 0);
  // Two such gaps in a second are no block.
  rig.Pulls(15, false);
  rig.Pulls(1, true);
  rig.Pulls(15, false);
  rig.Pulls(100, true);
  clock.AdvanceMs(1);
  EXPECT_EQ(stats.GetStatus(0)->GetInt(kUser, 10115), 1);
}

}  // namespace remote_audio_statistics_test
}  // namespace zomirel::audio
