/*
 * Builds digital filter coefficients from analogue corner frequencies and evaluates filters at a
 * given frequency. The A and C designs warp each corner, form second-order analogue sections, map
 * them with the bilinear transform and multiply the sections by convolution. Templates hold the
 * arithmetic once for float and double, while overloads of Bilinear and Convolve pick the routine
 * of matching precision. The response functions share one complex evaluation and differ in how
 * they express its result.
 */
#include "modules/libAecmaec/WeightingFilter.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "modules/libAecmaec/DspConvolve.h"
#include "modules/libAecmaec/FilterDesign.h"

namespace zomirel {
namespace {

// IEC 61672 pole frequencies.
constexpr double kPole1Hz = 20.6;
// This corner and the next are used by A only.
constexpr double kPole2Hz = 107.7;
constexpr double kPole3Hz = 737.9;
constexpr double kPole4Hz = 12194.0;
// The top corner stays this far below half the sample rate.
constexpr double kTopMarginHz = 20.0;

template <typename T>
T Prewarp(T f, T fs) {
  // The result is 1 at fs / 4, grows without bound towards fs / 2 and turns negative just above
  // it.
  return static_cast<T>(std::tan(M_PI * static_cast<double>(f) / static_cast<double>(fs)));
}

inline void Bilinear(const double* num, const double* den, double* b, double* a) {
  Filter_BilinearDouble(num, den, 2, b, a);
}
inline void Bilinear(const float* num, const float* den, float* b, float* a) {
  Filter_BilinearFloat(num, den, 2, b, a);
}
inline void Convolve(double* out, int32_t* n, const double* x, int32_t nx, const double* y, int32_t ny) {
  Dsp_ConvolveDouble(out, n, x, nx, y, ny);
}
inline void Convolve(float* out, int32_t* n, const float* x, int32_t nx, const float* y, int32_t ny) {
  Dsp_ConvolveFloat(out, n, x, nx, y, ny);
}

// w4 s / ((s + w1)(s + w4)): the band edges shared by A and C.
template <typename T>
void OuterSection(T fs, T* b1, T* a1) {
  const T w1 = Prewarp<T>(static_cast<T>(kPole1Hz), fs);
  // At 16 kHz the corner moves to 7980 Hz, because 12194 Hz lies above fs / 2, where the tangent
  // is negative and the pole would be unstable. At 48 kHz the limit is 23980 Hz, so the corner
  // stays.
  const T top = std::min(static_cast<T>(fs / 2 - static_cast<T>(kTopMarginHz)), static_cast<T>(kPole4Hz));
  const T w4 = Prewarp<T>(top, fs);
  // Coefficients are listed in rising powers of s.
  const T num[3] = {0, w4, 0};
  const T den[3] = {w1 * w4, w1 + w4, 1};
  Bilinear(num, den, b1, a1);
}

template <typename T>
void DesignA(T* b, T* a, int32_t* nb, int32_t* na, T fs) {
  T b1[3], a1[3], b2[3], a2[3];
  OuterSection(fs, b1, a1);
  const T w2 = Prewarp<T>(static_cast<T>(kPole2Hz), fs);
  const T w3 = Prewarp<T>(static_cast<T>(kPole3Hz), fs);
  const T num[3] = {0, 0, 1};
  const T den[3] = {w2 * w3, w2 + w3, 1};
  Bilinear(num, den, b2, a2);
  T bb[5], aa[5];
  int32_t n = 0;
  // The outer section enters twice, giving double poles at both band edges: 3 and 3 coefficients
  // make 5, and 5 with 3 make 7.
  Convolve(bb, &n, b1, 3, b1, 3);
  Convolve(b, nb, bb, n, b2, 3);
  Convolve(aa, &n, a1, 3, a1, 3);
  Convolve(a, na, aa, n, a2, 3);
  // Scaling b alone sets the gain and leaves a[0] at 1.
  for (int32_t k = 0; k < *nb; ++k) b[k] *= static_cast<T>(kWeightingAGain);
}

template <typename T>
void DesignC(T* b, T* a, int32_t* nb, int32_t* na, T fs) {
  T b1[3], a1[3];
  OuterSection(fs, b1, a1);
  Convolve(b, nb, b1, 3, b1, 3);
  Convolve(a, na, a1, 3, a1, 3);
  for (int32_t k = 0; k < *nb; ++k) b[k] *= static_cast<T>(kWeightingCGain);
}

template <typename T>
void PeakingEq(T* b, T* a, T w0, T g, T dw, T gb, T g0) {
  // gb has to lie strictly between g0 and g to give a positive, finite root: g = 4, gb = 2, g0 = 1
  // gives sqrt(3 / 12) = 0.5.
  const T beta = std::tan(dw / 2) * std::sqrt((gb * gb - g0 * g0) / (g * g - gb * gb));
  const T c = std::cos(w0);
  b[0] = (g0 + g * beta) / (1 + beta);
  b[1] = -2 * g0 * c / (1 + beta);
  b[2] = (g0 - g * beta) / (1 + beta);
  a[0] = 1;
  a[1] = -2 * c / (1 + beta);
  a[2] = (1 - beta) / (1 + beta);
}

template <typename T>
std::complex<T> Response(const T* b, const T* a, int32_t nb, int32_t na, T f) {
  const T w = static_cast<T>(2 * M_PI) * std::min(f, static_cast<T>(0.5));
  const std::complex<T> z(std::cos(w), -std::sin(w));  // e^{-jw}
  std::complex<T> num(0, 0);
  for (int32_t k = nb - 1; k >= 0; --k) num = num * z + b[k];
  std::complex<T> den(0, 0);
  for (int32_t k = na - 1; k >= 1; --k) den = den * z + a[k];
  // The leading coefficient is taken as 1 in place of a[0], so na = 1 makes the whole denominator
  // 1.
  den = den * z + static_cast<T>(1);
  return num / den;
}

template <typename T>
void ResponseOut(std::complex<T> h, T* out1, T* out2, int32_t mode) {
  // std::norm is the squared magnitude, hence the factor 10 and not 20; a zero response gives
  // minus infinity.
  if (mode == 2) {
    *out1 = static_cast<T>(10) * std::log10(std::norm(h));
    *out2 = std::arg(h);
  } else if (mode == 1) {
    *out1 = std::abs(h);
    *out2 = std::arg(h);
  } else {
    *out1 = h.real();
    *out2 = h.imag();
  }
}

}  // namespace

void WeightingA_DesignD(double* b, double* a, int32_t* nb, int32_t* na, double fs) { DesignA(b, a, nb, na, fs); }
void WeightingA_DesignF(float* b, float* a, int32_t* nb, int32_t* na, float fs) { DesignA(b, a, nb, na, fs); }
void WeightingC_DesignD(double* b, double* a, int32_t* nb, int32_t* na, double fs) { DesignC(b, a, nb, na, fs); }
void WeightingC_DesignF(float* b, float* a, int32_t* nb, int32_t* na, float fs) { DesignC(b, a, nb, na, fs); }

void PeakingEq_DesignF(float* b, float* a, float w0, float g, float dw, float gb, float g0) {
  PeakingEq(b, a, w0, g, dw, gb, g0);
}
void PeakingEq_DesignD(double* b, double* a, double w0, double g, double dw, double gb, double g0) {
  PeakingEq(b, a, w0, g, dw, gb, g0);
}

// The numerator is the denominator reversed, so the magnitude is 1 at every frequency; |c| must
// stay below 1 for a stable pole.
void Allpass_DesignFirst(float* num, float* den, float c) {
  num[0] = -c;
  num[1] = 1.0f;
  den[0] = 1.0f;
  den[1] = -c;
}

// The poles sit at radius r and angles plus and minus theta, so r below 1 keeps the section
// stable.
void Allpass_DesignSecond(float* num, float* den, float r, float theta) {
  const float c = -2.0f * r * std::cos(theta);
  num[0] = r * r;
  num[1] = c;
  num[2] = 1.0f;
  den[0] = 1.0f;
  den[1] = c;
  den[2] = r * r;
}

float Prewarp_TanF(float f, float fs) { return Prewarp<float>(f, fs); }
double Prewarp_TanD(double f, double fs) { return Prewarp<double>(f, fs); }

void Filter_ResponseF(const float* b, const float* a, int32_t nb, int32_t na, float* out1, float* out2,
                      int32_t mode, float f) {
  ResponseOut(Response(b, a, nb, na, f), out1, out2, mode);
}
void Filter_ResponseD(const double* b, const double* a, int32_t nb, int32_t na, double* out1, double* out2,
                      int32_t mode, double f) {
  ResponseOut(Response(b, a, nb, na, f), out1, out2, mode);
}
float Filter_ResponseDbF(const float* b, const float* a, int32_t nb, int32_t na, float f) {
  return 10.0f * std::log10(std::norm(Response(b, a, nb, na, f)));
}
double Filter_ResponseDbD(const double* b, const double* a, int32_t nb, int32_t na, double f) {
  return 10.0 * std::log10(std::norm(Response(b, a, nb, na, f)));
}

}  // namespace zomirel
