// Peak level meter in dBFS (0 dB = 32768) that jumps up to a new peak at
// once and falls linearly in dB, 80 dB over releaseMs. Levels come from a
// 32769-entry table of 20 log10(i / 32768) shared by the whole process.
#pragma once

#include <cstdint>

namespace zomirel {

struct LevelMeter {
  float lastDb;            // level of the last frame; -150 after reset
  float decayDbPerSample;  // fall per frame step
  int32_t channels;        // 1 or 2
  int32_t sampleRate;      // Hz
  float releaseMs;         // time to fall by 80 dB
  float ownerValue;        // belongs to the owner; no meter operation reads it
};

void LevelMeter_Reset(LevelMeter* meter);
// decayDbPerSample = 80000 / (sampleRate * releaseMs); builds the shared
// table on first use.
void LevelMeter_Init(LevelMeter* meter);
// One level per frame (the louder channel's peak in stereo) into `levels`;
// count is the number of samples. int32 input may exceed full scale.
void LevelMeter_Process(LevelMeter* meter, const int32_t* samples, int32_t count, float* levels);
void LevelMeter_ProcessS16(LevelMeter* meter, const int16_t* samples, int32_t count, float* levels);
// Mean of the frame levels of the block; NaN for a channel count other than
// 1 or 2.
float LevelMeter_MeanS16(LevelMeter* meter, const int16_t* samples, int32_t count);

// 20 log10(i / 32768) for i = 0..32768 (entry 0 is minus infinity); built by
// the first LevelMeter_Init.
const float* LevelMeter_DbTable();

}  // namespace zomirel
