#include "basic/utils/BitrateCounter.h"

#include <gtest/gtest.h>

#include "tests/support/FakeClock.h"

namespace zomirel {
namespace bitrate_counter_test {

constexpr float kUntouched = -7.0f;

class BitrateCounterTest : public ::testing::Test {
 protected:
  // 50000 bytes seen over a full 1000 ms window: 400000 bits per second.
  void MeasureFourHundredKbps(BitrateCounter& counter) {
    counter.Update(50000);
    clock_.AdvanceMs(999);
  }

  test::FakeClock clock_;
};

TEST_F(BitrateCounterTest, NewCounterLetsAnythingThroughAndLeavesTheRatio) {
  BitrateCounter counter(1000);
  counter.SetMaxRate(1);
  for (uint64_t size : {uint64_t{0}, uint64_t{1500}, uint64_t{1} << 32}) {
    float ratio = kUntouched;
    EXPECT_TRUE(counter.CanSend(size, &ratio)) << size;
    EXPECT_EQ(ratio, kUntouched);
  }
}

// A window less than half seen measures no rate, but what it holds still
// counts: a burst at the start of a budget's life is held to the maximum.
TEST_F(BitrateCounterTest, YoungWindowSpreadsWhatItHoldsOverTheWholeWindow) {
  BitrateCounter counter(1000);
  counter.SetMaxRate(500000);
  counter.Update(50000);  // 400000 bits over the 1000 ms window
  clock_.AdvanceMs(10);
  float ratio = kUntouched;
  EXPECT_FALSE(counter.CanSend(12500, &ratio));
  EXPECT_FLOAT_EQ(ratio, 1.0f);
  EXPECT_TRUE(counter.CanSend(12499, &ratio));
  EXPECT_FLOAT_EQ(ratio, 499992.0f / 500000.0f);

  // A run of small sends each asked first cannot pass the maximum together.
  BitrateCounter burst(1000);
  burst.SetMaxRate(100000);
  int sent = 0;
  for (int i = 0; i < 100; ++i) {
    if (!burst.CanSend(1200, nullptr)) continue;
    burst.Update(1200);
    ++sent;
  }
  EXPECT_EQ(sent, 10) << "a maximum of 12500 bytes a second holds ten of 1200";
}

TEST_F(BitrateCounterTest, ZeroMaximumRefusesEverything) {
  BitrateCounter counter(1000);
  counter.SetMaxRate(0);
  float ratio = kUntouched;
  EXPECT_FALSE(counter.CanSend(0, &ratio));
  MeasureFourHundredKbps(counter);
  EXPECT_FALSE(counter.CanSend(1, &ratio));
  EXPECT_EQ(ratio, kUntouched);
}

TEST_F(BitrateCounterTest, RatioOfProjectedToMaximumDecides) {
  BitrateCounter counter(1000);
  EXPECT_EQ(counter.Update(0), 0);
  MeasureFourHundredKbps(counter);
  counter.SetMaxRate(500000);

  struct Case {
    uint64_t size;
    bool can_send;
    float ratio;
  };
  const Case cases[] = {
      {12500, false, 1.0f},                 // 400000 + 100000 reaches the maximum
      {12499, true, 499992.0f / 500000.0f}, // 8 bits below it
      {0, true, 0.8f},
      {37500, false, 1.4f},
  };
  for (const Case& c : cases) {
    float ratio = kUntouched;
    EXPECT_EQ(counter.CanSend(c.size, &ratio), c.can_send) << c.size;
    EXPECT_FLOAT_EQ(ratio, c.ratio) << c.size;
  }

  // Asking does not count the packet; sending it does.
  float ratio = kUntouched;
  EXPECT_TRUE(counter.CanSend(12499, &ratio));
  counter.Update(12499);
  EXPECT_FALSE(counter.CanSend(12499, &ratio));
}

TEST_F(BitrateCounterTest, CountsLeaveTheWindowWithTheClock) {
  BitrateCounter counter(1000);
  counter.SetMaxRate(500000);
  MeasureFourHundredKbps(counter);
  float ratio = kUntouched;
  EXPECT_FALSE(counter.CanSend(12500, &ratio));
  clock_.AdvanceMs(1);
  ratio = kUntouched;
  EXPECT_TRUE(counter.CanSend(12500, &ratio));
  EXPECT_EQ(ratio, kUntouched) << "an empty window measures nothing";
}

TEST_F(BitrateCounterTest, WindowBeyondTheConstructionWindowOnlyScalesTheProjection) {
  BitrateCounter counter(1000);
  counter.SetMaxRate(500000);
  MeasureFourHundredKbps(counter);
  EXPECT_FALSE(counter.SetWindowSize(2000));

  // The projection now spreads the packet over 2000 ms.
  float ratio = kUntouched;
  EXPECT_FALSE(counter.CanSend(25000, &ratio));
  EXPECT_FLOAT_EQ(ratio, 1.0f);
  EXPECT_TRUE(counter.CanSend(24999, &ratio));

  // The statistics kept their 1000 ms window: the count leaves it on time.
  clock_.AdvanceMs(1);
  ratio = kUntouched;
  EXPECT_TRUE(counter.CanSend(25000, &ratio));
  EXPECT_EQ(ratio, kUntouched);
}

TEST_F(BitrateCounterTest, SmallerWindowMeasuresOverItself) {
  BitrateCounter counter(1000);
  counter.SetMaxRate(1000000);
  counter.Update(10000);
  clock_.AdvanceMs(400);
  counter.Update(10000);
  clock_.AdvanceMs(100);
  // Only the second count is left: 10000 bytes over 500 ms = 160000 bps.
  EXPECT_TRUE(counter.SetWindowSize(500));
  float ratio = kUntouched;
  EXPECT_TRUE(counter.CanSend(0, &ratio));
  EXPECT_FLOAT_EQ(ratio, 0.16f);
  // And a packet is spread over 500 ms: 5000 bytes add 80000 bps.
  EXPECT_TRUE(counter.CanSend(5000, &ratio));
  EXPECT_FLOAT_EQ(ratio, 0.24f);
}

TEST_F(BitrateCounterTest, ZeroWindowRefusesInsteadOfDividing) {
  BitrateCounter counter(1000);
  MeasureFourHundredKbps(counter);
  EXPECT_FALSE(counter.SetWindowSize(0));
  float ratio = kUntouched;
  EXPECT_FALSE(counter.CanSend(100, &ratio));
  EXPECT_EQ(ratio, kUntouched);
}

}  // namespace
}  // namespace zomirel
