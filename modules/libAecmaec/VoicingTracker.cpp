/*
 * Judges each lag against its neighbours and turns accepted runs into an averaged score. Update
 * shifts in a lag, checks voicing and jumps, moves the score sum on, and reports only once the run
 * is long enough. Configure and Reset both have to run before it. Reset must also follow a change
 * of the score window, since movingSum is kept incrementally.
 */
#include "modules/libAecmaec/VoicingTracker.h"

#include <cstring>

namespace zomirel {
namespace {
constexpr float kScoreScale = 10000.0f;
}  // namespace

void VoicingTracker_Configure(VoicingTrackerState* st) {
  if (st == nullptr) return;
  st->framesAfter = 1;
  st->framesBefore = 1;
  st->window = 1;
  st->minRun = 2;
  for (int32_t& limit : st->jumpLimit) limit = 20;
}

void VoicingTracker_Reset(VoicingTrackerState* st) {
  if (st == nullptr) return;
  std::memset(st->lags, 0, sizeof(st->lags));
  st->tolerant = 0;
  std::memset(st->history, 0, sizeof(st->history));
  st->movingSum = 0;
  st->run = 0;
  st->count = 0;
  st->mean = 0.0f;
}

float VoicingTracker_Update(VoicingTrackerState* st, int32_t lag, float score) {
  if (st == nullptr) return 0.0f;
  std::memmove(st->lags, st->lags + 1, sizeof(int32_t) * (kVoicingTrackerLags - 1));
  st->lags[kVoicingTrackerLags - 1] = lag;

  // Configurations that reach outside the six lags judge nothing.
  const int32_t centre = kVoicingTrackerLags - 1 - st->framesAfter;
  bool voiced = centre - st->framesBefore >= 0 && st->framesAfter >= 0 && st->framesBefore >= 0;
  for (int32_t i = centre - st->framesBefore; voiced && i <= centre + st->framesAfter; ++i) voiced = st->lags[i] != 0;
  if (voiced && centre >= 1 && st->lags[centre - 1] != 0 && st->lags[centre + 1] != 0) {
    const int32_t to_previous = st->lags[centre] - st->lags[centre - 1];
    const int32_t to_next = st->lags[centre] - st->lags[centre + 1];
    bool rejected = false;
    // After a rejection, jumps from the predecessor are ignored until an unvoiced gap clears the
    // flag, so a lag that has settled at a new value can be accepted.
    if ((to_previous > st->jumpLimit[0] || to_previous < -st->jumpLimit[1]) && st->tolerant == 0) rejected = true;
    if (to_next > st->jumpLimit[2] || to_next < -st->jumpLimit[3]) rejected = true;
    if (rejected) {
      st->tolerant = 1;
      voiced = false;
    }
  } else if (!voiced) {
    st->tolerant = 0;
  }

  const int32_t window = st->window >= 1 && st->window <= kVoicingTrackerHistory ? st->window : 1;
  // Read before the shift: with a window of 1 this is the previous call's score, so the sum
  // becomes just the new one.
  const int32_t leaving = st->history[kVoicingTrackerHistory - window];
  std::memmove(st->history, st->history + 1, sizeof(int32_t) * (kVoicingTrackerHistory - 1));
  st->history[kVoicingTrackerHistory - 1] = static_cast<int32_t>(score * kScoreScale);
  st->movingSum += st->history[kVoicingTrackerHistory - 1] - leaving;

  if (voiced) {
    ++st->run;
    // With minRun at 2, the third accepted frame in a row is the first one reported.
    if (st->run > st->minRun) {
      st->reported = static_cast<float>(st->movingSum) / static_cast<float>(window);
      ++st->count;
      st->mean += (st->reported - st->mean) / static_cast<float>(st->count);
    } else {
      st->reported = 0.0f;
    }
  } else {
    st->run = 0;
    st->reported = 0.0f;
  }
  return st->reported / kScoreScale;
}

}  // namespace zomirel
