/*
 * Feeds the unwrapper short input sequences and checks each 64-bit result, for both ready-made
 * configurations and for state written into the fields by hand. As every result depends on the one
 * before it, the order of the steps is part of each test.
 */
#include "qumo/src/Misc/QumoSeqNumUnwrapper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "basic/utils/zog_logger.h"
#include "tests/support/LogCapture.h"

namespace zomirel {
namespace qumo_seq_num_unwrapper_test {

using Steps = std::vector<std::pair<uint64_t, uint64_t>>;  // input, expected

// Takes the unwrapper by value, so each call runs its steps on its own copy.
void Expect(QumoSeqNumUnwrapper u, const Steps& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].second, u.Unwrap(steps[i].first)) << "step " << i;
  }
}

TEST(QumoSeqNumUnwrapperTest, SequenceNumbersStepForwardBackAndAcrossTheWrap) {
  Expect(QumoSeqNumUnwrapper::ForSequenceNumbers(),
      {{5, 4294967301ULL},
       {7, 4294967303ULL},
       {3, 4294967299ULL},            // step back
       {4294967290ULL, 4294967290ULL},  // late, from before the wrap
       {2, 4294967298ULL}});
  Expect(QumoSeqNumUnwrapper::ForSequenceNumbers(),
      {{4294967295ULL, 8589934591ULL}, {0, 8589934592ULL}, {1, 8589934593ULL}});
}

TEST(QumoSeqNumUnwrapperTest, FrameIndicesWrapFrom65535To256) {
  // 256 is offset 0, and the first result lies one period above the offset.
  Expect(QumoSeqNumUnwrapper::ForFrameIndices(), {{256, 65280}});
  Expect(QumoSeqNumUnwrapper::ForFrameIndices(), {{65535, 65280 + 65279}, {256, 65280 + 65280}});
}

TEST(QumoSeqNumUnwrapperTest, OutOfRangeIsLoggedAndChangesNothing) {
  test::LogCapture log;
  auto u = QumoSeqNumUnwrapper::ForFrameIndices();
  EXPECT_EQ(65280u + 44, u.Unwrap(300));
  EXPECT_EQ(0u, u.Unwrap(100));
  EXPECT_EQ(0u, u.Unwrap(65536));
  EXPECT_TRUE(log.Has(kZoLogError, "value is out of range. value=100, min_wrap=256, max_wrap=65535"));
  // 301 has offset 45; had 100 or 65536 been stored, the step would start from another value.
  EXPECT_EQ(65280u + 45, u.Unwrap(301));  // still relative to 300
}

TEST(QumoSeqNumUnwrapperTest, KeepEpochContinuesAboveThePreviousValues) {
  auto u = QumoSeqNumUnwrapper::ForFrameIndices();
  u.last_unwrapped = 130560;
  u.keep_epoch = true;
  EXPECT_EQ(195884u, u.Unwrap(300));

  // A restart part-way through an epoch rounds down to its start.
  u.has_last = false;
  // last_unwrapped is 195884 here and rounds down to 3 × 65280 = 195840.
  u.Unwrap(256 + 10);  // 65280 + 195840 + 10
  EXPECT_EQ(195840u + 65280 + 10, u.last_unwrapped);
}

TEST(QumoSeqNumUnwrapperTest, StepBelowZeroIsLoggedAndWraps) {
  test::LogCapture log;
  auto u = QumoSeqNumUnwrapper::ForSequenceNumbers();
  // Sets up a state in which a step back of 6 is larger than the last result of 5.
  u.has_last = true;
  u.last_value = 10;
  u.last_unwrapped = 5;
  EXPECT_EQ(UINT64_MAX, u.Unwrap(4));  // 5 − 6, modulo 2^64
  EXPECT_TRUE(log.Has(kZoLogError, "unwrap error! last_value=10, last_unwrapped=5, value=4"));
}

}  // namespace
}  // namespace zomirel
