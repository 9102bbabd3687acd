/*
 * Checks the real FFT and its spectrum helpers against pure tones, a direct convolution, round
 * trips and FFTW as an independent reference. Each transform test builds a state for its length,
 * runs the transform and compares packed slots or unpacked bins. Tolerances are absolute and in
 * places grow with n, since the forward transform is unscaled and its values grow with the length.
 */
#include "modules/libAecmaec/RealFft.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace zomirel {
namespace real_fft_test {

std::unique_ptr<RealFftState> MakeState(int n) {
  // The state holds about 160 KiB of tables, so it goes on the heap rather than the stack.
  auto st = std::make_unique<RealFftState>();
  RealFft_Init(st.get(), n);
  return st;
}

std::vector<float> Noise(int n, unsigned seed) {
  // A fixed seed gives the same samples on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(RealFftTest, CosineAndSineLandInTheirBinsWithThePackedSign) {
  for (int n : {4, 8, 64, 128, 256, 1024}) {
    auto st = MakeState(n);
    // Bins 0 and n/2 are left out because they share the first two slots and have no imaginary
    // part there. The step keeps the number of bins small: for n = 1024 it visits 1, 65, 129 and
    // so on.
    for (int k = 1; k < n / 2; k += std::max(1, n / 16)) {
      std::vector<float> c(n), s(n);
      for (int j = 0; j < n; ++j) {
        c[j] = static_cast<float>(std::cos(2 * M_PI * j * k / n));
        s[j] = static_cast<float>(std::sin(2 * M_PI * j * k / n));
      }
      ASSERT_EQ(RealFft_Forward(st.get(), c.data(), static_cast<int16_t>(n)), 0);
      ASSERT_EQ(RealFft_Forward(st.get(), s.data(), static_cast<int16_t>(n)), 0);
      const float tol = 1e-4f * n;
      EXPECT_NEAR(c[2 * k], n / 2.0f, tol) << n << " " << k;
      EXPECT_NEAR(c[2 * k + 1], 0.0f, tol);
      EXPECT_NEAR(s[2 * k], 0.0f, tol);
      EXPECT_NEAR(s[2 * k + 1], n / 2.0f, tol) << n << " " << k;
      std::vector<float> re(n), im(n);
      Dsp_UnpackSpectrumFull(re.data(), im.data(), s.data(), n);
      // The packed form gives a sine +n/2; unpacking flips it to the usual sign, and the mirrored
      // bin n - k carries the conjugate.
      EXPECT_NEAR(im[k], -n / 2.0f, tol);
      EXPECT_NEAR(im[n - k], n / 2.0f, tol);
    }
  }
}

TEST(RealFftTest, ZerosConstantsAndNyquist) {
  const int n = 256;
  auto st = MakeState(n);
  std::vector<float> z(n, 0.0f);
  RealFft_Forward(st.get(), z.data(), n);
  for (float v : z) EXPECT_EQ(v, 0.0f);
  std::vector<float> c(n, 0.75f);
  RealFft_Forward(st.get(), c.data(), n);
  EXPECT_NEAR(c[0], n * 0.75f, 1e-3f);
  for (int i = 1; i < n; ++i) EXPECT_NEAR(c[i], 0.0f, 1e-3f) << i;
  std::vector<float> alt(n);
  // The alternating signal is cos(pi j), the highest frequency, so its whole sum of 256 appears in
  // slot 1 and its power, 65536, in bin 128.
  for (int j = 0; j < n; ++j) alt[j] = (j % 2) ? -1.0f : 1.0f;
  RealFft_Forward(st.get(), alt.data(), n);
  EXPECT_NEAR(alt[1], static_cast<float>(n), 1e-3f);
  std::vector<float> power(n / 2 + 1);
  Dsp_PowerSpectrum(alt.data(), n, power.data(), n / 2 + 1);
  EXPECT_NEAR(power[n / 2], static_cast<float>(n) * n, 1.0f);
  EXPECT_NEAR(power[0], 0.0f, 1e-3f);
}

TEST(RealFftTest, InverseScalesByTwoOverNAndRestoresTheBlock) {
  // The lengths include both ends of the supported range, 4 and 16384; the larger still fits the
  // int16_t length argument.
  for (int n : {4, 16, 128, 512, 1024, 16384}) {
    auto st = MakeState(n);
    const std::vector<float> x = Noise(n, n);
    std::vector<float> spectrum(n), back(n);
    ASSERT_EQ(RealFft_ForwardCopy(st.get(), x.data(), spectrum.data(), static_cast<int16_t>(n)), 0);
    ASSERT_EQ(RealFft_InverseCopy(st.get(), spectrum.data(), back.data(), static_cast<int16_t>(n)), 0);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(back[i], x[i], 1e-4f) << n << " " << i;
    std::vector<float> inplace = spectrum;
    ASSERT_EQ(RealFft_Inverse(st.get(), inplace.data(), static_cast<int16_t>(n)), 0);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(inplace[i], x[i], 1e-4f);
  }
}

TEST(RealFftTest, WrongLengthReturnsMinusOneAndTouchesNothing) {
  auto st = MakeState(128);
  const std::vector<float> x = Noise(256, 3);
  std::vector<float> buf = x;
  // The fill value 9 makes any write to the output visible. Lengths both above and below the
  // state's 128 are tried.
  std::vector<float> out(256, 9.0f);
  EXPECT_EQ(RealFft_Forward(st.get(), buf.data(), 256), -1);
  EXPECT_EQ(RealFft_Inverse(st.get(), buf.data(), 64), -1);
  EXPECT_EQ(RealFft_ForwardCopy(st.get(), x.data(), out.data(), 256), -1);
  EXPECT_EQ(RealFft_InverseCopy(st.get(), x.data(), out.data(), 256), -1);
  EXPECT_EQ(buf, x);
  EXPECT_EQ(out, std::vector<float>(256, 9.0f));
}

TEST(RealFftTest, AgreesWithFftw) {
  for (int n : {8, 128, 256, 512, 1024, 4096}) {
    auto st = MakeState(n);
    std::vector<float> x = Noise(n, 100 + n);
    std::vector<fftwf_complex> ref(n / 2 + 1);
    std::vector<float> in = x;
    // The input is filled before planning, which works because FFTW_ESTIMATE leaves the arrays
    // alone; measuring planners overwrite them.
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in.data(), ref.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    ASSERT_EQ(RealFft_Forward(st.get(), x.data(), static_cast<int16_t>(n)), 0);
    std::vector<float> re(n), im(n);
    // FFTW uses the e^-i sign and returns n/2 + 1 unscaled bins, so the packed result is converted
    // to that sign and only the lower half is compared.
    Dsp_UnpackSpectrumFull(re.data(), im.data(), x.data(), n);
    const float tol = 2e-5f * n;
    for (int k = 0; k <= n / 2; ++k) {
      ASSERT_NEAR(re[k], ref[k][0], tol) << n << " bin " << k;
      ASSERT_NEAR(im[k], ref[k][1], tol) << n << " bin " << k;
    }
  }
}

TEST(RealFftTest, PackedProductIsTheSpectrumOfTheCircularConvolution) {
  const int n = 64;
  auto st = MakeState(n);
  const std::vector<float> a = Noise(n, 7), b = Noise(n, 8);
  std::vector<float> conv(n, 0.0f);
  // Indices wrap modulo n because a product of spectra corresponds to circular, not linear,
  // convolution. With unscaled forward transforms no extra factor is needed.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) conv[(i + j) % n] += a[i] * b[j];
  std::vector<float> fa = a, fb = b, prod(n);
  RealFft_Forward(st.get(), fa.data(), n);
  RealFft_Forward(st.get(), fb.data(), n);
  // The packed sign is e^+i, so the product is the spectrum of the
  // convolution taken with the same sign.
  Dsp_MultiplyPackedSpectrum(prod.data(), fa.data(), fb.data(), n);
  std::vector<float> fc = conv;
  RealFft_Forward(st.get(), fc.data(), n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(prod[i], fc[i], 1e-3f) << i;
}

TEST(RealFftTest, PackAndUnpackAreInverse) {
  const int n = 32;
  const std::vector<float> packed = Noise(n, 11);
  std::vector<float> re(n / 2 + 1), im(n / 2 + 1), again(n);
  Dsp_UnpackSpectrum(re.data(), im.data(), packed.data(), n);
  EXPECT_EQ(re[n / 2], packed[1]);
  EXPECT_EQ(im[0], 0.0f);
  EXPECT_EQ(im[n / 2], 0.0f);
  Dsp_PackSpectrum(again.data(), re.data(), im.data(), n);
  // Exact equality is fair here: both directions only copy values, so no rounding can occur.
  EXPECT_EQ(again, packed);
}

TEST(RealFftTest, ComplexBitReverseTablesMatchTheComputedRuleAndUndoThemselves) {
  // Stages 7 and 8 go through the prebuilt tables, 3, 6 and 9 through the running reversed
  // counter, so both paths must meet the same rule.
  for (int stages : {3, 6, 7, 8, 9}) {
    const int n = 1 << stages;
    std::vector<int16_t> data(2 * n);
    for (int i = 0; i < n; ++i) {
      data[2 * i] = static_cast<int16_t>(i);
      // The negated index as imaginary part shows whether both halves of a sample move together.
      data[2 * i + 1] = static_cast<int16_t>(-i);
    }
    const std::vector<int16_t> original = data;
    Dsp_ComplexBitReverse(data.data(), stages);
    for (int i = 0; i < n; ++i) {
      int r = 0;
      for (int b = 0; b < stages; ++b)
        if (i & (1 << b)) r |= 1 << (stages - 1 - b);
      ASSERT_EQ(data[2 * i], r) << stages << " " << i;
      ASSERT_EQ(data[2 * i + 1], -r);
    }
    // Reversing the bits twice gives the index back, so a second pass must restore the data.
    Dsp_ComplexBitReverse(data.data(), stages);
    EXPECT_EQ(data, original);
  }
}

}  // namespace
}  // namespace zomirel
