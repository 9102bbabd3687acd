/*
 * Filters 16-bit blocks in one of four modes that share one IirFilter. IirFilter_Configure stores
 * coefficients and mode; IirFilter_Process checks the block against the mode's buffers, then sends
 * mono input straight to ProcessChannel or the moving average, and splits stereo into two stack
 * buffers first. Both channels use the same coefficients but their own histories. In FIR and
 * direct form a history holds the tail of the past ahead of the current block, and the next call
 * moves that tail to the front before it copies new samples in.
 */
#include "modules/libAecmaec/IirFilter.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/ChannelConvert.h"
#include "modules/libAecmaec/SectionFilter.h"

namespace zomirel {
namespace {

// Kept outputs smaller than this become exact zeros, so a decaying recursion ends at 0 instead of
// lingering in subnormal floats, which many processors handle slowly.
constexpr float kFlushBelow = 1e-6f;

inline int16_t IirFilterSaturate(float v) {
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(std::min(v, 32767.0f));
}

// Realigns a history of `keep` entries that followed a block of n.
template <typename T>
void KeepTail(T* hist, int32_t n, int32_t keep) {
  if (keep > 0) std::memmove(hist, hist + n, sizeof(T) * keep);
}

void ProcessFir(int16_t* out, const int16_t* in, int32_t n, int16_t* xHist, const float* b, int32_t nb) {
  if (nb < 1) {
    std::fill(out, out + n, int16_t{0});
    return;
  }
  // The tail must move before the new block overwrites it. With nb = 3 and n = 4, entries 4 and 5
  // go to 0 and 1, then the block fills 2 to 5. Copying the input ahead of the loop also lets out
  // be the same buffer as in.
  KeepTail(xHist, n, nb - 1);
  std::memcpy(xHist + nb - 1, in, sizeof(int16_t) * n);
  const int16_t* x = xHist + nb - 1;
  for (int32_t i = 0; i < n; ++i) {
    float y = 0.0f;
    for (int32_t k = 0; k < nb; ++k) y += b[k] * static_cast<float>(x[i - k]);
    out[i] = IirFilterSaturate(y);
  }
}

struct ChannelState {
  int16_t* xHist;
  float* yHist;
  float* sosX;
  float* sosY;
};

void ProcessChannel(IirFilter* f, const ChannelState& ch, const int16_t* in, int32_t n, int16_t* out) {
  switch (f->mode) {
    case kIirFilterModeFir:
      ProcessFir(out, in, n, ch.xHist, f->b, f->nb);
      break;
    case kIirFilterModeDirect:
      Filter_DirectFormInt16(out, in, n, ch.yHist, ch.xHist, f->b, static_cast<int16_t>(f->nb), f->a,
                             static_cast<int16_t>(f->na));
      break;
    case kIirFilterModeSections: {
      float work[kIirFilterMaxBlock];
      for (int32_t i = 0; i < n; ++i) work[i] = static_cast<float>(in[i]);
      Filter_SosCascade(f->b, f->a, f->sectionOrder, f->sections, work, n, ch.sosX, ch.sosY);
      // Clipping happens only after the last section; values between sections may exceed the
      // 16-bit range.
      for (int32_t i = 0; i < n; ++i) out[i] = IirFilterSaturate(work[i]);
      break;
    }
    default:
      break;
  }
}

// maSum is kept equal to the sum of the nb ring entries, so each output costs one subtraction and
// one addition. With length 4 after a reset, a constant 100 gives 25, 50, 75, 100.
void ProcessMovingAverage(IirFilter* f, const int16_t* in, int32_t n, int16_t* out) {
  const int32_t length = f->nb;
  const float inv = static_cast<float>(1.0 / length);
  for (int32_t i = 0; i < n; ++i) {
    int16_t v = in[i];
    f->maSum += v - f->xHist[f->maIndex];
    f->xHist[f->maIndex] = v;
    f->maIndex = (f->maIndex + 1) % length;
    out[i] = IirFilterSaturate(static_cast<float>(f->maSum) * inv);
  }
}

// The block length one channel may take in the configured mode.
bool BlockFits(const IirFilter* f, int32_t perChannel) {
  switch (f->mode) {
    case kIirFilterModeFir:
      // nb = 1250 keeps 1249 past inputs and so leaves room for 907 samples a call.
      return std::max(f->nb, 1) - 1 + perChannel <= kIirFilterHistory;
    case kIirFilterModeDirect:
      return std::max(f->nb, 1) - 1 + perChannel <= kIirFilterHistory &&
             std::max(f->na, 1) - 1 + perChannel <= kIirFilterHistory;
    case kIirFilterModeSections:
      return perChannel <= kIirFilterMaxBlock;
    default:
      return true;
  }
}

}  // namespace

void IirFilter_Reset(IirFilter* f) {
  std::memset(f->xHist, 0, sizeof(f->xHist));
  std::memset(f->yHist, 0, sizeof(f->yHist));
  std::memset(f->xHistR, 0, sizeof(f->xHistR));
  std::memset(f->yHistR, 0, sizeof(f->yHistR));
  f->maIndex = 0;
  f->maSum = 0;
  // Only 750 of the 1250 slots are cleared: 3 for each of the 250 sections that section mode
  // admits.
  constexpr size_t kStates = sizeof(float) * 3 * kIirFilterMaxSections;
  std::memset(f->sosX, 0, kStates);
  std::memset(f->sosY, 0, kStates);
  std::memset(f->sosXR, 0, kStates);
  std::memset(f->sosYR, 0, kStates);
}

int32_t IirFilter_Configure(IirFilter* f, const float* numerator, const float* denominator, int32_t order,
                            int32_t mode) {
  const int32_t sections = (order + 1) / 2;
  bool fits = order < kIirFilterCoefficients;
  if (mode >= kIirFilterModeSections) fits = fits && sections >= 1 && sections <= kIirFilterMaxSections;
  if (mode == kIirFilterModeMovingAverage) fits = order >= 0 && order + 1 <= kIirFilterHistory;
  if (mode == kIirFilterModeSections && (numerator == nullptr || denominator == nullptr)) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "IirFilter_Configure: section tables missing\n");
    return kIirFilterNullTable;
  }
  if (!fits) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "IirFilter_Configure: order %d does not fit mode %d\n",
                      order, mode);
    return kIirFilterBadLength;
  }
  f->nb = order + 1;
  f->na = order + 1;
  f->order = order;
  f->sections = sections;
  f->sectionOrder = 2;
  f->mode = mode;
  if (mode <= kIirFilterModeDirect) {
    if (order >= 0) {
      std::memcpy(f->b, numerator, sizeof(float) * (order + 1));
      std::memcpy(f->a, denominator, sizeof(float) * (order + 1));
    }
  } else if (numerator != nullptr && denominator != nullptr) {
    // The moving average reads no coefficients; its tables may be absent.
    Filter_UnpackSosTable(f->b, f->a, numerator, denominator, sections);
  }
  return 0;
}

int32_t IirFilter_Process(IirFilter* f, const int16_t* in, int32_t samples, int16_t* out) {
  if (samples <= 0) return 0;
  const bool stereo = f->channels == 2;
  const bool knownMode = f->mode >= kIirFilterModeFir && f->mode <= kIirFilterModeMovingAverage;
  if ((f->channels != 1 && !stereo) || !knownMode || (stereo && f->mode == kIirFilterModeMovingAverage))
    return kIirFilterUnsupported;
  // An odd stereo count is rounded down: 321 values make 160 pairs and the last value is not
  // filtered.
  const int32_t perChannel = stereo ? samples / 2 : samples;
  // The left and right buffers limit stereo in every mode, on top of the mode's own limit.
  if ((stereo && perChannel > kIirFilterMaxBlock) || !BlockFits(f, perChannel)) {
    assert(!"IirFilter_Process: block too long");
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "IirFilter_Process: block of %d samples refused\n",
                      samples);
    return kIirFilterBadLength;
  }
  if (!stereo) {
    if (f->mode == kIirFilterModeMovingAverage) {
      ProcessMovingAverage(f, in, samples, out);
    } else {
      ProcessChannel(f, {f->xHist, f->yHist, f->sosX, f->sosY}, in, samples, out);
    }
    return 0;
  }
  int16_t left[kIirFilterMaxBlock];
  int16_t right[kIirFilterMaxBlock];
  Stereo16_Convert(1, 2, perChannel * 2, in, nullptr, left, right);
  // In-place use works because each mode reached here copies its input before it writes output.
  ProcessChannel(f, {f->xHist, f->yHist, f->sosX, f->sosY}, left, perChannel, left);
  ProcessChannel(f, {f->xHistR, f->yHistR, f->sosXR, f->sosYR}, right, perChannel, right);
  Stereo16_Convert(2, 1, perChannel, left, right, out, nullptr);
  return 0;
}

void IirFilter_CopyCoefficients(IirFilter* dst, const IirFilter* src) {
  dst->nb = src->nb;
  dst->na = src->na;
  if (src->nb > 0) std::memcpy(dst->b, src->b, sizeof(float) * src->nb);
  if (src->na > 0) std::memcpy(dst->a, src->a, sizeof(float) * src->na);
}

// Of each six-value row, entry 0 is the gain and entries 3 to 5 are the coefficients; 1 and 2 are
// not read. A gain of 0.5 with 1, 2, 1 gives 0.5, 1, 0.5.
void Filter_UnpackSosTable(float* b, float* a, const float* numerator, const float* denominator, int32_t sections) {
  for (int32_t k = 0; k < sections; ++k) {
    const float* nrow = numerator + 6 * k;
    const float* drow = denominator + 6 * k;
    for (int32_t j = 0; j < 3; ++j) {
      b[3 * k + j] = nrow[0] * nrow[3 + j];
      a[3 * k + j] = drow[0] * drow[3 + j];
    }
  }
  // Without a section there is no last one, and the index 3 * (sections - 1) would be negative.
  if (sections < 1) return;
  const float finalNum = numerator[6 * sections];
  const float finalDen = denominator[6 * sections];
  for (int32_t j = 0; j < 3; ++j) {
    b[3 * (sections - 1) + j] *= finalNum;
    a[3 * (sections - 1) + j] *= finalDen;
  }
}

void Filter_DirectFormInt16(int16_t* out, const int16_t* in, int32_t n, float* yHist, int16_t* xHist,
                            const float* b, int16_t nb, const float* a, int16_t na) {
  const int32_t xKeep = std::max<int32_t>(nb - 1, 0);
  const int32_t yKeep = std::max<int32_t>(na - 1, 0);
  KeepTail(xHist, n, xKeep);
  std::memmove(xHist + xKeep, in, sizeof(int16_t) * n);
  KeepTail(yHist, n, yKeep);
  for (int32_t k = 0; k < yKeep; ++k)
    if (std::fabs(yHist[k]) < kFlushBelow) yHist[k] = 0.0f;
  const int16_t* x = xHist + xKeep;
  float* y = yHist + yKeep;
  for (int32_t i = 0; i < n; ++i) {
    float ff = 0.0f;
    for (int32_t k = 0; k < nb; ++k) ff += b[k] * static_cast<float>(x[i - k]);
    float fb = 0.0f;
    // a[0] is not read and counts as 1. For b = {1} and a = {1, -0.5} the input 100, 0, 0 gives
    // 100, 50, 25.
    for (int32_t k = 1; k < na; ++k) fb += a[k] * y[i - k];
    float v = ff - fb;
    // The unclipped value is stored, so clipping of the output never feeds back into the
    // recursion.
    y[i] = v;
    out[i] = IirFilterSaturate(v);
  }
}

void Filter_SosCascade(const float* b, const float* a, int32_t sectionOrder, int32_t sections, float* signal,
                       int32_t n, float* xState, float* yState) {
  // The general cascade keeps order + 1 coefficients and states per section:
  // 3 for second-order sections, 5 for fourth-order ones.
  Filter_ProcessFloat(b, a, sectionOrder, sections, signal, n, xState, yState);
}

}  // namespace zomirel
