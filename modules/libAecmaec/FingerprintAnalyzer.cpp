/*
 * Turns blocks of 16-bit samples into 32-bit fingerprint words. A block is resampled unless it
 * already has the analysis rate, queued in a FIFO and taken out in hops of 64; a hop is metered if
 * asked, windowed into a 256-sample frame, transformed and reduced to band energies, which are
 * compared with those of the previous frame. The caller sets inputRate before Init, and Reset
 * supplies the zeroed energies and frame count that Init does not touch.
 */
#include "modules/libAecmaec/FingerprintAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {
namespace {

constexpr float kFrameSeconds = 0.04625f;
constexpr float kTopFrequencyHz = 5500.0f;
constexpr double kLowestBandHz = 300.0;
constexpr int32_t kResamplerOrder = 12;
constexpr int32_t kResamplerLinear = 5;
constexpr float kMeterReleaseMs = 300.0f;
constexpr float kMeterOwnerValue = 0.5f;
// Resampled samples of one block: enough for any input up to the block
// limit when resampling down, and for up-sampling by about 2.
constexpr int32_t kScratch = 4 * kFingerprintMaxBlock;

// A function-local static is initialised exactly once even if several threads get here first, and
// callers see the tables only as const.
const RealFftState* SharedFft() {
  // Large and constant: one copy for the process, built on first use.
  static const RealFftState* const fft = [] {
    static RealFftState state;
    RealFft_Init(&state, kFingerprintFrame);
    return &state;
  }();
  return fft;
}

// When space runs out the newest samples are dropped and those already queued stay; a negative n
// copies nothing.
void FifoPush(FingerprintAnalyzer* an, const int16_t* samples, int32_t n) {
  const int32_t take = std::clamp(n, 0, kFingerprintFifoSamples - an->fifoCount);
  std::memcpy(an->fifo + an->fifoCount, samples, sizeof(int16_t) * static_cast<size_t>(take));
  an->fifoCount += take;
}

// With less than a hop queued, nothing is changed and the samples wait for the next push. The
// remainder moves to the front by memmove, as source and destination can overlap.
bool FifoPopHop(FingerprintAnalyzer* an, int16_t* hop) {
  if (an->fifoCount < kFingerprintHop) return false;
  std::memcpy(hop, an->fifo, sizeof(int16_t) * kFingerprintHop);
  an->fifoCount -= kFingerprintHop;
  std::memmove(an->fifo, an->fifo + kFingerprintHop, sizeof(int16_t) * static_cast<size_t>(an->fifoCount));
  return true;
}

}  // namespace

int32_t FingerprintAnalyzer_AnalysisRate(const FingerprintAnalyzer* an) { return an->resampler.outRate; }

int32_t FingerprintAnalyzer_Init(FingerprintAnalyzer* an) {
  an->window.length = kFingerprintFrame;
  an->window.hop = kFingerprintHop;
  an->window.type = kFrameWindowHann;
  FrameWindow_Init(&an->window);
  an->fft = SharedFft();
  an->fifoCount = 0;

  an->frameDuration = kFrameSeconds;
  an->topFrequency = kTopFrequencyHz;
  // 256 / 0.04625 is about 5535.1, truncated to 5535 Hz.
  const int32_t analysisRate = static_cast<int32_t>(kFingerprintFrame / an->frameDuration);

  an->resampler.inRate = an->inputRate;
  an->resampler.channels = 1;
  an->resampler.outRate = analysisRate;
  an->resampler.order = kResamplerOrder;
  an->resampler.plainDecimation = 0;
  an->resampler.method = kResamplerLinear;
  // The result is held back until the end, so meter and band edges are set up even when the
  // resampler refuses the rate.
  int32_t rc = RationalResampler_Init(&an->resampler);

  an->meter.channels = 1;
  an->meter.sampleRate = analysisRate;
  an->meter.releaseMs = kMeterReleaseMs;
  an->meter.ownerValue = kMeterOwnerValue;
  LevelMeter_Init(&an->meter);

  const float ratio = an->topFrequency / static_cast<float>(kLowestBandHz);
  // The edges are spaced evenly in log frequency. The lowest is 300 x 256 / 5535 = 13.9, rounded
  // to bin 14, the highest 5500 x 256 / 5535 = 254.4, rounded to bin 254, which stays below the
  // Nyquist bin 128 only in the mirrored half of the full spectrum.
  const double logStep = std::log(static_cast<double>(ratio)) / kFingerprintBands;
  for (int32_t k = 0; k <= kFingerprintBands; ++k) {
    float f = static_cast<float>(std::exp(k * logStep + std::log(kLowestBandHz)));
    float bin = f * static_cast<float>(kFingerprintFrame) / static_cast<float>(analysisRate);
    an->bandEdges[k] = static_cast<int32_t>(static_cast<double>(bin) + 0.5);
  }
  if (rc != 0) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "FingerprintAnalyzer_Init: no conversion from %d Hz\n",
                      an->inputRate);
    return -1;
  }
  return 0;
}

void FingerprintAnalyzer_Reset(FingerprintAnalyzer* an) {
  std::memset(an->previousEnergy, 0, sizeof(an->previousEnergy));
  std::memset(an->fifo, 0, sizeof(an->fifo));
  an->fifoCount = 0;
  FrameWindow_Reset(&an->window);
  an->framesSeen = 0;
  LevelMeter_Reset(&an->meter);  // -150 dB
}

int32_t FingerprintAnalyzer_Process(FingerprintAnalyzer* an, const int16_t* x, int32_t n, uint32_t* fp,
                                    int32_t* fpCount, float* lv, int32_t* lvCount) {
  *fpCount = 0;
  *lvCount = 0;
  // Both counts are already zero here, so a refused block also reports no output.
  if (n > kFingerprintMaxBlock) return -5;
  if (n > 0) {
    if (an->inputRate != FingerprintAnalyzer_AnalysisRate(an)) {
      int16_t scratch[kScratch];
      int32_t produced = 0;
      const RationalResampler& rs = an->resampler;
      // The resampler writes up to (L/M + 1) n samples.
      if (rs.down <= 0 || static_cast<int64_t>(rs.up + rs.down) * n / rs.down > kScratch) {
        Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__,
                          "FingerprintAnalyzer_Process: %d samples at %d Hz do not fit the resampled block\n", n,
                          an->inputRate);
        return -5;
      }
      RationalResampler_Process(&an->resampler, x, n, scratch, &produced);
      FifoPush(an, scratch, produced);
    } else {
      FifoPush(an, x, n);
    }
  }

  int16_t hop[kFingerprintHop];
  float frame[kFingerprintFrame];
  float re[kFingerprintFrame];
  float im[kFingerprintFrame];
  int32_t hops = 0;
  // The limit keeps fp and lv within 16 entries. What is left stays queued, so a later call with n
  // = 0 can still collect it.
  while (hops < kFingerprintMaxHops && FifoPopHop(an, hop)) {
    ++hops;
    // Metering comes before the check for a full frame, so the first three hops after a reset give
    // levels but no words.
    if (an->measureLevel == 1) lv[(*lvCount)++] = LevelMeter_MeanS16(&an->meter, hop, kFingerprintHop);
    FrameWindow_Analyze(&an->window, hop, frame);
    // The count goes 64, 128, 192 and skips those frames, since their oldest part is still the
    // zeroed history; the fourth hop reaches 256 and falls through, as do later ones.
    if (an->framesSeen < kFingerprintFrame) {
      an->framesSeen += kFingerprintHop;
      if (an->framesSeen < kFingerprintFrame) continue;
    }
    RealFft_Forward(an->fft, frame, kFingerprintFrame);
    Dsp_UnpackSpectrumFull(re, im, frame, kFingerprintFrame);
    float energy[kFingerprintBands];
    for (int32_t k = 0; k < kFingerprintBands; ++k) {
      float e = 0.0f;
      for (int32_t j = an->bandEdges[k]; j < an->bandEdges[k + 1]; ++j) e += re[j] * re[j] + im[j] * im[j];
      energy[k] = e;
    }
    uint32_t word = 0;
    // 33 bands have 32 neighbouring pairs, one for each bit of the word.
    for (int32_t m = 0; m < kFingerprintBands - 1; ++m) {
      // If the difference was 10 - 4 = 6 and is now 9 - 2 = 7, the bit is set; an equal difference
      // leaves it clear. The first word after a reset compares with zeros, so it shows where
      // energy[m] exceeds energy[m + 1].
      if (energy[m] - energy[m + 1] > an->previousEnergy[m] - an->previousEnergy[m + 1]) word |= 1u << m;
    }
    fp[(*fpCount)++] = word;
    std::memcpy(an->previousEnergy, energy, sizeof(energy));
  }
  return 0;
}

}  // namespace zomirel
