/*
 * Designs the high-pass and low-pass filters of the output stage and loads them into two IIR
 * filters. AgcBandPair_Configure maps the caller's rate to a design rate, has AgcBandPair_Design
 * fill four coefficient tables through the shared Butterworth routine, then configures and resets
 * both filters. An unsupported rate is rejected before either filter is touched.
 */
#include "modules/libAecmaec/AgcBandPair.h"

#include <cmath>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/FilterDesign.h"
#include "modules/libAecmaec/WeightingFilter.h"

namespace zomirel {
namespace {

constexpr int32_t kTableSize = 6 * kAgcBandSections + 1;

// One row per section: gain 1, two unused values, then the coefficients.
void Section(float* row, const double* c) {
  row[0] = 1.0f;
  row[1] = row[2] = 0.0f;
  for (int32_t j = 0; j < 3; ++j) row[3 + j] = static_cast<float>(c[j]);
}

void Butterworth(double w, bool highPass, float* num, float* den) {
  for (int32_t k = 0; k < kAgcBandSections; ++k) {
    // For four sections this is sin((2k+1) pi / 16), about 0.195, 0.556, 0.831 and 0.981; the
    // first, least damped section is the sharpest.
    const double zeta = std::sin((2 * k + 1) * M_PI / (4.0 * kAgcBandSections));
    // Coefficients run from the constant term up to s squared, so the high-pass keeps only the
    // last entry and the low-pass only the first. The denominator below uses the same order.
    const double analogNum[3] = {highPass ? 0.0 : w * w, 0.0, highPass ? 1.0 : 0.0};
    const double analogDen[3] = {w * w, 2.0 * zeta * w, 1.0};
    double b[3], a[3];
    Filter_BilinearDouble(analogNum, analogDen, 2, b, a);
    Section(num + 6 * k, b);
    Section(den + 6 * k, a);
  }
  // Index 24, just past the four six-value rows, holds the final gain.
  num[6 * kAgcBandSections] = 1.0f;
  den[6 * kAgcBandSections] = 1.0f;
}

}  // namespace

int32_t AgcBandPair_TableRate(int32_t rate) {
  switch (rate) {
    case 8000:
    case 16000:
    case 24000:
    case 32000:
      return rate;
    case 44100:
    case 48000:
      return 48000;
    default:
      return 0;
  }
}

void AgcBandPair_Design(int32_t tableRate, float* lowNum, float* lowDen, float* highNum, float* highDen) {
  const double fs = tableRate;
  Butterworth(Prewarp_TanD(kAgcBandLowHz, fs), true, lowNum, lowDen);
  // The corner is a fixed share of the rate, for example 7,200 Hz at 16,000 Hz, so it stays below
  // half the rate at every table rate.
  Butterworth(Prewarp_TanD(kAgcBandHighShare * fs, fs), false, highNum, highDen);
}

int32_t AgcBandPair_Configure(IirFilter* bandLow, IirFilter* bandHigh, int32_t rate, int32_t channels) {
  const int32_t tableRate = AgcBandPair_TableRate(rate);
  if (tableRate == 0) {
    Aecmaec_Log_Print(kAecmaecLogInfo, __FILE__, __LINE__, "gain control: no band pair at %d Hz\n", rate);
    return -1;
  }
  float lowNum[kTableSize], lowDen[kTableSize], highNum[kTableSize], highDen[kTableSize];
  AgcBandPair_Design(tableRate, lowNum, lowDen, highNum, highDen);
  bandLow->channels = bandHigh->channels = channels;
  IirFilter_Configure(bandLow, lowNum, lowDen, 2 * kAgcBandSections, kIirFilterModeSections);
  IirFilter_Configure(bandHigh, highNum, highDen, 2 * kAgcBandSections, kIirFilterModeSections);
  IirFilter_Reset(bandLow);
  IirFilter_Reset(bandHigh);
  return 0;
}

}  // namespace zomirel
