// Single-precision complex value carried in rectangular and polar form side
// by side. Each operation fills one pair of its result; the other pair is
// left as it was (zero for a fresh record). Phases are never wrapped.
#pragma once

namespace zomirel {

struct DualComplex {
  float re = 0.0f;
  float im = 0.0f;
  float mag = 0.0f;
  float arg = 0.0f;
};

// Phase of (re, im) by the library's rule: the imaginary axis gives +-pi/2
// (0 + 0i gives -pi/2), the negative real axis and a NaN real part give +pi.
float Cx_PhaseOf(float re, float im);

float Cx_Abs(DualComplex z);
DualComplex Cx_Conj(DualComplex z);
DualComplex Cx_ConjPolar(DualComplex z);
// Keeps re and im, fills mag and arg.
DualComplex Cx_ToPolar(DualComplex z);
// Fills re and im from mag and arg (products in double, rounded once).
DualComplex Cx_FromPolar(DualComplex z);
DualComplex Cx_Add(DualComplex a, DualComplex b);
DualComplex Cx_Sub(DualComplex a, DualComplex b);
DualComplex Cx_Mul(DualComplex a, DualComplex b);
DualComplex Cx_Scale(DualComplex a, float s);
// a / b; when |b| <= 1e-14 the quotient is 0 + 0i (no value is meaningful).
DualComplex Cx_Div(DualComplex a, DualComplex b);
DualComplex Cx_MulPolar(DualComplex a, DualComplex b);
// Polar quotient; a zero divisor modulus gives (0, 0).
DualComplex Cx_DivPolar(DualComplex a, DualComplex b);
DualComplex Cx_PowPolar(DualComplex a, float p);

}  // namespace zomirel
