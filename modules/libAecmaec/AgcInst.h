// Automatic gain control of captured 16-bit PCM (mono or interleaved
// stereo): DC removal, the gain decided on the previous frame applied
// through the limiter, the amplified level measured, then the core decides
// the next gain. One zero-filled block per instance, freed as one.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/AgcCore.h"
#include "modules/libAecmaec/AgcLimiter.h"
#include "modules/libAecmaec/DcRemover.h"
#include "modules/libAecmaec/NoiseRepair.h"

namespace zomirel {

struct AgcInst {
  AgcCore core;
  int32_t channels;
  int32_t sampleRate;
  float gainOffsetDb;
  float maxGainDb;
  float minGainDb;
  float initialGainDb;
  float overrides[4];
  int32_t modeFlags;
  int32_t presetId;
  int32_t inputScaleEnabled;
  int32_t coreActive;
  AgcLimiter limiter;  // limiter.gain[0]: the gain the next frame receives
  DcRemover dcRemover;
  float inputLevelDb;  // -90 when not measured
  int32_t dcRemoveEnabled;
  NoiseRepair repair;  // background capture and level helpers, apart from the gain path
};

// Results of the configuration, tested in this order; every refusal logs
// one line and changes nothing.
constexpr int32_t kAgcErrorNull = -1;         // null instance
constexpr int32_t kAgcErrorChannels = -2;     // channels not 1 or 2
constexpr int32_t kAgcErrorMode = -3;         // negative modeFlags
constexpr int32_t kAgcErrorMaxGain = -4;      // maxGainDb outside 0..40 (NaN included)
constexpr int32_t kAgcErrorInitialGain = -5;  // initialGainDb outside 0..40 (NaN included)
constexpr int32_t kAgcErrorDcRemove = -6;     // dcRemove above 1
constexpr int32_t kAgcErrorRate = -7;         // sampleRate outside kAgcMinRate..kAgcMaxRate
// Below 8 kHz the voicing detector has no narrow band to work on; devices
// above 48 kHz (88.2, 96, 176.4 and 192 kHz interfaces) are levelled too.
constexpr int32_t kAgcMinRate = 8000;
constexpr int32_t kAgcMaxRate = 192000;

// 0, or -1 (and *inst null) when the allocation fails or inst is null.
int32_t Agc_Create(AgcInst** inst);
// Null is a no-op.
void Agc_Free(AgcInst* inst);
// Start state of every stage: gain 1.0, level -90 dB. Null: a log line.
void Agc_Init(AgcInst* inst);
// 0, or one of the codes above; a refused configuration leaves the
// instance as it was.
int32_t Agc_Config(AgcInst* inst, int32_t sampleRate, int32_t channels, int32_t modeFlags,
                   uint32_t dcRemove, float maxGainDb, float initialGainDb);
// The same with whole-dB gains compared as unsigned values; dcRemove last.
int32_t Agc_ConfigInt(AgcInst* inst, int32_t sampleRate, int32_t channels, int32_t modeFlags,
                      uint32_t maxGainDb, uint32_t initialGainDb, uint32_t dcRemove);
// One frame of `samples` interleaved values from `in` into `out` (which
// may be `in`); calls longer than the scratch space (1056 frames) go
// through in 10 ms pieces. 0, or -1 with one log line and nothing written
// for null pointers, a non-positive count, a count that is not whole frames
// of the channel count, or an unconfigured instance.
int32_t Agc_Process(AgcInst* inst, const int16_t* in, int32_t samples, int16_t* out);
// Refuse the same arguments as Agc_Process, with the log line only.
void Agc_ProcessLimiterOnly(AgcInst* inst, const int16_t* in, int32_t samples, int16_t* out);
void Agc_ProcessCore(AgcInst* inst, const int16_t* in, int32_t samples, int16_t* out);
int32_t Agc_GetConstant();

}  // namespace zomirel
