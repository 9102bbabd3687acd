/*
 * Checks the binary delay estimator with synthetic 32-bit words whose true lag is known. The lag
 * tests push random far words into a deque, newest in front, take the near word from a chosen
 * position in it and feed both to the estimator block by block; the estimate has to settle on that
 * position plus the lookahead. Other tests read or overwrite the estimator's fields directly to
 * pin down a single decision or a reset. No estimator is shared between tests, and every generator
 * has a fixed seed, so a failure repeats.
 */
#include "modules/libAecmaec/BinaryDelayEstimator.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "tests/support/WebRtcOracle.h"

namespace zomirel {
namespace binary_delay_estimator_test {

TEST(BinaryDelayEstimatorTest, BitCounts) {
  EXPECT_EQ(DelayEstimator_BitCount(0u), 0);
  EXPECT_EQ(DelayEstimator_BitCount(0xFFFFFFFFu), 32);
  EXPECT_EQ(DelayEstimator_BitCount(0x80000001u), 2);
  EXPECT_EQ(DelayEstimator_BitCountXor(0xF0F0F0F0u, 0x0F0F0F0Fu), 32);
  EXPECT_EQ(DelayEstimator_BitCountXor(0x12345678u, 0x12345678u), 0);
  EXPECT_EQ(DelayEstimator_BitCountXorMasked(0xFF000001u, 0x00000000u, 8), 1) << "top 8 bits ignored";
  EXPECT_EQ(DelayEstimator_BitCountXorMasked(0xFF000001u, 0x00000000u, 0), 9);
  // A shift by 32 is undefined in C++ for a 32-bit word, so this result cannot come from a plain
  // shift.
  EXPECT_EQ(DelayEstimator_BitCountXorMasked(0xFFFFFFFFu, 0u, 32), 0);
}

TEST(BinaryDelayEstimatorTest, MeanEstimatorRoundsTowardTheMean) {
  // The magnitude is shifted, not the signed difference: -33 at shift 1 moves the mean by 33 >> 1
  // = 16 to -16, where an arithmetic shift of -33 would give -17. A difference below 2^shift moves
  // nothing, so 15 at shift 4 leaves the mean where it was from either side, while 10240 >> 13
  // still gives 1.
  struct {
    int32_t value, shift, mean, expected;
  } cases[] = {{100, 4, 0, 6}, {0, 4, 100, 94}, {15, 4, 0, 0}, {0, 4, 15, 15}, {-33, 1, 0, -16}, {10240, 13, 0, 1}};
  for (const auto& c : cases) {
    int32_t mean = c.mean;
    DelayEstimator_MeanEstimator(c.value, c.shift, &mean);
    EXPECT_EQ(mean, c.expected) << c.value << " " << c.shift << " " << c.mean;
  }
}

TEST(BinaryDelayEstimatorTest, CreateChecksTheRange) {
  EXPECT_EQ(BinaryDelayEstimator_Create(-1, 5), nullptr);
  EXPECT_EQ(BinaryDelayEstimator_Create(5, -1), nullptr);
  EXPECT_EQ(BinaryDelayEstimator_Create(1, 0), nullptr);
  BinaryDelayEstimator* e = BinaryDelayEstimator_Create(1, 1);
  ASSERT_NE(e, nullptr);
  BinaryDelayEstimator_Init(e);
  EXPECT_EQ(e->history_size, 2);
  EXPECT_EQ(e->near_history_size, 2);
  // Index 2 equals history_size: the array has one entry more than there are delays, and Init has
  // to fill that one too. In Q9, 10240 is 20 differing bits (20 * 512).
  EXPECT_EQ(e->mean_bit_counts[2], 10240);
  EXPECT_EQ(e->compare_delay, 2);
  EXPECT_EQ(e->last_delay, -2);
  BinaryDelayEstimator_Free(e);
  BinaryDelayEstimator_Free(nullptr);
}

// Random far words; the near word is the far word of `lag` blocks ago with a
// few bits flipped.
TEST(BinaryDelayEstimatorTest, FindsTheLagOfRandomWords) {
  // The largest expected estimate, 23 + 3 = 26, stays well inside the history of 40 + 3 = 43
  // delays.
  for (int lookahead : {0, 3}) {
    for (int lag : {0, 7, 23}) {
      BinaryDelayEstimator* e = BinaryDelayEstimator_Create(40, lookahead);
      ASSERT_NE(e, nullptr);
      BinaryDelayEstimator_Init(e);
      std::mt19937 rng(static_cast<uint32_t>(lag * 10 + lookahead));
      std::deque<uint32_t> past(64, 0u);
      int32_t estimate = -2;
      for (int block = 0; block < 1500; ++block) {
        const uint32_t far = static_cast<uint32_t>(rng());
        past.push_front(far);
        past.pop_back();
        // Exactly one bit is flipped, so the words differ in 1 bit of 32 at the true lag, against
        // about 16 for unrelated random words.
        const uint32_t near = past[lag] ^ (1u << (rng() % 32));
        estimate = BinaryDelayEstimator_Process(e, far, near);
        if (block < 50) {
          EXPECT_EQ(estimate, -2) << "too early for an estimate";
        }
      }
      // The near end is compared as it was `lookahead` blocks ago.
      EXPECT_EQ(estimate, lag + lookahead) << "lag " << lag << " lookahead " << lookahead;
      BinaryDelayEstimator_Free(e);
    }
  }
}

// A strong histogram bin without a distinct valley in the counts does not
// move an estimate that stands.
TEST(BinaryDelayEstimatorTest, HistogramAloneNeverAccepts) {
  BinaryDelayEstimator* e = BinaryDelayEstimator_Create(30, 0);
  BinaryDelayEstimator_Init(e);
  std::mt19937 rng(11);
  std::deque<uint32_t> past(64, 0u);
  for (int block = 0; block < 800; ++block) {
    past.push_front(static_cast<uint32_t>(rng()));
    past.pop_back();
    BinaryDelayEstimator_Process(e, past[0], past[5]);
  }
  // The state forged below only tests something if a delay already stands, hence the hard stop
  // here.
  ASSERT_EQ(e->last_delay, 5);
  // In Q9, 8000 is about 15.6 differing bits and the 7500 below about 14.6, so delay 12 is better
  // than the rest by only one bit.
  for (int i = 0; i <= 30; ++i) e->mean_bit_counts[i] = 8000;
  e->mean_bit_counts[12] = 7500;  // a shallow valley: no instantaneous estimate
  e->histogram[12] = 3000.0f;
  e->last_candidate_delay = 12;
  e->candidate_hits = 50;
  // Using one word for both ends makes this block favour delay 0; neither that nor the forged
  // candidate 12 may replace 5.
  const uint32_t w = static_cast<uint32_t>(rng());
  EXPECT_EQ(BinaryDelayEstimator_Process(e, w, w), 5);
  BinaryDelayEstimator_Free(e);
}

// Without the histogram the decision is the published instantaneous one:
// block for block the same estimate as the published estimator on words
// that always carry far-end content.
TEST(BinaryDelayEstimatorTest, AgreesWithThePublishedEstimatorWithoutHistogram) {
  test::WebRtcOracle& oracle = test::WebRtcOracle::Get();
  if (!oracle.loaded()) GTEST_SKIP() << "oracle library missing: " << oracle.error();
  auto create_far = oracle.Function<void* (*)(int)>("WebRtc_CreateBinaryDelayEstimatorFarend");
  auto init_far = oracle.Function<void (*)(void*)>("WebRtc_InitBinaryDelayEstimatorFarend");
  auto add_far = oracle.Function<void (*)(void*, uint32_t)>("WebRtc_AddBinaryFarSpectrum");
  auto free_far = oracle.Function<void (*)(void*)>("WebRtc_FreeBinaryDelayEstimatorFarend");
  auto create = oracle.Function<void* (*)(void*, int)>("WebRtc_CreateBinaryDelayEstimator");
  auto init = oracle.Function<void (*)(void*)>("WebRtc_InitBinaryDelayEstimator");
  auto process = oracle.Function<int (*)(void*, uint32_t)>("WebRtc_ProcessBinarySpectrum");
  auto free_core = oracle.Function<void (*)(void*)>("WebRtc_FreeBinaryDelayEstimator");
  // A failed lookup has to stop the test here, before a null function pointer is called.
  ASSERT_TRUE(create_far && init_far && add_far && free_far && create && init && process && free_core);
  for (int lookahead : {0, 2}) {
    constexpr int kHistory = 32;
    void* far_end = create_far(kHistory);
    void* theirs = create(far_end, lookahead);
    ASSERT_TRUE(far_end && theirs);
    init_far(far_end);
    init(theirs);
    // history_size is the maximum delay plus the lookahead, so the lookahead is taken off to give
    // both sides 32 delays: 30 + 2 for a lookahead of 2.
    BinaryDelayEstimator* ours = BinaryDelayEstimator_Create(kHistory - lookahead, lookahead);
    BinaryDelayEstimator_Init(ours);
    ours->robust_validation_enabled = 0;
    std::mt19937 rng(static_cast<uint32_t>(77 + lookahead));
    std::deque<uint32_t> past(64, 1u);
    int changes = 0, previous = -2;
    // The lag is 0, 5, 10, 15 and 20 from blocks 0, 700, 1400, 2100 and 2800 on.
    for (int block = 0; block < 3000; ++block) {
      // The lag wanders, so that the estimate has to follow.
      const int lag = (block / 700) * 5 % 25;
      past.push_front(static_cast<uint32_t>(rng()) | 1u);
      past.pop_back();
      // In 40 of every 300 blocks the near word is unrelated noise, so the two estimators must
      // also agree while the evidence fades.
      const uint32_t near = block % 300 < 40 ? static_cast<uint32_t>(rng()) : past[lag] ^ (1u << (rng() % 32));
      // The oracle takes the far word in a call of its own, which must come first so that both
      // sides compare against the same newest word.
      add_far(far_end, past[0]);
      const int expected = process(theirs, near);
      const int got = BinaryDelayEstimator_Process(ours, past[0], near);
      ASSERT_EQ(got, expected) << "block " << block << " lookahead " << lookahead;
      // As previous starts at -2, the first accepted delay counts as a change too.
      if (got != previous) ++changes;
      previous = got;
    }
    EXPECT_GE(changes, 3) << "the estimate moved with the lag";
    BinaryDelayEstimator_Free(ours);
    free_core(theirs);
    free_far(far_end);
  }
}

TEST(BinaryDelayEstimatorTest, EmptyFarWordsNeverMoveTheEstimate) {
  BinaryDelayEstimator* e = BinaryDelayEstimator_Create(30, 0);
  BinaryDelayEstimator_Init(e);
  std::mt19937 rng(4);
  // The near words are random here, yet the smoothed counts must keep their starting value exactly
  // in all 31 entries: a block without far-end content is no evidence for any delay.
  for (int block = 0; block < 2000; ++block) EXPECT_EQ(BinaryDelayEstimator_Process(e, 0u, rng()), -2);
  for (int i = 0; i <= 30; ++i) EXPECT_EQ(e->mean_bit_counts[i], 10240);
  BinaryDelayEstimator_Free(e);
}

TEST(BinaryDelayEstimatorTest, ResetHistoryForgetsOnlyTheSmoothedCounts) {
  BinaryDelayEstimator* e = BinaryDelayEstimator_Create(10, 0);
  BinaryDelayEstimator_Init(e);
  std::mt19937 rng(2);
  for (int block = 0; block < 500; ++block) {
    const uint32_t w = rng();
    BinaryDelayEstimator_Process(e, w, w);
  }
  ASSERT_EQ(e->last_delay, 0);
  BinaryDelayEstimator_ResetHistory(e);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(e->mean_bit_counts[i], 10240);
  EXPECT_EQ(e->minimum_probability, 16384);
  // The standing delay and its histogram survive, so a reset does not send the estimate back to
  // -2.
  EXPECT_EQ(e->last_delay, 0);
  EXPECT_GT(e->histogram[0], 0.0f);
  BinaryDelayEstimator_Free(e);
}

}  // namespace
}  // namespace zomirel
