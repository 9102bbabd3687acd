// Active-or-quiet decision for a frame from its level alone: peak meter,
// mean level of the frame's two halves, a tracked level floor and a decision
// with a hangover. The gain control's core keeps two, the echo-presence
// front end one.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/LevelMeter.h"

namespace zomirel {

constexpr int32_t kLevelActivityHistory = 100;

struct LevelActivity {
  LevelMeter meter;  // release 300 ms
  float floorDb;
  int32_t floorCount;
  float floorHistory[kLevelActivityHistory];
  float recentMeans[kLevelActivityHistory];
  int32_t activeFlag;  // 1 when the last frame was not quiet
  float maxLevelDb;    // loudest meter value of the last frame, at least -140
  float meanLevelDb;
  int32_t hangover;
  int32_t holdMs;
  float selector;
  int32_t decisionState[5];
  int32_t channels;
  int32_t sampleRate;
};

// Counts 20 ms frames of evidence for a lasting signal; p0..p3 are the
// owner's tuning.
struct LevelEvidence {
  int32_t evidenceMs;
  int32_t triggered;
  float p0, p1, p2, p3;
};

struct FrameLevels {
  int32_t frames;  // levels measured; 0 when nothing was measured
  float firstHalf;
  float secondHalf;
};

// The measurement shared by the processes: one meter level per frame, the
// means of the two halves (the extra level of an odd count in the second),
// the frame mean into meanLevelDb and the loudest level into maxLevelDb.
// Channel counts other than 1 or 2 and frames beyond 2112 samples measure
// nothing.
FrameLevels LevelActivity_Measure(LevelActivity* state, const int16_t* samples, int32_t count);

void LevelActivity_Reset(LevelActivity* state);
// The meter takes channels and sampleRate with a 300 ms release.
void LevelActivity_Init(LevelActivity* state);
// One frame of `count` interleaved samples; results in activeFlag,
// maxLevelDb, meanLevelDb and floorDb. Channel counts other than 1 or 2 and
// frames beyond the level scratch (2112 samples) are refused unchanged.
void LevelActivity_Process(LevelActivity* state, const int16_t* samples, int32_t count);
// Second variant: floor by LevelTracker_Floor67, the last four frame means
// in recentMeans[0..3], and SpeechDecision_Simple (x, the loudest of the
// three previous means, y) while selector < 0, else SpeechDecision_Extended
// with holdMs and decisionState. Returns the decision; 0 for no frames.
int32_t LevelActivity_ProcessB(LevelActivity* state, const int16_t* samples, int32_t count, float x, float y);
// Third variant: floor by LevelTracker_Floor67 and SpeechDecision_C (x, y).
// Returns the decision; 0 for no frames.
int32_t LevelActivity_ProcessC(LevelActivity* state, const int16_t* samples, int32_t count, float x, float y);
void LevelMeter_SetRelease300(LevelMeter* meter);

void LevelEvidence_Reset(LevelEvidence* evidence);
// 1 when the evidence of this frame reaches its threshold. a, b, c are
// levels in dB: the frame's, the floor's and a further one.
int32_t LevelEvidence_Update(LevelEvidence* evidence, const void* unused, int32_t active, float a,
                             float b, float c);

}  // namespace zomirel
