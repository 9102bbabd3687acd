/*
 * Fills the estimator's tuning members from one of three fixed tables, restarts a running matcher
 * without losing its calibration, and turns the state of the last match into milliseconds and a
 * quality ratio. A table takes effect once AecmAuxFilter_Configure has derived the limits and
 * maxLag from it. The two getters only read that state.
 */
#include "modules/libAecmaec/AecmAuxFilterPresets.h"

#include "modules/libAecmaec/FingerprintAnalyzer.h"

namespace zomirel {

namespace {

// Filled by position in the presets below, so reordering members here would silently move values
// between neighbours of the same type.
struct Preset {
  int32_t lenQuiet, lenQuietLocked, lenFull;
  float pCandidate, pLocked, pUnlocked, pQuietLocked;
  float activeLevelDb, minLevelDb, minActivity;
  int32_t maxDelayMs, jumpLimitMs;
};

void Apply(AecmAuxFilter* st, const Preset& p) {
  st->lenQuiet = p.lenQuiet;
  st->lenQuietLocked = p.lenQuietLocked;
  st->lenFull = p.lenFull;
  st->pCandidate = p.pCandidate;
  st->pLocked = p.pLocked;
  st->pUnlocked = p.pUnlocked;
  st->pQuietLocked = p.pQuietLocked;
  st->activeLevelDb = p.activeLevelDb;
  st->minLevelDb = p.minLevelDb;
  st->minActivity = p.minActivity;
  st->maxDelayMs = p.maxDelayMs;
  st->jumpLimitMs = p.jumpLimitMs;
  st->analyzerMode = 1;
}

}  // namespace

void AecmAuxFilter_PresetNormal(AecmAuxFilter* st) {
  Apply(st, {20, 25, 30, 0.65f, 0.68f, 0.64f, 0.67f, -36.0f, -75.0f, 0.45f, 780, 5000});
}

void AecmAuxFilter_PresetLong(AecmAuxFilter* st) {
  Apply(st, {25, 25, 25, 0.59f, 0.59f, 0.59f, 0.59f, -50.0f, -75.0f, 0.45f, 1800, 5000});
}

void AecmAuxFilter_PresetShort(AecmAuxFilter* st) {
  Apply(st, {10, 10, 10, 0.65f, 0.68f, 0.67f, 0.67f, -36.0f, -75.0f, 0.45f, 1000, 5000});
}

void AecmAuxFilter_ResetMatcher(AecmAuxFilter* st) {
  const SignalGen dither = st->dither;
  const float quality_locked = st->qualityLocked;
  const float loud_locked = st->loudMsLocked;
  const float quality_unlocked = st->qualityUnlocked;
  const float loud_unlocked = st->loudMsUnlocked;
  const int32_t calibrated_locked = st->calibratedLocked;
  const int32_t calibrated_unlocked = st->calibratedUnlocked;
  // The copies have to be taken before this call; a new calibration member that should outlast the
  // restart needs its own copy and write-back.
  AecmAuxFilter_Reset(st);
  st->dither = dither;
  st->qualityLocked = quality_locked;
  st->loudMsLocked = loud_locked;
  st->qualityUnlocked = quality_unlocked;
  st->loudMsUnlocked = loud_unlocked;
  st->calibratedLocked = calibrated_locked;
  st->calibratedUnlocked = calibrated_unlocked;
}

float AecmAuxFilter_CandidateDelayMs(const AecmAuxFilter* st) {
  const float rate = static_cast<float>(FingerprintAnalyzer_AnalysisRate(&st->nearAnalyzer));
  // Without a rate the division below has no meaning. At 5535 Hz one lag step is 64 x 1000 / 5535,
  // about 11.56 ms, so lag 10 gives about 115.6 ms.
  if (rate <= 0.0f) return kAecmAuxNoDelay;
  return static_cast<float>(kFingerprintHop) * static_cast<float>(st->candidateLag) * 1000.0f / rate;
}

float AecmAuxFilter_MatchQuality(const AecmAuxFilter* st) {
  if (st->len <= 0) return 0.0f;
  // 240 differing bits in 30 words are 240 / 960, which gives 0.75. Nothing is clamped: the
  // distance of 8192 present after a reset gives about -7.5 for the same window.
  return static_cast<float>(1.0 - static_cast<double>(st->bestDistance) / (static_cast<double>(st->len) * 32.0));
}

}  // namespace zomirel
