#include "basic/utils/RateStatistics.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace zomirel {
namespace rate_statistics_test {

constexpr int64_t kWindowMs = 1000;
constexpr float kScale = 8000.0f;
constexpr int64_t kT = 50000;

TEST(RateStatistics, FreshObjectAnswersZero) {
  RateStatistics stats(kWindowMs, kScale);
  EXPECT_FALSE(stats.IsInitialized());
  for (int64_t now : {int64_t{0}, int64_t{999}, kT, int64_t{1} << 40}) {
    EXPECT_EQ(stats.Rate(now), 0u) << now;
  }
  EXPECT_FALSE(stats.IsInitialized());
}

TEST(RateStatistics, OneCountNeedsHalfAWindowThenDecaysAndLeaves) {
  RateStatistics stats(kWindowMs, kScale);
  stats.Update(1000, kT);
  EXPECT_TRUE(stats.IsInitialized());
  struct Case {
    int64_t at;
    uint32_t rate;
  };
  // Rates are asked in increasing time, as users do.
  const Case cases[] = {
      {kT, 0},             // 1 ms seen, below half the window
      {kT + 498, 0},       // 499 ms seen
      {kT + 499, 16000},   // 8000 / 500 * 1000
      {kT + 500, 15968},   // 8000 / 501 * 1000, truncated
      {kT + 999, 8000},    // the whole window
      {kT + 1000, 0},      // the count has left the window
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stats.Rate(c.at), c.rate) << "t + " << c.at - kT;
  }
}

TEST(RateStatistics, OldCountsAreIgnoredAndExpiredOnesDropOut) {
  RateStatistics stats(kWindowMs, kScale);
  stats.Update(1000, kT);
  stats.Update(1000, kT + 600);
  // The count at t has left the window; oldest time is now t + 100.
  EXPECT_EQ(stats.Rate(kT + 1099), 8000u);
  stats.Update(5000, kT + 50);
  EXPECT_EQ(stats.Rate(kT + 1099), 8000u) << "a count before the oldest time must be ignored";
  stats.Update(1000, kT + 1099);
  EXPECT_EQ(stats.Rate(kT + 1099), 16000u);
}

TEST(RateStatistics, RingWrapsOverManyWindows) {
  RateStatistics stats(kWindowMs, kScale);
  int64_t now = kT;
  for (int i = 0; i < 350; ++i, now += 10) {
    stats.Update(100, now);
    if (now >= kT + 1000) {
      // The last 100 updates (one per 10 ms) are inside the window.
      EXPECT_EQ(stats.Rate(now), 80000u) << "t + " << now - kT;
    }
  }
  // After a gap longer than the window, nothing is left.
  EXPECT_EQ(stats.Rate(now + 5000), 0u);
  stats.Update(100, now + 5000);
  EXPECT_EQ(stats.Rate(now + 5999), 800u);
}

TEST(RateStatistics, SetWindowSizeChecksRangeAndDropsOldData) {
  RateStatistics stats(kWindowMs, kScale);
  stats.Update(1000, kT);
  stats.Update(1000, kT + 400);
  for (int64_t bad : {int64_t{0}, int64_t{-5}, kWindowMs + 1}) {
    EXPECT_FALSE(stats.SetWindowSize(bad, kT + 600)) << bad;
  }
  EXPECT_EQ(stats.Rate(kT + 999), 16000u) << "a refused window must change nothing";

  RateStatistics shrunk(kWindowMs, kScale);
  shrunk.Update(1000, kT);
  shrunk.Update(1000, kT + 400);
  EXPECT_TRUE(shrunk.SetWindowSize(500, kT + 600));
  // Only the count at t + 400 is left, over 500 ms.
  EXPECT_EQ(shrunk.Rate(kT + 600), 16000u);
  EXPECT_TRUE(shrunk.SetWindowSize(kWindowMs, kT + 600));
}

TEST(RateStatistics, ResetRestoresTheFullWindow) {
  RateStatistics stats(kWindowMs, kScale);
  stats.Update(1000, kT);
  ASSERT_TRUE(stats.SetWindowSize(500, kT));
  stats.Reset();
  EXPECT_FALSE(stats.IsInitialized());
  EXPECT_EQ(stats.Rate(kT + 499), 0u);
  stats.Update(1000, kT + 1000);
  // With the 500 ms window this count would already be gone.
  EXPECT_EQ(stats.Rate(kT + 1500), 15968u);
}

TEST(RateStatistics, OverheadAddsThirtySixBytes) {
  RateStatistics with_overhead(kWindowMs, kScale);
  RateStatistics plain(kWindowMs, kScale);
  with_overhead.UpdateWithOverhead(100, kT);
  plain.Update(136, kT);
  EXPECT_EQ(with_overhead.Rate(kT + 999), 1088u);
  EXPECT_EQ(plain.Rate(kT + 999), 1088u);
}

TEST(RateStatistics, RateBeyondThirtyTwoBitsSaturates) {
  RateStatistics stats(kWindowMs, kScale);
  stats.Update(uint64_t{1} << 40, kT);
  EXPECT_EQ(stats.Rate(kT + 999), std::numeric_limits<uint32_t>::max());
}

TEST(RateStatistics, WindowBelowOneMillisecondUsesOne) {
  RateStatistics stats(0, kScale);
  stats.Update(10, kT);
  stats.Update(10, kT + 1);
  EXPECT_EQ(stats.Rate(kT + 1), 80000u);
  EXPECT_FALSE(stats.SetWindowSize(2, kT + 1));
}

TEST(RateStatistics, ConcurrentUpdatesAreAllCounted) {
  RateStatistics stats(kWindowMs, kScale);
  stats.Update(0, kT);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < 1000; ++i) stats.Update(1, kT + (i + t) % 500);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stats.Rate(kT + 999), 32000u);
}

}  // namespace
}  // namespace zomirel
