// Gain decision of the gain control: once per frame it measures the frame,
// tracks slow level floors and peaks and the speech level, looks for voiced
// frames at 8 kHz, and moves the gain in dB steps with hold times between
// changes (tighter rules in the first 17 seconds). It reports the gain as
// an integer scaled by 65535 and leaves the audio unchanged.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/AgcAssist.h"
#include "modules/libAecmaec/AgcBandPair.h"
#include "modules/libAecmaec/AgcClassifierFilter.h"
#include "modules/libAecmaec/AgcGainCurve.h"
#include "modules/libAecmaec/AgcProfile.h"
#include "modules/libAecmaec/AgcShaping.h"
#include "modules/libAecmaec/IirFilter.h"
#include "modules/libAecmaec/LevelActivity.h"
#include "modules/libAecmaec/LevelMeter.h"
#include "modules/libAecmaec/LevelStats.h"
#include "modules/libAecmaec/RationalResampler.h"
#include "modules/libAecmaec/VoicingDetector.h"
#include "modules/libAecmaec/VoicingTracker.h"

namespace zomirel {

struct AgcInst;

// Largest call the core's scratch space takes, in samples and frames.
constexpr int32_t kAgcMaxSamples = 2112;
constexpr int32_t kAgcMaxFrames = 1056;

struct AgcFrameInfo {
  float stepDb;           // written: the dB step decided on this frame
  float reserved[4];
  float inputLevelDb;     // level after the gain stage; -90 when not measured
  float externalLevelDb;  // above 0 (such as 12345.0): none
};

struct AgcFrameResult {
  int32_t gainQ;  // gain x 65535, truncated
  int32_t voiceFlag;
  int32_t flag8GainQ;
  int32_t reserved;
  int32_t selector;  // given by the caller
};

struct AgcCore {
  float reportedGain;
  AgcGainProfile profile;  // gain range and feature flags
  float overrides[3];
  AgcAssist assist;
  AgcGainCurve outputCurve;
  LevelMeter frameMeter;  // release 300 ms
  AgcShaping shaping;     // comfort noise of mode bit 0x800
  LevelStats speechStats;
  LevelMeter slowMeter;   // 300 ms
  LevelActivity speechActivity;
  float speechLevelDb;
  RationalResampler toNarrow;  // to 8 kHz for the voicing search
  VoicingDetectorState voicing;
  VoicingTrackerState lagTracker;
  int32_t musicHoldMs;
  int32_t voicedHoldMs;
  IirFilter classifierFilter;  // ahead of the voicing search
  int32_t classifierReady;     // 1 when the rate has a classifier table
  IirFilter bandLow;  // the band pair of mode bit 0x02
  IirFilter bandHigh;
  int32_t bandPairReady;  // 1 when the rate has a band-pair table
  float meanFloorDb;
  int32_t meanFloorCount;
  float meanFloorHistory[120];
  float maxFloorDb;
  int32_t maxFloorCount;
  float maxFloorHistory[100];
  float meanPeakDb;
  int32_t meanPeakCount;
  float meanPeakHistory[210];
  int32_t raiseCounterMs;
  int32_t lowerCounterMs;
  int32_t holdMs;
  float gain;  // linear
  float frameMaxDb;
  float frameMeanDb;
  int32_t voiceActive;
  int32_t voiceHangover;
  int32_t initialised;
  int32_t raiseRounds;
  int32_t refHoldMs;
  float upperLevelDb;
  float quietLevelDb;
  float raiseStepDb;
  float lowerStepDb;
  int32_t raiseDelayMs;
  int32_t lowerDelayMs;
  int32_t msSinceStart;
  int32_t gateHoldFrames;  // quiet frames the noise gate still lets pass; 4 at start
  int32_t channels;
  int32_t sampleRate;
};

void AgcCore_Init(AgcInst* inst);
void AgcCore_Config(AgcInst* inst);
// The speech statistics from the core's channels and rate: the histogram
// (3-frame ring), its 100 ms meter and the level activity state restart.
void AgcCore_ConfigLevelStats(AgcCore* core);

// Helpers for callers that drive the core by hand; the gain control's own
// path does not use them.
// Frame meter with a 100 ms release (its owner value 0.5).
void AgcCore_SetFastMeter(AgcInst* inst);
// The output-curve and decision defaults of the configuration again (the
// frame meter back to 300 ms), with the curve recomputed; the gain, its
// counters and trackers stay.
void AgcCore_ConfigCurveDefaults(AgcInst* inst);
// One frame into the speech statistics only (at most kAgcMaxSamples).
void AgcCore_UpdateLevelStats(AgcInst* inst, const int16_t* in, int32_t samples);
// The speech-level estimate, its score, -150.0 and 0; null outputs are
// skipped.
void AgcCore_GetSpeechLevel(const AgcInst* inst, float* levelDb, float* score, float* floorDb, int32_t* flag);
// With mode bits 0x01 and 0x80 the output passes the noise gate: after four
// frames in a row whose loudest level is at most -40 dB (-42 dB while the
// linear gain exceeds 18) it is the input x 0.03125 (x 0.25 without feature
// flag 0x20); a louder frame re-arms the four frames. With bit 0x01 alone
// the output curve (redesigned by bits 4, 8, 0x10, 0x400) is applied to
// the pre-scaled frame, followed by the same gate with bit 0x200. With bit
// 0x02 as well, at rates above 12 kHz that have a band-pair table, the
// frame passes the band pair before the output curve. With bits
// 0x01 and 0x800 (without 0x80) the pre-scaled frame passes the comfort-noise
// stage and then the output curve: a frame whose loudest level is above
// -30 dB and that the voice decision calls speech sets a hold of four,
// every other frame counts it down, and frames that find it at 0 are
// replaced by comfort noise.
// One frame of at most kAgcMaxSamples samples (every call counts as 20 ms);
// in and out may be the same buffer.
void AgcCore_Process(AgcInst* inst, const int16_t* in, int32_t samples, int16_t* out,
                     AgcFrameInfo* info, AgcFrameResult* result);

}  // namespace zomirel
