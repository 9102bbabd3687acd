/*
 * Checks the seeded network model and its playout clock against figures worked out by hand. The
 * first three tests call Plan and look at the deliveries it returns: repeatability per seed, rates
 * of loss, duplication and reordering, then exact arrival times under drift and a freeze. The last
 * one skips the model and feeds a hand-written plan to Replay, recording the order of deliveries
 * and pulls. The seeds are fixed, so the statistical checks see the same draws on each run with a
 * given standard library.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/NetworkTraceReplayer.h"

#include <gtest/gtest.h>

#include <set>

namespace zomirel::test {
namespace network_trace_replayer_test {

TEST(NetworkTraceReplayerTest, TheSameSeedReplaysTheSameTrace) {
  TraceModel model;
  model.jitter_sigma_ms = 20;
  model.bernoulli_loss = 0.1;
  model.spike_probability = 0.02;
  model.duplicate = 0.05;
  model.reorder = 0.05;
  auto plan = [&](uint64_t seed) {
    NetworkTraceReplayer replayer(model, seed);
    return replayer.Plan(500, 20);
  };
  // Each call builds a new replayer, because Plan advances the generator and a second Plan on the
  // same object would give another trace.
  const auto a = plan(7), b = plan(7), c = plan(8);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].arrival_us, b[i].arrival_us);
    EXPECT_EQ(a[i].index, b[i].index);
  }
  // Two seeds may lose or duplicate different numbers of packets, so unequal sizes already prove a
  // difference and times are compared only when sizes match.
  bool differs = a.size() != c.size();
  for (size_t i = 0; !differs && i < a.size(); ++i) differs = a[i].arrival_us != c[i].arrival_us;
  EXPECT_TRUE(differs);
  for (size_t i = 1; i < a.size(); ++i) EXPECT_LE(a[i - 1].arrival_us, a[i].arrival_us);
}

TEST(NetworkTraceReplayerTest, LossDuplicationAndReorderingHappenAtTheirRates) {
  struct Case {
    const char* what;
    TraceModel model;
    double want_loss;
  };
  TraceModel bernoulli;
  bernoulli.bernoulli_loss = 0.2;
  TraceModel bursty;  // stationary share of the bad state: 0.05 / (0.05 + 0.25)
  bursty.ge_to_bad = 0.05;
  bursty.ge_to_good = 0.25;
  bursty.ge_loss_bad = 0.6;
  // The bad state holds 0.05 / 0.30 = 1/6 of the packets and loses 0.6 of them, which gives an
  // overall loss of 0.1.
  for (const Case& c : {Case{"bernoulli", bernoulli, 0.2}, Case{"gilbert-elliott", bursty, 0.6 / 6.0}}) {
    NetworkTraceReplayer replayer(c.model, 11);
    const auto plan = replayer.Plan(20000, 20);
    EXPECT_NEAR(static_cast<double>(replayer.lost()) / 20000.0, c.want_loss, 0.015) << c.what;
    EXPECT_EQ(plan.size() + replayer.lost(), 20000u) << c.what;
  }
  // Gilbert-Elliott losses come in runs: far more back-to-back losses than
  // independent losses at the same rate would give.
  NetworkTraceReplayer replayer(bursty, 12);
  const auto plan = replayer.Plan(20000, 20);
  std::set<size_t> delivered;
  for (const auto& a : plan) delivered.insert(a.index);
  size_t pairs = 0;
  // A loss followed by another has probability 0.1 * 0.75 * 0.6 = 0.045 here, as the bad state
  // persists with 0.75. Independent losses would give 0.01, and the bound sits between at 0.03.
  for (size_t i = 1; i < 20000; ++i) pairs += !delivered.count(i - 1) && !delivered.count(i);
  EXPECT_GT(static_cast<double>(pairs) / 20000.0, 3 * 0.1 * 0.1);

  TraceModel shuffled;
  shuffled.duplicate = 0.1;
  shuffled.reorder = 0.1;
  NetworkTraceReplayer other(shuffled, 3);
  const auto mixed = other.Plan(10000, 20);
  size_t duplicates = 0, out_of_order = 0;
  for (size_t i = 0; i < mixed.size(); ++i) {
    duplicates += mixed[i].duplicate;
    // A held packet leaves 30 ms late on a 20 ms spacing, so it lands 10 ms behind its successor.
    // If the successor is held too, order is kept, so about 10000 * 0.1 * 0.9 = 900 are expected.
    if (i > 0 && !mixed[i].duplicate && mixed[i].index < mixed[i - 1].index) ++out_of_order;
  }
  EXPECT_NEAR(static_cast<double>(duplicates) / 10000.0, 0.1, 0.015);
  EXPECT_GT(out_of_order, 500u);
}

TEST(NetworkTraceReplayerTest, DelaysDriftAndFreezesShapeArrivalTimes) {
  TraceModel model;
  model.base_delay_ms = 50;
  model.drift_ppm = 100;
  model.freezes.push_back({1000, 300});
  NetworkTraceReplayer replayer(model, 1);
  const auto plan = replayer.Plan(3001, 20);
  ASSERT_EQ(plan.size(), 3001u);
  // +100 ppm: a minute of the sender's frames takes 6 ms longer.
  EXPECT_EQ(replayer.SendTimeUs(3000, 20), 60006000);
  EXPECT_EQ(plan.back().arrival_us, 60006000 + 50000);
  // Everything sent inside the 300 ms freeze arrives at its end, then the
  // base delay; the packet before it is untouched.
  for (const auto& a : plan) {
    // Freezes are matched against drifted send times, so packet 50 counts as sent at 1000.1 ms,
    // not 1000.
    const double sent = static_cast<double>(replayer.SendTimeUs(a.index, 20)) / 1000.0;
    if (sent >= 1000 && sent < 1300) {
      EXPECT_EQ(a.arrival_us, 1350000) << a.index;
    }
    if (a.index == 49) {
      // 100 ppm of a 20 ms frame is 2 us, so packet 49 has drifted by 98 us.
      EXPECT_EQ(a.arrival_us, 49 * 20000 + 50000 + 49 * 2);
    }
  }
}

TEST(NetworkTraceReplayerTest, ThePlayoutClockPullsInItsPatternAndDeliversFirst) {
  std::vector<TraceArrival> plan = {{0, 0, false}, {15000, 1, false}, {15001, 2, false}};
  std::vector<std::pair<int64_t, int32_t>> pulls;
  std::vector<std::pair<size_t, int64_t>> deliveries;
  int64_t clock = 0;
  NetworkTraceReplayer::Replay(
      plan, {10, 15, 20}, 60, [&](const TraceArrival& a) { deliveries.emplace_back(a.index, clock); },
      [&](int64_t now, int32_t ms) {
        pulls.emplace_back(now, ms);
        // Holds the time of the coming pull, so a delivery noted with it shows which pull it
        // preceded.
        clock = now + ms;
      });
  const std::vector<std::pair<int64_t, int32_t>> want_pulls = {{0, 10}, {10, 15}, {25, 20}, {45, 10}, {55, 15}};
  EXPECT_EQ(pulls, want_pulls);
  // Packet 1 arrives at 15 ms and is handed over before the pull at 25 ms.
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[1], std::make_pair(size_t{1}, int64_t{25}));
}

}  // namespace
}  // namespace zomirel::test
