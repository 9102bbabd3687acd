/*
 * Feeds noise through the analyzer and checks the band edges, the number of levels and words, and
 * that equal input gives equal words. The expected counts follow from the 5535 Hz analysis rate
 * and the 64-sample hop, so a change to either constant has to be carried over here.
 */
#include "modules/libAecmaec/FingerprintAnalyzer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/AudioTestSignal.h"

namespace zomirel {
namespace fingerprint_analyzer_test {

// The order matters: Init reads inputRate to set up the resampler, and Reset then brings the
// stream state to its start.
std::unique_ptr<FingerprintAnalyzer> Make(int32_t rate) {
  auto an = std::make_unique<FingerprintAnalyzer>();
  an->inputRate = rate;
  an->measureLevel = 1;
  an->analyzerMode = 1;
  EXPECT_EQ(FingerprintAnalyzer_Init(an.get()), 0);
  FingerprintAnalyzer_Reset(an.get());
  return an;
}

TEST(FingerprintAnalyzerTest, BandEdgesAndAnalysisRate) {
  auto an = Make(8000);
  EXPECT_EQ(FingerprintAnalyzer_AnalysisRate(an.get()), 5535);
  const int32_t edges[34] = {14, 15, 17, 18, 20, 22, 24, 26, 28, 31, 33, 37, 40, 44, 48, 52, 57,
                             62, 68, 74, 81, 88, 96, 105, 115, 126, 137, 150, 164, 179, 195, 213, 233, 254};
  for (int k = 0; k < 34; ++k) EXPECT_EQ(an->bandEdges[k], edges[k]) << k;
}

// At 8000 Hz a 64-sample block gives about 44 analysis samples: a hop
// completes every one or two calls, one level per hop, and words start
// with the fourth hop.
TEST(FingerprintAnalyzerTest, HopsLevelsAndFirstWord) {
  for (int32_t rate : {8000, 16000}) {
    auto an = Make(rate);
    auto noise = test::NoiseS16(7, 1, 8000, rate);  // one second
    int32_t levels = 0, words = 0, firstWordAtLevel = -1;
    for (size_t at = 0; at + 64 <= noise.size(); at += 64) {
      uint32_t fp[kFingerprintMaxHops];
      float lv[kFingerprintMaxHops];
      int32_t nfp = 0, nlv = 0;
      ASSERT_EQ(FingerprintAnalyzer_Process(an.get(), noise.data() + at, 64, fp, &nfp, lv, &nlv), 0);
      // At most 63 samples wait in the FIFO and a block adds about 45 at 8000 Hz, which stays
      // below the 128 needed for two hops.
      ASSERT_LE(nlv, 1);
      for (int j = 0; j < nlv; ++j) EXPECT_NEAR(lv[j], -13, 6);  // uniform noise peaking at -12 dB
      // Levels is raised only after this line, so the hop of the current call is counted by the +
      // 1.
      if (nfp > 0 && firstWordAtLevel < 0) firstWordAtLevel = levels + 1;
      levels += nlv;
      words += nfp;
    }
    // One second at 8000 Hz is 125 blocks or 8000 samples, giving 5535 analysis samples and 5535 /
    // 64 = 86 full hops.
    EXPECT_EQ(levels, (static_cast<int>(noise.size()) / 64 * 64) * 5535 / rate / 64) << rate;
    EXPECT_EQ(firstWordAtLevel, 4) << rate;
    // Three hops pass before the first full frame, so 86 levels go with 83 words.
    EXPECT_EQ(words, levels - 3) << rate;
  }
}

TEST(FingerprintAnalyzerTest, SameSignalSameWordsAndLongBlocksRefused) {
  auto a = Make(16000);
  auto b = Make(16000);
  auto noise = test::NoiseS16(3, 1, 12000, 16000);
  uint32_t fa[kFingerprintMaxHops], fb[kFingerprintMaxHops];
  float la[kFingerprintMaxHops], lb[kFingerprintMaxHops];
  int32_t na, nb, ma, mb;
  int32_t differing = 0, total = 0;
  // 1024 samples at 16000 Hz become about 354, so one call here covers several hops, unlike the
  // test above.
  for (size_t at = 0; at + 1024 <= noise.size(); at += 1024) {
    FingerprintAnalyzer_Process(a.get(), noise.data() + at, 1024, fa, &na, la, &ma);
    FingerprintAnalyzer_Process(b.get(), noise.data() + at, 1024, fb, &nb, lb, &mb);
    ASSERT_EQ(na, nb);
    for (int j = 0; j < na; ++j) {
      differing += fa[j] != fb[j];
      ++total;
      // Noise sets about half of the 32 bits.
      EXPECT_GT(__builtin_popcount(fa[j]), 4);
      EXPECT_LT(__builtin_popcount(fa[j]), 28);
    }
  }
  EXPECT_GT(total, 70);
  EXPECT_EQ(differing, 0);
  std::vector<int16_t> big(kFingerprintMaxBlock + 1);
  EXPECT_EQ(FingerprintAnalyzer_Process(a.get(), big.data(), kFingerprintMaxBlock + 1, fa, &na, la, &ma), -5);
  // The refused call clears the count left over from the last accepted block.
  EXPECT_EQ(na, 0);
}

}  // namespace
}  // namespace zomirel
