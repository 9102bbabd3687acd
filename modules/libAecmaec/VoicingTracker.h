// Accepts a voicing lag only when it is continuous over neighbouring
// frames, and reports a smoothed voicing score for runs of such frames.
// Works one frame late: the judged frame is the one before the newest.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kVoicingTrackerLags = 6;
constexpr int32_t kVoicingTrackerHistory = 50;

struct VoicingTrackerState {
  int32_t lags[kVoicingTrackerLags];  // oldest first
  int32_t tolerant;
  int32_t history[kVoicingTrackerHistory];  // scores x 10000, newest last
  int32_t movingSum;
  int32_t run;
  float reported;
  int32_t count;
  float mean;
  // Configuration.
  int32_t framesAfter;
  int32_t framesBefore;
  int32_t window;
  int32_t minRun;
  int32_t jumpLimit[4];
};

// The gain control's configuration: 1 after, 1 before, window 1, minimum
// run 2, jump limits 20.
void VoicingTracker_Configure(VoicingTrackerState* state);
// Zeroes everything but the configuration and the last reported value.
void VoicingTracker_Reset(VoicingTrackerState* state);
// Returns the accepted score, or 0.
float VoicingTracker_Update(VoicingTrackerState* state, int32_t lag, float score);

}  // namespace zomirel
