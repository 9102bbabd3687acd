/*
 * Designs digital recursive filters by turning analog polynomials in s into polynomials in z^-1.
 * The Chebyshev designer computes one pole pair and one zero pair per section, builds second-order
 * analog polynomials from them and passes each through the same bilinear step. The float and
 * double entry points share one template, so they differ only in precision.
 */
#include "modules/libAecmaec/FilterDesign.h"

#include <cmath>
#include <vector>

namespace zomirel {
namespace {

// Row i of the (order + 1)^2 matrix holds the coefficients of
// (1 - z^-1)^i (1 + z^-1)^(order - i).
template <typename T>
void Bilinear(const T* num, const T* den, int32_t order, T* b, T* a) {
  const int32_t size = order + 1;
  std::vector<T> q(static_cast<size_t>(size) * size);
  auto at = [&](int32_t i, int32_t j) -> T& { return q[static_cast<size_t>(i) * size + j]; };
  // Row 0 is (1 + z^-1)^order, built as running binomials: for order 2 the values are 1, 2, 1.
  T binomial = 1;
  for (int32_t j = 0; j < size; ++j) {
    at(0, j) = binomial;
    binomial = binomial * static_cast<T>(order - j) / static_cast<T>(j + 1);
  }
  // Row i times (1 + z^-1) equals row i - 1 times (1 - z^-1), which gives this recurrence. For
  // order 2, row 1 becomes 1, 2 - 1 - 1 = 0, 1 - 0 - 2 = -1.
  for (int32_t i = 1; i < size; ++i) {
    at(i, 0) = 1;
    for (int32_t j = 1; j < size; ++j) at(i, j) = at(i - 1, j) - at(i, j - 1) - at(i - 1, j - 1);
  }
  for (int32_t j = 0; j < size; ++j) {
    T bj = 0, aj = 0;
    for (int32_t i = 0; i < size; ++i) {
      bj += num[i] * at(i, j);
      aj += den[i] * at(i, j);
    }
    b[j] = bj;
    a[j] = aj;
  }
  // Kept in a local because the loop overwrites a[0] in its first pass.
  const T a0 = a[0];
  for (int32_t j = 0; j < size; ++j) {
    b[j] /= a0;
    a[j] /= a0;
  }
  a[0] = 1;
}

}  // namespace

void Filter_BilinearFloat(const float* num, const float* den, int32_t order, float* b, float* a) {
  Bilinear(num, den, order, b, a);
}

void Filter_BilinearDouble(const double* num, const double* den, int32_t order, double* b, double* a) {
  Bilinear(num, den, order, b, a);
}

void Filter_DesignChebyshev2(int32_t order, float* b, float* a, float fp, float fs, float attenuation_db) {
  constexpr float kPi = 3.1415927f;
  const float ws = static_cast<float>(std::tan(M_PI * fs));
  const float wp = static_cast<float>(std::tan(M_PI * fp));
  const float ratio = ws / wp;
  const double g = std::pow(10.0, attenuation_db / 20.0);
  // sqrt(g^2 - 1) + g is e^acosh(g), so gk is e^v with v = acosh(g) / order.
  const double gk = std::pow(std::sqrt(g * g - 1.0) + g, 1.0 / order);
  const float sh = static_cast<float>((1.0 / gk - gk) / 2.0);  // -sinh v
  const float ch = static_cast<float>((1.0 / gk + gk) / 2.0);  // cosh v
  for (int32_t k = 1; k <= order / 2; ++k) {
    // As 2k - 1 stays below the even order, theta lies strictly between 0 and pi/2 and the cosine
    // below is never zero. Order 12 gives 7.5 to 82.5 degrees.
    const float theta = static_cast<float>(2 * k - 1) * kPi / static_cast<float>(2 * order);
    const float sigma = sh * std::sin(theta);
    const float omega = ch * std::cos(theta);
    const float m = sigma * sigma + omega * omega;
    const float pr = ratio * sigma / m;
    const float q = -ratio * omega / m;
    const float p = pr * pr + q * q;
    const float z = ratio / std::cos(theta);
    const float zz = z * z;
    // Unit gain at DC, zeros at +-j z, poles at pr +- j q; then from the
    // passband-normalised s back to the prewarped one.
    float num[3] = {p * zz, 0.0f, p};
    float den[3] = {p * zz, -2.0f * pr * zz, zz};
    // Replacing s by s / wp divides the coefficient of s by wp and that of s^2 by wp squared.
    num[1] /= wp;
    den[1] /= wp;
    num[2] /= wp * wp;
    den[2] /= wp * wp;
    Filter_BilinearFloat(num, den, 2, b + 3 * (k - 1), a + 3 * (k - 1));
  }
}

}  // namespace zomirel
