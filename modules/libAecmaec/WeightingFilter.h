// Frequency-weighting filters of sound level measurement (A and C, pole
// frequencies 20.6, 107.7, 737.9 and 12194 Hz) designed for any sample rate
// by prewarped bilinear transform, with a peaking equaliser, all-pass
// sections and the evaluation of a filter's frequency response. Stateless;
// coefficient arrays belong to the caller. A filter is b[0..nb-1] over
// a[0..na-1] in powers of z^-1 with a[0] = 1.
#pragma once

#include <cstdint>

namespace zomirel {

// 10^(2/20) and 10^(0.062/20): 0 dB at 1 kHz.
constexpr double kWeightingAGain = 1.258925437927246;
constexpr double kWeightingCGain = 1.0071635246276855;

// A-weighting, order 6: seven coefficients each, counts written as 7.
void WeightingA_DesignD(double* b, double* a, int32_t* nb, int32_t* na, double fs);
void WeightingA_DesignF(float* b, float* a, int32_t* nb, int32_t* na, float fs);
// C-weighting, order 4: five coefficients each.
void WeightingC_DesignD(double* b, double* a, int32_t* nb, int32_t* na, double fs);
void WeightingC_DesignF(float* b, float* a, int32_t* nb, int32_t* na, float fs);

// Peaking equaliser biquad (Orfanidis) from the centre w0 in radians per
// sample, peak gain g, bandwidth dw, band-edge gain gb and reference gain
// g0. gb must differ from g.
void PeakingEq_DesignF(float* b, float* a, float w0, float g, float dw, float gb, float g0);
void PeakingEq_DesignD(double* b, double* a, double w0, double g, double dw, double gb, double g0);

// num = (-c, 1), den = (1, -c).
void Allpass_DesignFirst(float* num, float* den, float c);
// num = (r^2, -2 r cos(theta), 1), den = (1, -2 r cos(theta), r^2).
void Allpass_DesignSecond(float* num, float* den, float r, float theta);

// tan(pi f / fs), computed in double.
float Prewarp_TanF(float f, float fs);
double Prewarp_TanD(double f, double fs);

// H = B / A at f cycles per sample (at most 0.5), nb and na being the
// coefficient counts (a[0] is not read). mode 2: out1 = 10 log10 |H|^2,
// out2 = phase; mode 1: |H| and phase; otherwise Re H and Im H.
void Filter_ResponseF(const float* b, const float* a, int32_t nb, int32_t na, float* out1, float* out2,
                      int32_t mode, float f);
void Filter_ResponseD(const double* b, const double* a, int32_t nb, int32_t na, double* out1, double* out2,
                      int32_t mode, double f);
float Filter_ResponseDbF(const float* b, const float* a, int32_t nb, int32_t na, float f);
double Filter_ResponseDbD(const double* b, const double* a, int32_t nb, int32_t na, double f);

}  // namespace zomirel
