/*
 * Measures a frame's loudest level, passes it to the floor capture and hands out either the input
 * or the stored repair block. The 16-bit and float steps share the floor state, candidate and
 * repair block inside the instance, but each has its own meter. After NoiseRepair_Init the meters
 * must be set up again before either step accepts a frame.
 */
#include "modules/libAecmaec/NoiseRepair.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/AgcInst.h"
#include "modules/libAecmaec/LevelTracker.h"

namespace zomirel {
namespace {

// Whether the call can be served: buffers, a count within the scratch and
// a meter set up for the instance's channels.
bool Servable(const AgcInst* inst, const void* in, int32_t n, const void* out, const LevelMeter* meter) {
  // Tested first because the callers pass a null meter along with a null instance; the meter is
  // read only below this return.
  if (inst == nullptr || in == nullptr || out == nullptr || n < 1 || n > kNoiseRepairMaxSamples) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "noise repair: bad call (%d samples)\n", n);
    return false;
  }
  if ((inst->channels != 1 && inst->channels != 2) || meter->channels != inst->channels ||
      meter->sampleRate <= 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "noise repair: meters not set up\n");
    return false;
  }
  return true;
}

// The result never falls below -140, which is also the answer for zero frames; a NaN level loses
// the comparison and is skipped.
float Loudest(const float* levels, int32_t frames) {
  float loudest = -140.0f;
  for (int32_t i = 0; i < frames; ++i) loudest = std::max(loudest, levels[i]);
  return loudest;
}

}  // namespace

int32_t NoiseRepair_Run(AgcInst* inst, const int16_t* in, int32_t n, int16_t* out) {
  if (!Servable(inst, in, n, out, inst != nullptr ? &inst->repair.levels.meter : nullptr)) return -1;
  NoiseRepair& r = inst->repair;
  // Levels are counted per channel frame, so 320 stereo samples give 160 levels to search.
  const int32_t frames = inst->channels == 2 ? n / 2 : n;
  float levels[kNoiseRepairMaxSamples];
  LevelMeter_ProcessS16(&r.levels.meter, in, n, levels);
  const float loudest = Loudest(levels, frames);
  r.result = LevelTracker_FloorCapture(nullptr, &r.floorDb, &r.floorCount, r.floorHistory, kNoiseRepairHistory,
                                       loudest, &r.floorFlag, &r.hold, &r.quietLevelDb, &r.quietFlag, in, n,
                                       r.quietTemplate, r.candidate, r.repairBlock);
  if (r.result == 0) {
    if (in != out) std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(n));
  } else {
    std::memcpy(out, r.repairBlock, sizeof(int16_t) * static_cast<size_t>(n));
  }
  return r.result;
}

// The line is printed before the checks, so refused calls print it too; a test compares the
// captured stdout exactly.
int32_t NoiseRepair_RunFloat(AgcInst* inst, const float* in, int32_t n, float* out, float threshold) {
  std::fputs("fdsfdsafdsafdafdsafdsa!\n", stdout);
  if (!Servable(inst, in, n, out, inst != nullptr ? &inst->repair.floatMeter : nullptr)) return -1;
  NoiseRepair& r = inst->repair;
  const int32_t frames = inst->channels == 2 ? n / 2 : n;
  int16_t pcm[kNoiseRepairMaxSamples];
  bool loud = false;
  for (int32_t i = 0; i < n; ++i) {
    const float v = in[i] == in[i] ? in[i] : 0.0f;  // NaN counts as silence
    // The clamp comes before the cast because converting an out-of-range float to int16_t is
    // undefined: 1e9 becomes 32767.
    pcm[i] = v < -32768.0f ? static_cast<int16_t>(-32768) : static_cast<int16_t>(std::min(v, 32767.0f));
    // Strictly greater on either side, so a sample exactly at the threshold still counts as quiet.
    if (v > threshold || -v > threshold) loud = true;
  }
  // Returns before metering and capture, so a quiet frame leaves the floor state and the stored
  // result as they were.
  if (!loud) {
    for (int32_t i = 0; i < n; ++i) out[i] = static_cast<float>(r.repairBlock[i]);
    return 1;
  }
  // A single sample on a stereo instance makes no complete frame; capture is skipped, but the
  // sample is still copied.
  if (frames > 0) {
    float levels[kNoiseRepairMaxSamples];
    LevelMeter_ProcessS16(&r.floatMeter, pcm, n, levels);
    int32_t quiet = 0;
    LevelTracker_FloorCaptureF(nullptr, &r.floorDb, &r.floorCount, r.floorHistory, kNoiseRepairHistoryF,
                               Loudest(levels, frames), &r.floorFlag, nullptr, nullptr, &quiet, in, n, nullptr,
                               r.candidate, r.repairBlock);
    r.quietFlag = quiet;
  }
  // Copies the original floats, not pcm, so values outside the 16-bit range and NaN pass through
  // unchanged.
  if (in != out) std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
  r.result = 0;
  return 0;
}

int32_t NoiseRepair_Create(AgcInst*) { return 0; }

int32_t NoiseRepair_Config(AgcInst*) { return 0; }

void NoiseRepair_Free(AgcInst*) {}

int32_t NoiseRepair_Init(AgcInst* inst) {
  if (inst == nullptr) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "noise repair: init without an instance\n");
    return -1;
  }
  AgcCore_Init(inst);
  std::memset(&inst->repair, 0, sizeof(inst->repair));
  // The resets must follow the memset, which would wipe whatever they set.
  LevelActivity_Reset(&inst->repair.levels);
  LevelMeter_Reset(&inst->repair.floatMeter);
  return 0;
}

int32_t NoiseRepairRun_API_10ms_tmod() {
  std::fputs("NoiseRepairRun_API_10ms_tmod!\n", stdout);
  return 1;
}

}  // namespace zomirel
