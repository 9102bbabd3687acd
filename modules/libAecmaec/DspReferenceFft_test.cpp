/*
 * Checks the fast transforms against the direct sum, forward and back, on repeatable random data.
 * The packed real layout is also tested by unpacking and repacking, by a Hilbert transform of a
 * cosine and by a circular convolution. The table forms must equal the computed ones exactly, and
 * bad lengths or unprepared states must be refused without touching the buffer.
 */
#include "modules/libAecmaec/DspReferenceFft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace zomirel {
namespace dsp_reference_fft_test {

// The caller's seed fixes the sequence, so a failure can be repeated; different seeds give
// unrelated real and imaginary parts.
std::vector<double> Random(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

TEST(DspReferenceFftTest, DoubleFftMatchesTheDirectTransformBothWays) {
  for (int n : {2, 8, 64, 512}) {
    const std::vector<double> re = Random(n, n), im = Random(n, n + 1);
    std::vector<double> dre(n), dim(n);
    Dsp_NaiveDft(n, 1, re.data(), im.data(), dre.data(), dim.data());
    std::vector<double> fre = re, fim = im;
    Dsp_ComplexFftDouble(fre.data(), fim.data(), n, 1);
    for (int k = 0; k < n; ++k) {
      // The tolerance grows with n because the sums, and with them the rounding errors, do.
      ASSERT_NEAR(fre[k], dre[k], 1e-9 * n) << n << " " << k;
      ASSERT_NEAR(fim[k], dim[k], 1e-9 * n) << n << " " << k;
    }
    // fre and fim now hold the spectrum, so this call must bring back the original input,
    // including the 1 / n.
    Dsp_ComplexFftDouble(fre.data(), fim.data(), n, -1);
    std::vector<double> bre(n), bim(n);
    Dsp_NaiveDft(n, -1, dre.data(), dim.data(), bre.data(), bim.data());
    for (int j = 0; j < n; ++j) {
      ASSERT_NEAR(fre[j], re[j], 1e-9);
      ASSERT_NEAR(bre[j], re[j], 1e-9);
      ASSERT_NEAR(bim[j], im[j], 1e-9);
    }
  }
}

TEST(DspReferenceFftTest, ComplexDftSignsAndLazyTables) {
  // A zero in ip[0] means that no table exists yet, so the first call builds one.
  std::vector<int32_t> ip(2, 0);
  std::vector<float> w(1024);
  for (int m : {4, 64, 16}) {  // the table built for 64 serves 16 too
    const std::vector<double> re = Random(m, 3 * m), im = Random(m, 3 * m + 1);
    for (int sign : {1, -1}) {
      std::vector<float> a(2 * m);
      for (int j = 0; j < m; ++j) {
        a[2 * j] = static_cast<float>(re[j]);
        a[2 * j + 1] = static_cast<float>(im[j]);
      }
      Dsp_ComplexDft(2 * m, sign, a.data(), ip.data(), w.data());
      // isgn >= 0 is e^(+i), which the direct transform calls sign -1 (without its 1/n).
      std::vector<double> dre(m), dim(m);
      Dsp_NaiveDft(m, -sign, re.data(), im.data(), dre.data(), dim.data());
      // The direct transform divides by m for sign -1 while Dsp_ComplexDft does not, so the factor
      // is put back before comparing.
      const double scale = sign > 0 ? m : 1;
      for (int k = 0; k < m; ++k) {
        ASSERT_NEAR(a[2 * k], dre[k] * scale, 1e-4 * m) << m << " " << sign << " " << k;
        ASSERT_NEAR(a[2 * k + 1], dim[k] * scale, 1e-4 * m) << m << " " << sign << " " << k;
      }
    }
  }
  // Still 64 after the run with 16, which shows that the shorter length did not rebuild the table.
  EXPECT_EQ(ip[0], 64);
}

TEST(DspReferenceFftTest, SorensenLayoutRoundTripAndHilbert) {
  for (int n : {2, 4, 8, 32, 256, 4096}) {
    const std::vector<double> x = Random(n, 7 * n);
    std::vector<double> zero(n, 0.0), dre(n), dim(n);
    Dsp_NaiveDft(n, 1, x.data(), zero.data(), dre.data(), dim.data());
    std::vector<float> f(x.begin(), x.end());
    Dsp_SorensenRealFft(f.data(), n);
    std::vector<float> re(n), im(n);
    Dsp_UnpackSorensenSpectrumFull(re.data(), im.data(), f.data(), n);
    for (int k = 0; k < n; ++k) {
      ASSERT_NEAR(re[k], dre[k], 1e-4 * n) << n << " " << k;
      ASSERT_NEAR(im[k], dim[k], 1e-4 * n) << n << " " << k;
    }
    std::vector<float> packed(n);
    Dsp_PackSorensenSpectrum(packed.data(), re.data(), im.data(), n);
    // Packing and unpacking just copy values, so the round trip is compared exactly.
    EXPECT_EQ(packed, f);
    Dsp_SorensenRealIfft(f.data(), n);
    for (int j = 0; j < n; ++j) ASSERT_NEAR(f[j], x[j], 1e-5) << n << " " << j;
  }
  const int n = 256;
  std::vector<float> c(n);
  // Five whole cycles in 256 samples fall entirely on bin 5, so there is no leakage and the
  // expected result is a plain sine.
  for (int j = 0; j < n; ++j) c[j] = static_cast<float>(std::cos(2 * M_PI * 5 * j / n));
  Dsp_HilbertTransform(c.data(), n);
  for (int j = 0; j < n; ++j) ASSERT_NEAR(c[j], std::sin(2 * M_PI * 5 * j / n), 1e-5) << j;
}

TEST(DspReferenceFftTest, SorensenProductIsTheCircularConvolution) {
  const int n = 32;
  const std::vector<double> a = Random(n, 1), b = Random(n, 2);
  std::vector<float> conv(n, 0.0f);
  // Indices wrap at 32: elements 20 and 15 add to slot 3, just as multiplied spectra wrap in time.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) conv[(i + j) % n] += static_cast<float>(a[i] * b[j]);
  std::vector<float> fa(a.begin(), a.end()), fb(b.begin(), b.end()), prod(n);
  Dsp_SorensenRealFft(fa.data(), n);
  Dsp_SorensenRealFft(fb.data(), n);
  Dsp_MultiplySorensenSpectrum(prod.data(), fa.data(), fb.data(), n);
  Dsp_SorensenRealIfft(prod.data(), n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(prod[i], conv[i], 1e-4) << i;
}

TEST(DspReferenceFftTest, TableFormsEqualTheComputedFormsBitForBit) {
  // Length 2 has no twiddle stage and so runs with empty tables.
  for (int n : {2, 4, 8, 64, 1024, 1 << 15}) {
    SorensenTables forward, inverse;
    ASSERT_EQ(0, SorensenTables_InitForward(&forward, n)) << n;
    ASSERT_EQ(0, SorensenTables_InitInverse(&inverse, n)) << n;
    const std::vector<double> x = Random(n, 3 * n);
    std::vector<float> computed(x.begin(), x.end()), tabled(x.begin(), x.end());
    Dsp_SorensenRealFft(computed.data(), n);
    ASSERT_EQ(0, Dsp_SorensenRealFftTable(tabled.data(), &forward));
    ASSERT_EQ(computed, tabled) << n;
    // Both inverses start from the spectra just found equal, so a difference here comes from the
    // inverse alone.
    Dsp_SorensenRealIfft(computed.data(), n);
    ASSERT_EQ(0, Dsp_SorensenRealIfftTable(tabled.data(), &inverse));
    ASSERT_EQ(computed, tabled) << n;
  }
}

TEST(DspReferenceFftTest, TableFormsRefuseBadLengthsAndUninitialisedStates) {
  SorensenTables tables;
  std::vector<float> x(8, 1.0f);
  const std::vector<float> before = x;
  EXPECT_EQ(-1, Dsp_SorensenRealFftTable(x.data(), &tables));
  EXPECT_EQ(-1, Dsp_SorensenRealIfftTable(x.data(), &tables));
  EXPECT_EQ(x, before);
  // The state is made valid first, so the refused lengths below have something to clear.
  ASSERT_EQ(0, SorensenTables_InitForward(&tables, 8));
  EXPECT_EQ(-1, Dsp_SorensenRealFftTable(nullptr, &tables));
  // 6 and 100 are not powers of two; 1 << 20 is one but exceeds the upper limit.
  for (int n : {0, 1, 6, 100, (1 << 19) + 1, 1 << 20}) {
    EXPECT_EQ(-1, SorensenTables_InitForward(&tables, n)) << n;
    EXPECT_EQ(0, tables.log2n) << n;  // a refused length leaves nothing usable
    EXPECT_EQ(-1, Dsp_SorensenRealFftTable(x.data(), &tables)) << n;
  }
  EXPECT_EQ(-1, SorensenTables_InitInverse(nullptr, 8));
}

}  // namespace
}  // namespace zomirel
