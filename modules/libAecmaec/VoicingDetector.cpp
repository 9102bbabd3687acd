/*
 * Finds the period of a 160-sample frame by comparing its filtered form with itself shifted back
 * into the previous filtered frame. Init clears the state and Config loads the filter
 * coefficients, so both come before the first Process call. Process keeps the two-frame window,
 * drops quiet frames, finds the best lag in three ranges and leaves the decision to Choose. Window
 * and filter histories carry over between calls, so frames have to arrive in order.
 */
#include "modules/libAecmaec/VoicingDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/DspStatistics.h"

namespace zomirel {
namespace {

// The numerator sums to 0.021972 and the denominator to 0.022, so a constant offset passes almost
// unchanged; the mean has to be removed before filtering.
constexpr float kBandNumerator[6] = {0.008233f, -0.004879f, 0.007632f, 0.007632f, -0.004879f, 0.008233f};
constexpr float kBandDenominator[6] = {1.0f, -3.6868f, 5.8926f, -5.0085f, 2.2518f, -0.4271f};
constexpr int32_t kBandOrder = 5;
constexpr int32_t kSmoothLength = 9;
// A shorter lag wins when it reaches this share of the longer one's peak.
constexpr float kPreferShorter = 0.96f;

struct Peak {
  float value = -1.0f;
  int32_t lag = 0;
};

Peak BestLag(const int16_t* current, int32_t from, int32_t to) {
  Peak p;
  for (int32_t k = from; k <= to; ++k) {
    const float r = Dsp_NormalizedCorrelation(current, k, kVoicingFrame);
    // The strict comparison keeps the smallest lag on a tie.
    if (r > p.value) {
      p.value = r;
      p.lag = k;
    }
  }
  return p;
}

}  // namespace

void VoicingDetector_Init(VoicingDetectorState* st) {
  if (st == nullptr) return;
  std::memset(st->window, 0, sizeof(st->window));
  st->bandFilter.channels = 1;
  st->smoothFilter.channels = 1;
  IirFilter_Reset(&st->bandFilter);
  IirFilter_Reset(&st->smoothFilter);
  st->energyThresholdDb = kVoicingEnergyThresholdDb;
  st->scoreThreshold = kVoicingScoreThreshold;
  st->score = 0.0f;
  st->enabled = 1;
}

int32_t VoicingDetector_Config(VoicingDetectorState* st) {
  if (st == nullptr) return -1;
  st->bandFilter.channels = 1;
  st->smoothFilter.channels = 1;
  if (IirFilter_Configure(&st->bandFilter, kBandNumerator, kBandDenominator, kBandOrder, kIirFilterModeDirect) !=
      0) {
    return -1;
  }
  // The moving average's configuration counts its length minus one.
  if (IirFilter_Configure(&st->smoothFilter, nullptr, nullptr, kSmoothLength - 1, kIirFilterModeMovingAverage) !=
      0) {
    return -1;
  }
  return 0;
}

int32_t VoicingDetector_Process(VoicingDetectorState* st, const int16_t* frame) {
  if (st == nullptr || frame == nullptr) return 0;
  st->score = 0.0f;
  const float mean = Dsp_MeanInt16(frame, kVoicingFrame);
  int16_t x[kVoicingFrame];
  for (int32_t i = 0; i < kVoicingFrame; ++i) {
    const float v = std::trunc(static_cast<float>(frame[i]) - mean);
    // Subtracting the mean can leave the 16-bit range: 32767 with a mean of -10 gives 32777, held
    // at 32767.
    x[i] = static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));
  }
  IirFilter_Process(&st->bandFilter, x, kVoicingFrame, x);
  IirFilter_Process(&st->smoothFilter, x, kVoicingFrame, x);
  // The window moves on before the early return below, so a quiet or disabled frame still becomes
  // history for the next one.
  std::memmove(st->window, st->window + kVoicingFrame, sizeof(int16_t) * kVoicingFrame);
  std::memcpy(st->window + kVoicingFrame, x, sizeof(x));

  const int16_t* current = st->window + kVoicingFrame;
  double energy = 0.0;
  for (int32_t i = 0; i < kVoicingFrame; ++i) energy += static_cast<double>(current[i]) * current[i];
  const double level_db = 10.0 * std::log10(energy / kVoicingFrame);  // -inf for silence
  // At 35 dB the mean square is about 3162, or 56 units RMS. The negated test also returns on NaN.
  if (!(level_db > st->energyThresholdDb) || st->enabled == 0) return 0;

  const Peak c[3] = {BestLag(current, 80, kVoicingMaxLag), BestLag(current, 40, 79),
                     BestLag(current, kVoicingMinLag, 39)};
  const float peaks[3] = {c[0].value, c[1].value, c[2].value};
  const int32_t lags[3] = {c[0].lag, c[1].lag, c[2].lag};
  const int32_t lag = VoicingDetector_Choose(peaks, lags, &st->score);
  return st->score > st->scoreThreshold ? lag : 0;
}

int32_t VoicingDetector_Choose(const float peaks[3], const int32_t lags[3], float* score) {
  int32_t pick = peaks[1] >= kPreferShorter * peaks[0] ? 1 : 0;
  // This compares with the current pick, so the shares can chain: with 0.9, 0.87 and 0.84 the
  // middle range passes 0.864, then the short one passes 0.8352.
  if (peaks[2] >= kPreferShorter * peaks[pick]) pick = 2;
  if (score != nullptr) *score = (peaks[0] + peaks[1] + peaks[2]) / 3.0f + peaks[pick];
  return lags[pick];
}

}  // namespace zomirel
