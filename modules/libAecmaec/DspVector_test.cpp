/*
 * Checks the vector helpers in two ways: fixed cases for ties, the most negative values and null
 * or empty input, and a value-for-value comparison with WebRTC signal-processing kernels that the
 * oracle looks up by name. That comparison is skipped when the oracle library is not loaded, so a
 * run without it rests on the fixed cases. The sort is compared with std::sort.
 */
#include "modules/libAecmaec/DspVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tests/support/WebRtcOracle.h"

namespace zomirel {
namespace dsp_vector_test {

using test::WebRtcOracle;

TEST(DspVectorTest, EdgeCases) {
  const int16_t most_negative[] = {-32768};
  EXPECT_EQ(Dsp_MaxAbsInt16(most_negative, 1), 32767);
  EXPECT_EQ(Dsp_MaxAbsInt16(most_negative, 0), -1);
  EXPECT_EQ(Dsp_MaxAbsInt16(nullptr, 4), -1);
  const int32_t most_negative32[] = {INT32_MIN, 5};
  // The magnitude of INT32_MIN is 2147483648, one above the cap, so INT32_MAX comes back.
  EXPECT_EQ(Dsp_MaxAbsInt32(most_negative32, 2), INT32_MAX);
  EXPECT_EQ(Dsp_MaxAbsInt32(nullptr, 2), -1);
  const int16_t ties[] = {3, 7, 7};
  EXPECT_EQ(Dsp_MaxIndexInt16(ties, 3), 1);
  const int16_t low_ties[] = {4, -2, -2};
  EXPECT_EQ(Dsp_MinIndexInt16(low_ties, 3), 1);
  const int16_t abs_ties[] = {1, -9, 9, 3};
  // -9 and 9 have equal magnitude, so the earlier index 1 must win over index 2.
  EXPECT_EQ(Dsp_MaxAbsIndexInt16(abs_ties, 4), 1);

  // Null or empty: the documented sentinels.
  EXPECT_EQ(Dsp_MaxInt16(nullptr, 3), -32768);
  EXPECT_EQ(Dsp_MaxInt32(most_negative32, 0), INT32_MIN);
  EXPECT_EQ(Dsp_MinInt16(ties, 0), 32767);
  EXPECT_EQ(Dsp_MinInt32(nullptr, 1), INT32_MAX);
  EXPECT_EQ(Dsp_MaxAbsIndexInt16(nullptr, 1), -1);
  // A negative length is treated like an empty vector.
  EXPECT_EQ(Dsp_MaxIndexInt32(most_negative32, -1), -1);
  EXPECT_EQ(Dsp_MinIndexInt32(nullptr, 1), -1);
}

// Value for value against the published kernels on generated vectors.
TEST(DspVectorTest, AgreesWithThePublishedKernels) {
  WebRtcOracle& oracle = WebRtcOracle::Get();
  if (!oracle.loaded()) GTEST_SKIP() << "oracle library missing: " << oracle.error();
  // The kernels take their length as size_t, and the index kernels return size_t, which is why
  // those results are cast to int32_t before the comparison.
  auto max_abs = oracle.Function<int16_t (*)(const int16_t*, size_t)>("WebRtcSpl_MaxAbsValueW16C");
  auto max16 = oracle.Function<int16_t (*)(const int16_t*, size_t)>("WebRtcSpl_MaxValueW16C");
  auto min16 = oracle.Function<int16_t (*)(const int16_t*, size_t)>("WebRtcSpl_MinValueW16C");
  auto max_abs_index = oracle.Function<size_t (*)(const int16_t*, size_t)>("WebRtcSpl_MaxAbsIndexW16");
  auto max_index16 = oracle.Function<size_t (*)(const int16_t*, size_t)>("WebRtcSpl_MaxIndexW16");
  auto min_index16 = oracle.Function<size_t (*)(const int16_t*, size_t)>("WebRtcSpl_MinIndexW16");
  auto max_abs32 = oracle.Function<int32_t (*)(const int32_t*, size_t)>("WebRtcSpl_MaxAbsValueW32C");
  auto max32 = oracle.Function<int32_t (*)(const int32_t*, size_t)>("WebRtcSpl_MaxValueW32C");
  auto min32 = oracle.Function<int32_t (*)(const int32_t*, size_t)>("WebRtcSpl_MinValueW32C");
  auto max_index32 = oracle.Function<size_t (*)(const int32_t*, size_t)>("WebRtcSpl_MaxIndexW32");
  auto min_index32 = oracle.Function<size_t (*)(const int32_t*, size_t)>("WebRtcSpl_MinIndexW32");
  // ASSERT rather than EXPECT, because a null function pointer has to end the test before the
  // loops call through it.
  ASSERT_TRUE(max_abs && max16 && min16 && max_abs_index && max_index16 && min_index16 && max_abs32 && max32 &&
              min32 && max_index32 && min_index32);

  // The fixed seed gives the same vectors on each run with the same standard library, so a
  // mismatch can be reproduced.
  std::mt19937 rng(99);
  // Lengths start at 1, so the comparison leaves out empty input; the sentinels are covered by
  // EdgeCases.
  for (int length : {1, 2, 3, 5, 64, 160, 513}) {
    // Amplitude 0 makes all elements equal and amplitude 1 makes many ties, which shows whether
    // both sides pick the same index.
    for (int32_t amplitude : {0, 1, 7, 3000, 32768}) {
      // At amplitude 32768 the range is -32768 to 32767; the upper bound is held back so that the
      // cast to int16_t keeps the value.
      std::uniform_int_distribution<int32_t> value16(-amplitude, std::min(amplitude, 32767));
      std::vector<int16_t> v(length);
      for (auto& x : v) x = static_cast<int16_t>(value16(rng));
      const size_t n = v.size();
      EXPECT_EQ(Dsp_MaxAbsInt16(v.data(), length), max_abs(v.data(), n));
      EXPECT_EQ(Dsp_MaxInt16(v.data(), length), max16(v.data(), n));
      EXPECT_EQ(Dsp_MinInt16(v.data(), length), min16(v.data(), n));
      EXPECT_EQ(Dsp_MaxAbsIndexInt16(v.data(), length), static_cast<int32_t>(max_abs_index(v.data(), n)));
      EXPECT_EQ(Dsp_MaxIndexInt16(v.data(), length), static_cast<int32_t>(max_index16(v.data(), n)));
      EXPECT_EQ(Dsp_MinIndexInt16(v.data(), length), static_cast<int32_t>(min_index16(v.data(), n)));

      // Computed in 64 bits, since 32768 * 65536 = 2147483648 does not fit int32_t. With the upper
      // bound limited, the largest amplitude spans the full int32_t range.
      const int64_t amplitude32 = static_cast<int64_t>(amplitude) * 65536;
      std::uniform_int_distribution<int64_t> value32(-amplitude32, std::min<int64_t>(amplitude32, INT32_MAX));
      std::vector<int32_t> w(length);
      for (auto& x : w) x = static_cast<int32_t>(value32(rng));
      EXPECT_EQ(Dsp_MaxAbsInt32(w.data(), length), max_abs32(w.data(), n));
      EXPECT_EQ(Dsp_MaxInt32(w.data(), length), max32(w.data(), n));
      EXPECT_EQ(Dsp_MinInt32(w.data(), length), min32(w.data(), n));
      EXPECT_EQ(Dsp_MaxIndexInt32(w.data(), length), static_cast<int32_t>(max_index32(w.data(), n)));
      EXPECT_EQ(Dsp_MinIndexInt32(w.data(), length), static_cast<int32_t>(min_index32(w.data(), n)));
    }
  }
}

TEST(DspVectorTest, BubbleSort) {
  // The pair of 2.0 values must not count as a swap, or a second pass would follow.
  double sorted[] = {-1.5, 0.0, 2.0, 2.0, 9.25};
  EXPECT_EQ(Dsp_BubbleSortDouble(sorted, 5), 1) << "one pass over sorted data";
  EXPECT_EQ(std::vector<double>(sorted, sorted + 5), (std::vector<double>{-1.5, 0.0, 2.0, 2.0, 9.25}));

  std::mt19937 rng(3);
  std::uniform_real_distribution<double> value(-100, 100);
  std::vector<double> v(57);
  for (auto& x : v) x = value(rng);
  std::vector<double> expected = v;
  std::sort(expected.begin(), expected.end());
  Dsp_BubbleSortDouble(v.data(), static_cast<int32_t>(v.size()));
  // Exact equality is right for doubles here, since sorting moves values without computing new
  // ones.
  EXPECT_EQ(v, expected);

  double one[] = {5.0};
  // One element returns before the first pass, so the count is 0 and not 1.
  EXPECT_EQ(Dsp_BubbleSortDouble(one, 1), 0);
  EXPECT_EQ(one[0], 5.0);
}

}  // namespace
}  // namespace zomirel
