/*
 * Runs the direct form or the FIR filter on float samples, summing in double. IirFilterD_Process
 * keeps past inputs as float and past outputs as double, moves both tails to the front of their
 * histories and appends the block, so successive calls need equal block lengths. The 16-bit entry
 * converts and then calls it.
 */
#include "modules/libAecmaec/IirFilterD.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"

namespace zomirel {

void IirFilterD_Reset(IirFilterD* f) {
  std::memset(f->xHist, 0, sizeof(f->xHist));
  std::memset(f->yHist, 0, sizeof(f->yHist));
}

int32_t IirFilterD_Process(IirFilterD* f, const float* in, int32_t n, float* out) {
  if (f->mode != kIirFilterModeDirect && f->mode != kIirFilterModeFir) return kIirFilterUnsupported;
  if (n <= 0) return 0;
  const int32_t nb = f->nb;
  // FIR mode takes na as 0, so no outputs are kept and the feedback loop does not run.
  const int32_t na = f->mode == kIirFilterModeDirect ? f->na : 0;
  const int32_t xKeep = std::max(nb - 1, 0);
  const int32_t yKeep = std::max(na - 1, 0);
  if (nb > kIirFilterCoefficients || na > kIirFilterCoefficients || xKeep + n > kIirFilterHistory ||
      yKeep + n > kIirFilterHistory) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "IirFilterD_Process: block of %d samples refused\n", n);
    return kIirFilterBadLength;
  }
  if (xKeep > 0) std::memmove(f->xHist, f->xHist + n, sizeof(float) * xKeep);
  std::memmove(f->xHist + xKeep, in, sizeof(float) * n);
  if (yKeep > 0) std::memmove(f->yHist, f->yHist + n, sizeof(double) * yKeep);
  for (int32_t k = 0; k < yKeep; ++k)
    if (std::fabs(f->yHist[k]) < 1e-6) f->yHist[k] = 0.0;
  const float* x = f->xHist + xKeep;
  double* y = f->yHist + yKeep;
  for (int32_t i = 0; i < n; ++i) {
    double ff = 0.0;
    for (int32_t k = 0; k < nb; ++k) ff += f->b[k] * static_cast<double>(x[i - k]);
    double fb = 0.0;
    for (int32_t k = 1; k < na; ++k) fb += f->a[k] * y[i - k];
    // Feedback reads the double value; only the returned copy is rounded to float.
    y[i] = ff - fb;
    out[i] = static_cast<float>(y[i]);
  }
  return 0;
}

int32_t IirFilterD_ProcessInt16(IirFilterD* f, const int16_t* in, int32_t n, float* out) {
  // Checked before the loop, because converted holds only 2156 samples.
  if (n > kIirFilterHistory) return kIirFilterBadLength;
  float converted[kIirFilterHistory];
  for (int32_t i = 0; i < n; ++i) converted[i] = static_cast<float>(in[i]);
  return IirFilterD_Process(f, converted, n, out);
}

}  // namespace zomirel
