/*
 * Turns a block of 16-bit samples into an active-or-quiet decision from levels alone.
 * LevelActivity_Measure runs the meter and stores the mean and loudest level; each process variant
 * then updates the tracked floor from the loudest level and hands floor, half levels and mean to
 * its decision function, with flag and hangover kept in the state. Init and Reset are both needed
 * before the first frame, as each sets fields the other leaves alone. LevelEvidence_Update stands
 * apart and weighs evidence gathered over frames against a threshold that depends on the floor.
 */
#include "modules/libAecmaec/LevelActivity.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/LevelTracker.h"
#include "modules/libAecmaec/SpeechDecision.h"

namespace zomirel {
namespace {

constexpr int32_t kMaxSamples = 2112;

// One level per frame; the two halves' means and the frame mean and loudest
// level into the state.
}  // namespace

FrameLevels LevelActivity_Measure(LevelActivity* s, const int16_t* samples, int32_t count) {
  FrameLevels r{0, 0.0f, 0.0f};
  if (samples == nullptr || count < 0 || count > kMaxSamples) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__,
                      "level activity: frame of %d samples refused\n", count);
    return r;
  }
  if (s->channels == 1) {
    r.frames = count;
  } else if (s->channels == 2) {
    r.frames = count / 2;
  } else {
    return r;
  }
  if (r.frames == 0) return r;
  // One level per frame fits even in mono, where frames equal samples, because count was limited
  // to kMaxSamples above.
  float levels[kMaxSamples];
  LevelMeter_ProcessS16(&s->meter, samples, count, levels);
  const int32_t h = r.frames / 2;
  // Both sums share the scale 2 / frames, so half their total is the exact frame mean for odd
  // counts too: levels -30, -20, -10 give -20 and -20, mean -20.
  const float scale = 2.0f / static_cast<float>(r.frames);
  float first = 0.0f, second = 0.0f, loudest = -140.0f;
  for (int32_t i = 0; i < h; ++i) first += levels[i];
  for (int32_t i = h; i < r.frames; ++i) second += levels[i];
  for (int32_t i = 0; i < r.frames; ++i) loudest = std::max(loudest, levels[i]);
  r.firstHalf = first * scale;
  r.secondHalf = second * scale;
  s->meanLevelDb = (r.firstHalf + r.secondHalf) * 0.5f;
  s->maxLevelDb = loudest;
  return r;
}

void LevelActivity_Reset(LevelActivity* state) {
  LevelMeter_Reset(&state->meter);
  state->floorDb = 0.0f;
  state->floorCount = 0;
  std::fill(std::begin(state->floorHistory), std::end(state->floorHistory), 0.0f);
  std::fill(std::begin(state->recentMeans), std::end(state->recentMeans), -140.0f);
  state->activeFlag = 1;
  state->maxLevelDb = -95.0f;
  state->meanLevelDb = -95.0f;
  state->hangover = 11;
  state->holdMs = 0;
  state->selector = -1.0f;
  state->decisionState[0] = 0;
  state->decisionState[1] = 1;
  state->decisionState[2] = state->decisionState[3] = state->decisionState[4] = 0;
}

void LevelMeter_SetRelease300(LevelMeter* meter) {
  meter->releaseMs = 300.0f;
  meter->ownerValue = 0.5f;
}

void LevelActivity_Init(LevelActivity* state) {
  state->meter.channels = state->channels;
  state->meter.sampleRate = state->sampleRate;
  // The release must be set before LevelMeter_Init, which derives the fall per frame from it:
  // 80000 / (16000 x 300) is about 0.0167 dB at 16 kHz.
  LevelMeter_SetRelease300(&state->meter);
  LevelMeter_Init(&state->meter);
}

void LevelActivity_Process(LevelActivity* state, const int16_t* samples, int32_t count) {
  const FrameLevels f = LevelActivity_Measure(state, samples, count);
  // A refused or empty frame leaves floor, flag and hangover as they were.
  if (f.frames == 0) return;
  LevelTracker_Floor(nullptr, &state->floorDb, &state->floorCount, state->floorHistory,
                     kLevelActivityHistory, state->maxLevelDb);
  SpeechDecision_Basic(&state->activeFlag, &state->hangover, state->floorDb, f.firstHalf,
                       f.secondHalf, state->meanLevelDb);
}

int32_t LevelActivity_ProcessB(LevelActivity* state, const int16_t* samples, int32_t count, float x, float y) {
  const FrameLevels f = LevelActivity_Measure(state, samples, count);
  if (f.frames == 0) return 0;
  LevelTracker_Floor67(nullptr, &state->floorDb, &state->floorCount, state->floorHistory, kLevelActivityHistory,
                       state->maxLevelDb);
  float* recent = state->recentMeans;
  // Taken before the shift, so it covers the three previous means and not this frame's; -100
  // bounds it after a reset, when the history holds -140.
  const float m3 = std::max({recent[1], recent[2], recent[3], -100.0f});
  recent[0] = recent[1];
  recent[1] = recent[2];
  recent[2] = recent[3];
  recent[3] = state->meanLevelDb;
  if (state->selector < 0.0f) {
    return SpeechDecision_Simple(&state->activeFlag, &state->hangover, state->floorDb, f.firstHalf,
                                 f.secondHalf, state->meanLevelDb, x, m3, y);
  }
  return SpeechDecision_Extended(state->decisionState, &state->holdMs, &state->activeFlag, &state->hangover,
                                 state->floorDb, f.firstHalf, f.secondHalf, state->meanLevelDb, x, m3, y);
}

int32_t LevelActivity_ProcessC(LevelActivity* state, const int16_t* samples, int32_t count, float x, float y) {
  const FrameLevels f = LevelActivity_Measure(state, samples, count);
  if (f.frames == 0) return 0;
  LevelTracker_Floor67(nullptr, &state->floorDb, &state->floorCount, state->floorHistory, kLevelActivityHistory,
                       state->maxLevelDb);
  return SpeechDecision_C(&state->activeFlag, &state->hangover, state->floorDb, f.firstHalf, f.secondHalf,
                          state->meanLevelDb, x, y);
}

void LevelEvidence_Reset(LevelEvidence* evidence) {
  evidence->evidenceMs = 0;
  evidence->triggered = 0;
}

int32_t LevelEvidence_Update(LevelEvidence* ev, const void* /*unused*/, int32_t active, float a,
                             float b, float c) {
  const int32_t e = ev->evidenceMs;
  const int32_t step2 = static_cast<int32_t>(20.0f * ev->p2);
  int32_t n = e;
  if (active != 0) {
    n = e + 20;
    if (b > -38.0f) {
      if (a > -17.0f && a - b < 16.0f) n = e + 40;
      if (c > -16.0f) n += step2;
      if (a > -16.0f && c > -9.0f) n += step2;
      // Checked last so that a frame far above the floor gains nothing, whatever was added before:
      // a = -10, b = -36 is a gap of 26.
      if (a - b > 25.0f) n = e;
    } else if (b > -48.0f) {
      if (c > -16.0f) n += step2;
      if (a > -18.0f && c > -9.0f) n += step2;
      if (a > -16.0f && a - b < 16.0f) n += 20;
      if (a - b > 26.0f) n = e;
    } else {
      if (a > -18.0f && c > -16.0f) n += step2;
      if (a > -18.0f && c > -9.0f) n += step2;
      if (a > -19.0f && a - b < 18.0f) n += 20;
      if (a - b > 29.0f) n = e;
      if (a > -19.0f && a < -12.0f) {
        // This gain comes after the gap check, so it counts even when n was just put back to e.
        n = static_cast<int32_t>(static_cast<float>(n) + ev->p3);
        if (a > -18.0f && c > -9.0f) {
          n = static_cast<int32_t>(static_cast<double>(n) + 1.5 * 20.0 * ev->p2);
        }
      }
    }
  } else {
    float q;
    if (b > -38.0f) {
      q = ev->p1 - 4.0f;
    } else if (b > -42.0f) {
      q = ev->p1;
    } else if (b > -48.0f) {
      q = ev->p1 + 2.0f;
    } else {
      q = ev->p1 + 12.0f;
    }
    // With p1 = 0 and b = -50, q is 12 and the frame drains 240, so 1000 falls to 760.
    n = static_cast<int32_t>(static_cast<float>(e) - 20.0f * q);
  }
  n = std::clamp(n, 0, ev->triggered != 0 ? 28000 : 26000);
  ev->evidenceMs = n;
  // The pieces meet at their borders: at b = -38 the slope has added 371.42856 x 7 = 2600 = 20 x
  // 130, and at -44 the next one has added 200 x 6 = 1200 = 20 x 60. A lower floor therefore asks
  // for more evidence, up to that last level.
  int32_t threshold;
  if (b > -31.0f) {
    threshold = static_cast<int32_t>(20.0f * (ev->p0 - 130.0f));
  } else if (b > -38.0f) {
    threshold = static_cast<int32_t>(20.0f * (ev->p0 - 130.0f) - 371.42856f * (b + 31.0f));
  } else if (b > -44.0f) {
    threshold = static_cast<int32_t>(20.0f * ev->p0 - 200.0f * (b + 38.0f));
  } else {
    threshold = static_cast<int32_t>(20.0f * (ev->p0 + 60.0f));
  }
  if (n >= threshold) {
    // The mark outlasts later misses and raises the ceiling above to 28000; the return value
    // reflects this frame's comparison alone.
    ev->triggered = 1;
    return 1;
  }
  return 0;
}

}  // namespace zomirel
