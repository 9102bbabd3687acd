/*
 * Estimates by how many fingerprint frames the near end trails the far end. Each call turns both
 * blocks into 32-bit words and levels, pushes the words into two histories in step, picks a window
 * length from the lock and the quiet frames, then slides the newest near window over the far
 * history, counting differing bits. The closest lag is accepted if distance, level and activity
 * allow. Process turns it into milliseconds and, from mode 2 up, tunes the thresholds to the
 * quality seen. Mode and rates come first, then Init, then Reset, before any block.
 */
#include "modules/libAecmaec/AecmAuxFilter.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/BinaryDelayEstimator.h"

namespace zomirel {
namespace {

// One row of defaults. Lengths are in frames of one 32-bit word. Each p is the share of bits that
// must agree, so a higher p is stricter. Rows 0 and 2 hold the same numbers, as do 1 and 3: those
// modes part in Process, which calibrates from 2 up.
struct ModeConfig {
  int32_t lenQuiet;
  int32_t lenFull;
  float pCandidate;
  float pLocked;
  float pQuietLocked;
  float pUnlocked;
  float activeLevelDb;
  int32_t maxDelayMs;
  float calibrationMsLocked;
  float calibrationRms;
};

// Modes 0..3, then any other mode.
constexpr ModeConfig kModes[5] = {
    {20, 30, 0.65f, 0.68f, 0.67f, 0.64f, -36.0f, 780, 3000.0f, 2000.0f},
    {25, 25, 0.59f, 0.59f, 0.59f, 0.59f, -50.0f, 1800, 4000.0f, 4000.0f},
    {20, 30, 0.65f, 0.68f, 0.67f, 0.64f, -36.0f, 780, 3000.0f, 2000.0f},
    {25, 25, 0.59f, 0.59f, 0.59f, 0.59f, -50.0f, 1800, 4000.0f, 4000.0f},
    {20, 30, 0.65f, 0.68f, 0.67f, 0.64f, -36.0f, 780, 7000.0f, 5000.0f},
};

constexpr int32_t kLenQuietLocked = 25;
constexpr float kMinLevelDb = -75.0f;
constexpr float kMinActivity = 0.45f;
constexpr int32_t kJumpLimitMs = 5000;
constexpr float kCalibrationMsUnlocked = 2000.0f;
constexpr float kDitherDb = -85.0f;
// Stands until the first search. It exceeds the 960 bits of a 30-frame window, so the quality
// comes out at about -7.5 and cannot raise the maximum in Calibrate, which starts at 0.
constexpr int32_t kInitialBestDistance = 8192;
// Far above any real distance, so where LockedAccepts compares with the old lag, it asks for the
// small margin and finds it exceeded.
constexpr int32_t kNoDistance = 534534344;
// Far frames above this level count as loud, at or below as quiet.
constexpr float kLoudLevelDb = -45.0f;
// Lies below kMinLevelDb, so under these defaults a call without a completed frame accepts no lag.
constexpr float kQuietCallDb = -90.0f;
// A candidate needs a far frame louder than this in the call.
constexpr float kCandidateLevelDb = -33.0f;
constexpr int32_t kQuietFramesToNarrow = 51;
constexpr int32_t kHoldCalls = 5;
constexpr int32_t kWordBits = 32;
// Enough distance slots for the longest search (155 frames of lag + 1).
constexpr int32_t kMaxSearch = 256;

// Turns a share into a bit count: 0.68 over 30 frames gives 0.32 * 960 = 307.2, cut to 307. The
// search compares with `<`, so 306 passes and 307 does not.
int32_t LimitFor(float p, int32_t len) {
  return static_cast<int32_t>((1.0f - p) * static_cast<float>(kWordBits) * static_cast<float>(len));
}

int32_t AnalysisRate(const AecmAuxFilter* st) { return FingerprintAnalyzer_AnalysisRate(&st->nearAnalyzer); }

struct CallStats {
  float activity;  // activity ratio after the call's last frame
  float loudest;   // loudest far frame of the call, dB
};

// The counts need not be of consecutive frames. Loud frames clear quietFrames only from the 12th
// on, and quiet frames clear loudFrames only from the 61st on, so a short burst does not end a
// quiet spell for the window choice. The counts stop growing at 10000 loud and 100000 quiet.
void CountFrame(AecmAuxFilter* st, float level) {
  if (level > kLoudLevelDb) {
    if (st->loudFrames >= 11) st->quietFrames = 0;
    if (st->loudFrames <= 9999) ++st->loudFrames;
  } else if (st->quietFrames > 99999) {
    st->loudFrames = 0;
  } else if (st->quietFrames++ >= 60) {
    st->loudFrames = 0;
  }
}

CallStats AnalyseCall(AecmAuxFilter* st, const int16_t* far, int32_t nf, const int16_t* near, int32_t nn) {
  uint32_t farFp[kFingerprintMaxHops] = {};
  uint32_t nearFp[kFingerprintMaxHops] = {};
  float farLv[kFingerprintMaxHops] = {};
  float nearLv[kFingerprintMaxHops] = {};
  int32_t farFpCount = 0, farLvCount = 0, nearFpCount = 0, nearLvCount = 0;
  FingerprintAnalyzer_Process(&st->farAnalyzer, far, nf, farFp, &farFpCount, farLv, &farLvCount);
  FingerprintAnalyzer_Process(&st->nearAnalyzer, near, nn, nearFp, &nearFpCount, nearLv, &nearLvCount);
  // Frames are taken in step; with different rates the two analyzers may
  // complete different numbers of hops in one call, and only the frames
  // both completed are read.
  const int32_t frames = std::min(nearLvCount, farLvCount);
  if (frames <= 0) return {0.0f, kQuietCallDb};
  // Words are used only if each analyzer gave one per level. Otherwise neither history grows: a
  // word pushed to one alone would shift every later lag by a frame. Levels and activity are
  // counted either way.
  const bool words = nearFpCount == nearLvCount && farFpCount == farLvCount;
  float loudest = kQuietCallDb;
  for (int32_t j = 0; j < frames; ++j) {
    if (words) {
      AecmAuxHistory_Push(&st->farHistory, farFp[j]);
      if (st->farHistory.count > st->maxLag + st->lenFull) AecmAuxHistory_Drop(&st->farHistory, 1);
      AecmAuxHistory_Push(&st->nearHistory, nearFp[j]);
      if (st->nearHistory.count > st->lenFull) AecmAuxHistory_Drop(&st->nearHistory, 1);
    }
    const float level = farLv[j];
    int32_t sum = MovingAverage_Push(&st->activity, level > st->activeLevelDb ? 1 : 0);
    st->activityRatio = static_cast<float>(sum) * st->activity.invLength;
    CountFrame(st, level);
    loudest = std::max(level, loudest);
  }
  return {st->activityRatio, loudest};
}

// Changes the length and what scales with it, except the acceptance limit, which each caller sets
// from its own p. The current call still decides on the activity ratio that AnalyseCall returned
// earlier.
void SwitchWindow(AecmAuxFilter* st, int32_t target) {
  st->len = target;
  st->activity.length = target;
  MovingAverage_Reset(&st->activity);
  MovingAverage_SetLength(&st->activity);
  st->distanceLimitCandidate = LimitFor(st->pCandidate, st->len);
}

// Limits are renewed only when the length changes: unlocked with 20 frames, 32 * 0.335 * 20 =
// 214.4 gives 214. In mode 1 all three windows are 25 frames, so this returns at once and the
// limits from Configure stay.
void SelectWindow(AecmAuxFilter* st) {
  if (!st->locked) {
    if (st->len == st->lenQuiet) return;
    SwitchWindow(st, st->lenQuiet);
    st->pAccept = 0.665f;
    st->distanceLimitAccept = static_cast<int32_t>(32.0f * 0.335f * static_cast<float>(st->len));
  } else if (st->quietFrames >= kQuietFramesToNarrow) {
    if (st->len == st->lenQuietLocked) return;
    SwitchWindow(st, st->lenQuietLocked);
    st->pAccept = 0.67f;
    st->distanceLimitAccept = static_cast<int32_t>(32.0f * 0.33f * static_cast<float>(st->len));
  } else {
    if (st->len == st->lenFull) return;
    SwitchWindow(st, st->lenFull);
    st->pAccept = st->pLocked;
    st->distanceLimitAccept = LimitFor(st->pLocked, st->len);
  }
}

// The same choice with calibrated thresholds. A recheck flag forces a refresh at equal length;
// without it mode 3, whose windows are all 25 frames, would not take up a new p. Each flag waits
// until its own state comes up and is cleared there.
void SelectWindowCalibrated(AecmAuxFilter* st) {
  int32_t target;
  float p;
  bool force = false;
  if (!st->locked) {
    target = st->lenQuiet;
    p = st->pUnlocked;
    force = st->recheckUnlocked != 0;
    st->recheckUnlocked = 0;
  } else if (st->quietFrames >= kQuietFramesToNarrow) {
    target = st->lenQuietLocked;
    p = st->pQuietLocked;
    // Holds the quiet threshold 0.01 under pLocked, with a floor of 0.58 that wins: a pLocked of
    // 0.60 gives 0.59, one of 0.565 gives 0.58.
    if (static_cast<double>(p) > static_cast<double>(st->pLocked) - 0.01)
      p = static_cast<float>(static_cast<double>(st->pLocked) - 0.01);
    if (static_cast<double>(p) < 0.58) p = 0.58f;
  } else {
    target = st->lenFull;
    p = st->pLocked;
    force = st->recheckLocked != 0;
    st->recheckLocked = 0;
  }
  if (st->len == target && !force) return;
  SwitchWindow(st, target);
  st->pAccept = p;
  st->distanceLimitAccept = LimitFor(p, st->len);
}

// Lead of the best window as a share of all its bits: 200 against 180 over 20 frames is 20 / 640 =
// 0.031.
float Margin(int32_t x, int32_t best, int32_t len) {
  const double scale = static_cast<double>(len) * kWordBits;
  return static_cast<float>(x / scale - best / scale);
}

// Whether a locked estimator moves from acceptedLag to bestLag.
bool LockedAccepts(const AecmAuxFilter* st, int32_t bestLag, int32_t secondLag, int32_t best, int32_t second,
                   int32_t dAcc) {
  const int32_t accepted = st->acceptedLag;
  const float mSecond = Margin(second, best, st->len);
  // The runner-up is one frame away. Leaving it for a longer lag takes a larger lead than for a
  // shorter one: with 50 of 960 bits, 0.052, an accepted lag of 12 moves to 11 but not to 13.
  if (secondLag == bestLag + 1 || secondLag == bestLag - 1) {
    if (accepted == secondLag) return accepted < bestLag ? mSecond > 0.055 : mSecond > 0.045;
    return accepted >= bestLag ? true : mSecond > 0.013;
  }
  if (accepted == secondLag) return mSecond > 0.02;
  const float mAcc = Margin(dAcc, best, st->len);
  // An old lag that no longer meets the acceptance limit gives way to a lead of 0.009; one that
  // still meets it holds out up to 0.025.
  return dAcc >= st->distanceLimitAccept ? mAcc > 0.009 : mAcc > 0.025;
}

// The search over the newest maxLag + 1 far windows and the acceptance.
void SearchAndDecide(AecmAuxFilter* st, const CallStats& call, bool mayLock) {
  st->decided = 0;
  const int32_t len = st->len;
  const int32_t farCount = st->farHistory.count;
  const int32_t nearCount = st->nearHistory.count;
  // With too little history only `decided` changes; bestDistance and the candidate keep the values
  // of the last search.
  if (farCount < len + 2 || nearCount < len) return;
  const int32_t K = farCount - len;
  // K is where the newest far window starts, which is lag 0. Going back at most 255 frames from it
  // keeps D within its 256 slots.
  const int32_t start = std::max(0, K - std::min(st->maxLag, kMaxSearch - 1));
  const uint32_t* farWords = reinterpret_cast<const uint32_t*>(st->farHistory.samples);
  const uint32_t* nearWords = reinterpret_cast<const uint32_t*>(st->nearHistory.samples) + (nearCount - len);
  int32_t D[kMaxSearch];
  for (int32_t i = start; i <= K; ++i) {
    int32_t d = 0;
    for (int32_t b = 0; b < len; ++b) d += DelayEstimator_BitCountXorMasked(nearWords[b], farWords[i + b], 0);
    D[i - start] = d;
  }
  const int32_t count = K - start + 1;
  // A maximum delay under one hop searches a single window, which is then
  // its own runner-up.
#if defined(__GNUC__) && !defined(__clang__)
// K >= start, so the loop above wrote D[0] (and D[1] when count > 1);
// GCC cannot tell.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  // Strict comparisons leave a tie with the lower index, which is the older far window and so the
  // longer lag.
  int32_t best = count > 1 && D[1] < D[0] ? 1 : 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  int32_t second = count > 1 ? 1 - best : best;
  for (int32_t i = 2; i < count; ++i) {
    if (D[i] < D[best]) {
      second = best;
      best = i;
    } else if (D[i] < D[second]) {
      second = i;
    }
  }
  // Turns a slot into a lag: with K 100, start 60 and best 35, the lag is 100 - 95 = 5 frames.
  const int32_t bestLag = K - (start + best);
  const int32_t secondLag = K - (start + second);
  const int32_t bestD = D[best];
  st->bestDistance = bestD;
  // A lag outside the searched windows has no distance of its own.
  int32_t dAcc = kNoDistance;
  // The formula above reversed: lag 5 is slot 100 - 5 - 60 = 35.
  if (st->locked && st->acceptedLag >= 0 && st->acceptedLag < count) dAcc = D[K - st->acceptedLag - start];

  // The candidate has its own limits and does not affect the accepted lag. An activity of 0.433
  // fails here against 0.45 but passes below, where 0.9 * 0.45 = 0.405 is enough.
  if (call.loudest > kCandidateLevelDb && bestD < st->distanceLimitCandidate && call.activity > st->minActivity) {
    st->candidateLag = bestLag;
    st->candidateValid = 1;
  } else {
    st->candidateValid = 0;
  }
  if (!(bestD < st->distanceLimitAccept && call.loudest > st->minLevelDb &&
        static_cast<double>(call.activity) > 0.9 * static_cast<double>(st->minActivity)))
    return;
  // Without a lock each passing search replaces the lag outright; with one, LockedAccepts demands
  // a lead. Once set, the lock holds until Reset.
  if (!st->locked) {
    if (mayLock) st->locked = 1;
    st->acceptedLag = bestLag;
  } else if (LockedAccepts(st, bestLag, secondLag, bestD, D[second], dAcc)) {
    st->acceptedLag = bestLag;
  }
  // Set even when LockedAccepts kept the old lag, so UpdateDelayMs counts such a call too while it
  // holds back a jump.
  st->decided = 1;
}

// Runs after the search because it reads bestDistance. Over loud far blocks it gathers time and
// best quality, apart for the full and the unlocked window, and with enough of both it derives a
// new threshold from that quality, once until Reset.
void Calibrate(AecmAuxFilter* st, const int16_t* far, int32_t nf) {
  if (nf <= 0) return;
  float energy = 0.0f;
  for (int32_t i = 0; i < nf; ++i) energy += static_cast<float>(far[i]) * static_cast<float>(far[i]);
  const float rms = std::sqrt(energy / static_cast<float>(nf));
  if (rms > st->calibrationRms) {
    const float q = static_cast<float>(1.0 - st->bestDistance / (static_cast<double>(st->len) * kWordBits));
    const float ms = 1000.0f * static_cast<float>(nf) / static_cast<float>(st->farRate);
    // Gathering goes on past the time limit while the quality is still too poor to use. In mode 3
    // both windows are 25 frames, so one block can feed both sets.
    if ((st->loudMsLocked < st->calibrationMsLocked || static_cast<double>(st->qualityLocked) < 0.57) &&
        st->len == st->lenFull) {
      st->loudMsLocked += ms;
      st->qualityLocked = std::max(st->qualityLocked, q);
    }
    if ((st->loudMsUnlocked < st->calibrationMsUnlocked || static_cast<double>(st->qualityUnlocked) < 0.578) &&
        st->len == st->lenQuiet) {
      st->loudMsUnlocked += ms;
      st->qualityUnlocked = std::max(st->qualityUnlocked, q);
    }
  }
  if (st->calibratedLocked != 1 && st->loudMsLocked >= st->calibrationMsLocked &&
      static_cast<double>(st->qualityLocked) >= 0.57) {
    const double Q = st->qualityLocked;
    double p = st->pLocked;
    // In mode 3 a quality of 0.62 gives 0.595, 0.66 gives 0.63, and 0.70 gives 0.67, cut to 0.64.
    // From 0.64 to 0.65 the old value stays.
    if (st->mode == 3) {
      if (Q < 0.64) {
        p = Q - 0.025;
      } else if (Q > 0.65) {
        p = Q - 0.03;
      }
      p = std::clamp(p, 0.57, 0.64);
    } else if (st->mode == 2) {
      // A quality of 0.65 gives 0.615. One of 0.58 gives 0.545, raised to 0.565, and also shortens
      // the full window to 14 frames.
      p = Q < 0.705 ? Q - 0.035 : static_cast<double>(st->pLocked);
      if (p < 0.565) p = 0.565;
      if (Q < 0.59) st->lenFull = 14;
    }
    st->pLocked = static_cast<float>(p);
    st->recheckLocked = 1;
    st->calibratedLocked = 1;
  }
  // Skipped once the locked threshold is calibrated, which may have happened just above in this
  // call. A quality of 0.62 gives 0.60 in both modes.
  if (st->calibratedLocked != 1 && st->calibratedUnlocked != 1 && st->loudMsUnlocked >= st->calibrationMsUnlocked &&
      static_cast<double>(st->qualityUnlocked) >= 0.578) {
    const double Q = st->qualityUnlocked;
    if (st->mode == 3) {
      double p = Q < 0.63 ? Q - 0.02 : static_cast<double>(st->pUnlocked);
      st->pUnlocked = static_cast<float>(std::max(p, 0.57));
    } else if (st->mode == 2) {
      double p = Q < 0.66 ? Q - 0.02 : static_cast<double>(st->pUnlocked);
      st->pUnlocked = static_cast<float>(std::max(p, 0.56));
    }
    st->recheckUnlocked = 1;
    st->calibratedUnlocked = 1;
  }
}

}  // namespace

void AecmAuxHistory_Push(AecmAuxHistory* h, uint32_t word) {
  if (h->count >= kAecmAuxHistoryWords) AecmAuxHistory_Drop(h, 1);
  h->samples[h->count++] = static_cast<int32_t>(word);
}

int32_t AecmAuxHistory_Drop(AecmAuxHistory* h, int32_t n) {
  // A negative n drops nothing and a large one empties the history. Dropping 2 of 5 moves words 2
  // to 4 down to slot 0; the ranges overlap, hence memmove.
  const int32_t k = std::clamp(n, 0, h->count);
  h->count -= k;
  std::memmove(h->samples, h->samples + k, sizeof(int32_t) * static_cast<size_t>(h->count));
  return h->count;
}

// Leaves count as it is; only Configure sets it back to 0.
void AecmAuxHistory_Zero(AecmAuxHistory* h) { std::memset(h->samples, 0, sizeof(h->samples)); }

int32_t AecmAuxFilter_Init(AecmAuxFilter* st) {
  const ModeConfig& c = kModes[st->mode >= 0 && st->mode <= 3 ? st->mode : 4];
  st->lenQuiet = c.lenQuiet;
  st->lenFull = c.lenFull;
  st->pCandidate = c.pCandidate;
  st->pLocked = c.pLocked;
  st->pQuietLocked = c.pQuietLocked;
  st->pUnlocked = c.pUnlocked;
  st->activeLevelDb = c.activeLevelDb;
  st->maxDelayMs = c.maxDelayMs;
  st->calibrationMsLocked = c.calibrationMsLocked;
  st->calibrationRms = c.calibrationRms;
  st->lenQuietLocked = kLenQuietLocked;
  st->minLevelDb = kMinLevelDb;
  st->minActivity = kMinActivity;
  st->jumpLimitMs = kJumpLimitMs;
  st->calibrationMsUnlocked = kCalibrationMsUnlocked;
  st->analyzerMode = 1;
  const int32_t rc = AecmAuxFilter_Configure(st);
  st->dither.mode = kSignalGenUniform;
  st->dither.levelDb = kDitherDb;
  st->dither.channels = 1;
  st->dither.sampleRate = st->farRate;
  SignalGen_Configure(&st->dither);
  return rc;
}

// Must run again after a change to the rates, lengths, thresholds or maximum delay, since the
// limits are derived here. A failed analyzer yields -1, but the remaining fields are still filled
// in.
int32_t AecmAuxFilter_Configure(AecmAuxFilter* st) {
  int32_t rc = 0;
  FingerprintAnalyzer* analyzers[2] = {&st->farAnalyzer, &st->nearAnalyzer};
  const int32_t rates[2] = {st->farRate, st->nearRate};
  for (int k = 0; k < 2; ++k) {
    analyzers[k]->analyzerMode = st->analyzerMode;
    analyzers[k]->inputRate = rates[k];
    analyzers[k]->measureLevel = 1;
    if (FingerprintAnalyzer_Init(analyzers[k]) != 0) rc = -1;
  }
  st->farHistory.count = 0;
  st->nearHistory.count = 0;
  st->len = st->lenFull;
  st->activity.length = st->lenFull;
  MovingAverage_SetLength(&st->activity);
  st->distanceLimitCandidate = LimitFor(st->pCandidate, st->len);
  st->pAccept = st->pLocked;
  st->distanceLimitAccept = LimitFor(st->pLocked, st->len);
  st->distanceLimitStrong = static_cast<int32_t>(st->lenFull * 32.0 * 0.41);
  // Cut to whole hops: at 8000 Hz, 780 ms is 6240 samples, which is then divided by the hop
  // length.
  st->maxLag = static_cast<int32_t>(static_cast<float>(AnalysisRate(st)) * static_cast<float>(st->maxDelayMs) /
                                    1000.0f / static_cast<float>(kFingerprintHop));
  return rc;
}

// Clears the run, not the setup: thresholds that Calibrate has changed stay until Init writes the
// table values back.
void AecmAuxFilter_Reset(AecmAuxFilter* st) {
  MovingAverage_Reset(&st->activity);
  FingerprintAnalyzer_Reset(&st->farAnalyzer);
  FingerprintAnalyzer_Reset(&st->nearAnalyzer);
  AecmAuxHistory_Zero(&st->farHistory);
  AecmAuxHistory_Zero(&st->nearHistory);
  st->delayMs = kAecmAuxNoDelay;
  st->holdCount = 0;
  st->candidateLag = kAecmAuxNoLag;
  st->acceptedLag = kAecmAuxNoLag;
  st->locked = 0;
  st->decided = 0;
  st->bestDistance = kInitialBestDistance;
  st->activityRatio = -1.0f;
  st->quietFrames = 0;
  st->loudFrames = 0;
  st->recheckUnlocked = 0;
  st->recheckLocked = 0;
  st->candidateValid = 0;
  st->strongMatch = 0;
  st->hangover = 0;
  SignalGen_Reset(&st->dither);
  st->qualityLocked = 0.0f;
  st->loudMsLocked = 0.0f;
  st->qualityUnlocked = 0.0f;
  st->loudMsUnlocked = 0.0f;
  st->calibratedLocked = 0;
  st->calibratedUnlocked = 0;
}

// The order matters: AnalyseCall updates the quiet count that picks the window, and the search
// needs that window's length and limits. Mode 1 never sets the lock.
void AecmAuxFilter_Update(AecmAuxFilter* st, const int16_t* far, int32_t farCount, const int16_t* near,
                          int32_t nearCount, int32_t mode) {
  const CallStats call = AnalyseCall(st, far, farCount, near, nearCount);
  SelectWindow(st);
  SearchAndDecide(st, call, mode != 1);
}

void AecmAuxFilter_UpdateCalibrated(AecmAuxFilter* st, const int16_t* far, int32_t farCount, const int16_t* near,
                                    int32_t nearCount) {
  const CallStats call = AnalyseCall(st, far, farCount, near, nearCount);
  SelectWindowCalibrated(st);
  SearchAndDecide(st, call, true);
}

float AecmAuxFilter_UpdateDelayMs(AecmAuxFilter* st) {
  const float d = static_cast<float>(kFingerprintHop * st->acceptedLag * 1000) / static_cast<float>(AnalysisRate(st));
  if (d < 0.0f) return st->delayMs;
  // A first delay, a shorter one and a rise below jumpLimitMs are taken at once. A larger rise
  // waits for five decided calls; a call without a decision neither adds to the count nor clears
  // it.
  if (st->delayMs < 0.0f || st->delayMs > d || d - st->delayMs < static_cast<float>(st->jumpLimitMs)) {
    st->delayMs = d;
    st->holdCount = 0;
  } else {
    if (st->decided == 1) ++st->holdCount;
    if (st->holdCount >= kHoldCalls) st->delayMs = d;
  }
  return st->delayMs;
}

float AecmAuxFilter_Process(AecmAuxFilter* st, const int16_t* far, int32_t farCount, const int16_t* near,
                            int32_t nearCount) {
  // The upper bound is the size of `dithered` below. Builds with assertions stop here, others log
  // and return the error value; empty blocks pass.
  if (farCount > kFingerprintMaxBlock || nearCount > kFingerprintMaxBlock || farCount < 0 || nearCount < 0) {
    assert(!"AecmAuxFilter_Process: block too long");
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "AecmAuxFilter_Process: blocks of %d and %d refused\n",
                      farCount, nearCount);
    return kAecmAuxBadLength;
  }
  int16_t dithered[kFingerprintMaxBlock];
  SignalGen_Process(&st->dither, far, farCount, dithered);
  if (st->mode < 2) {
    AecmAuxFilter_Update(st, dithered, farCount, near, nearCount, st->mode);
  } else {
    AecmAuxFilter_UpdateCalibrated(st, dithered, farCount, near, nearCount);
  }
  AecmAuxFilter_UpdateDelayMs(st);
  // Gets the far block without dither, and comes last, so new thresholds act from the next call
  // on.
  if (st->mode >= 2) Calibrate(st, far, farCount);
  return st->delayMs;
}

}  // namespace zomirel
