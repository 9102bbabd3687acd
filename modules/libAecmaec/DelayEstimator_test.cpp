/*
 * Exercises the echo-delay estimator through its calls and its struct fields: band choice,
 * argument checks, seeding of the means, convergence to a known lag, and far-end silence. Every
 * test builds its own estimator and runs Init before feeding blocks. The long tests draw spectra
 * from generators with fixed seeds and push them through one block at a time, so the result
 * depends on the whole sequence of calls.
 */
#include "modules/libAecmaec/DelayEstimator.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace zomirel {
namespace delay_estimator_test {

// 65 bins hold either word band, since the higher one ends at bin 43.
constexpr int kBins = 65;

using Spectrum = std::vector<uint16_t>;

// The generator comes in by reference, so successive calls continue one sequence and each block
// gets a new spectrum. Amplitude must fit in 16 bits for the cast to keep the value.
Spectrum RandomSpectrum(std::mt19937& rng, int amplitude) {
  std::uniform_int_distribution<int> value(0, amplitude);
  Spectrum s(kBins);
  for (auto& v : s) v = static_cast<uint16_t>(value(rng));
  return s;
}

TEST(DelayEstimatorTest, CreateAndBands) {
  // 42 bins is one below the minimum of 43, and on the next line a delay range of 1 is refused.
  EXPECT_EQ(DelayEstimator_Create(42, 100, 0), nullptr);
  EXPECT_EQ(DelayEstimator_Create(65, 1, 0), nullptr);
  DelayEstimator* e = DelayEstimator_Create(65, 500, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->bit_estimator->history_size, 500);
  EXPECT_EQ(DelayEstimator_Init(e, 8000), 0);
  EXPECT_EQ(e->band_first, 12);
  EXPECT_EQ(e->band_last, 43);
  EXPECT_EQ(DelayEstimator_Init(e, 16000), 0);
  EXPECT_EQ(e->band_first, 8);
  EXPECT_EQ(e->band_last, 39);
  DelayEstimator_Free(e);

  // 43 bins hold bins 8..39, not 12..43.
  DelayEstimator* small = DelayEstimator_Create(43, 10, 0);
  // Bin 43 needs a spectrum of at least 44 bins, so the 8000 Hz band misses by one while the 16000
  // Hz band fits.
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(DelayEstimator_Init(small, 16000), 0);
  EXPECT_EQ(DelayEstimator_Init(small, 8000), -1);
  // The failed Init left the band from the earlier 16000 Hz call in place.
  EXPECT_EQ(small->band_last, 39);
  DelayEstimator_Free(small);
  DelayEstimator_Free(nullptr);
}

TEST(DelayEstimatorTest, BadArguments) {
  DelayEstimator* e = DelayEstimator_Create(kBins, 20, 0);
  ASSERT_EQ(DelayEstimator_Init(e, 16000), 0);
  // Each rejected call below spoils one argument of an otherwise valid call, so the -1 can be
  // traced to that argument.
  Spectrum s(kBins, 100);
  EXPECT_EQ(DelayEstimator_ProcessFix(nullptr, s.data(), s.data(), kBins, 0, 0), -1);
  EXPECT_EQ(DelayEstimator_Candidate(nullptr, nullptr), -1);
  EXPECT_EQ(DelayEstimator_ProcessFix(e, nullptr, s.data(), kBins, 0, 0), -1);
  EXPECT_EQ(DelayEstimator_ProcessFix(e, s.data(), nullptr, kBins, 0, 0), -1);
  EXPECT_EQ(DelayEstimator_ProcessFix(e, s.data(), s.data(), kBins - 1, 0, 0), -1);
  EXPECT_EQ(DelayEstimator_ProcessFix(e, s.data(), s.data(), kBins, 16, 0), -1);
  EXPECT_EQ(DelayEstimator_ProcessFix(e, s.data(), s.data(), kBins, 0, 16), -1);
  EXPECT_EQ(DelayEstimator_ProcessFix(e, s.data(), s.data(), kBins, -1, 0), -1);
  // 15 is the highest Q domain allowed, so this block is accepted; -2 means only that there is no
  // estimate yet, unlike the -1 of a refusal.
  EXPECT_EQ(DelayEstimator_ProcessFix(e, s.data(), s.data(), kBins, 15, 15), -2);
  EXPECT_EQ(DelayEstimator_Init(nullptr, 16000), -1);
  EXPECT_EQ(DelayEstimator_ResetHistory(nullptr), -1);
  EXPECT_EQ(DelayEstimator_ResetHistory(e), 0);
  DelayEstimator_Free(e);
}

TEST(DelayEstimatorTest, FirstSpectrumSeedsHalfItsValue) {
  DelayEstimator* e = DelayEstimator_Create(kBins, 20, 0);
  ASSERT_EQ(DelayEstimator_Init(e, 16000), 0);
  Spectrum far(kBins, 0), near(kBins, 0);
  far[10] = 64;  // Q4: 64 << 11 in Q15
  DelayEstimator_ProcessFix(e, far.data(), near.data(), kBins, 4, 0);
  EXPECT_EQ(e->far_spectrum_initialized, 1);
  // An all-zero near spectrum does not seed its mean, so its flag stays clear while the far side
  // is already initialized.
  EXPECT_EQ(e->near_spectrum_initialized, 0);
  // The seed is half the Q15 input, and the same block then moves the mean a sixteenth of the
  // remaining way: 131072 gives 65536 + 4096 = 69632. The input lies above that mean, which sets
  // the bin's bit; the zero bins stay clear.
  const int32_t seeded = (64 << 11) >> 1;
  EXPECT_EQ(e->mean_far_spectrum[10], seeded + (((64 << 11) - seeded) >> 4));
  EXPECT_EQ(e->bit_estimator->far_word_history[0], 1u << 2) << "bin 10 is bit 2 of 8..39";
  DelayEstimator_Free(e);
}

// Synthetic spectra: the near end repeats the far end `lag` blocks later,
// scaled and in another Q domain, with a little noise.
TEST(DelayEstimatorTest, ConvergesToAKnownLag) {
  for (int rate : {8000, 16000}) {
    for (int lag : {3, 17}) {
      DelayEstimator* e = DelayEstimator_Create(kBins, 40, 0);
      ASSERT_EQ(DelayEstimator_Init(e, rate), 0);
      std::mt19937 rng(static_cast<uint32_t>(rate + lag));
      // Index 0 is the newest block. The 64 slots must exceed the largest lag, and they start
      // silent, so the first `lag` near blocks carry noise alone.
      std::deque<Spectrum> history(64, Spectrum(kBins, 0));
      std::uniform_int_distribution<int> noise(0, 20);
      int32_t estimate = -2;
      EXPECT_EQ(DelayEstimator_Candidate(e, nullptr), -2);
      // The best lag holds for a few blocks before the estimate accepts it.
      int candidate_at = -1, estimate_at = -1;
      for (int block = 0; block < 1500; ++block) {
        const Spectrum far = RandomSpectrum(rng, 4000);
        history.push_front(far);
        history.pop_back();
        Spectrum near(kBins);
        // The factor 4 and the step from Q2 to Q4 cancel, so both ends have the same true level.
        // The largest value, 4000 * 4 + 20 = 16020, fits in 16 bits.
        for (int b = 0; b < kBins; ++b) near[b] = static_cast<uint16_t>(history[lag][b] * 4 + noise(rng));
        estimate = DelayEstimator_ProcessFix(e, far.data(), near.data(), kBins, 2, 4);
        if (block < 40) {
          EXPECT_EQ(estimate, -2);
        }
        int32_t hits = 0;
        // The && order matters: Candidate fills hits before hits is read. Asking for 3 blocks in a
        // row discounts a lag that leads by chance for a block or two.
        if (candidate_at < 0 && DelayEstimator_Candidate(e, &hits) == lag && hits >= 3) candidate_at = block;
        if (estimate_at < 0 && estimate == lag) estimate_at = block;
      }
      EXPECT_EQ(estimate, lag) << rate << " Hz";
      EXPECT_GE(candidate_at, 0) << rate << " Hz";
      // This also fails if the estimate never reached the lag, because estimate_at is then still
      // -1.
      EXPECT_LE(candidate_at, estimate_at) << rate << " Hz";
      int32_t hits = 0;
      EXPECT_EQ(DelayEstimator_Candidate(e, &hits), lag);
      EXPECT_GT(hits, 100);
      DelayEstimator_Free(e);
    }
  }
}

TEST(DelayEstimatorTest, SilentFarEndNeverMovesTheEstimate) {
  DelayEstimator* e = DelayEstimator_Create(kBins, 40, 0);
  ASSERT_EQ(DelayEstimator_Init(e, 16000), 0);
  std::mt19937 rng(8);
  const Spectrum silent(kBins, 0);
  for (int block = 0; block < 1500; ++block) {
    const Spectrum near = RandomSpectrum(rng, 30000);
    // A near end full of changing content must not produce an estimate by itself while the far end
    // is silent.
    ASSERT_EQ(DelayEstimator_ProcessFix(e, silent.data(), near.data(), kBins, 0, 0), -2) << block;
  }

  // Once an estimate stands, silence keeps it, whatever the near end does.
  std::deque<Spectrum> history(64, Spectrum(kBins, 0));
  int32_t estimate = -2;
  for (int block = 0; block < 1500; ++block) {
    const Spectrum far = RandomSpectrum(rng, 4000);
    history.push_front(far);
    history.pop_back();
    // The near end is an exact copy of the far end 9 blocks earlier, in the same Q domain and
    // without noise.
    estimate = DelayEstimator_ProcessFix(e, far.data(), history[9].data(), kBins, 0, 0);
  }
  ASSERT_EQ(estimate, 9);
  for (int block = 0; block < 1500; ++block) {
    const Spectrum near = RandomSpectrum(rng, 30000);
    // The silence lasts as many blocks as the convergence phase, and the check runs on each block,
    // so even a brief change of the estimate would show.
    ASSERT_EQ(DelayEstimator_ProcessFix(e, silent.data(), near.data(), kBins, 0, 0), 9) << block;
  }
  DelayEstimator_Free(e);
}

}  // namespace
}  // namespace zomirel
