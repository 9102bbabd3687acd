// Roots of a real polynomial as the eigenvalues of its companion matrix, the
// reciprocals of those roots as z^-1 roots, and polynomials built back from
// a set of roots.
#pragma once

#include "modules/libAecmaec/DualComplex.h"

namespace zomirel {

// Returned for arguments the routines refuse (a negative or too large
// degree, a zero leading coefficient, a NaN or infinite coefficient, null
// arrays); nothing is written then.
constexpr int kPolyBadInput = -3;
// Largest degree the reciprocal-root wrappers handle.
constexpr int kPolyMaxReciprocalDegree = 100;
// Largest number of pair records and of real roots Poly_FromRoots takes.
constexpr int kPolyMaxRootRecords = 100;

// Francis double-shift QR on the upper Hessenberg n x n matrix a (row-major,
// destroyed). eps is a relative tolerance for a negligible subdiagonal entry.
// 1 on success; -1 after printing "fail" when an eigenvalue or pair is not
// isolated within maxIter sweeps (wr/wi keep what was found).
int Poly_HessenbergEigen(double* a, int n, double* wr, double* wi, int maxIter, double eps);
// Eigenvalues of the companion matrix of c[0] + c[1] x + ... + c[n] x^n.
int Poly_RootsCompanion(const double* c, int n, double* wr, double* wi, int maxIter, double eps);
// Reciprocal roots (the roots in z of the same coefficients read as z^-k),
// re and im only. 2 when every root lies on or inside the unit circle, 1
// otherwise, -2 for a root at x = 0 (nothing written), the solver's -1.
int Poly_ReciprocalRoots(const double* c, int n, DualComplex* out, int maxIter, double eps);
// As above with all four fields, without the zero and circle tests.
int Poly_ReciprocalRootsDual(const double* c, int n, DualComplex* out, int maxIter, double eps);

void Poly_QuadFromRoot(float* out, DualComplex root);
void Poly_LinearFromRoot(float* out, float x);
// out[0..n] = product of the quadratics of roots[0..n/2-1]; n even and >= 0.
// 1, or kPolyBadInput for an odd or negative order.
int Poly_FromConjugateRoots(float* out, int n, const DualComplex* roots);
// 1 with out[0..n] (leading 1, z^-1 form), or 0 when the records are not n
// roots of a real polynomial; out untouched then.
int Poly_FromRoots(float* out, int n, const DualComplex* roots);

}  // namespace zomirel
