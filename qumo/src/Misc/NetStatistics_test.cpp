#include "qumo/src/Misc/NetStatistics.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/support/FakeClock.h"

namespace zomirel {
namespace net_statistics_test {

// total, origin loss, rebuilt by FEC, repaired by retransmission, requested,
// requested and retransmitted.
using Stat = std::array<uint32_t, 6>;

Stat Get(NetStatistics& s) {
  Stat r{};
  s.GetStat(&r[0], &r[1], &r[2], &r[3], &r[4], &r[5]);
  return r;
}

class NetStatisticsTest : public ::testing::Test {
 protected:
  // The adder that finds the window 2000 ms old counts its own packet in it,
  // then closes it.
  void CloseWindowWith(uint32_t seq) {
    clock_.AdvanceMs(2000);
    stats_.AddReceivedPacket(seq);
  }
  test::FakeClock clock_;
  NetStatistics stats_;
};

TEST_F(NetStatisticsTest, AGaplessWindowHasNoLoss) {
  for (uint32_t s = 100; s < 199; ++s) stats_.AddReceivedPacket(s);
  EXPECT_EQ((Stat{0, 0, 0, 0, 0, 0}), Get(stats_));  // window still open
  CloseWindowWith(199);
  EXPECT_EQ((Stat{100, 0, 0, 0, 0, 0}), Get(stats_));
}

TEST_F(NetStatisticsTest, RepairsAreCountedOnceAndOnlyInsideTheWindowRange) {
  for (uint32_t s : {100u, 101u, 104u}) stats_.AddReceivedPacket(s);
  stats_.AddFecRebuiltPacket(102);
  stats_.AddRequestedPacket(103);
  stats_.AddRetransmittedPacket(103);
  // 99 lies below the window: requested and back, but no repair of this window.
  stats_.AddRequestedPacket(99);
  stats_.AddRetransmittedPacket(99);
  // 102 came back by retransmission too; FEC already counted it.
  stats_.AddRetransmittedPacket(102);
  CloseWindowWith(105);
  EXPECT_EQ((Stat{6, 2, 1, 1, 2, 2}), Get(stats_));
}

TEST_F(NetStatisticsTest, RedundantCopiesDoNotHideLoss) {
  for (uint32_t s : {10u, 10u, 11u, 11u, 11u, 14u}) stats_.AddReceivedPacket(s);
  CloseWindowWith(14);
  EXPECT_EQ((Stat{5, 2, 0, 0, 0, 0}), Get(stats_));
}

TEST_F(NetStatisticsTest, AWindowWithoutReceivedPacketsKeepsTheLastResults) {
  stats_.AddReceivedPacket(1);
  CloseWindowWith(3);
  ASSERT_EQ((Stat{3, 1, 0, 0, 0, 0}), Get(stats_));
  clock_.AdvanceMs(2000);
  stats_.AddRequestedPacket(6);  // closes a window without received packets
  EXPECT_EQ((Stat{3, 1, 0, 0, 0, 0}), Get(stats_));
  stats_.AddReceivedPacket(7);
  CloseWindowWith(8);
  EXPECT_EQ((Stat{2, 0, 0, 0, 0, 0}), Get(stats_));
  // The request for 6 went with its empty window: it does not turn up when
  // that window's sets come round again.
  stats_.AddReceivedPacket(9);
  CloseWindowWith(10);
  EXPECT_EQ((Stat{2, 0, 0, 0, 0, 0}), Get(stats_));
}

TEST_F(NetStatisticsTest, SequenceNumbersAcrossTheWrap) {
  for (uint32_t s : {4294967294u, 4294967295u}) stats_.AddReceivedPacket(s);
  stats_.AddFecRebuiltPacket(0);
  CloseWindowWith(1);
  EXPECT_EQ((Stat{4, 1, 1, 0, 0, 0}), Get(stats_));
}

TEST_F(NetStatisticsTest, RepairsAreForgottenAfterFiveSeconds) {
  stats_.AddReceivedPacket(48);
  stats_.AddFecRebuiltPacket(50);
  CloseWindowWith(51);
  ASSERT_EQ((Stat{4, 2, 1, 0, 0, 0}), Get(stats_));
  // The entry is still counted in the window that finds it too old, then
  // dropped.
  stats_.AddReceivedPacket(48);
  clock_.AdvanceMs(1500);
  CloseWindowWith(51);
  ASSERT_EQ((Stat{4, 2, 1, 0, 0, 0}), Get(stats_));
  stats_.AddReceivedPacket(48);
  CloseWindowWith(51);
  EXPECT_EQ((Stat{4, 2, 0, 0, 0, 0}), Get(stats_));
}

}  // namespace
}  // namespace zomirel
