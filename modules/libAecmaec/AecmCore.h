// The echo canceller's working state: re-blocks 80-sample frames into
// 64-sample blocks on a 128-sample window, finds the echo delay (from the
// auxiliary echo filter or the binary-spectrum delay estimator), holds it
// with a lock rule and a safety margin, picks the far-end block of that
// delay out of a time-domain history and lets the echo post-filter remove
// the echo with it. Output, echo estimate and aligned reference come back
// as 80-sample frames, 48 samples behind the input once running.
#pragma once

#include <atomic>
#include <cstdint>

namespace zomirel {

struct AecmaecInst;
struct AecmAuxFilter;
struct DelayEstimator;
struct RingBuffer;

constexpr int32_t kAecmFrame = 80;
constexpr int32_t kAecmBlock = 64;
constexpr int32_t kAecmBins = 65;
constexpr int32_t kAecmMaxHistory = 500;
constexpr int32_t kAecmFrameBuffer = 144;
// Blocks kept between the found delay and the one applied.
constexpr int32_t kAecmDelayMargin = 5;

// The two delay sources, replaceable so that a test can drive the rules.
using AecmAuxDelayFn = float (*)(AecmAuxFilter* aux, const int16_t* far, int32_t far_count, const int16_t* near,
                                 int32_t near_count);
using AecmEstimatorFn = int32_t (*)(DelayEstimator* estimator, const uint16_t* far, const uint16_t* near,
                                    int32_t size, int32_t far_q, int32_t near_q);
using AecmWindowAndFftFn = void (*)(int16_t* buffer, const int16_t* window, int16_t* spectrum, int32_t shift);

struct AecmCore {
  RingBuffer* farFrameBuffer;
  RingBuffer* nearFrameBuffer;
  RingBuffer* outputBuffer;
  RingBuffer* echoBuffer;
  RingBuffer* referenceBuffer;
  DelayEstimator* delayEstimator;
  int16_t farHistory[kAecmMaxHistory][kAecmBlock];
  int32_t farHistoryPos;
  alignas(32) int16_t farWindow[2 * kAecmBlock];
  alignas(32) int16_t nearWindow[2 * kAecmBlock];
  int32_t lastRawDelay;
  int32_t appliedDelay;
  int32_t stableCount;
  int32_t locked;
  int32_t targetDelay;
  int16_t noEstimateYet;
  AecmAuxFilter* auxFilter;
  int32_t sampleRate;
  int32_t historyLength;
  int32_t delaySourceMode;  // 0 estimator, 1 auxiliary filter first, else frozen
  int32_t creationMode;
  AecmAuxDelayFn auxDelay;
  AecmEstimatorFn estimator;
  // Whether the applied delay still removes echo: smoothed near and output
  // power over blocks with the far end active, and how many such blocks in
  // a row removed almost nothing.
  float watchNearPower;
  float watchOutPower;
  int32_t watchLostBlocks;
  int32_t watchReset;  // 1 from a restart of the auxiliary filter until it gives a delay again
  // The echo delay the caller reported with this frame (0..500 ms), the
  // starting point until either source has found a delay of its own.
  int32_t callerDelayMs;
  // The estimator's candidate last taken while neither source had a delay;
  // kept until another candidate holds, so that a candidate's run breaking
  // off does not throw the aligned filter away. 0 until one held.
  int32_t provisionalDelay;
  // Start of a call, before the filter has shown that it removes the echo:
  // 1 from initialisation until it has, until the far end has been loud
  // for half a second without it, or a second after the far end first
  // played; 0 at once if the near end talked before the far end played.
  // Blocks since the far end was last loud, the far end's falling peak,
  // the near end's level and its falling peak before the far end played
  // (to tell a near talker from echo), smoothed near and output power over
  // blocks with a loud aligned reference, and the counts that end the
  // start.
  int32_t startup;
  int32_t startupFarQuietBlocks;
  int32_t startupRemovingBlocks;
  int32_t startupFarBlocks;
  int32_t startupSinceFarBlocks;
  float startupFarPeak;
  float startupPeakFall;  // the peaks' fall per block
  float startupNearLevel;
  float startupNearPeak;
  float startupNearPower;
  float startupOutPower;
};

// Set by every AecmCore_Init; atomic because one canceller may initialise
// while another transforms.
extern std::atomic<AecmWindowAndFftFn> g_aecm_window_and_fft;

int32_t AecmCore_Create(AecmCore** out, int32_t mode);
int32_t AecmCore_Free(AecmCore* core);
// -1 for a rate other than 8000/16000 or a failing estimator.
int32_t AecmCore_Init(AecmCore* core, int32_t rate);
// Whether the near end may still hold echo the canceller has not yet
// learnt to remove: the call's start, with the far end loud within the
// longest delay searched and the near end no louder than that far end
// could play back.
bool AecmCore_StartupEchoPossible(const AecmCore* core);
// Clears the lock and the estimator's history; the delays stay.
void AecmCore_ResetDelay(AecmCore* core);
void AecmCore_ProcessFrame(AecmaecInst* ctx, const int16_t* far, const int16_t* near, int16_t* output,
                           int16_t* echo, int16_t* reference);
// The delay-aligned far block (inside the far history), or null when the
// estimator refused its input.
const int16_t* AecmCore_ProcessBlock(AecmaecInst* ctx, const int16_t* far, const int16_t* near);
// Magnitudes of 65 bins of one windowed 128-sample window; returns the
// scaling shift (the Q domain of the magnitudes).
int32_t AecmCore_TimeToFrequency(const int16_t* window, int16_t* spectrum, uint16_t* magnitudes,
                                 uint32_t* magnitude_sum);
// Windowing and fixed-point 128-point transform into 65 complex bins
// (interleaved real, imaginary).
void AecmCore_WindowAndFft(int16_t* buffer, const int16_t* window, int16_t* spectrum, int32_t shift);
// floor(sqrt(value)) for value >= 0.
int32_t Dsp_SqrtFloor(int32_t value);

}  // namespace zomirel
