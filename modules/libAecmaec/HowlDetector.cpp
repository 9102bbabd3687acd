/*
 * Finds narrow peaks in the noise suppressor's power spectrum and removes them from the signal
 * with notch filters. Analysis converts power to dB, compares it with a smoothed baseline, and
 * lets a peak either retune a nearby notch or claim a free one; NsCore_ApplyNotchFilters then runs
 * the notches over the samples. Slots are tied together by index: centres[j] is the position of
 * sections[j] in bins, and zero marks a free slot. Init has to run first, since bin positions and
 * limits depend on the bin width it derives.
 */
#include "modules/libAecmaec/HowlDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "modules/libAecmaec/AecmaecLogger.h"
#include "modules/libAecmaec/DspFloatVector.h"
#include "modules/libAecmaec/NsInst.h"

namespace zomirel {

namespace {

constexpr float kFullScale = 32768.0f;
constexpr int32_t kMaxNotchBlock = 960;
// Power below one unit is below any signal of 16-bit input; flooring there
// keeps the dB spectrum finite, so that neither the baseline nor a refined
// peak position can become infinite or NaN next to a bin of zero power.
constexpr float kMinPower = 1.0f;

// The centre is a fractional bin; times the bin width over the sample rate it becomes cycles per
// sample, and the result is -2 cos of that angle.
float NotchCoefficient(const HowlDetector* d, float centre_bins) {
  return -2.0f * std::cos(6.2832f * centre_bins * d->bin_width / static_cast<float>(d->sample_rate));
}

// In-place smoothing over a window of about one equivalent rectangular
// bandwidth (24.7 + 0.108 f Hz) on each side, reusing the smoothed values
// below the current bin.
void ErbPass(const HowlDetector* d, float* f, int32_t bins) {
  // The first and last bins keep their values and stay out of the sums. With bins of 31.25 Hz, bin
  // 10 gets the minimum reach of 4, while bin 100 gets 0.79 + 10.8, truncated to 11, plus 1 = 12.
  for (int32_t k = 1; k <= bins - 2; ++k) {
    const int32_t m = std::max(static_cast<int32_t>(24.7f / d->bin_width + 0.108f * static_cast<float>(k)) + 1, 4);
    const int32_t lo = std::max(k - m, 1);
    const int32_t hi = std::min(k + m, bins - 2);
    float sum = 0.0f;
    for (int32_t j = lo; j <= hi; ++j) sum += f[j];
    f[k] = sum / static_cast<float>(hi - lo + 1);
  }
}

}  // namespace

void HowlDetector_Init(HowlDetector* d, const NsInst* inst) {
  std::memset(d, 0, sizeof(*d));
  d->power_floor = inst->power_floor;
  d->full_scale = kFullScale;
  d->sample_rate = inst->sample_rate;
  d->fft_size = inst->fft_size;
  d->bin_count = inst->bin_count;
  d->threshold_db = 20.0f;
  d->tolerance = 1.0f;
  d->bin_width = d->fft_size > 0 ? static_cast<float>(d->sample_rate) / static_cast<float>(d->fft_size) : 0.0f;
  // The 300 Hz limit rounded to a bin: 9.6 becomes 10 for bins of 31.25 Hz.
  d->low_limit = d->bin_width > 0.0f ? static_cast<int32_t>(300.0f / d->bin_width + 0.5f) : 0;
  for (NotchSection& s : d->sections) {
    NotchSection_Init(&s, inst->sample_rate, inst->frame_ms, kFullScale);
    NotchSection_Release(&s);
  }
  d->active_count = 0;
}

void HowlDetector_ErbSmooth(const HowlDetector* d, float* out, const float* db) {
  const int32_t bins = d->bin_count;
  std::copy(db, db + bins, out);
  ErbPass(d, out, bins);
}

void HowlDetector_Baseline(const HowlDetector* d, float* baseline, const float* db) {
  const int32_t bins = d->bin_count;
  float forward[513];
  float backward[513];
  HowlDetector_ErbSmooth(d, forward, db);
  // A single pass leans towards the side it started from, as it reuses values already smoothed.
  // Running a second one over the reversed spectrum and averaging both balances this. The local
  // arrays limit bin_count to 513.
  for (int32_t i = 0; i < bins; ++i) backward[i] = db[bins - 1 - i];
  ErbPass(d, backward, bins);
  for (int32_t k = 0; k < bins; ++k) baseline[k] = 0.5f * forward[k] + 0.5f * backward[bins - 1 - k];
}

int32_t HowlDetector_MatchPeak(HowlDetector* d, int32_t k) {
  const float* x = d->db;
  // Fits a parabola through three dB values. Neighbours of 10 and 20 around a peak of 40 shift it
  // by 0.5 x (-10) / (-50) = 0.1 bin. The caller must pass a strict local maximum, which keeps the
  // denominator negative and the shift within half a bin.
  const float p = static_cast<float>(k) + 0.5f * (x[k - 1] - x[k + 1]) / (x[k - 1] + x[k + 1] - 2.0f * x[k]);
  d->pending_peak = p;
  for (int32_t j = 0; j < kHowlNotchCount; ++j) {
    float& cj = d->centres[j];
    if (cj > 0.0f && cj - d->tolerance <= p && p <= cj + d->tolerance) {
      // The centre moves only halfway to the new peak, so 20.0 matched at 20.4 becomes 20.2.
      cj = 0.5f * (p + cj);
      NotchSection& s = d->sections[j];
      s.c = NotchCoefficient(d, cj);
      s.b0 = 1.0f;
      s.b1 = s.c;
      s.b2 = 1.0f;
      s.r = 0.95f;
      // 0.9025 is 0.95 squared; r, a1 and a2 have to be changed together.
      s.a1 = -0.95f * s.c;
      s.a2 = -0.9025f;
      d->pending_peak = 0.0f;
      return 0;
    }
  }
  return 1;
}

// Relies on pending_peak, so it belongs directly after a MatchPeak that returned 1. The caller
// makes sure a slot is left, because the count rises before the search.
void HowlDetector_AddNotch(HowlDetector* d) {
  d->active_count += 1;
  for (int32_t j = 0; j < kHowlNotchCount; ++j) {
    if (d->centres[j] != 0.0f) continue;
    d->centres[j] = d->pending_peak;
    NotchSection_SetCentre(&d->sections[j], NotchCoefficient(d, d->pending_peak));
    return;
  }
}

void HowlDetector_AgeNotches(HowlDetector* d) {
  for (int32_t j = 0; j < kHowlNotchCount; ++j) {
    if (!(d->centres[j] > 0.0f)) continue;
    if (NotchSection_Age(&d->sections[j])) {
      NotchSection_Release(&d->sections[j]);
      // Zeroing the centre frees the slot for AddNotch and takes the section out of filtering.
      d->centres[j] = 0.0f;
      d->active_count -= 1;
    }
  }
}

void HowlDetector_ResetNotches(HowlDetector* d) {
  for (int32_t j = 0; j < kHowlNotchCount; ++j) {
    if (d->sections[j].enabled) NotchSection_Release(&d->sections[j]);
  }
  d->active_count = 0;
}

// The tolerance is stored in bins and needs the bin width from Init, which also sets it back to
// one bin.
void HowlDetector_SetTolerance(HowlDetector* d, float hz) { d->tolerance = hz / d->bin_width; }

void HowlDetector_SetThreshold(HowlDetector* d, float db) { d->threshold_db = db; }

void HowlDetector_Analyze(NsInst* inst, const float* power) {
  HowlDetector* d = &inst->howl;
  const int32_t bins = d->bin_count;
  float* x = d->db;
  for (int32_t k = 0; k < bins; ++k) x[k] = 10.0f * std::log10(std::max(power[k], kMinPower));
  float baseline[513];
  HowlDetector_Baseline(d, baseline, x);
  if (bins >= 7) {
    const float t = d->threshold_db;
    // The upper bound keeps x[k + 1] inside the spectrum, and the scan ends as soon as the count
    // says all notches are in use.
    for (int32_t k = 5; k <= bins - 2 && d->active_count <= kHowlNotchCount - 1; ++k) {
      if (!(x[k] > baseline[k] + t && x[k] > x[k - 1] && x[k] > x[k + 1])) continue;
      // A low tone with its octave or sub-octave near it is voice, not feedback.
      if (k <= d->low_limit) {
        // Half the bin, rounded up for odd k: bin 9 is compared with bins 5 and 18. The peak has
        // to exceed both by the full threshold.
        const int32_t half = static_cast<int32_t>(static_cast<float>(k) / 2.0f + 0.5f);
        const int32_t twice = 2 * k;
        if (twice >= bins || !(x[k] > x[half] + t && x[k] > x[twice] + t)) continue;
      }
      if (HowlDetector_MatchPeak(d, k) == 1) HowlDetector_AddNotch(d);
    }
  }
  // Ageing runs once per analysis, after the scan, so a slot freed here can be claimed in the next
  // analysis at the earliest.
  HowlDetector_AgeNotches(d);
}

int32_t NsCore_ApplyNotchFilters(NsInst* inst, int16_t* samples, int32_t n) {
  // The check comes before any copying, as the stack buffer holds 960 samples; a refused block is
  // left unchanged.
  if (n < 0 || n > kMaxNotchBlock) {
    Aecmaec_Log_Print(kAecmaecLogError, __FILE__, __LINE__, "Ns_ApplyNotchFilters: block of %d samples refused (at most %d)\n",
                      n, kMaxNotchBlock);
    return -5;
  }
  HowlDetector* d = &inst->howl;
  float buffer[kMaxNotchBlock];
  for (int32_t i = 0; i < n; ++i) buffer[i] = static_cast<float>(samples[i]);
  // The notches run in series on the float buffer, so conversion back to 16 bits happens once and
  // not after each filter.
  for (int32_t j = 0; j < kHowlNotchCount; ++j) {
    if (d->centres[j] > 0.0f) NotchSection_Process(&d->sections[j], buffer, buffer, n);
  }
  for (int32_t i = 0; i < n; ++i) samples[i] = Dsp_FloatToInt16(buffer[i]);
  return 0;
}

}  // namespace zomirel
