/*
 * Checks the fixed-point kernels in two ways: against hand-computed results for edge cases, and
 * bit for bit against functions of the same names looked up in an oracle library at run time. Both
 * fixtures share one corpus builder, and the oracle fixture adds a skip when its library did not
 * load. An oracle test resolves its function pointers, asserts that they are non-null, then runs
 * both implementations on the same input into separate buffers and compares them. Results must
 * match exactly, so a change to rounding, wrapping or shift selection in a kernel shows up as a
 * failure. The precondition tests are built only when NDEBUG is not defined.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/testing/SignalCorpus.h"
#include "tests/support/WebRtcOracle.h"

namespace zomirel {
namespace signal_processing_library_test {

using test::WebRtcOracle;

// Base fixture for both groups of tests; its static corpus builder needs no oracle, while the
// reference it holds lets the derived fixture test whether the library loaded.
class SignalProcessingLibraryTest : public ::testing::Test {
 protected:
  // The dispatch pointers must be set before a test reads them. Running this ahead of each test is
  // harmless because the setter behind it runs only once.
  void SetUp() override { WebRtcSpl_Init(); }

  // Vectors of many lengths and amplitudes, quiet to full scale.
  static std::vector<std::vector<int16_t>> Corpus() {
    // The order matters to VectorArithmetic, which pairs neighbours: the five amplitudes of one
    // length sit next to each other, so most neighbours have equal size.
    std::vector<std::vector<int16_t>> corpus;
    // The fixed seed gives the same vectors on each run with a given standard library, so a
    // mismatch can be reproduced.
    std::mt19937 generator(1234);
    for (size_t length : {1u, 2u, 3u, 7u, 16u, 60u, 80u, 160u, 256u, 480u}) {
      // Amplitude 0 yields silence, which exercises the zero paths of normalisation and scaling.
      // The loudest random vectors stop at -32767, so -32768 has to be covered by the tests that
      // name it.
      for (int amplitude : {0, 1, 100, 3000, 32767}) {
        std::uniform_int_distribution<int> value(-amplitude, amplitude);
        std::vector<int16_t> v(length);
        for (auto& x : v) x = static_cast<int16_t>(value(generator));
        corpus.push_back(v);
      }
    }
    corpus.push_back(test::HarmonicTone(8000, 200, 240));
    corpus.push_back(test::PinkNoise(320, 6000, 7));
    return corpus;
  }

  // A reference to one shared oracle, so the tests do not each own a copy.
  WebRtcOracle& oracle_ = WebRtcOracle::Get();
};

TEST_F(SignalProcessingLibraryTest, MinMaxEdgeCases) {
  // The magnitude 32768 does not fit in int16_t, so the kernel has to saturate; plain negation and
  // narrowing would give -32768 again.
  const int16_t most_negative[] = {-32768};
  EXPECT_EQ(32767, WebRtcSpl_MaxAbsValueW16C(most_negative, 1));
  const int16_t symmetric[] = {-5, 5};
  EXPECT_EQ(5, WebRtcSpl_MaxAbsValueW16C(symmetric, 2));
  // The maximum 7 sits at indices 1 and 2, and index 1 must win. A comparison with >= instead of >
  // would return 2.
  const int16_t ties[] = {3, 7, 7};
  EXPECT_EQ(1u, WebRtcSpl_MaxIndexW16(ties, 3));
  const int16_t low_ties[] = {4, -2, -2};
  EXPECT_EQ(1u, WebRtcSpl_MinIndexW16(low_ties, 3));
  // The same saturation in 32 bits: the magnitude of INT32_MIN is one more than INT32_MAX. The
  // signed minimum, in contrast, must return INT32_MIN unchanged.
  const int32_t most_negative32[] = {INT32_MIN, 5};
  EXPECT_EQ(INT32_MAX, WebRtcSpl_MaxAbsValueW32C(most_negative32, 2));
  EXPECT_EQ(INT32_MIN, WebRtcSpl_MinValueW32C(most_negative32, 2));
  // -9 and 9 tie in magnitude, so the earlier index 1 is expected whatever the sign.
  const int16_t abs_ties[] = {1, -9, 9, 3};
  EXPECT_EQ(1u, WebRtcSpl_MaxAbsIndexW16(abs_ties, 4));
}

// The saturated value for a zero divisor is the positive maximum of the result type, even for a
// negative numerator such as -5.
TEST_F(SignalProcessingLibraryTest, DivisionByZeroSaturates) {
  EXPECT_EQ(2147483647, WebRtcSpl_DivW32W16(12345, 0));
  EXPECT_EQ(4294967295u, WebRtcSpl_DivU32U16(12345, 0));
  EXPECT_EQ(32767, WebRtcSpl_DivW32W16ResW16(-5, 0));
  // -3.5 goes to -3, towards zero; an arithmetic right shift would give -4.
  EXPECT_EQ(-3, WebRtcSpl_DivW32W16(-7, 2));  // truncated
  EXPECT_EQ(0, WebRtcSpl_DivResultInQ31(0, 77));
  // One half in Q31 is 2^31 / 2 = 2^30, and the sign is carried separately from the magnitude in
  // the next case.
  EXPECT_EQ(1 << 30, WebRtcSpl_DivResultInQ31(1, 2));  // 0.5 in Q31
  EXPECT_EQ(-(1 << 30), WebRtcSpl_DivResultInQ31(-1, 2));
}

TEST_F(SignalProcessingLibraryTest, SqrtFloor) {
  EXPECT_EQ(9, WebRtcSpl_SqrtFloor(99));
  EXPECT_EQ(10, WebRtcSpl_SqrtFloor(100));
  EXPECT_EQ(0, WebRtcSpl_SqrtFloor(0));
  // 46340 squared is 2147395600, which fits below INT32_MAX, while 46341 squared is 2147488281 and
  // does not, so this is the largest root the function can return.
  EXPECT_EQ(46340, WebRtcSpl_SqrtFloor(INT32_MAX));
}

TEST_F(SignalProcessingLibraryTest, LevinsonDurbinOnFlatAutocorrelation) {
  for (size_t order : {1u, 6u, 8u, 20u}) {
    std::vector<int32_t> r(order + 1, 0);
    r[0] = 1000000;
    // Filled with -1 so that a coefficient the kernel fails to write cannot pass as the expected
    // zero.
    std::vector<int16_t> a(order + 1, -1);
    std::vector<int16_t> k(order, -1);
    ASSERT_EQ(1, WebRtcSpl_LevinsonDurbin(r.data(), a.data(), k.data(), order)) << order;
    EXPECT_EQ(4096, a[0]);
    for (size_t i = 1; i <= order; ++i) EXPECT_EQ(0, a[i]) << order << " " << i;
  }
}

// A true autocorrelation never exceeds R[0] in magnitude. Here the first step leaves a prediction
// error of about 2 out of 1000, and the second would need a reflection coefficient far beyond 1.
TEST_F(SignalProcessingLibraryTest, LevinsonDurbinReportsAnUnstableFit) {
  // R[2] far beyond R[0] has no stable predictor.
  const int32_t r[] = {1000, 999, -5000};
  int16_t a[3];
  int16_t k[2];
  EXPECT_EQ(0, WebRtcSpl_LevinsonDurbin(r, a, k, 2));
  // An order without room in the fixed arrays is refused, not overrun.
  std::vector<int32_t> long_r(30, 0);
  // The caller's arrays hold 30 entries, so the refusal of order 21 comes from the maximum of 20
  // and not from a lack of room here.
  long_r[0] = 1000;
  std::vector<int16_t> long_a(30), long_k(30);
  EXPECT_EQ(0, WebRtcSpl_LevinsonDurbin(long_r.data(), long_a.data(), long_k.data(), 21));
}

// The recursive filter feeds back earlier outputs, so its history would lie in front of the output
// buffer. With four coefficients that is three samples, well inside the eight placed there.
TEST_F(SignalProcessingLibraryTest, FilterArIgnoresSamplesBeforeTheBuffer) {
  const int16_t coefficients[] = {4096, -2000, 1000, 300};
  const std::vector<int16_t> input = test::WhiteNoise(40, 3000, 3);
  // The same output buffer, once behind zeros and once behind garbage.
  std::vector<int16_t> clean(8 + input.size(), 0);
  std::vector<int16_t> dirty(8 + input.size(), 0);
  // Runs from 12345 down to -8655, large values of both signs, so a single stray read would
  // visibly change the output.
  for (size_t i = 0; i < 8; ++i) dirty[i] = static_cast<int16_t>(12345 - 3000 * static_cast<int>(i));
  WebRtcSpl_FilterARFastQ12(input.data(), clean.data() + 8, coefficients, 4, input.size());
  WebRtcSpl_FilterARFastQ12(input.data(), dirty.data() + 8, coefficients, 4, input.size());
  // Only the part from offset 8 is compared, since the prefixes differ on purpose.
  EXPECT_TRUE(std::equal(clean.begin() + 8, clean.end(), dirty.begin() + 8));
  // The same holds for the MA filter's input side.
  std::vector<int16_t> in_clean(8, 0);
  // The moving-average filter looks back at inputs, not outputs, so the garbage goes in front of
  // the input this time.
  std::vector<int16_t> in_dirty(8, 9999);
  in_clean.insert(in_clean.end(), input.begin(), input.end());
  in_dirty.insert(in_dirty.end(), input.begin(), input.end());
  std::vector<int16_t> out_clean(input.size());
  std::vector<int16_t> out_dirty(input.size());
  WebRtcSpl_FilterMAFastQ12(in_clean.data() + 8, out_clean.data(), coefficients, 4, input.size());
  WebRtcSpl_FilterMAFastQ12(in_dirty.data() + 8, out_dirty.data(), coefficients, 4, input.size());
  EXPECT_EQ(out_clean, out_dirty);
}

TEST_F(SignalProcessingLibraryTest, DownsampleFastRejectsShortInput) {
  // The taps sum to 4096, which is 1.0 in Q12, so a constant input of 1000 must come out as 1000.
  const int16_t coefficients[] = {1229, 1638, 1229};
  std::vector<int16_t> input(100, 1000);
  // delay 2 + factor 2 * (out 10 - 1) + 1 = 21 samples needed.
  std::vector<int16_t> out(10, 77);
  // 20 samples are one short of the 21 needed; the call with 21 further down is the exact boundary
  // that must succeed.
  EXPECT_EQ(-1, WebRtcSpl_DownsampleFastC(input.data(), 20, out.data(), 10, coefficients, 3, 2, 2));
  // The marker value 77 proves that the length check comes before the first write.
  EXPECT_EQ(std::vector<int16_t>(10, 77), out);  // nothing written
  EXPECT_EQ(-1, WebRtcSpl_DownsampleFastC(input.data(), 100, out.data(), 0, coefficients, 3, 2, 2));
  EXPECT_EQ(-1, WebRtcSpl_DownsampleFastC(input.data(), 100, out.data(), 10, coefficients, 0, 2, 2));
  EXPECT_EQ(0, WebRtcSpl_DownsampleFastC(input.data(), 21, out.data(), 10, coefficients, 3, 2, 2));
  // The last output ends at input index 2 + 2 * 9 = 20, the last sample supplied. The 2048 is half
  // of 4096 and rounds to nearest; the result is 1000.
  EXPECT_EQ((1000 * 4096 + 2048) >> 12, out[9]);
}

TEST_F(SignalProcessingLibraryTest, ScaleAndAddWithRoundRejectsBadArguments) {
  int16_t a[] = {100, 200};
  int16_t b[] = {10, 20};
  int16_t out[] = {7, 7};
  // Each of the three rejected calls breaks one rule only: a negative shift, a null input, then a
  // zero length. The 7 in the output must survive them.
  EXPECT_EQ(-1, WebRtcSpl_ScaleAndAddVectorsWithRoundC(a, 1, b, 1, -1, out, 2));
  EXPECT_EQ(-1, WebRtcSpl_ScaleAndAddVectorsWithRoundC(nullptr, 1, b, 1, 1, out, 2));
  EXPECT_EQ(-1, WebRtcSpl_ScaleAndAddVectorsWithRoundC(a, 1, b, 1, 1, out, 0));
  EXPECT_EQ(7, out[0]);
  EXPECT_EQ(0, WebRtcSpl_ScaleAndAddVectorsWithRoundC(a, 3, b, 1, 2, out, 2));
  // 100 * 3 + 10 * 1 = 310, plus the rounding term 2, shifted right by 2, gives 78; without
  // rounding it would be 77.
  EXPECT_EQ((300 + 10 + 2) >> 2, out[0]);
}

TEST_F(SignalProcessingLibraryTest, EnergyScalesFullScaleNegativeSamples) {
  // 256 samples of -32768: their squares need a shift, not a wrapped sum.
  std::vector<int16_t> loud(256, -32768);
  int scaling = 0;
  const int32_t energy = WebRtcSpl_Energy(loud.data(), loud.size(), &scaling);
  EXPECT_GT(energy, 0);
  // The sum is 256 * 2^30 = 2^38, so a shift of at least 8 is needed to fit a positive int32_t.
  // Each square is a power of two and loses no bits in the shift, which is why equality holds
  // exactly. The widening must come before the shift back, or the result would overflow.
  EXPECT_EQ(int64_t{256} * 32768 * 32768, static_cast<int64_t>(energy) << scaling);
}

// Compares function addresses, so it fails if a pointer is left unset or names another kernel of
// the same signature. It depends on the fixture having run the setter.
TEST_F(SignalProcessingLibraryTest, DispatchNamesThePortableKernels) {
  EXPECT_EQ(&WebRtcSpl_MaxAbsValueW16C, WebRtcSpl_MaxAbsValueW16);
  EXPECT_EQ(&WebRtcSpl_CrossCorrelationC, WebRtcSpl_CrossCorrelation);
  EXPECT_EQ(&WebRtcSpl_DownsampleFastC, WebRtcSpl_DownsampleFast);
  EXPECT_EQ(&WebRtcSpl_ScaleAndAddVectorsWithRoundC, WebRtcSpl_ScaleAndAddVectorsWithRound);
}

#ifndef NDEBUG
using SignalProcessingLibraryDeathTest = SignalProcessingLibraryTest;

// Each call runs in a child process, so the abort does not end the test run. The patterns match
// the text of the asserted expressions, parameter names included, so renaming a parameter or
// rewording an assertion in the kernels breaks this test.
TEST_F(SignalProcessingLibraryDeathTest, PreconditionsAreAsserted) {
  int16_t one[1] = {1};
  int32_t one32[1] = {1};
  int16_t out[4];
  const int16_t taps[2] = {4096, 0};
  EXPECT_DEATH(WebRtcSpl_MaxAbsValueW16C(one, 0), "length > 0");
  EXPECT_DEATH(WebRtcSpl_MinValueW32C(one32, 0), "length > 0");
  // One coefficient with a valid length trips only the coefficient check; the next call has two
  // coefficients and zero length, so it trips only the length check.
  EXPECT_DEATH(WebRtcSpl_FilterARFastQ12(one, out, taps, 1, 1), "coefficients_length > 1");
  EXPECT_DEATH(WebRtcSpl_FilterARFastQ12(one, out, taps, 2, 0), "data_length > 0");
}
#endif

// ---- Against the published library, value by value ------------------------

class SignalProcessingOracleTest : public SignalProcessingLibraryTest {
 protected:
  // The base set-up has to be called explicitly because this override replaces it. Skipping here
  // keeps the test body from running, so a run without the library reports skips, not failures,
  // and proves nothing about bit exactness.
  void SetUp() override {
    SignalProcessingLibraryTest::SetUp();
    if (!oracle_.loaded()) GTEST_SKIP() << "oracle library missing: " << oracle_.error();
  }
};

TEST_F(SignalProcessingOracleTest, MinMaxAndIndices) {
  // The signature is written by hand next to a name given as a string, so the compiler cannot
  // check one against the other. It must match the library's function, above all in parameter
  // order and widths.
  auto max_abs = oracle_.Function<int16_t (*)(const int16_t*, size_t)>("WebRtcSpl_MaxAbsValueW16C");
  auto max_value = oracle_.Function<int16_t (*)(const int16_t*, size_t)>("WebRtcSpl_MaxValueW16C");
  auto min_value = oracle_.Function<int16_t (*)(const int16_t*, size_t)>("WebRtcSpl_MinValueW16C");
  auto max_abs_index = oracle_.Function<size_t (*)(const int16_t*, size_t)>("WebRtcSpl_MaxAbsIndexW16");
  auto max_index = oracle_.Function<size_t (*)(const int16_t*, size_t)>("WebRtcSpl_MaxIndexW16");
  auto min_index = oracle_.Function<size_t (*)(const int16_t*, size_t)>("WebRtcSpl_MinIndexW16");
  auto max_abs32 = oracle_.Function<int32_t (*)(const int32_t*, size_t)>("WebRtcSpl_MaxAbsValueW32C");
  auto max_value32 = oracle_.Function<int32_t (*)(const int32_t*, size_t)>("WebRtcSpl_MaxValueW32C");
  auto min_value32 = oracle_.Function<int32_t (*)(const int32_t*, size_t)>("WebRtcSpl_MinValueW32C");
  auto shift32 = oracle_.Function<void (*)(int32_t*, size_t, const int32_t*, int16_t)>("WebRtcSpl_VectorBitShiftW32");
  auto max_index32 = oracle_.Function<size_t (*)(const int32_t*, size_t)>("WebRtcSpl_MaxIndexW32");
  auto min_index32 = oracle_.Function<size_t (*)(const int32_t*, size_t)>("WebRtcSpl_MinIndexW32");
  // A failed assertion leaves the test at once, so a null pointer from the lookup is not called
  // below.
  ASSERT_TRUE(max_abs && max_value && min_value && max_abs_index && max_index && min_index && max_abs32 &&
              max_index32 && min_index32 && max_value32 && min_value32 && shift32);
  for (const auto& v : Corpus()) {
    EXPECT_EQ(max_abs(v.data(), v.size()), WebRtcSpl_MaxAbsValueW16C(v.data(), v.size()));
    EXPECT_EQ(max_value(v.data(), v.size()), WebRtcSpl_MaxValueW16C(v.data(), v.size()));
    EXPECT_EQ(min_value(v.data(), v.size()), WebRtcSpl_MinValueW16C(v.data(), v.size()));
    EXPECT_EQ(max_abs_index(v.data(), v.size()), WebRtcSpl_MaxAbsIndexW16(v.data(), v.size()));
    EXPECT_EQ(max_index(v.data(), v.size()), WebRtcSpl_MaxIndexW16(v.data(), v.size()));
    EXPECT_EQ(min_index(v.data(), v.size()), WebRtcSpl_MinIndexW16(v.data(), v.size()));
    std::vector<int32_t> w(v.size());
    // 65537 is 2^16 + 1, which spreads each sample over both halves of the word. 32767 becomes
    // 2147450879, just inside int32_t; -32768 would not fit, so the corpus has to stay above it.
    for (size_t i = 0; i < v.size(); ++i) w[i] = v[i] * 65537;
    EXPECT_EQ(max_abs32(w.data(), w.size()), WebRtcSpl_MaxAbsValueW32C(w.data(), w.size()));
    EXPECT_EQ(max_index32(w.data(), w.size()), WebRtcSpl_MaxIndexW32(w.data(), w.size()));
    EXPECT_EQ(min_index32(w.data(), w.size()), WebRtcSpl_MinIndexW32(w.data(), w.size()));
    EXPECT_EQ(max_value32(w.data(), w.size()), WebRtcSpl_MaxValueW32C(w.data(), w.size()));
    EXPECT_EQ(min_value32(w.data(), w.size()), WebRtcSpl_MinValueW32C(w.data(), w.size()));
    // The left shift by 2 pushes the loud values past 32 bits, so the wrapped results are compared
    // too.
    for (int16_t shift : {-2, 0, 5}) {
      std::vector<int32_t> theirs(w.size()), ours(w.size());
      shift32(theirs.data(), w.size(), w.data(), shift);
      WebRtcSpl_VectorBitShiftW32(ours.data(), w.size(), w.data(), shift);
      EXPECT_EQ(theirs, ours);
    }
  }
}

TEST_F(SignalProcessingOracleTest, Divisions) {
  auto div_w32w16 = oracle_.Function<int32_t (*)(int32_t, int16_t)>("WebRtcSpl_DivW32W16");
  auto div_res16 = oracle_.Function<int16_t (*)(int32_t, int16_t)>("WebRtcSpl_DivW32W16ResW16");
  auto div_u32 = oracle_.Function<uint32_t (*)(uint32_t, uint16_t)>("WebRtcSpl_DivU32U16");
  auto div_q31 = oracle_.Function<int32_t (*)(int32_t, int32_t)>("WebRtcSpl_DivResultInQ31");
  auto div_hilow = oracle_.Function<int32_t (*)(int32_t, int16_t, int16_t)>("WebRtcSpl_DivW32HiLow");
  auto sqrt_floor = oracle_.Function<int32_t (*)(int32_t)>("WebRtcSpl_SqrtFloor");
  ASSERT_TRUE(div_w32w16 && div_res16 && div_u32 && div_q31 && div_hilow && sqrt_floor);
  std::mt19937 generator(99);
  // INT32_MIN is left out because the denominator can be -1, and that quotient does not fit in 32
  // bits.
  std::uniform_int_distribution<int32_t> any32(INT32_MIN + 1, INT32_MAX);
  std::uniform_int_distribution<int> any16(-32768, 32767);
  for (int i = 0; i < 5000; ++i) {
    const int32_t num = any32(generator);
    const int16_t den = static_cast<int16_t>(any16(generator));
    EXPECT_EQ(div_w32w16(num, den), WebRtcSpl_DivW32W16(num, den));
    // The numerator still reaches about 2^23 in magnitude, so small denominators give quotients
    // outside 16 bits and the narrowing is compared as well.
    EXPECT_EQ(div_res16(num >> 8, den), WebRtcSpl_DivW32W16ResW16(num >> 8, den));
    EXPECT_EQ(div_u32(static_cast<uint32_t>(num), static_cast<uint16_t>(den)),
              WebRtcSpl_DivU32U16(static_cast<uint32_t>(num), static_cast<uint16_t>(den)));
    // |num| < |den| as the Q31 division requires.
    const int32_t big = any32(generator);
    // The factor is at most 96/101, which keeps the numerator smaller in magnitude, and it is 0 on
    // each 97th round. The product is formed in 64 bits because 96 times a large value overflows
    // 32.
    const int32_t small = static_cast<int32_t>(static_cast<int64_t>(big) * (i % 97) / 101);
    EXPECT_EQ(div_q31(small, big), WebRtcSpl_DivResultInQ31(small, big));
    // A normalised denominator, as Levinson-Durbin gives it.
    const int16_t den_hi = static_cast<int16_t>(16384 + (any16(generator) & 0x3FFF));
    const int16_t den_low = static_cast<int16_t>(any16(generator) & 0x7FFF);
    // Folds negatives onto 0 and up without negating INT32_MIN: -5 becomes 4. The shift by 2 then
    // keeps the numerator below 2^29.
    const int32_t num_hi_low = (num >= 0 ? num : -(num + 1)) >> 2;
    EXPECT_EQ(div_hilow(num_hi_low, den_hi, den_low), WebRtcSpl_DivW32HiLow(num_hi_low, den_hi, den_low));
    const int32_t root_of = num >= 0 ? num : -(num + 1);
    EXPECT_EQ(sqrt_floor(root_of), WebRtcSpl_SqrtFloor(root_of));
  }
}

TEST_F(SignalProcessingOracleTest, VectorArithmetic) {
  auto shift16 = oracle_.Function<void (*)(int16_t*, size_t, const int16_t*, int16_t)>("WebRtcSpl_VectorBitShiftW16");
  auto shift32to16 =
      oracle_.Function<void (*)(int16_t*, size_t, const int32_t*, int)>("WebRtcSpl_VectorBitShiftW32ToW16");
  auto scale = oracle_.Function<void (*)(const int16_t*, int16_t*, int16_t, size_t, int16_t)>("WebRtcSpl_ScaleVector");
  auto scale_sat =
      oracle_.Function<void (*)(const int16_t*, int16_t*, int16_t, size_t, int16_t)>("WebRtcSpl_ScaleVectorWithSat");
  auto scale_add = oracle_.Function<void (*)(const int16_t*, int16_t, int, const int16_t*, int16_t, int, int16_t*,
                                             size_t)>("WebRtcSpl_ScaleAndAddVectors");
  auto scale_add_round = oracle_.Function<int (*)(const int16_t*, int16_t, const int16_t*, int16_t, int, int16_t*,
                                                  size_t)>("WebRtcSpl_ScaleAndAddVectorsWithRoundC");
  auto elementwise = oracle_.Function<void (*)(int16_t*, const int16_t*, const int16_t*, size_t, int16_t)>(
      "WebRtcSpl_ElementwiseVectorMult");
  auto reverse = oracle_.Function<void (*)(int16_t*, const int16_t*, const int16_t*, size_t, int16_t)>(
      "WebRtcSpl_ReverseOrderMultArrayElements");
  auto add_shift = oracle_.Function<void (*)(int16_t*, const int16_t*, const int16_t*, size_t, int16_t)>(
      "WebRtcSpl_AddVectorsAndShift");
  auto affine = oracle_.Function<void (*)(int16_t*, const int16_t*, int16_t, int32_t, int16_t, size_t)>(
      "WebRtcSpl_AffineTransformVector");
  auto add_affine = oracle_.Function<void (*)(int16_t*, const int16_t*, int16_t, int32_t, int16_t, size_t)>(
      "WebRtcSpl_AddAffineVectorToVector");
  ASSERT_TRUE(shift16 && shift32to16 && scale && scale_sat && scale_add && scale_add_round && elementwise &&
              reverse && add_shift && affine && add_affine);
  const auto corpus = Corpus();
  for (size_t c = 0; c + 1 < corpus.size(); ++c) {
    const auto& a = corpus[c];
    // Falls back to the vector itself when the neighbour has another length, so reading n samples
    // of b stays in bounds. For example, the loudest vector of length 1 is followed by one of
    // length 2 and is paired with itself.
    const auto& b = corpus[c + 1].size() == a.size() ? corpus[c + 1] : a;
    const size_t n = a.size();
    std::vector<int16_t> ours(n);
    std::vector<int16_t> theirs(n);
    for (int16_t shift : {-3, 0, 2, 7}) {
      shift16(theirs.data(), n, a.data(), shift);
      WebRtcSpl_VectorBitShiftW16(ours.data(), n, a.data(), shift);
      EXPECT_EQ(theirs, ours);
      std::vector<int32_t> wide(n);
      // A full-scale sample becomes 1212379, beyond 16 bits at shifts -3, 0 and 2 but only 9471 at
      // shift 7, so both the overflowing and the fitting case reach the narrowing step.
      for (size_t i = 0; i < n; ++i) wide[i] = a[i] * 37;
      shift32to16(theirs.data(), n, wide.data(), shift);
      WebRtcSpl_VectorBitShiftW32ToW16(ours.data(), n, wide.data(), shift);
      EXPECT_EQ(theirs, ours);
    }
    // Shift 14 treats the gains as Q14 factors (12345 is about 0.75), while shift 0 makes the
    // products overflow 16 bits. That is where the plain and the saturating kernel can differ.
    for (int16_t shift : {0, 5, 14}) {
      scale(a.data(), theirs.data(), 12345, n, shift);
      WebRtcSpl_ScaleVector(a.data(), ours.data(), 12345, n, shift);
      EXPECT_EQ(theirs, ours);
      scale_sat(a.data(), theirs.data(), -23456, n, shift);
      WebRtcSpl_ScaleVectorWithSat(a.data(), ours.data(), -23456, n, shift);
      EXPECT_EQ(theirs, ours);
      scale_add(a.data(), 3000, shift, b.data(), -9000, 14, theirs.data(), n);
      WebRtcSpl_ScaleAndAddVectors(a.data(), 3000, shift, b.data(), -9000, 14, ours.data(), n);
      EXPECT_EQ(theirs, ours);
      // The two weights add up to 16384, so at shift 14 this is a 3/4 to 1/4 mix with unity gain.
      // The return codes are compared here and the written samples on the next check.
      EXPECT_EQ(scale_add_round(a.data(), 12288, b.data(), 4096, shift, theirs.data(), n),
                WebRtcSpl_ScaleAndAddVectorsWithRoundC(a.data(), 12288, b.data(), 4096, shift, ours.data(), n));
      EXPECT_EQ(theirs, ours);
      elementwise(theirs.data(), a.data(), b.data(), n, shift);
      WebRtcSpl_ElementwiseVectorMult(ours.data(), a.data(), b.data(), n, shift);
      EXPECT_EQ(theirs, ours);
      // The window pointer names the last element because the kernel walks down from it to b[0];
      // passing the start would read in front of the vector.
      reverse(theirs.data(), a.data(), b.data() + n - 1, n, shift);
      WebRtcSpl_ReverseOrderMultArrayElements(ours.data(), a.data(), b.data() + n - 1, n, shift);
      EXPECT_EQ(theirs, ours);
      // The remainder turns the shifts 0, 5 and 14 into 0, 5 and 6.
      add_shift(theirs.data(), a.data(), b.data(), n, static_cast<int16_t>(shift % 8));
      WebRtcSpl_AddVectorsAndShift(ours.data(), a.data(), b.data(), n, static_cast<int16_t>(shift % 8));
      EXPECT_EQ(theirs, ours);
      // The added constant 8192 is half of 2^14, so it rounds to nearest at shift 14; at the
      // smaller shifts it acts as a plain offset.
      affine(theirs.data(), a.data(), 20000, 1 << 13, shift, n);
      WebRtcSpl_AffineTransformVector(ours.data(), a.data(), 20000, 1 << 13, shift, n);
      EXPECT_EQ(theirs, ours);
      // This kernel adds to what the output already holds, so both sides need a fresh copy of the
      // same starting data in each round.
      std::vector<int16_t> base_theirs(b);
      std::vector<int16_t> base_ours(b);
      add_affine(base_theirs.data(), a.data(), 1000, 64, static_cast<int16_t>(shift + 2), n);
      WebRtcSpl_AddAffineVectorToVector(base_ours.data(), a.data(), 1000, 64, static_cast<int16_t>(shift + 2), n);
      EXPECT_EQ(base_theirs, base_ours);
    }
  }
}

TEST_F(SignalProcessingOracleTest, ProductsEnergyAndCorrelation) {
  auto dot = oracle_.Function<int32_t (*)(const int16_t*, const int16_t*, size_t, int)>("WebRtcSpl_DotProductWithScale");
  auto scaling_square = oracle_.Function<int16_t (*)(const int16_t*, size_t, size_t)>("WebRtcSpl_GetScalingSquare");
  auto energy = oracle_.Function<int32_t (*)(const int16_t*, size_t, int*)>("WebRtcSpl_Energy");
  auto cross = oracle_.Function<void (*)(int32_t*, const int16_t*, const int16_t*, size_t, size_t, int, int)>(
      "WebRtcSpl_CrossCorrelationC");
  ASSERT_TRUE(dot && scaling_square && energy && cross);
  for (const auto& v : Corpus()) {
    const size_t n = v.size();
    // Without scaling, the energy of a long full-scale vector goes far past 32 bits, so this also
    // compares how the sum is brought down to the result type.
    for (int scaling : {0, 3, 9}) EXPECT_EQ(dot(v.data(), v.data(), n, scaling), WebRtcSpl_DotProductWithScale(v.data(), v.data(), n, scaling));
    EXPECT_EQ(scaling_square(v.data(), n, n), WebRtcSpl_GetScalingSquare(v.data(), n, n));
    int theirs_shift = 0;
    int ours_shift = 0;
    // The energy has meaning only together with its shift, so both are compared.
    EXPECT_EQ(energy(v.data(), n, &theirs_shift), WebRtcSpl_Energy(v.data(), n, &ours_shift));
    EXPECT_EQ(theirs_shift, ours_shift);
    // The length below is n / 2 - 4 in unsigned arithmetic: 4 for n = 16, but a huge wrapped value
    // for n = 7.
    if (n < 16) continue;
    // Forward and backward steps over the second half.
    const size_t length = n / 2 - 4;
    for (int step : {1, -1}) {
      // The start leaves room for four lags. Going forward, the last sample read is at n / 2 - 1;
      // going backward, the start moves down to n / 2 - 3.
      const int16_t* seq2 = step > 0 ? v.data() + 1 : v.data() + n / 2;
      std::vector<int32_t> theirs(4);
      std::vector<int32_t> ours(4);
      cross(theirs.data(), v.data() + n / 2, seq2, length, 4, 2, step);
      WebRtcSpl_CrossCorrelationC(ours.data(), v.data() + n / 2, seq2, length, 4, 2, step);
      EXPECT_EQ(theirs, ours);
    }
  }
}

TEST_F(SignalProcessingOracleTest, FillsAndCopies) {
  auto reversed = oracle_.Function<void (*)(int16_t*, const int16_t*, size_t)>("WebRtcSpl_MemCpyReversedOrder");
  auto from_end = oracle_.Function<void (*)(const int16_t*, size_t, size_t, int16_t*)>("WebRtcSpl_CopyFromEndW16");
  auto set16 = oracle_.Function<void (*)(int16_t*, int16_t, size_t)>("WebRtcSpl_MemSetW16");
  auto zeros32 = oracle_.Function<void (*)(int32_t*, size_t)>("WebRtcSpl_ZerosArrayW32");
  ASSERT_TRUE(reversed && from_end && set16 && zeros32);
  const std::vector<int16_t> source = {1, 2, 3, 4, 5, 6, 7};
  std::vector<int16_t> theirs(7, 0), ours(7, 0);
  // The destination is the address of the last element, and seven samples fill the vector down to
  // index 0, giving 7, 6, ..., 1.
  reversed(&theirs[6], source.data(), 7);
  WebRtcSpl_MemCpyReversedOrder(&ours[6], source.data(), 7);
  EXPECT_EQ(theirs, ours);
  EXPECT_EQ(7, ours[0]);
  from_end(source.data(), 7, 3, theirs.data());
  WebRtcSpl_CopyFromEndW16(source.data(), 7, 3, ours.data());
  EXPECT_EQ(theirs, ours);
  // Fills five of seven elements, so the comparison also shows that the last two were left alone.
  set16(theirs.data(), -9, 5);
  WebRtcSpl_MemSetW16(ours.data(), -9, 5);
  EXPECT_EQ(theirs, ours);
  std::vector<int32_t> wide_theirs(4, 5), wide_ours(4, 5);
  zeros32(wide_theirs.data(), 3);
  WebRtcSpl_ZerosArrayW32(wide_ours.data(), 3);
  EXPECT_EQ(wide_theirs, wide_ours);
  // Checked by value on our side only: index 1 is the last one cleared, and index 2 must keep the
  // -9 from the fill above.
  WebRtcSpl_ZerosArrayW16(ours.data(), 2);
  EXPECT_EQ(0, ours[1]);
  EXPECT_EQ(-9, ours[2]);
}

TEST_F(SignalProcessingOracleTest, FiltersOnZeroPaddedInput) {
  auto ma = oracle_.Function<void (*)(const int16_t*, int16_t*, const int16_t*, size_t, size_t)>(
      "WebRtcSpl_FilterMAFastQ12");
  auto ar = oracle_.Function<void (*)(const int16_t*, int16_t*, const int16_t*, size_t, size_t)>(
      "WebRtcSpl_FilterARFastQ12");
  auto down = oracle_.Function<int (*)(const int16_t*, size_t, int16_t*, size_t, const int16_t*, size_t, int, size_t)>(
      "WebRtcSpl_DownsampleFastC");
  ASSERT_TRUE(ma && ar && down);
  const int16_t lpc[] = {4096, -5200, 3100, -900, 250, -40, 10};
  // Symmetric taps that sum to 4109, close to 1.0 in Q12.
  const int16_t decimator[] = {584, 512, 625, 667, 625, 512, 584};
  // Seven taps look back six samples, so eight zeros are enough.
  constexpr size_t kPad = 8;
  for (const auto& v : Corpus()) {
    const size_t n = v.size();
    // The published kernels read in front of the buffer: give them zeros
    // there, which is what ours assume.
    std::vector<int16_t> padded(kPad, 0);
    padded.insert(padded.end(), v.begin(), v.end());
    std::vector<int16_t> theirs(kPad + n, 0);
    std::vector<int16_t> ours(n);
    ma(padded.data() + kPad, theirs.data() + kPad, lpc, 7, n);
    WebRtcSpl_FilterMAFastQ12(v.data(), ours.data(), lpc, 7, n);
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin() + kPad));
    // The recursive filter takes its history from in front of the output, so the zeros there
    // matter this time; the refill also clears the previous results.
    std::fill(theirs.begin(), theirs.end(), 0);
    ar(v.data(), theirs.data() + kPad, lpc, 7, n);
    WebRtcSpl_FilterARFastQ12(v.data(), ours.data(), lpc, 7, n);
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin() + kPad));
    // With factor 8 and no delay, n / 8 outputs need 8 * (n / 8 - 1) + 1 samples, which n always
    // covers: 60 samples give 7 outputs and need 49. Vectors shorter than 8 give none and are
    // skipped.
    const size_t out_length = n / 8;
    if (out_length == 0) continue;
    std::vector<int16_t> down_theirs(out_length);
    std::vector<int16_t> down_ours(out_length);
    const int theirs_result = down(padded.data() + kPad, n, down_theirs.data(), out_length, decimator, 7, 8, 0);
    const int ours_result = WebRtcSpl_DownsampleFastC(v.data(), n, down_ours.data(), out_length, decimator, 7, 8, 0);
    EXPECT_EQ(theirs_result, ours_result);
    EXPECT_EQ(down_theirs, down_ours);
  }
}

TEST_F(SignalProcessingOracleTest, LevinsonDurbinOnSignals) {
  auto levinson = oracle_.Function<int16_t (*)(const int32_t*, int16_t*, int16_t*, size_t)>("WebRtcSpl_LevinsonDurbin");
  ASSERT_NE(nullptr, levinson);
  int compared = 0;
  for (const auto& v : Corpus()) {
    if (v.size() < 60) continue;
    for (size_t order : {6u, 8u}) {
      // Autocorrelation with the same automatic scaling the callers use.
      std::vector<int16_t> padded(order, 0);
      padded.insert(padded.end(), v.begin(), v.end());
      std::vector<int32_t> r(order + 1);
      CrossCorrelationWithAutoShift(padded.data() + order, padded.data() + order, v.size(), order + 1, -1, r.data());
      // Silence has no energy to normalise by, so it is left out of the comparison.
      if (r[0] <= 0) continue;
      std::vector<int16_t> a_theirs(order + 1, 0), a_ours(order + 1, 0), k_theirs(order, 0), k_ours(order, 0);
      const int16_t theirs = levinson(r.data(), a_theirs.data(), k_theirs.data(), order);
      const int16_t ours = WebRtcSpl_LevinsonDurbin(r.data(), a_ours.data(), k_ours.data(), order);
      EXPECT_EQ(theirs, ours);
      // After an unstable result the coefficients are only partly written, so just the return
      // codes are compared then.
      if (theirs == 1) {
        EXPECT_EQ(a_theirs, a_ours);
        EXPECT_EQ(k_theirs, k_ours);
      }
      ++compared;
    }
  }
  // Guards against a pass in which the skips above left nothing to compare. The 20 non-silent
  // random vectors of 60 samples or more, at two orders, give up to 40 comparisons on their own.
  EXPECT_GT(compared, 20);
}

}  // namespace
}  // namespace zomirel
