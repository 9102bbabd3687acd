// Evaluation, derivatives and root refinement of a polynomial in negative
// powers, A(z) = c[0] + c[1] z^-1 + ... + c[n] z^-n, the form filter
// numerators and denominators are held in. Complex points are read from the
// polar pair of a DualComplex and complex results are returned in polar form.
#pragma once

#include "modules/libAecmaec/DualComplex.h"

namespace zomirel {

// Largest order of the family: the second-derivative sets need n + 3 entries
// of the 200-entry working arrays.
constexpr int kPolyZinvMaxOrder = 197;
// Returned by the real refinement steps when they cannot step (and for a
// refused order).
constexpr float kPolyStepFailure = -123456792.0f;

// Real evaluations; 0 for n < 0, NaN (logged) for an order above the limit.
float Poly_EvalZinv(const float* c, int n, float x);
float Poly_EvalDerivZinv(const float* c, int n, float x);
float Poly_EvalSecondDerivZinv(const float* c, int n, float x);
// out[0..n+1] = coefficients of A' (out may equal c). 1, or kPolyBadInput
// (-3) for an order above the limit, nothing written then.
int Poly_DerivZinv(float* out, int n, const float* c);
float Poly_NewtonStepZinv(const float* c, int n, float x);
float Poly_QuadraticStepZinv(const float* c, int n, float x);

DualComplex Poly_EvalZinvComplex(const float* c, int n, DualComplex z);
DualComplex Poly_EvalDerivZinvComplex(const float* c, int n, DualComplex z);
DualComplex Poly_EvalSecondDerivZinvComplex(const float* c, int n, DualComplex z);
// z - A/A' in polar form; a point of modulus 1e30 when A'(z) is zero.
DualComplex Poly_NewtonStepZinvComplex(const float* c, int n, DualComplex z);
// The factor q with z q = z - (A' + sqrt(A'^2 - 2 A A''))/A''; modulus 1e30
// when |z A''| is negligible.
DualComplex Poly_QuadraticStepZinvComplex(const float* c, int n, DualComplex z);
// Newton searches from a grid inside the unit circle; stores n/2 roots of
// the upper half plane (re and im). 0 when n/2 roots were stored, -1 when
// the grid ran out, kPolyBadInput for a refused order.
int Poly_FindRootsGrid(DualComplex* out, const float* c, int n);

}  // namespace zomirel
