/*
 * Estimates the pitch period of a signal by correlation. RnnPitch_Downsample halves the rate and
 * flattens the spectrum, RnnPitch_Search finds a lag coarsely and then finely, and
 * RnnPitch_RemoveDoubling tests whether a fraction of that lag is the real period and returns a
 * gain. The last two take lengths and periods in full-rate samples while their signals are at half
 * rate, hence the halving inside. The small correlation routines serve all of these steps.
 */
#include "modules/libAecmaec/RnnPitch.h"

#include <algorithm>
#include <cmath>

namespace zomirel {
namespace {

// Numerator of the second lag tested with t0 / k: for k = 3 the lags are t0 / 3 and 2 * t0 / 3.
// Entries 0 to 2 are not read.
constexpr int kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

// Keeps the two lags whose normalised correlation is largest; pairs are
// compared by cross-multiplication so no division is needed.
void FindBestPitch(const float* xcorr, const float* y, int len, int max_pitch, int* best_pitch) {
  float syy = 1.0f;
  // A numerator of -1 over a zero energy lets the first positive correlation win both comparisons.
  // With no positive one, lags 0 and 1 remain.
  float best_num[2] = {-1.0f, -1.0f};
  float best_den[2] = {0.0f, 0.0f};
  best_pitch[0] = 0;
  best_pitch[1] = 1;
  for (int j = 0; j < len; ++j) syy += y[j] * y[j];
  for (int i = 0; i < max_pitch; ++i) {
    if (xcorr[i] > 0) {
      // Scaling before squaring keeps large values in float range: 1e20 squared would overflow,
      // while 1e8 squared is 1e16.
      const float xcorr16 = xcorr[i] * 1e-12f;
      const float num = xcorr16 * xcorr16;
      if (num * best_den[1] > best_num[1] * syy) {
        if (num * best_den[0] > best_num[0] * syy) {
          best_num[1] = best_num[0];
          best_den[1] = best_den[0];
          best_pitch[1] = best_pitch[0];
          best_num[0] = num;
          best_den[0] = syy;
          best_pitch[0] = i;
        } else {
          best_num[1] = num;
          best_den[1] = syy;
          best_pitch[1] = i;
        }
      }
    }
    // Slides the energy window one sample on, so y must hold len + max_pitch samples. The floor of
    // 1 catches rounding drift.
    syy += y[i + len] * y[i + len] - y[i] * y[i];
    syy = std::max(1.0f, syy);
  }
}

// The added 1 keeps the root above zero for silent input.
float PitchGain(float xy, float xx, float yy) { return xy / std::sqrt(1.0f + xx * yy); }

// Tells which neighbour of the peak b is nearly as high: with a = 0, b = 10, c = 8, 8 > 7 gives 1,
// and the mirrored case gives -1.
int RefineOffset(float a, float b, float c) {
  if ((c - a) > 0.7f * (b - a)) return 1;
  if ((a - c) > 0.7f * (b - c)) return -1;
  return 0;
}

}  // namespace

// Handles four neighbouring lags in one pass. It adds to sum, so the caller clears it first, and
// it reads y up to index len + 2.
void RnnPitch_XcorrKernel(const float* x, const float* y, float sum[4], int len) {
  for (int j = 0; j < len; ++j) {
    const float xj = x[j];
    sum[0] += xj * y[j];
    sum[1] += xj * y[j + 1];
    sum[2] += xj * y[j + 2];
    sum[3] += xj * y[j + 3];
  }
}

float RnnPitch_InnerProduct(const float* x, const float* y, int n) {
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

void RnnPitch_DualInnerProduct(const float* x, const float* y1, const float* y2, int n, float* xy1, float* xy2) {
  float a = 0.0f;
  float b = 0.0f;
  for (int i = 0; i < n; ++i) {
    a += x[i] * y1[i];
    b += x[i] * y2[i];
  }
  *xy1 = a;
  *xy2 = b;
}

void RnnPitch_Xcorr(const float* x, const float* y, float* xcorr, int len, int max_pitch) {
  int i = 0;
  for (; i + 3 < max_pitch; i += 4) {
    float sum[4] = {0, 0, 0, 0};
    RnnPitch_XcorrKernel(x, y + i, sum, len);
    xcorr[i] = sum[0];
    xcorr[i + 1] = sum[1];
    xcorr[i + 2] = sum[2];
    xcorr[i + 3] = sum[3];
  }
  for (; i < max_pitch; ++i) xcorr[i] = RnnPitch_InnerProduct(x, y + i, len);
}

void RnnPitch_Autocorr(const float* x, float* ac, int lag, int n) {
  for (int k = 0; k <= lag; ++k) {
    float d = 0.0f;
    for (int i = k; i < n; ++i) d += x[i] * x[i - k];
    ac[k] = d;
  }
}

// Levinson-Durbin recursion. The coefficients carry the sign of the prediction error filter, so ac
// = {1, 0.5} with order 1 gives -0.5. Silence leaves them all zero and avoids the division by
// error.
void RnnPitch_Lpc(float* lpc, const float* ac, int order) {
  float error = ac[0];
  std::fill(lpc, lpc + order, 0.0f);
  if (ac[0] == 0.0f) return;
  for (int i = 0; i < order; ++i) {
    float rr = 0.0f;
    for (int j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
    rr += ac[i + 1];
    const float r = -rr / error;
    lpc[i] = r;
    // Updates the pairs from both ends in place; for odd i the middle entry meets itself, and both
    // writes store the same value.
    for (int j = 0; j < (i + 1) >> 1; ++j) {
      const float t1 = lpc[j];
      const float t2 = lpc[i - 1 - j];
      lpc[j] = t1 + r * t2;
      lpc[i - 1 - j] = t2 + r * t1;
    }
    error -= r * r * error;
    // Stops when the residual is under a thousandth of the energy; the remaining coefficients keep
    // the zeros filled in above.
    if (error < 0.001f * ac[0]) break;
  }
}

void RnnPitch_Downsample(const float* x, float* out, int len) {
  const int half = len >> 1;
  for (int i = 1; i < half; ++i) out[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
  out[0] = 0.5f * (0.5f * x[1] + x[0]);
  float ac[5];
  RnnPitch_Autocorr(out, ac, 4, half);
  // A slightly raised ac[0] and lags that taper off, by about 0.1 % at lag 4, keep the recursion
  // well conditioned.
  ac[0] *= 1.0001f;
  for (int i = 1; i <= 4; ++i) ac[i] -= ac[i] * (0.008f * i) * (0.008f * i);
  float lpc[4];
  RnnPitch_Lpc(lpc, ac, 4);
  float tmp = 1.0f;
  for (int i = 0; i < 4; ++i) {
    tmp *= 0.9f;
    lpc[i] *= tmp;
  }
  const float c1 = 0.8f;
  // The product of the damped error filter and 1 + 0.8 z^-1, with the leading 1 left out; the loop
  // below supplies it by starting sum at in.
  const float num[5] = {lpc[0] + c1, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1], lpc[3] + c1 * lpc[2],
                        c1 * lpc[3]};
  float mem[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < half; ++i) {
    // The filter needs past inputs, not outputs, so each sample is saved before it is overwritten.
    const float in = out[i];
    float sum = in;
    for (int k = 0; k < 5; ++k) sum += num[k] * mem[k];
    for (int k = 4; k > 0; --k) mem[k] = mem[k - 1];
    mem[0] = in;
    out[i] = sum;
  }
}

void RnnPitch_Search(const float* x, const float* y, int len, int max_pitch, int* pitch) {
  constexpr int kMaxLen = kRnnPitchFrameSize;
  constexpr int kMaxLag = kRnnPitchBufSize;
  const int lag = len + max_pitch;
  float x_lp4[kMaxLen / 4];
  float y_lp4[kMaxLag / 4 + 1];
  float xcorr[kMaxLag / 2];
  for (int j = 0; j < len >> 2; ++j) x_lp4[j] = x[2 * j];
  for (int j = 0; j < lag >> 2; ++j) y_lp4[j] = y[2 * j];
  RnnPitch_Xcorr(x_lp4, y_lp4, xcorr, len >> 2, max_pitch >> 2);
  int best[2];
  FindBestPitch(xcorr, y_lp4, len >> 2, max_pitch >> 2, best);
  for (int i = 0; i < max_pitch >> 1; ++i) {
    xcorr[i] = 0.0f;
    // The coarse pass worked at a quarter of the rate, so its index doubles here: a best of 50
    // rechecks 98 to 102. Skipped lags stay 0, which FindBestPitch ignores.
    if (std::abs(i - 2 * best[0]) > 2 && std::abs(i - 2 * best[1]) > 2) continue;
    xcorr[i] = std::max(-1.0f, RnnPitch_InnerProduct(x, y + i, len >> 1));
  }
  FindBestPitch(xcorr, y, len >> 1, max_pitch >> 1, best);
  int offset = 0;
  // At either end a neighbour is missing, so no refinement is tried.
  if (best[0] > 0 && best[0] < (max_pitch >> 1) - 1)
    offset = RefineOffset(xcorr[best[0] - 1], xcorr[best[0]], xcorr[best[0] + 1]);
  *pitch = 2 * best[0] - offset;
}

float RnnPitch_RemoveDoubling(const float* x, int maxperiod, int minperiod, int n, int* period,
                              int prev_period, float prev_gain) {
  const int minperiod0 = minperiod;
  maxperiod /= 2;
  minperiod /= 2;
  int t0 = *period / 2;
  prev_period /= 2;
  n /= 2;
  // Moves to the current frame, leaving maxperiod samples of history before it for the lagged
  // reads.
  x += maxperiod;
  // Leaves room for the lag t + 1 read at the end, which must not reach before the history.
  if (t0 >= maxperiod) t0 = maxperiod - 1;
  int t = t0;
  float yy_lookup[kRnnPitchMaxPeriod / 2 + 1];
  float xx;
  float xy;
  RnnPitch_DualInnerProduct(x, x, x - t0, n, &xx, &xy);
  yy_lookup[0] = xx;
  float yy = xx;
  for (int i = 1; i <= maxperiod; ++i) {
    // Moves the window back one sample: x[-i] enters and x[n - i] leaves, so entry i is the energy
    // at lag i.
    yy = yy + x[-i] * x[-i] - x[n - i] * x[n - i];
    yy_lookup[i] = std::max(0.0f, yy);
  }
  yy = yy_lookup[t0];
  float best_xy = xy;
  float best_yy = yy;
  const float g0 = PitchGain(xy, xx, yy);
  float g = g0;
  for (int k = 2; k <= 15; ++k) {
    // Rounds t0 / k to the nearest integer: t0 = 100, k = 3 gives 203 / 6 = 33. It shrinks as k
    // grows, so the first value under minperiod ends the search.
    const int t1 = (2 * t0 + k) / (2 * k);
    if (t1 < minperiod) break;
    int t1b;
    if (k == 2)
      t1b = (t1 + t0 > maxperiod) ? t0 : t0 + t1;
    else
      t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
    float xy1;
    float xy2;
    RnnPitch_DualInnerProduct(x, x - t1, x - t1b, n, &xy1, &xy2);
    xy1 = 0.5f * (xy1 + xy2);
    const float yy1 = 0.5f * (yy_lookup[t1] + yy_lookup[t1b]);
    const float g1 = PitchGain(xy1, xx, yy1);
    float cont;
    // A candidate close to the previous period gets a lower threshold, which steadies the track
    // between frames.
    if (std::abs(t1 - prev_period) <= 1)
      cont = prev_gain;
    else if (std::abs(t1 - prev_period) <= 2 && 5 * k * k < t0)
      cont = 0.5f * prev_gain;
    else
      cont = 0.0f;
    // With g0 = 0.8 and no bonus the bar is 0.56; for short lags the next line raises it to 0.68,
    // as these match by chance more easily.
    float thresh = std::max(0.3f, 0.7f * g0 - cont);
    if (t1 < 3 * minperiod) thresh = std::max(0.4f, 0.85f * g0 - cont);
    // Candidates are compared with the bar, not with each other, so the last one to pass, with the
    // shortest lag, wins.
    if (g1 > thresh) {
      best_xy = xy1;
      best_yy = yy1;
      t = t1;
      g = g1;
    }
  }
  best_xy = std::max(0.0f, best_xy);
  float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
  float xc[3];
  for (int k = 0; k < 3; ++k) xc[k] = RnnPitch_InnerProduct(x, x - (t + k - 1), n);
  // Restores full-rate resolution: t = 40 can return 79, 80 or 81, but not less than the caller's
  // minperiod.
  const int offset = RefineOffset(xc[0], xc[1], xc[2]);
  if (pg > g) pg = g;
  *period = std::max(2 * t + offset, minperiod0);
  return pg;
}

}  // namespace zomirel
