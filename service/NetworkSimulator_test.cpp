#include "service/NetworkSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zomirel::test {
namespace network_simulator_test {

// Numbered datagrams of `size` bytes, one every `gap_ms`, then everything
// released by the time `until_ms` has come; what came out, in order.
struct Trace {
  std::vector<int> sent_ok;
  std::vector<std::pair<int64_t, int>> arrived;  // (time, number)
};

std::string Numbered(int n, size_t size) {
  std::string bytes = std::to_string(n);
  bytes.resize(std::max(size, bytes.size() + 1), ' ');
  return bytes;
}

Trace Drive(NetworkSimulator& sim, int count, int64_t gap_ms, size_t size = 100,
          int64_t until_ms = 20000) {
  Trace run;
  int64_t now = 0;
  auto take = [&](int64_t t) {
    for (const std::string& d : sim.Release(t)) run.arrived.emplace_back(t, std::stoi(d));
  };
  for (int i = 0; i < count; ++i, now += gap_ms) {
    take(now);
    if (sim.Submit(Numbered(i, size), now)) run.sent_ok.push_back(i);
  }
  for (; now <= until_ms; ++now) take(now);
  return run;
}

TEST(NetworkSimulatorTest, LossRatesOfASeededRunStayNearTheirMean) {
  struct Case {
    const char* name;
    NetworkSimulator::Config config;
    double mean;
  };
  NetworkSimulator::Config random10;
  random10.loss = 0.10;
  NetworkSimulator::Config random30;
  random30.loss = 0.30;
  random30.seed = 7;
  NetworkSimulator::Config bursty;
  bursty.bursty = true;
  bursty.good_to_bad = 0.02;
  bursty.bad_to_good = 0.25;
  bursty.bad_loss = 1.0;
  const std::vector<Case> cases = {
      {"random 10 %", random10, 0.10},
      {"random 30 %", random30, 0.30},
      {"bursty", bursty, bursty.MeanBurstyLoss()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkSimulator sim(c.config);
    constexpr int kCount = 20000;
    const Trace run = Drive(sim, kCount, 1, 10, kCount);
    const double lost = 1.0 - static_cast<double>(run.sent_ok.size()) / kCount;
    // Far wider than the binomial spread of 20000 draws, far narrower than a
    // model that is wrong.
    EXPECT_NEAR(c.mean, lost, 0.02);
    EXPECT_EQ(static_cast<uint64_t>(kCount - run.sent_ok.size()), sim.stats().lost);
    EXPECT_EQ(run.sent_ok.size(), run.arrived.size());
  }
}

TEST(NetworkSimulatorTest, BurstyLossComesInRunsWhereRandomLossDoesNot) {
  auto mean_run = [](const NetworkSimulator::Config& config) {
    NetworkSimulator sim(config);
    int runs = 0, lost = 0;
    bool in_run = false;
    for (int i = 0; i < 20000; ++i) {
      const bool ok = sim.Submit("x", i);
      if (!ok) {
        ++lost;
        if (!in_run) ++runs;
      }
      in_run = !ok;
    }
    return runs == 0 ? 0.0 : static_cast<double>(lost) / runs;
  };
  NetworkSimulator::Config random;
  random.loss = 0.07;
  NetworkSimulator::Config bursty;
  bursty.bursty = true;
  bursty.good_to_bad = 0.02;
  bursty.bad_to_good = 0.25;
  ASSERT_NEAR(random.loss, bursty.MeanBurstyLoss(), 0.01);
  // A bad state lasts 1 / 0.25 = 4 datagrams on average; random runs about 1.
  EXPECT_LT(mean_run(random), 1.3);
  EXPECT_GT(mean_run(bursty), 3.0);
}

// A burst is a stretch of time: on a path that carries a datagram only every
// 60 ms (a client's feedback, the pushes to a sender) it swallows one or two
// of them, not a run of datagrams that lasts for seconds; the mean loss
// stays that of the chain. Moving per datagram only, the runs are as long
// in datagrams as on a busy path.
TEST(NetworkSimulatorTest, OnASparsePathABurstLastsATimeNotARunOfDatagrams) {
  struct Outcome {
    double mean_run = 0;
    int longest_run = 0;
    double lost = 0;
  };
  auto sparse = [](const NetworkSimulator::Config& config) {
    NetworkSimulator sim(config);
    constexpr int kCount = 20000;
    int runs = 0, lost = 0, run = 0;
    Outcome out;
    for (int i = 0; i < kCount; ++i) {
      const bool ok = sim.Submit("x", 60 * static_cast<int64_t>(i));
      if (!ok) {
        ++lost;
        if (run++ == 0) ++runs;
        out.longest_run = std::max(out.longest_run, run);
      } else {
        run = 0;
      }
    }
    out.mean_run = runs == 0 ? 0.0 : static_cast<double>(lost) / runs;
    out.lost = static_cast<double>(lost) / kCount;
    return out;
  };
  NetworkSimulator::Config timed;
  timed.bursty = true;
  timed.good_to_bad = 0.02;
  timed.bad_to_good = 0.3;
  timed.seed = 64;
  NetworkSimulator::Config per_datagram = timed;
  per_datagram.burst_step_ms = 0;

  const Outcome a = sparse(timed);
  EXPECT_NEAR(timed.MeanBurstyLoss(), a.lost, 0.02);
  EXPECT_LT(a.mean_run, 1.5);
  EXPECT_LE(a.longest_run, 5);
  const Outcome b = sparse(per_datagram);
  EXPECT_NEAR(per_datagram.MeanBurstyLoss(), b.lost, 0.02);
  EXPECT_GT(b.mean_run, 3.0);
  EXPECT_GT(b.longest_run, 10);
}

TEST(NetworkSimulatorTest, DelayAndJitterKeepTheOrderWithoutReordering) {
  NetworkSimulator::Config config;
  config.delay_ms = 25;
  config.jitter_ms = 30;
  NetworkSimulator sim(config);
  const Trace run = Drive(sim, 2000, 1);
  ASSERT_EQ(2000u, run.arrived.size());
  for (size_t i = 0; i < run.arrived.size(); ++i) {
    EXPECT_EQ(static_cast<int>(i), run.arrived[i].second);
    const int64_t sent_at = static_cast<int64_t>(i);
    EXPECT_GE(run.arrived[i].first - sent_at, 25);
    // Waiting behind an earlier datagram never adds more than its jitter.
    EXPECT_LE(run.arrived[i].first - sent_at, 25 + 30);
  }
  // Jitter does spread the arrivals.
  int64_t shortest = 1000, longest = 0;
  for (size_t i = 0; i < run.arrived.size(); ++i) {
    const int64_t d = run.arrived[i].first - static_cast<int64_t>(i);
    shortest = std::min(shortest, d);
    longest = std::max(longest, d);
  }
  EXPECT_GT(longest - shortest, 20);
}

TEST(NetworkSimulatorTest, ReorderingLetsLaterDatagramsOvertakeAndDuplicationDeliversTwice) {
  NetworkSimulator::Config config;
  config.delay_ms = 10;
  config.reorder = 0.1;
  config.reorder_ms = 15;
  config.duplicate = 0.05;
  NetworkSimulator sim(config);
  const Trace run = Drive(sim, 2000, 2);
  const auto stats = sim.stats();
  EXPECT_EQ(2000u + stats.duplicated, run.arrived.size());
  EXPECT_NEAR(100.0, static_cast<double>(stats.duplicated), 40.0);
  int out_of_order = 0;
  std::vector<int> seen(2000, 0);
  for (size_t i = 0; i < run.arrived.size(); ++i) {
    ++seen[run.arrived[i].second];
    if (i > 0 && run.arrived[i].second < run.arrived[i - 1].second) ++out_of_order;
  }
  EXPECT_GT(out_of_order, 100);
  for (int n : seen) EXPECT_TRUE(n == 1 || n == 2);
}

TEST(NetworkSimulatorTest, RateCapHoldsTheThroughputAndDropsWhenTheQueueIsFull) {
  NetworkSimulator::Config config;
  config.rate_bps = 800000;  // 100 bytes per ms
  config.queue_ms = 200;
  NetworkSimulator sim(config);
  // 1000-byte datagrams every 5 ms offered at twice the rate.
  const Trace run = Drive(sim, 2000, 5, 1000);
  ASSERT_FALSE(run.arrived.empty());
  // Over any 1000 ms, no more than the rate (plus one datagram).
  size_t first = 0;
  for (size_t last = 0; last < run.arrived.size(); ++last) {
    while (run.arrived[last].first - run.arrived[first].first >= 1000) ++first;
    EXPECT_LE((last - first + 1) * 1000, 100000u + 1000u);
  }
  // A full queue drops, about half of what was offered.
  const auto stats = sim.stats();
  EXPECT_NEAR(1000.0, static_cast<double>(stats.queue_dropped), 50.0);
  // The backlog never exceeds the queue limit.
  for (const auto& [t, n] : run.arrived) EXPECT_LE(t - n * 5, 200 + 10);
}

// Datagrams that do not fill whole milliseconds of the link (1200 bytes at 3
// Mbit/s take 3.2 ms) pass at the rate itself, and a step of the rate holds
// from the datagram after it.
TEST(NetworkSimulatorTest, TheRateHoldsForDatagramsOfAnySizeAndStepsWhenChanged) {
  NetworkSimulator::Config config;
  config.rate_bps = 3000000;
  config.queue_ms = 5000;
  NetworkSimulator sim(config);
  struct Case {
    uint64_t rate_bps;
    int64_t from_ms;
  };
  for (const Case& c : {Case{3000000, 0}, Case{600000, 20000}, Case{3000000, 40000}}) {
    sim.SetRateBps(c.rate_bps);
    // Offered at twice the rate for ten seconds.
    const int64_t every_us = static_cast<int64_t>(1200ull * 8 * 1000000 / (2 * c.rate_bps));
    uint64_t bits = 0;
    int64_t last_ms = c.from_ms;
    for (int64_t at_us = 0; at_us < 10000000; at_us += every_us) {
      sim.Submit(Numbered(0, 1200), c.from_ms + at_us / 1000);
    }
    for (int64_t t = c.from_ms; t < c.from_ms + 10000; ++t) {
      for (const std::string& d : sim.Release(t)) {
        bits += d.size() * 8;
        last_ms = t;
      }
    }
    // The queue drains between the cases.
    while (sim.InFlight() > 0) sim.Release(sim.NextDueMs());
    const double seconds = static_cast<double>(last_ms - c.from_ms) / 1000.0;
    EXPECT_NEAR(static_cast<double>(bits) / seconds, static_cast<double>(c.rate_bps),
                0.02 * static_cast<double>(c.rate_bps))
        << c.rate_bps;
  }
}

TEST(NetworkSimulatorTest, TheSameSeedGivesTheSameRunAndAnotherSeedAnother) {
  NetworkSimulator::Config config;
  config.loss = 0.1;
  config.delay_ms = 20;
  config.jitter_ms = 10;
  config.reorder = 0.05;
  config.duplicate = 0.02;
  NetworkSimulator a(config), b(config);
  config.seed = 2;
  NetworkSimulator c(config);
  const Trace ra = Drive(a, 3000, 1), rb = Drive(b, 3000, 1), rc = Drive(c, 3000, 1);
  EXPECT_EQ(ra.arrived, rb.arrived);
  EXPECT_EQ(ra.sent_ok, rb.sent_ok);
  EXPECT_NE(ra.arrived, rc.arrived);
}

TEST(NetworkSimulatorTest, NothingComesOutBeforeItIsDue) {
  NetworkSimulator::Config config;
  config.delay_ms = 50;
  NetworkSimulator sim(config);
  EXPECT_EQ(-1, sim.NextDueMs());
  ASSERT_TRUE(sim.Submit("a", 100));
  EXPECT_EQ(150, sim.NextDueMs());
  EXPECT_TRUE(sim.Release(149).empty());
  EXPECT_EQ(1u, sim.InFlight());
  EXPECT_EQ(std::vector<std::string>{"a"}, sim.Release(150));
  EXPECT_EQ(0u, sim.InFlight());
}

}  // namespace
}  // namespace zomirel::test
