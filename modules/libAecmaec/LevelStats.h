// Histogram of short-term levels for the gain control: estimates the level
// of the loudest part of the level distribution (the speech level), and the
// piecewise-linear score scale the gain control reports levels on.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/LevelMeter.h"

namespace zomirel {

// Returned by LevelStats_Estimate before any frame was added.
constexpr float kLevelStatsEmpty = 1234.0f;
// Returned when the histogram gives no estimate; means "no estimate"
// throughout the gain control.
constexpr float kLevelStatsNoEstimate = 12345.0f;

struct LevelStats {
  int32_t frameCount;   // frames added since reset
  float ringTotal;      // sum of the ring's entries
  float ring[5];        // per-frame sums of meter levels; ringLength in use
  float binMeanDb[40];  // mean short-term level per 1 dB bin
  int32_t binCount[40];
  int32_t ringIndex;
  int32_t sampleRate;  // Hz, set by the owner
  int32_t ringLength;  // frames in the short-term window (1..5), set by the owner
  LevelMeter meter;    // the fast meter whose levels feed the statistics
};

// Empty histogram; every ring entry holds one 20 ms frame of -150 dB levels.
void LevelStats_Reset(LevelStats* stats);
// Adds one frame of meter levels.
void LevelStats_Update(LevelStats* stats, const float* levels, int32_t frames);
// Speech-level estimate in dBFS, or kLevelStatsEmpty / kLevelStatsNoEstimate.
float LevelStats_Estimate(const LevelStats* stats);

// Score through (-150, 0), (-38, 0.5), (-23.5, 1.5), (-13.5, 2.5),
// (-6.8, 3.5), (-2.5, 4.4), (0, 4.75), linear between and beyond.
float Level_DbToScore(float db);
float Level_ScoreToDb(float score);

}  // namespace zomirel
