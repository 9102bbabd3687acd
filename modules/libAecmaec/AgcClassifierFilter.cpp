/*
 * Builds the high-pass sections that clean the gain control's voicing input and loads them into an
 * IirFilter. Configure checks the channel count, lets the design fill two stack tables, then hands
 * them to the filter and clears its history. The design runs at each configuration, and the rate
 * list alone decides which rates get one.
 */
#include "modules/libAecmaec/AgcClassifierFilter.h"

#include <cmath>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/FilterDesign.h"
#include "modules/libAecmaec/WeightingFilter.h"

namespace zomirel {
namespace {

// One row: gain 1, two unused values, then the three coefficients.
void Row(float* row, const double* c) {
  row[0] = 1.0f;
  row[1] = row[2] = 0.0f;
  for (int32_t j = 0; j < 3; ++j) row[3 + j] = static_cast<float>(c[j]);
}

}  // namespace

bool AgcClassifierFilter_HasTable(int32_t rate) {
  switch (rate) {
    case 8000:
    case 16000:
    case 24000:
    case 32000:
    case 44100:
    case 48000:
      return true;
    default:
      return false;
  }
}

bool AgcClassifierFilter_Design(int32_t rate, float* numerator, float* denominator) {
  if (!AgcClassifierFilter_HasTable(rate)) return false;
  constexpr int32_t order = kAgcClassifierOrder;
  const double e = std::sqrt(std::pow(10.0, kAgcClassifierRippleDb / 10.0) - 1.0);
  const double v = std::asinh(1.0 / e) / order;
  const double w = Prewarp_TanD(kAgcClassifierEdgeHz, rate);
  for (int32_t k = 0; k < kAgcClassifierSections; ++k) {
    const double theta = (2 * k + 1) * M_PI / (2.0 * order);
    const double re = -std::sinh(v) * std::sin(theta);
    const double im = std::cosh(v) * std::cos(theta);
    const double m2 = re * re + im * im;
    // Coefficients run from the constant term up to s squared, so the lone 1 in the last place
    // makes the section a high-pass.
    const double analogNum[3] = {0.0, 0.0, 1.0};
    const double analogDen[3] = {w * w / m2, -2.0 * re * w / m2, 1.0};
    double b[3], a[3];
    Filter_BilinearDouble(analogNum, analogDen, 2, b, a);
    Row(numerator + 6 * k, b);
    Row(denominator + 6 * k, a);
  }
  // Index 18, the last of 19 values, holds the overall gain; 0.5 dB of ripple gives about 0.944.
  numerator[6 * kAgcClassifierSections] = static_cast<float>(1.0 / std::sqrt(1.0 + e * e));
  denominator[6 * kAgcClassifierSections] = 1.0f;
  return true;
}

int32_t AgcClassifierFilter_Configure(IirFilter* filter, int32_t rate, int32_t channels) {
  float num[kAgcClassifierTableSize], den[kAgcClassifierTableSize];
  if ((channels != 1 && channels != 2) || !AgcClassifierFilter_Design(rate, num, den)) {
    Aecmaec_Log_Print(kAecmaecLogInfo, __FILE__, __LINE__,
                      "gain control: no classifier filter at %d Hz, %d channels\n", rate, channels);
    return -1;
  }
  // Written only after both refusals, so a refused rate or channel count leaves the old value.
  filter->channels = channels;
  if (IirFilter_Configure(filter, num, den, kAgcClassifierOrder, kIirFilterModeSections) != 0) return -1;
  IirFilter_Reset(filter);
  return 0;
}

}  // namespace zomirel
