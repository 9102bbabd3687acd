// Auxiliary echo-delay estimator: finds how long the far-end signal takes
// to come back in the near-end signal (0 to about 775 ms; about 1790 ms in
// modes 1 and 3) by matching 32-bit audio fingerprints of both signals.
// The newest window of near fingerprints is compared with every far window
// within the maximum lag by the number of differing bits, and the best lag
// is followed with acceptance rules that depend on far-end activity, the
// best distance and its margin over the second best.
//
// Owned by the echo canceller on the heap: write farRate, nearRate and mode,
// then AecmAuxFilter_Init and AecmAuxFilter_Reset, then one
// AecmAuxFilter_Process per 64-sample block. Used by one thread at a time.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/FingerprintAnalyzer.h"
#include "modules/libAecmaec/MovingAverage.h"
#include "modules/libAecmaec/SignalGen.h"

namespace zomirel {

// Returned while no lag has been accepted.
constexpr float kAecmAuxNoDelay = -123.0f;
constexpr int32_t kAecmAuxNoLag = -123;
// Returned for a block longer than kFingerprintMaxBlock (nothing analysed).
constexpr float kAecmAuxBadLength = -5.0f;

// Fingerprint words a history keeps: the longest lag any mode searches
// (about 1.8 s, 155 words at the analysis rate; the search itself stops at
// 255) with the widest window (128 words, the reference front end's) fits
// with room to spare. A history is a queue, oldest word first; a push to a
// full one drops the oldest word, which is past every search.
constexpr int32_t kAecmAuxHistoryWords = 512;

struct AecmAuxHistory {
  int32_t samples[kAecmAuxHistoryWords];
  int32_t count;
};

// Appends one word, dropping the oldest when full.
void AecmAuxHistory_Push(AecmAuxHistory* h, uint32_t word);
// Removes up to n words from the front; returns the new count.
int32_t AecmAuxHistory_Drop(AecmAuxHistory* h, int32_t n);
// Zeroes the words held; the count stays (a reset history reads as silence
// until new words have pushed the zeros out).
void AecmAuxHistory_Zero(AecmAuxHistory* h);

struct AecmAuxFilter {
  MovingAverage activity;  // 0/1 far activity over the last `len` frames
  FingerprintAnalyzer farAnalyzer;
  FingerprintAnalyzer nearAnalyzer;
  AecmAuxHistory farHistory;   // far words, oldest first; at most maxLag + lenFull
  AecmAuxHistory nearHistory;  // near words, oldest first; at most lenFull
  float delayMs;
  int32_t holdCount;
  int32_t candidateLag;
  int32_t locked;
  int32_t acceptedLag;
  int32_t decided;
  int32_t bestDistance;
  float activityRatio;
  int32_t quietFrames;
  int32_t loudFrames;
  int32_t recheckUnlocked;
  int32_t recheckLocked;
  int32_t candidateValid;
  int32_t strongMatch;
  int32_t hangover;
  int32_t distanceLimitStrong;
  int32_t distanceLimitCandidate;
  int32_t distanceLimitAccept;
  int32_t maxLag;
  int32_t lenQuiet;
  int32_t lenQuietLocked;
  int32_t analyzerMode;
  int32_t len;
  int32_t lenFull;
  float pCandidate;
  float pAccept;
  float pLocked;
  float pUnlocked;
  float pQuietLocked;
  float activeLevelDb;
  float minLevelDb;
  float minActivity;
  int32_t maxDelayMs;
  int32_t jumpLimitMs;
  SignalGen dither;
  float qualityLocked;
  float loudMsLocked;
  float qualityUnlocked;
  float loudMsUnlocked;
  int32_t calibratedUnlocked;
  int32_t calibratedLocked;
  float calibrationMsLocked;
  float calibrationMsUnlocked;
  float calibrationRms;
  int32_t farRate;
  int32_t nearRate;
  int32_t mode;
};

// Per-mode configuration, AecmAuxFilter_Configure and the dither; 0, or -1
// when an analyzer cannot convert its rate.
int32_t AecmAuxFilter_Init(AecmAuxFilter* st);
// Clears the running state; configuration survives.
void AecmAuxFilter_Reset(AecmAuxFilter* st);
// One block of each signal (the far block is only read); returns the delay
// estimate in ms, kAecmAuxNoDelay while none, or kAecmAuxBadLength for a
// block longer than 1056 samples.
float AecmAuxFilter_Process(AecmAuxFilter* st, const int16_t* far, int32_t farCount, const int16_t* near,
                            int32_t nearCount);
// Analyzers, limits and maxLag from the configuration.
int32_t AecmAuxFilter_Configure(AecmAuxFilter* st);
// One matching step (modes 0 and 1; mode 1 never locks).
void AecmAuxFilter_Update(AecmAuxFilter* st, const int16_t* far, int32_t farCount, const int16_t* near,
                          int32_t nearCount, int32_t mode);
// One matching step with calibrated acceptance ratios (modes 2 and 3).
void AecmAuxFilter_UpdateCalibrated(AecmAuxFilter* st, const int16_t* far, int32_t farCount, const int16_t* near,
                                    int32_t nearCount);
// The delay-output rule; returns delayMs.
float AecmAuxFilter_UpdateDelayMs(AecmAuxFilter* st);

}  // namespace zomirel
