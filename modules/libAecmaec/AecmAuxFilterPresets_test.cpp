/*
 * Checks the three presets against a literal copy of their tables, then the two getters and the
 * matcher restart on hand-set state. No audio is run: each estimator is only initialised and
 * reset, and the tests write the members that matching would normally produce.
 */
#include "modules/libAecmaec/AecmAuxFilterPresets.h"

#include <gtest/gtest.h>

#include <memory>


namespace zomirel {
namespace aecm_aux_filter_presets_test {

// Rates and mode are set before Init because Init derives the configuration from them; Reset then
// gives the running state its starting values.
std::unique_ptr<AecmAuxFilter> Make(int32_t rate) {
  auto st = std::make_unique<AecmAuxFilter>();
  st->farRate = st->nearRate = rate;
  st->mode = 0;
  EXPECT_EQ(AecmAuxFilter_Init(st.get()), 0);
  AecmAuxFilter_Reset(st.get());
  return st;
}

TEST(AecmAuxFilterPresetsTest, PresetsWriteTheirTables) {
  struct {
    void (*apply)(AecmAuxFilter*);
    int32_t lq, lql, lf;
    float pc, pl, pu, pql, active;
    int32_t max_delay;
  } cases[] = {
      {AecmAuxFilter_PresetNormal, 20, 25, 30, 0.65f, 0.68f, 0.64f, 0.67f, -36.0f, 780},
      {AecmAuxFilter_PresetLong, 25, 25, 25, 0.59f, 0.59f, 0.59f, 0.59f, -50.0f, 1800},
      {AecmAuxFilter_PresetShort, 10, 10, 10, 0.65f, 0.68f, 0.67f, 0.67f, -36.0f, 1000},
  };
  for (const auto& c : cases) {
    auto st = Make(16000);
    // Cleared first so that the check for 1 below proves the preset wrote it.
    st->analyzerMode = 0;
    c.apply(st.get());
    EXPECT_EQ(st->lenQuiet, c.lq);
    EXPECT_EQ(st->lenQuietLocked, c.lql);
    EXPECT_EQ(st->lenFull, c.lf);
    // Exact float comparison works here because the presets copy the same literals without
    // arithmetic.
    EXPECT_EQ(st->pCandidate, c.pc);
    EXPECT_EQ(st->pLocked, c.pl);
    EXPECT_EQ(st->pUnlocked, c.pu);
    EXPECT_EQ(st->pQuietLocked, c.pql);
    EXPECT_EQ(st->activeLevelDb, c.active);
    EXPECT_EQ(st->minLevelDb, -75.0f);
    EXPECT_EQ(st->minActivity, 0.45f);
    EXPECT_EQ(st->maxDelayMs, c.max_delay);
    EXPECT_EQ(st->jumpLimitMs, 5000);
    EXPECT_EQ(st->analyzerMode, 1);
    // The written values must also be accepted as a configuration, here at 16 kHz.
    EXPECT_EQ(AecmAuxFilter_Configure(st.get()), 0);
  }
}

TEST(AecmAuxFilterPresetsTest, GettersAndMatcherReset) {
  auto st = Make(8000);
  st->candidateLag = 10;
  // Lag 10 is about 115.6 ms; the tolerance of 0.2 is far below one lag step of about 11.6 ms.
  EXPECT_NEAR(AecmAuxFilter_CandidateDelayMs(st.get()), 10 * 64 * 1000.0 / 5535.0, 0.2);
  st->len = 30;
  // 30 words hold 960 bits, so 240 differing bits are a quarter of them.
  st->bestDistance = 240;
  EXPECT_FLOAT_EQ(AecmAuxFilter_MatchQuality(st.get()), 0.75f);

  // The matcher restarts, the dither sequence and the calibration go on.
  st->dither.seed = 4242;
  st->qualityLocked = 0.8f;
  st->calibratedLocked = 1;
  st->locked = 1;
  st->acceptedLag = 12;
  AecmAuxFilter_ResetMatcher(st.get());
  EXPECT_EQ(st->locked, 0);
  EXPECT_EQ(st->acceptedLag, kAecmAuxNoLag);
  EXPECT_EQ(st->candidateLag, kAecmAuxNoLag);
  EXPECT_EQ(st->dither.seed, 4242u);
  EXPECT_EQ(st->qualityLocked, 0.8f);
  EXPECT_EQ(st->calibratedLocked, 1);
}

}  // namespace
}  // namespace zomirel
