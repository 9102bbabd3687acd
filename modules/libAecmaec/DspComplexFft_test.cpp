/*
 * Tests the fixed-point FFT pair at its limits and then value for value against reference
 * transforms. The first tests need nothing outside the program: table entries, refused stage
 * counts, the inverse's shift thresholds and a pure tone. The last one looks up the reference
 * functions by name in an oracle library and is skipped when that library cannot be loaded.
 */
#include "modules/libAecmaec/DspComplexFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "modules/libAecmaec/RealFft.h"
#include "modules/libAecmaec/SplSinTable.h"
#include "tests/support/WebRtcOracle.h"

namespace zomirel {
namespace dsp_complex_fft_test {

using test::WebRtcOracle;

std::vector<int16_t> Noise(size_t count, int amplitude, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(-amplitude, amplitude);
  std::vector<int16_t> v(count);
  for (auto& x : v) x = static_cast<int16_t>(value(rng));
  return v;
}

TEST(DspComplexFftTest, SineTableEnds) {
  EXPECT_EQ(kSplSinTable1024[0], 0);
  EXPECT_EQ(kSplSinTable1024[256], 32767);
  EXPECT_EQ(kSplSinTable1024[768], -32767);
  EXPECT_EQ(kSplSinTable1024[1023], -201);
}

TEST(DspComplexFftTest, TooManyStagesFailAndLeaveTheDataAlone) {
  // 2048 points match 11 stages, one more than the sine table supports, with two int16 values per
  // point.
  std::vector<int16_t> data = Noise(2 * 2048, 20000, 1);
  const std::vector<int16_t> before = data;
  EXPECT_EQ(Dsp_ComplexFft(data.data(), 11, 0), -1);
  EXPECT_EQ(Dsp_ComplexIfft(data.data(), 11, 1), -1);
  EXPECT_EQ(Dsp_ComplexFft(data.data(), -1, 0), -1);
  EXPECT_EQ(Dsp_ComplexIfft(data.data(), -3, 0), -1);
  EXPECT_EQ(data, before);
  // One point: nothing to do.
  EXPECT_EQ(Dsp_ComplexFft(data.data(), 0, 1), 0);
  EXPECT_EQ(Dsp_ComplexIfft(data.data(), 0, 1), 0);
  EXPECT_EQ(data, before);
}

TEST(DspComplexFftTest, InverseScalesByThePeak) {
  struct {
    // The peaks sit on both sides of the thresholds 13573 and 27146, because the comparison is
    // strict: 13573 itself needs no shift and 13574 needs one. The negative case shows that
    // magnitude counts, not sign.
    int16_t peak;
    int32_t first_shift;
  } cases[] = {{13573, 0}, {13574, 1}, {20000, 1}, {27146, 1}, {27147, 2}, {-32768, 2}};
  for (const auto& c : cases) {
    // One stage, so the returned scale is the first stage's shift.
    std::vector<int16_t> data = {c.peak, 0, 0, 0};
    EXPECT_EQ(Dsp_ComplexIfft(data.data(), 1, 0), c.first_shift) << c.peak;
  }
}

// A unit tone in bin 3 of a 64-point transform: mode 1 lands it in one bin
// with the expected 1/64 scaling.
TEST(DspComplexFftTest, ForwardFindsATone) {
  constexpr int kStages = 6, kPoints = 64;
  std::vector<int16_t> data(2 * kPoints);
  for (int i = 0; i < kPoints; ++i) {
    // Cosine and sine together form a complex tone of positive frequency, so its energy falls in
    // bin 3 alone and not also in the mirrored bin 61.
    data[2 * i] = static_cast<int16_t>(std::lround(16000 * std::cos(2 * M_PI * 3 * i / kPoints)));
    data[2 * i + 1] = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * 3 * i / kPoints)));
  }
  // The transform expects bit-reversed input, and without this step the tone would not gather in
  // bin 3.
  Dsp_ComplexBitReverse(data.data(), kStages);
  ASSERT_EQ(Dsp_ComplexFft(data.data(), kStages, 1), 0);
  for (int k = 0; k < kPoints; ++k) {
    const double magnitude = std::hypot(data[2 * k], data[2 * k + 1]);
    if (k == 3) {
      // The 64 points add up to 64 * 16000, and six halving stages divide that by 64, giving 16000
      // again. The tolerances here and below allow for rounding.
      EXPECT_NEAR(magnitude, 16000.0, 8.0);
    } else {
      EXPECT_LT(magnitude, 4.0) << k;
    }
  }
}

// Both modes, every size, forward and inverse, value for value against the
// published transforms.
TEST(DspComplexFftTest, AgreesWithThePublishedTransforms) {
  WebRtcOracle& oracle = WebRtcOracle::Get();
  if (!oracle.loaded()) GTEST_SKIP() << "oracle library missing: " << oracle.error();
  auto fft = oracle.Function<int (*)(int16_t*, int, int)>("WebRtcSpl_ComplexFFT");
  auto ifft = oracle.Function<int (*)(int16_t*, int, int)>("WebRtcSpl_ComplexIFFT");
  ASSERT_TRUE(fft && ifft);
  uint32_t seed = 10;
  for (int stages = 1; stages <= 10; ++stages) {
    for (int mode = 0; mode <= 1; ++mode) {
      // Amplitudes up to 13573 leave the inverse's first stage unshifted, while 20000 and 32767
      // let the noise reach the ranges that shift by 1 and 2.
      for (int amplitude : {3, 500, 13573, 20000, 32767}) {
        // 2u << stages is two values for each of the 2^stages points. The seed advances on each
        // pass, so no two combinations share a noise sequence.
        const std::vector<int16_t> input = Noise(2u << stages, amplitude, ++seed);
        std::vector<int16_t> ours = input, theirs = input;
        EXPECT_EQ(Dsp_ComplexFft(ours.data(), stages, mode), fft(theirs.data(), stages, mode));
        ASSERT_EQ(ours, theirs) << "forward, stages " << stages << " mode " << mode << " amplitude " << amplitude;
        ours = input;
        theirs = input;
        // The return value is compared too: for the inverse it is the total shift, without which
        // the output's scale is unknown.
        EXPECT_EQ(Dsp_ComplexIfft(ours.data(), stages, mode), ifft(theirs.data(), stages, mode));
        ASSERT_EQ(ours, theirs) << "inverse, stages " << stages << " mode " << mode << " amplitude " << amplitude;
      }
    }
  }
}

}  // namespace
}  // namespace zomirel
