/*
 * Checks the band split on silence, pure tones, pseudo-random samples and a refused rate. The 32
 * kHz round trip is compared with a double-precision all-pass model, because the output is
 * phase-shifted and cannot equal the input; the 48 kHz round trip is compared with the input
 * itself. Longer signals are fed in blocks of 320 through one state, so a loss of filter memory
 * between calls would show up as an error.
 */
#include "modules/libAecmaec/BandSplit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace zomirel {
namespace band_split_test {

// The same cascade of all-pass sections that one polyphase path passes
// through on a split and merge, in double precision.
struct AllPassChain {
  std::vector<double> coeff;
  std::vector<double> x1, y1;
  // coeff is declared before x1 and y1 and so is initialised first; its size can therefore set
  // theirs. Reordering the members would break this.
  explicit AllPassChain(std::vector<double> c) : coeff(std::move(c)), x1(coeff.size()), y1(coeff.size()) {}
  double Run(double x) {
    for (size_t s = 0; s < coeff.size(); ++s) {
      const double y = coeff[s] * (x - y1[s]) + x1[s];
      x1[s] = x;
      y1[s] = y;
      x = y;
    }
    return x;
  }
};

std::vector<int16_t> Tone(double hz, int amp, int n, int rate = 32000) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz * i / rate)));
  return v;
}

// Sums squares starting at index from, so that a caller can leave out the filters' start-up.
double Energy(const std::vector<int16_t>& v, size_t from) {
  double e = 0;
  for (size_t i = from; i < v.size(); ++i) e += static_cast<double>(v[i]) * v[i];
  return e;
}

TEST(BandSplitTest, SilenceStaysSilentInBothBands) {
  BandSplitState st;
  BandSplit_Reset(&st);
  // The outputs start at 7, so a sample that was not written would make the energy sum nonzero.
  std::vector<int16_t> in(320, 0), lo(160, 7), hi(160, 7), out(320, 7);
  int32_t nl = 0, nh = 0;
  for (int f = 0; f < 5; ++f) {
    ASSERT_EQ(BandSplit_Analysis(&st, in.data(), 320, 32000, lo.data(), &nl, hi.data(), &nh), 0);
    ASSERT_EQ(BandSplit_Synthesis(&st, lo.data(), hi.data(), 32000, out.data(), 320), 0);
  }
  EXPECT_EQ(nl, 160);
  EXPECT_EQ(nh, 160);
  EXPECT_EQ(Energy(lo, 0) + Energy(hi, 0) + Energy(out, 0), 0.0);
}

TEST(BandSplitTest, LowToneLandsInLowBandHighToneInHighBand) {
  for (double hz : {500.0, 3000.0, 11000.0, 14500.0}) {
    BandSplitState st;
    BandSplit_Reset(&st);
    const auto in = Tone(hz, 10000, 3200);
    std::vector<int16_t> lo(1600), hi(1600);
    int32_t nl = 0, nh = 0;
    for (int f = 0; f < 10; ++f) {
      BandSplit_Analysis(&st, in.data() + 320 * f, 320, 32000, lo.data() + 160 * f, &nl, hi.data() + 160 * f, &nh);
    }
    // The first 200 band samples are skipped while the filters settle. The bands meet at 8000 Hz,
    // a quarter of the rate, and the wanted one must hold over 30 times the energy of the other.
    const double el = Energy(lo, 200), eh = Energy(hi, 200);
    if (hz < 8000) {
      EXPECT_GT(el, 30 * eh) << hz;
    } else {
      EXPECT_GT(eh, 30 * el) << hz;
    }
  }
}

TEST(BandSplitTest, SplitAndMergeGivesInputThroughAllPassPhase) {
  BandSplitState st;
  BandSplit_Reset(&st);
  std::vector<int16_t> in(3200);
  // A fixed seed and wrapping unsigned arithmetic give the same sequence on every run.
  uint32_t seed = 12345;
  for (auto& s : in) {
    seed = seed * 1664525u + 1013904223u;
    // The remainder 0 to 15999 minus 8000 gives -8000 to 7999, well inside the 16-bit range.
    s = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % 16000 - 8000);
  }
  // Even samples pass Q then P, odd samples P then Q: the same all-pass.
  AllPassChain even({0.6211261, 0.19971976, 0.054237172, 0.3988274, 0.86293155});
  AllPassChain odd({0.054237172, 0.3988274, 0.86293155, 0.6211261, 0.19971976});
  int worst = 0;
  for (int f = 0; f < 10; ++f) {
    int16_t lo[160], hi[160], out[320];
    int32_t nl = 0, nh = 0;
    ASSERT_EQ(BandSplit_Analysis(&st, in.data() + 320 * f, 320, 32000, lo, &nl, hi, &nh), 0);
    ASSERT_EQ(BandSplit_Synthesis(&st, lo, hi, 32000, out, 320), 0);
    for (int k = 0; k < 160; ++k) {
      const double e = even.Run(in[320 * f + 2 * k]);
      const double o = odd.Run(in[320 * f + 2 * k + 1]);
      // The cast drops the fraction, so a deviation of 4.9 counts as 4.
      worst = std::max(worst, static_cast<int>(std::fabs(out[2 * k] - e)));
      worst = std::max(worst, static_cast<int>(std::fabs(out[2 * k + 1] - o)));
    }
  }
  // The tolerance covers the truncation to integers in both bands and again in the output, which
  // the double-precision model does not have.
  EXPECT_LE(worst, 4);
}

TEST(BandSplitTest, UnsupportedRateRefusedAndNothingWritten) {
  BandSplitState st;
  BandSplit_Reset(&st);
  std::vector<int16_t> in = Tone(1000, 5000, 320), lo(160, 9), hi(160, 9), out(320, 9);
  // Values that the calls would not produce as counts, so an untouched argument can be recognised.
  int32_t nl = -7, nh = -7;
  EXPECT_EQ(BandSplit_Analysis(&st, in.data(), 320, 44100, lo.data(), &nl, hi.data(), &nh), -1);
  EXPECT_EQ(BandSplit_Synthesis(&st, lo.data(), hi.data(), 44100, out.data(), 320), -1);
  EXPECT_EQ(nl, -7);
  EXPECT_EQ(lo, std::vector<int16_t>(160, 9));
  EXPECT_EQ(hi, std::vector<int16_t>(160, 9));
  EXPECT_EQ(out, std::vector<int16_t>(320, 9));
  BandSplitState zero{};
  // A refused call must leave the filter memory as the reset left it, all zero.
  EXPECT_EQ(std::memcmp(&st, &zero, sizeof(st)), 0);
}

TEST(BandSplitTest, FortyEightKilohertzMergeRestoresInput) {
  BandSplitState st;
  BandSplit_Reset(&st);
  // Neighbouring samples of this tone differ by at most about 1100 (12000 x 2 pi x 700 / 48000),
  // so the high band stays far from saturation and equality can be exact.
  const auto in = Tone(700, 12000, 480, 48000);
  std::vector<int16_t> lo(160), hi(480), out(480);
  int32_t nl = 0, nh = 0;
  ASSERT_EQ(BandSplit_Analysis(&st, in.data(), 480, 48000, lo.data(), &nl, hi.data(), &nh), 0);
  EXPECT_EQ(nl, 160);
  EXPECT_EQ(nh, 480);
  ASSERT_EQ(BandSplit_Synthesis(&st, lo.data(), hi.data(), 48000, out.data(), 480), 0);
  EXPECT_EQ(out, in);
}

}  // namespace
}  // namespace zomirel
