/*
 * Checks how arrival timing becomes a target level, and how limits, extra delay and peaks change
 * it. Most tests share a fixture with a real peak detector and feed packets by moving the tick
 * timer before each Update. The peak tests replace the detector with one that reports a chosen
 * height and call CalculateTargetLevel directly, so they work from the histogram as Reset leaves
 * it. Expected levels are in 1/256 packets.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DelayManager.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace zomirel {
namespace delay_manager_test {

constexpr int32_t kRate = 48000;

// A detector that reports the peak a test sets.
class FixedPeakDetector : public DelayPeakDetector {
 public:
  // The base class is still constructed normally; only the three answers the manager reads for
  // peaks are replaced.
  explicit FixedPeakDetector(const TickTimer* timer) : DelayPeakDetector(timer) {}
  bool Update(int32_t, int32_t) override { return found; }
  bool peak_found() const override { return found; }
  int32_t MaxPeakHeight() const override { return height; }
  bool found = false;
  int32_t height = -1;
};

class DelayManagerTest : public ::testing::Test {
 protected:
  // Room for 50 packets at first; setting a packet length recomputes it from the maximum delay.
  DelayManagerTest() : detector_(&timer_), manager_(50, &detector_, &timer_) {}

  // A 20 ms packet with the internal numbering (10 per packet), `ticks`
  // decode cycles after the previous one.
  void Arrive(int packet, int ticks) {
    // The timer moves before the packet arrives, so the ticks count as waiting time for this
    // packet.
    timer_.Increment(static_cast<uint64_t>(ticks));
    ASSERT_EQ(manager_.Update(static_cast<uint16_t>(packet * 10), static_cast<uint32_t>(packet) * 960u, kRate), 0);
  }

  TickTimer timer_;
  DelayPeakDetector detector_;
  DelayManager manager_;
};

TEST_F(DelayManagerTest, ResetHistogramSumsToOne) {
  const auto& iat = manager_.iat_vector();
  ASSERT_EQ(iat.size(), 65u);
  // 16386 halved is 8193, one more than half of 16384. That extra unit makes up for the series
  // stopping at 1.
  EXPECT_EQ(iat[0], 8193 << 16);
  EXPECT_EQ(iat[1], 4096 << 16);
  EXPECT_EQ(iat[13], 1 << 16);
  EXPECT_EQ(iat[14], 0);
  int64_t sum = 0;
  for (int32_t p : iat) sum += p;
  EXPECT_EQ(sum, int64_t{1} << 30);
  EXPECT_EQ(manager_.TargetLevel(), 1024);
  EXPECT_EQ(manager_.LimitedTargetLevel(), 4);
  // A rate of zero is refused before anything is recorded.
  EXPECT_EQ(manager_.Update(0, 0, 0), -1);
}

TEST_F(DelayManagerTest, LateArrivalLandsInTwoMillisecondBins) {
  manager_.SetPacketAudioLength(20);
  Arrive(0, 0);  // primes the clock only
  Arrive(1, 6);  // 40 ms late: (60 / 2) - 9 skipped numbers
  // The forgetting factor is still 0, so the whole weight moves to this bin.
  EXPECT_EQ(manager_.iat_vector()[21], 1 << 30);  // first update forgets everything
  EXPECT_EQ(manager_.iat_vector()[1], 0);
}

TEST_F(DelayManagerTest, SequenceGapIsTakenOffTheArrivalTime) {
  // Plain numbering: three lost packets and an arrival four packets later.
  ASSERT_EQ(manager_.SetPacketAudioLength(20), 0);
  timer_.Increment(1);
  ASSERT_EQ(manager_.Update(100, 0, kRate), 0);
  // Eight ticks are 80 ms, four packet lengths; less the three missing numbers that leaves 1.
  timer_.Increment(8);
  ASSERT_EQ(manager_.Update(104, 4 * 960, kRate), 0);
  EXPECT_EQ(manager_.iat_vector()[1], 1 << 30);
  // Reordered: one packet back, on time, counts two more.
  ASSERT_EQ(manager_.Update(103, 3 * 960, kRate), 0);
  // No time has passed, so the count is 0 + 2. Only part of the weight moves now, hence the loose
  // check.
  EXPECT_GT(manager_.iat_vector()[2], 0);
}

TEST_F(DelayManagerTest, EvenArrivalsWithMinimumDelay) {
  ASSERT_EQ(manager_.SetPacketAudioLength(20), 0);
  // Accepted because 200 ms is below both the 1024 ms maximum and three quarters of the buffer.
  ASSERT_TRUE(manager_.SetMinimumDelay(200));
  Arrive(0, 0);
  // Two ticks are 20 ms, or ten lengths of 2 ms; less nine skipped numbers that makes 1 each time.
  for (int i = 1; i <= 200; ++i) Arrive(i, 2);
  EXPECT_GT(manager_.iat_vector()[1], (1 << 30) - (1 << 24));
  EXPECT_EQ(manager_.BaseTargetLevel(), 1);
  EXPECT_EQ(manager_.TargetLevel(), 2560);
  EXPECT_EQ(manager_.LimitedTargetLevel(), 2560);
  // One packet of 20 ms: the minimum delay is not part of this figure.
  EXPECT_EQ(manager_.LeastRequiredDelayMs(), 20);
  int32_t lower = 0, higher = 0;
  manager_.BufferLimits(&lower, &higher);
  EXPECT_EQ(lower, 1920);
  EXPECT_EQ(higher, 2560);  // lower + one 20 ms window is below the target
  EXPECT_NEAR(manager_.EstimatedClockDriftPpm(), 0.0, 20000.0);

  // The extra delay is added on top of the limited target, within the buffer.
  manager_.SetAddedDelay(100);
  Arrive(201, 2);
  EXPECT_EQ(manager_.LimitedTargetLevel(), 2560);
  EXPECT_EQ(manager_.TargetLevel(), 2560 + 5 * 256);
  manager_.SetAddedDelay(5000);
  Arrive(202, 2);
  // Three quarters of the buffer, which the 1024 ms maximum made 51 packets.
  EXPECT_EQ(manager_.TargetLevel(), 51 * 256 * 3 / 4);
}

TEST_F(DelayManagerTest, LimitProbabilityIsTakenOnlyInsideItsRange) {
  // Must exist before the refused calls so that it catches their warnings.
  test::LogCapture log;
  EXPECT_EQ(manager_.limit_probability_q30(), DelayManager::kDefaultLimitProbabilityQ30);
  manager_.SetLimitProbability(0.95);
  EXPECT_EQ(manager_.limit_probability_q30(), 53687091);
  manager_.SetLimitProbability(0.99);
  EXPECT_EQ(manager_.limit_probability_q30(), 10737418);
  // Both ends of the range are excluded, and a refused value leaves 0.99 in force.
  manager_.SetLimitProbability(0.5);
  manager_.SetLimitProbability(0.995);
  EXPECT_EQ(manager_.limit_probability_q30(), 10737418);
  EXPECT_TRUE(log.Contains(" AudioEngine: set limit probability with invalid 0.500000 range[0.5,0.995]"));
  EXPECT_TRUE(log.Contains(" AudioEngine: set limit probability with invalid 0.995000 range[0.5,0.995]"));
}

TEST(DelayManagerPeakTest, PeakHeightIsBlendedIntoTheTarget) {
  struct Case {
    double probability;  // chooses the base from the reset histogram
    int32_t base;
    int32_t height;
    float divisor;
    int32_t target;
  };
  // With base 6 the heights step through all three divisors. The last row has a peak below the
  // base, which must leave the target at 4.
  const Case cases[] = {
      {0.99, 6, 13, 1.5f, 10}, {0.99, 6, 12, 1.25f, 10}, {0.99, 6, 11, 1.0f, 11},
      {0.95, 4, 12, 1.5f, 9},  {0.95, 4, 3, 1.0f, 4},
  };
  for (const Case& c : cases) {
    TickTimer timer;
    FixedPeakDetector detector(&timer);
    DelayManager manager(50, &detector, &timer);
    manager.SetLimitProbability(c.probability);
    detector.found = true;
    detector.height = c.height;
    EXPECT_EQ(manager.CalculateTargetLevel(1), c.target << 8) << c.height;
    EXPECT_EQ(manager.BaseTargetLevel(), c.base);
    // At or below the base the divisor is not used.
    if (c.height > c.base) {
      EXPECT_EQ(DelayManager::PeakBlendDivisor(c.height, c.base), c.divisor);
    }
  }
}

TEST(DelayManagerPeakTest, ExpireWindowShrinksByTheBlendedPeak) {
  TickTimer timer;
  FixedPeakDetector detector(&timer);
  DelayManager manager(50, &detector, &timer);
  // The reduction is in milliseconds, so it needs a packet length.
  manager.SetPacketAudioLength(20);
  EXPECT_EQ(manager.GetExpireWindow(), 300);
  manager.SetExpireWindow(820);  // above 4/5 of the 1024 ms maximum
  EXPECT_EQ(manager.GetExpireWindow(), 300);
  manager.SetExpireWindow(400);
  // Runs while no peak is reported, so it settles only the base.
  manager.CalculateTargetLevel(1);  // base 4
  detector.found = true;
  detector.height = 12;  // (12 - 4) x 20 / 1.5 = 106
  EXPECT_EQ(manager.GetExpireWindow(), 294);
  // (40 - 4) x 20 / 1.5 = 480 is more than the 400 ms window, so the result stops at zero.
  detector.height = 40;
  EXPECT_EQ(manager.GetExpireWindow(), 0);
}

TEST_F(DelayManagerTest, DelayRangeChecks) {
  EXPECT_EQ(manager_.SetPacketAudioLength(0), -1);
  ASSERT_EQ(manager_.SetPacketAudioLength(20), 0);
  // 1200 / 20 makes room for 60 packets, which the minimum delay checks below depend on.
  EXPECT_TRUE(manager_.SetMaximumDelay(1200));
  EXPECT_EQ(manager_.max_packets_in_buffer(), 60u);
  EXPECT_FALSE(manager_.SetMinimumDelay(1300));  // above the maximum
  EXPECT_TRUE(manager_.SetMinimumDelay(900));    // 3/4 of 60 packets
  EXPECT_FALSE(manager_.SetMinimumDelay(901));
  // The order matters: 800 is refused only because the minimum is now 900.
  EXPECT_FALSE(manager_.SetMaximumDelay(800));  // below the minimum
  EXPECT_FALSE(manager_.SetMaximumDelay(10));
  EXPECT_TRUE(manager_.SetMaximumDelay(0));
  // With no maximum in force, the new length leaves the capacity alone until the next limit is
  // set.
  ASSERT_EQ(manager_.SetPacketAudioLength(40), 0);
  EXPECT_TRUE(manager_.SetMaximumDelay(2000));
  // 2000 / 40 = 50, worked out with the new packet length.
  EXPECT_EQ(manager_.max_packets_in_buffer(), 50u);
}

}  // namespace
}  // namespace zomirel
