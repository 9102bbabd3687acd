// Audio fingerprints of 32 bits per frame for echo-delay estimation: the
// signal is resampled to 5535 Hz and cut into Hann-windowed 256-sample
// frames every 64 samples; each frame's energies in 33 logarithmically
// spaced bands from 300 Hz give one word, bit m set when the difference
// between bands m and m+1 has grown since the previous frame. One analyzer
// per signal, owned by value.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/FrameWindow.h"
#include "modules/libAecmaec/LevelMeter.h"
#include "modules/libAecmaec/RationalResampler.h"
#include "modules/libAecmaec/RealFft.h"

namespace zomirel {

constexpr int32_t kFingerprintFrame = 256;
constexpr int32_t kFingerprintHop = 64;
constexpr int32_t kFingerprintBands = 33;
// Hops one call reports; further hops wait in the FIFO for the next call.
constexpr int32_t kFingerprintMaxHops = 16;
// Samples one block may bring, before and after resampling.
constexpr int32_t kFingerprintMaxBlock = 1056;

// Resampled samples the FIFO holds: one block of the longest kind on top of
// the hops a call may leave behind. With the blocks of the echo canceller
// (64 samples at 8 to 48 kHz, at most 23 after resampling) it never holds
// more than two hops; a push beyond the bound keeps what fits.
constexpr int32_t kFingerprintFifoSamples = 4 * kFingerprintMaxBlock + kFingerprintMaxHops * kFingerprintHop;

struct FingerprintAnalyzer {
  RationalResampler resampler;  // input rate to the analysis rate (its outRate)
  LevelMeter meter;
  // Resampled samples waiting for a full hop, as a queue.
  int16_t fifo[kFingerprintFifoSamples];
  int32_t fifoCount;
  FrameWindow window;
  // The 256-point tables, built once and shared by every analyzer.
  const RealFftState* fft;
  int32_t framesSeen;  // samples framed so far, counted up to 256
  float previousEnergy[kFingerprintBands];
  int32_t bandEdges[kFingerprintBands + 1];  // FFT bins
  double frameDuration;
  float topFrequency;
  int32_t inputRate;
  int32_t measureLevel;  // 1: one level per hop
  int32_t analyzerMode;
};

// Builds window, FFT tables, resampler, meter and band edges from
// inputRate; 0, or -1 when the resampler cannot convert that rate.
int32_t FingerprintAnalyzer_Init(FingerprintAnalyzer* an);
// Clears band energies, FIFO samples, the frame window and framesSeen;
// the meter restarts at -150 dB.
void FingerprintAnalyzer_Reset(FingerprintAnalyzer* an);
// Analyses one block of at most 1056 samples: up to 16 words into fp and
// (with measureLevel) one mean level in dBFS per hop into lv. The first
// word comes with the fourth hop. -5 (nothing analysed) for a longer block,
// else 0.
int32_t FingerprintAnalyzer_Process(FingerprintAnalyzer* an, const int16_t* x, int32_t n, uint32_t* fp,
                                    int32_t* fpCount, float* lv, int32_t* lvCount);
int32_t FingerprintAnalyzer_AnalysisRate(const FingerprintAnalyzer* an);

}  // namespace zomirel
