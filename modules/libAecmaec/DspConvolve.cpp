/*
 * Multiplies coefficient arrays by direct summation, adds two rational functions with those
 * products, and builds a linear interpolator's stepping table. The float and double entry points
 * share one template, which works from heap copies of its inputs so that the output may overlap
 * them. Dsp_AddRationalFloat relies on that and also holds its two numerator products in
 * temporaries until the denominator is written.
 */
#include "modules/libAecmaec/DspConvolve.h"

#include <cstring>
#include <new>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {
namespace {

// Null means either an empty input or a failed allocation, so the caller must look at count to
// tell them apart. The caller owns the array and releases it with delete[].
template <typename T>
T* Copy(const T* from, int32_t count) {
  if (count < 1) return nullptr;
  T* to = new (std::nothrow) T[static_cast<size_t>(count)];
  if (to != nullptr) std::memcpy(to, from, static_cast<size_t>(count) * sizeof(T));
  return to;
}

template <typename T>
void Convolve(T* out, int32_t* out_length, const T* a, int32_t na, const T* b, int32_t nb) {
  const int32_t length = na + nb - 1;
  *out_length = length;
  if (length < 1) return;
  if (na < 1) {
    // Reached with, for example, na = 0 and nb = 3: the length is 2 and both terms are zero.
    for (int32_t k = 0; k < length; ++k) out[k] = 0;
    return;
  }
  // Private copies, so that out may overwrite a or b as it fills.
  T* ca = Copy(a, na);
  T* cb = Copy(b, nb);
  // na is at least 1 here, so a null ca is a failed allocation. A null cb counts as one only when
  // nb > 0; with nb = 0 the inner test never passes and the sums stay zero.
  if (ca == nullptr || (nb > 0 && cb == nullptr)) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Dsp_Convolve: out of memory for %d + %d terms\n", na,
                      nb);
    delete[] ca;
    delete[] cb;
    return;
  }
  for (int32_t k = 0; k < length; ++k) {
    T sum = 0;
    for (int32_t i = 0; i < na; ++i) {
      const int32_t j = k - i;
      // Skips the terms outside b at both ends: {1, 2} times {3, 4} gives 3, then 1*4 + 2*3 = 10,
      // then 8.
      if (j >= 0 && j < nb) sum += ca[i] * cb[j];
    }
    out[k] = sum;
  }
  delete[] ca;
  delete[] cb;
}

}  // namespace

void Dsp_ConvolveFloat(float* out, int32_t* out_length, const float* a, int32_t na, const float* b, int32_t nb) {
  Convolve(out, out_length, a, na, b, nb);
}

void Dsp_ConvolveDouble(double* out, int32_t* out_length, const double* a, int32_t na, const double* b,
                        int32_t nb) {
  Convolve(out, out_length, a, na, b, nb);
}

void Dsp_AddRationalFloat(float* num, int32_t* num_length, float* den, int32_t* den_length, const float* p,
                          int32_t np, const float* q, int32_t nq, const float* r, int32_t nr, const float* s,
                          int32_t ns) {
  const int32_t ps_length = np + ns - 1;
  const int32_t qr_length = nq + nr - 1;
  float* ps = ps_length > 0 ? new (std::nothrow) float[static_cast<size_t>(ps_length)] : nullptr;
  float* qr = qr_length > 0 ? new (std::nothrow) float[static_cast<size_t>(qr_length)] : nullptr;
  if ((ps_length > 0 && ps == nullptr) || (qr_length > 0 && qr == nullptr)) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Dsp_AddRationalFloat: out of memory\n");
    delete[] ps;
    delete[] qr;
    return;
  }
  // Both products first: num and den may share storage with the inputs.
  int32_t length = 0;
  if (ps != nullptr) Dsp_ConvolveFloat(ps, &length, p, np, s, ns);
  if (qr != nullptr) Dsp_ConvolveFloat(qr, &length, q, nq, r, nr);
  // Convolve copies q and s before it writes, so den may be either of them; p and r are no longer
  // needed by now.
  Dsp_ConvolveFloat(den, den_length, q, nq, s, ns);
  *num_length = np + ns > nq + nr ? ps_length : qr_length;
  // Clearing up to the longer length lets the shorter product count as zero-padded: with products
  // of 3 and 2 terms, num[2] is the longer one's term alone.
  for (int32_t k = 0; k < *num_length; ++k) num[k] = 0.0f;
  for (int32_t k = 0; k < ps_length; ++k) num[k] += ps[k];
  for (int32_t k = 0; k < qr_length; ++k) num[k] += qr[k];
  delete[] ps;
  delete[] qr;
}

void Dsp_LinearInterpTable(int32_t total, int32_t count, int32_t* steps, float* frac, float* rest) {
  if (count < 1) return;
  // Entry 0 is set apart from the loop, whose formula would give frac 0 and rest 1 here.
  steps[0] = 0;
  frac[0] = 1.0f;
  rest[0] = 0.0f;
  if (count < 2) return;
  const float ratio = static_cast<float>(total) / static_cast<float>(count);
  for (int32_t i = 1; i < count; ++i) {
    const float t = static_cast<float>(i) * ratio;
    const int32_t k = static_cast<int32_t>(t);
    // The difference of two truncated positions makes the steps add up to k with no accumulated
    // error. For total 10 and count 4 the ratio is 2.5, the positions are 0, 2.5, 5 and 7.5, the
    // steps 0, 2, 3, 2, and frac from entry 1 on is 0.5, 0, 0.5.
    steps[i] = k - static_cast<int32_t>(static_cast<float>(i - 1) * ratio);
    frac[i] = t - static_cast<float>(k);
    rest[i] = 1.0f - frac[i];
  }
}

}  // namespace zomirel
