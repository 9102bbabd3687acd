// Adaptive linear echo removal on 64-sample blocks: a floating-point
// multidelay block frequency-domain filter (128-point transforms, up to 16
// partitions) with alternately constrained partitions, proportionate steps
// per partition and a step size driven by the echo leak and the
// residual-to-error ratio.
//
// The front end owns the state, initialises it whenever its rates change
// and writes the far-end activity fields before each 10 ms frame; the
// echo canceller core calls EchoPostFilter_Process once per block with the
// delay-aligned far end and tells it with EchoPostFilter_MoveDelay when it
// moves the delay.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kEchoPostFilterMaxBins = 64;
constexpr int32_t kEchoPostFilterMaxPartitions = 16;
constexpr int32_t kEchoPostFilterWindow = 2 * kEchoPostFilterMaxBins;
constexpr int32_t kEchoPostFilterMuteBlocks = 100;
// Consecutive suspicious blocks (and the weight of one plainly bad block)
// after which the filter starts again.
constexpr int32_t kEchoPostFilterTroubleLimit = 50;

struct EchoPostFilterState {
  int32_t frameSize;   // N
  int32_t windowSize;  // 2N
  int32_t partitions;  // M
  int32_t blockCount;
  int32_t adapted;
  int32_t troubleCount;
  int32_t sampleRate;
  float spectralSmoothing;
  float beta0;
  float betaMax;
  float leak;
  float nearInput[kEchoPostFilterMaxBins];
  float farWindow[kEchoPostFilterWindow];
  float errorSpectrum[kEchoPostFilterWindow];
  float farSpectra[kEchoPostFilterMaxPartitions + 1][kEchoPostFilterWindow];
  float filter[kEchoPostFilterMaxPartitions][kEchoPostFilterWindow];
  float farPower[kEchoPostFilterMaxBins + 1];
  float errorPower[kEchoPostFilterMaxBins + 1];
  float step[kEchoPostFilterMaxBins + 1];
  float smoothedError[kEchoPostFilterMaxBins + 1];
  float smoothedEcho[kEchoPostFilterMaxBins + 1];
  float Pey;
  float Pyy;
  float partitionWeight[kEchoPostFilterMaxPartitions];
  int16_t muteCountdown;
  float farMemory;
  float nearMemory;
  float outputMemory;
  float preEmphasis;
  float totalFarPower;
  float totalEchoPower;
  // How fast the echo decays over the filter's span, dB per ms (< 0); 0
  // until the filter shows a decay.
  float tailDecayDbPerMs;
  // Written by the front end from its far-end analysis.
  int32_t farActive;
  int32_t learning;
  int32_t farActiveFrames;
  int32_t farOnsetHold;
  int32_t previousFarActive;
  int32_t firstPhase;
  // Raised when the applied delay moved too far to keep the filter.
  int32_t delayChanged;
};

// A null state, pointer or buffer is refused with one log line and changes
// nothing (-1 from the calls that return a result).
// Writes a cleared state to *out; 0 or -1.
int32_t EchoPostFilter_Create(EchoPostFilterState** out);
int32_t EchoPostFilter_Free(EchoPostFilterState* state);
// -1 (state untouched) for more than 64 bins, more than 16 partitions, a
// count below 1 or a failing transform set-up.
int32_t EchoPostFilter_Init(EchoPostFilterState* state, int32_t bins, int32_t partitions, int32_t rate);
// The next 100 blocks run as at the start of learning.
void EchoPostFilter_Reset(EchoPostFilterState* state);
// The applied delay moved: the reference now runs `shift` blocks later
// (earlier when negative). `history[j]` is the reference block j + 1
// blocks before the next one at the new alignment, for j below `count`.
// A move of at most half the filter (the estimate settling), with
// partitions + 3 blocks of history, keeps an adapted filter with its taps
// shifted to the new alignment and its far spectra rebuilt; otherwise (the
// delay was wrong, or the room changed) delayChanged is raised and the next
// block starts the filter again.
void EchoPostFilter_MoveDelay(EchoPostFilterState* state, int32_t shift, const int16_t* const* history, int32_t count);
// One block: writes frameSize samples of output; nothing before Init.
void EchoPostFilter_Process(EchoPostFilterState* state, const int16_t* near, const int16_t* far, int16_t* output);

}  // namespace zomirel
