// Roots of a real polynomial one at a time: damped Newton steps in the
// complex plane, a search on shrinking circles around the best point when
// Newton stops making progress, and deflation of every root (or conjugate
// pair) found. Double precision throughout; the coefficient array is working
// storage and does not keep the input.
#pragma once

namespace zomirel {

// c[0..n], c[k] the coefficient of x^k. Roots go to re/im[0..n'-1], n' the
// degree after negligible leading coefficients are dropped, stored from the
// highest index down. 1 when all roots are stored; -1 after printing "fail"
// for n <= 0 or a polynomial of degree 0; kPolyBadInput (-3) when a
// coefficient is NaN or infinite or an array is missing.
int Poly_RootsSearch(double* c, int n, double* re, double* im);

// One damping step: u shrinks by 1.67 and z = zb - u dz (repeated while |z|
// reaches exp(85/m) for m >= 50). Leaves |z| in *mag, the bound in *limit
// when m >= 50, and ends the circle search.
void PolySearch_ShrinkStep(double* u, const double* zbRe, const double* zbIm, double* zRe, double* zIm,
                           const double* dzRe, const double* dzIm, double* mag, double* limit, const int* m,
                           int* searching);
// Accepts x + iy as a root (a real root when |y| <= 1e-6), stores it and its
// conjugate scaled back, deflates a[0..*m] and lowers *m; when one degree is
// left the last root is stored too.
void PolySearch_AcceptRoot(double* re, double* im, double* a, double* x, double* y, double* b, double* q,
                           const double* scale, int* m);
// One probe of the circle search around zb. *started = 0 begins a new search
// (radius min(1, |dz|), angle 0); after a probe *started is 1 so the next
// call continues the turn. Returns 0 when a probe point was set, 1 (and
// *started = 0) when the radius fell to 1e-7 or below: zb is then accepted.
int PolySearch_NextProbe(const double* zbRe, const double* zbIm, double* zRe, double* zIm, double* dzRe,
                         double* dzIm, double* r, double* dt, double* t, const int* m, int* searching,
                         int* started);

}  // namespace zomirel
