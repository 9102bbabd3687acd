// Noise repair on a gain-control instance: a capture step that keeps a
// frame representing the background and, when the floor tracker asks for
// it, hands that frame out in place of the input. Also the level helpers
// that measure frames against the instance's floor tracker. The gain
// control's own path does not call these; they are entry points for
// callers that want the background capture on its own.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/LevelActivity.h"
#include "modules/libAecmaec/LevelMeter.h"

namespace zomirel {

struct AgcInst;

constexpr int32_t kNoiseRepairMaxSamples = 2112;
constexpr int32_t kNoiseRepairHistory = 100;
constexpr int32_t kNoiseRepairHistoryF = 200;

struct NoiseRepair {
  LevelActivity levels;  // meter and floor tracker of the level helpers and the capture step
  LevelMeter floatMeter;  // meter of the float capture step
  float floorDb;
  int32_t floorCount;
  float floorHistory[kNoiseRepairHistoryF];
  int32_t floorFlag;
  int32_t hold;
  float quietLevelDb;
  int32_t quietFlag;
  int16_t quietTemplate[kNoiseRepairMaxSamples];
  int16_t candidate[kNoiseRepairMaxSamples];
  int16_t repairBlock[kNoiseRepairMaxSamples];  // the frame handed out on repair
  int32_t result;  // result of the last capture step
};

// Capture step on n interleaved samples: the loudest meter level feeds the
// floor capture; when it asks for repair (result not 0) out receives the
// repair block, else a copy of in (in and out may be the same buffer).
// Returns the capture result, or -1 for null pointers, n outside
// 1..2112, a channel count other than 1 or 2 or meters not set up (out
// untouched).
int32_t NoiseRepair_Run(AgcInst* inst, const int16_t* in, int32_t n, int16_t* out);
// Float variant: when no sample's magnitude exceeds threshold, out receives
// the repair block as floats and the result is 1; otherwise the capture
// step runs on the float frame, out receives a copy of in and the result
// is 0. -1 for the refusals of NoiseRepair_Run.
int32_t NoiseRepair_RunFloat(AgcInst* inst, const float* in, int32_t n, float* out, float threshold);
// Prints "NoiseRepairRun_API_10ms_tmod!" and returns 1.
int32_t NoiseRepairRun_API_10ms_tmod();

// The repair state lives inside the gain-control instance, so there is
// nothing to allocate, configure or free apart from it: these three return
// without effect (meters are set up by AgcLevel_InitMeter300/100).
int32_t NoiseRepair_Create(AgcInst* inst);
int32_t NoiseRepair_Config(AgcInst* inst);
void NoiseRepair_Free(AgcInst* inst);
// Puts the gain-control core into its start state (gain 1.0, counters and
// trackers cleared, initial gain taken again on the next frame) and clears
// the repair block (capture result 0, floor tracker and repair frame
// emptied; its meters are set up again by AgcLevel_InitMeter300/100).
// The configuration stays. 0, or -1 for a null instance.
int32_t NoiseRepair_Init(AgcInst* inst);

}  // namespace zomirel
