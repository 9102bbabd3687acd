#include "basic/utils/SilkResamplerFracFir144.h"

#include <gtest/gtest.h>

namespace zomirel {
namespace silk_resampler_frac_fir144_test {

TEST(SilkResamplerFracFir144Test, EndsMatchThePublishedRows) {
  const int16_t first[4][3] = {{-647, 1884, 30078}, {-625, 1736, 30044}, {-603, 1591, 30005}, {-581, 1448, 29963}};
  const int16_t last[3][3] = {{89, -952, 2614}, {81, -901, 2409}, {73, -851, 2207}};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(kSilkResamplerFracFir144[r][c], first[r][c]) << r << "," << c;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(kSilkResamplerFracFir144[141 + r][c], last[r][c]) << r << "," << c;
}

// Row p and row 143 - p reversed form one six-tap interpolator; its taps sum
// to about 1.0 in Q15 for every phase, which catches a shifted or missing row.
TEST(SilkResamplerFracFir144Test, EveryPhaseHasUnitGain) {
  for (int p = 0; p < kSilkResamplerFracFirPhases; ++p) {
    int sum = 0;
    for (int c = 0; c < 3; ++c) sum += kSilkResamplerFracFir144[p][c] + kSilkResamplerFracFir144[143 - p][c];
    EXPECT_NEAR(sum, 32768, 200) << p;
  }
}

}  // namespace
}  // namespace zomirel
