/*
 * Feeds short runs of sequence numbers to the loss statistics and checks received against needed,
 * covering duplicates, reordering, an empty period and the 32-bit wrap.
 */
#include "qumo/src/DownStream/DownLossStat.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace zomirel {
namespace down_loss_stat_test {

// Starting from 99 shows that Get really wrote both values, even when they are 0.
std::pair<uint32_t, uint32_t> Period(DownLossStat& stat, std::initializer_list<uint32_t> seqs) {
  for (uint32_t s : seqs) stat.AddSeq(s);
  stat.Snapshot();
  uint32_t received = 99;
  uint32_t needed = 99;
  stat.Get(&received, &needed);
  return {received, needed};
}

TEST(DownLossStatTest, SnapshotsCountDistinctNumbersOverTheirSpan) {
  DownLossStat stat;
  using R = std::pair<uint32_t, uint32_t>;  // received, needed
  EXPECT_EQ((R{2, 4}), Period(stat, {10, 13}));
  // A redundant copy of 11 does not stand in for the lost 12.
  EXPECT_EQ((R{3, 4}), Period(stat, {10, 11, 11, 13}));
  // Six packets, but three distinct numbers over the span 10 to 13.
  EXPECT_EQ((R{3, 4}), Period(stat, {13, 13, 13, 11, 10, 13}));  // any order
  EXPECT_EQ((R{0, 0}), Period(stat, {}));
  EXPECT_EQ((R{3, 3}), Period(stat, {4294967295u, 0, 1}));  // across the wrap
}

TEST(DownLossStatTest, AStreamMayStartAnywhereAndWrapOnItsFirstPackets) {
  using R = std::pair<uint32_t, uint32_t>;  // received, needed
  DownLossStat starts_below_wrap;
  // From 4294967294 up to 2 is a span of five across the wrap; only 1 is missing.
  EXPECT_EQ((R{4, 5}), Period(starts_below_wrap, {4294967294u, 0, 4294967295u, 2}));
  DownLossStat late_from_before_wrap;
  // The second packet is older than the first, so the lower bound has to move back across the
  // wrap; 0 is missing.
  EXPECT_EQ((R{3, 4}), Period(late_from_before_wrap, {1, 4294967295u, 2}));
  DownLossStat starts_midway;
  EXPECT_EQ((R{2, 3}), Period(starts_midway, {2147483648u, 2147483650u}));
}

TEST(DownLossStatTest, ReadsKeepTheLastSnapshot) {
  DownLossStat stat;
  Period(stat, {1, 2, 5});
  stat.AddSeq(6);  // the open period does not show
  uint32_t received = 0;
  uint32_t needed = 0;
  stat.Get(&received, &needed);
  EXPECT_EQ(3u, received);
  EXPECT_EQ(5u, needed);
  // Either output may be null and is then skipped.
  stat.Get(nullptr, nullptr);
}

}  // namespace
}  // namespace zomirel
