/*
 * Equalises mono float blocks with a chain of recursive filters, followed by an optional
 * compressor and an optional peak limiter. libApeqXbandParser turns the caller's arrays into a
 * record, ApeqInterfaceParser checks it and derives linear settings, and ApeqXbandInit and
 * ApeqXbandSet load them into the handle. libApeqXbandProc then runs blocks through the sections
 * in a fixed order. Filter memories, limiter state and the compressor stay in the handle between
 * blocks, and loading new settings clears the filter and limiter state.
 */
#include "audio/ZoAudioEngine/core/AudioEffect/apequalizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

namespace zomirel::audio {
namespace {

constexpr float kApeqPi = 3.14159265358979f;
constexpr float kApeqGainLimitDb = 12.0f;
constexpr float kApeqQMin = 0.1f;
constexpr float kApeqQMax = 10000.0f;
// A shelf or peaking band whose gain is this close to unity is left out of processing.
constexpr float kApeqActiveEpsilon = 1e-8f;
constexpr float kApeqCentres[kApeqBands] = {32, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};

// Gains of modes 1 to 8 (ten bands, then the main gain), in dB.
constexpr float kApeqPresets[8][kApeqBands + 1] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},            // flat
    {0, 0, -2, -1, 0, 2, 3, 3, 2, 0, 0},          // speech clarity
    {6, 5, 3, 1, 0, 0, 0, 0, 0, 0, -3},           // bass
    {0, 0, 0, 0, 0, 1, 2, 4, 5, 6, -3},           // treble
    {3, 3, 2, 1, 0, -1, -1, 0, 0, 0, 0},          // warm
    {-2, -1, 0, 0, 1, 2, 3, 4, 3, 2, -2},         // bright voice
    {-12, -12, -6, 0, 3, 4, 3, 0, -6, -12, 0},    // telephone band
    {4, 3, 1, 0, -1, 0, 1, 2, 3, 4, -2},          // loudness
};

// 0 dB gives 1, 6 dB about 1.995 and -12 dB about 0.251.
float ApeqLinear(float db) { return std::pow(10.0f, db / 20.0f); }

// False for NaN, since both comparisons fail, so a NaN setting is refused.
bool ApeqInRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

// Puts the sections at their resting values and clears their memories; limiter_on and drc_on keep
// their values. The peaking bands rest at k = 0 and are skipped, while a shelf gain of 0.5 still
// counts as active.
void ApeqXbandInit(ApeqXband* h) {
  for (ApeqShelf* shelf : {&h->low, &h->high}) {
    shelf->c = 1.0f / 3.0f;
    shelf->g = 0.5f;
    shelf->type = 1;
    shelf->s = 0;
  }
  for (auto& p : h->peaking) {
    p.d = -0.70711f;
    p.a = 0.66818f;
    p.k = 0;
    p.s1 = p.s3 = 0;
  }
  h->main_gain = 1.0f;
  // The threshold is passed by value, so it survives the reset that overwrites the whole limiter.
  ApeqLimiterReset(&h->limiter, h->limiter.threshold);
  const int32_t result = lib_drc_reset(h->drc);
  if (result != 0) {
    std::fprintf(stderr, "%s [%s : %d]ApeqXbandInit lib_drc_reset fail, error code: %d \r\n", __FILE__, __func__,
                 __LINE__, result);
  }
}

// Logs a failing compressor step and returns its code from the enclosing function. `name` must be
// a string literal because it is pasted into the format.
#define APEQ_SET_STEP(call, name)                                                                                 \
  do {                                                                                                            \
    const int32_t step_result = (call);                                                                           \
    if (step_result != 0) {                                                                                       \
      std::fprintf(stderr, "%s [%s : %d]ApeqXbandSet " name " fail, error code: %d \r\n", __FILE__, __func__,    \
                   __LINE__, step_result);                                                                        \
      return step_result;                                                                                         \
    }                                                                                                             \
  } while (0)

// Expects settings that passed ApeqInterfaceParser. The filters, flags and limiter are stored
// before the compressor steps, so a failure there returns with those already changed.
int32_t ApeqXbandSet(ApeqXband* h, const ApeqSettings& s) {
  const auto fs = static_cast<float>(s.sample_rate);
  ApeqShelfDesign(&h->low, s.low_freq, s.low_gain, fs, 1);
  ApeqShelfDesign(&h->high, s.high_freq, s.high_gain, fs, -1);
  for (int k = 0; k < kApeqPeakingBands; ++k) {
    ApeqPeakingDesign(&h->peaking[k], s.peak_freq[k], s.peak_bw[k], s.peak_gain[k], fs);
  }
  h->main_gain = s.main_gain;
  h->limiter_on = s.limiter_on;
  h->drc_on = s.drc_on;
  ApeqLimiterReset(&h->limiter, s.limiter_threshold);
  APEQ_SET_STEP(lib_drc_reset(h->drc), "lib_drc_reset");
  APEQ_SET_STEP(lib_drc_set_drc_LT(h->drc, s.drc_lt), "lib_drc_set_drc_LT");
  APEQ_SET_STEP(lib_drc_set_drc_CT(h->drc, s.drc_ct), "lib_drc_set_drc_CT");
  APEQ_SET_STEP(lib_drc_set_drc_CR(h->drc, 2.0f), "lib_drc_set_drc_CR");
  APEQ_SET_STEP(lib_Set_DRC_Attack_time(h->drc, 0.5f), "lib_Set_DRC_Attack_time");
  APEQ_SET_STEP(lib_drc_set_sample_rate(h->drc, s.sample_rate), "lib_drc_set_sample_rate");
  APEQ_SET_STEP(lib_Set_DRC_M_gain(h->drc, 0, 0.0f), "lib_Set_DRC_M_gain");
  APEQ_SET_STEP(lib_drc_set_drc_flag(h->drc, s.drc_on), "lib_drc_set_drc_flag");
  return 0;
}

#undef APEQ_SET_STEP

int32_t ApeqCheckFailed(int32_t code) {
  std::printf("Apeq Interface parameter check error, error code: %d\n", code);
  return code;
}

}  // namespace

// Designs a second-order all-pass for libApeqXbandProc: d sets the centre, a the bandwidth. At the
// centre the all-pass returns -x, so x + k × (x - ap) is (1 + 2k) × x, which is why k is (gain -
// 1) / 2: gain 2 gives k = 0.5. At 0 Hz and half the rate it returns x, leaving the signal alone.
void ApeqPeakingDesign(ApeqPeaking* p, float freq, float bandwidth, float gain, float fs) {
  p->d = -std::cos(2 * kApeqPi * freq / fs);
  const float t = std::tan(kApeqPi * bandwidth / fs);
  p->a = (1 - t) / (1 + t);
  p->k = (gain - 1) / 2;
  p->s1 = p->s3 = 0;
}

void ApeqShelfDesign(ApeqShelf* p, float freq, float gain, float fs, float type) {
  const float t = std::tan(kApeqPi * freq / fs);
  // A cut uses its own formula so that gain g exactly undoes a boost of 1/g at the same frequency.
  // All three formulas agree at gain 1.
  if (gain >= 1) {
    p->c = (t - 1) / (t + 1);
  } else if (type > 0) {
    p->c = (t - gain) / (t + gain);
  } else {
    p->c = (t * gain - 1) / (t * gain + 1);
  }
  p->g = gain;
  p->type = type;
  p->s = 0;
}

void ApeqLimiterReset(ApeqLimiter* p, float threshold) {
  *p = ApeqLimiter{};
  p->threshold = threshold;
}

// Delays the signal while following the largest magnitude in the window, so the gain can start
// falling before a peak comes out. Call it once per sample, in order.
float ApeqLimiterProcess(ApeqLimiter* p, float x) {
  const float a = std::fabs(x);
  const float t = p->threshold;
  float target = p->rest_gain;
  // The tree is kept up only while a peak is in the window. Samples skipped in between were at or
  // below the threshold, so zeros can stand in for them.
  if (a > t && !p->active) {
    std::fill(std::begin(p->tree), std::end(p->tree), 0.0f);
    p->active = true;
  }
  if (p->active) {
    // The leaf matches the sample's delay slot; updating its eight ancestors gives the new maximum
    // without scanning all 256 magnitudes.
    int32_t node = kApeqLimiterDelay - 1 + p->pos;
    p->tree[node] = a;
    while (node > 0) {
      const int32_t parent = (node - 1) / 2;
      p->tree[parent] = std::max(p->tree[2 * parent + 1], p->tree[2 * parent + 2]);
      node = parent;
    }
    const float m = p->tree[0];
    if (t >= m) {
      p->active = false;
    } else {
      target = t / m;
    }
  }
  p->delay[p->pos] = x;
  p->pos = (p->pos + 1) % kApeqLimiterDelay;
  // After the step, pos points at the oldest sample, which is still counted in the maximum above.
  const float y = p->delay[p->pos];
  p->smoothed = 0.0999f * target + 0.8999f * p->smoothed;
  const float released = 0.9999f * p->gain + 0.0001f;
  // The gain may fall as fast as the smoothed target but recovers by only 0.0001 of its distance
  // to 1 per sample: 0.5 can rise to at most 0.50005.
  p->gain = std::min(p->smoothed, released);
  float out = p->gain * y;
  if (std::fabs(out) > t) {
    // Last resort when smoothing has not come down far enough: threshold 0.99 and a delayed sample
    // of 1.98 force the gain to 0.5. Storing it makes recovery start from there.
    p->gain = t / std::fabs(y);
    out = p->gain * y;
  }
  return out;
}

// The first failed check decides the code, and the caller's settings are written only after all
// have passed. The record's gains are checked even when a preset replaces them.
int32_t ApeqInterfaceParser(const ApeqRecord& r, ApeqSettings* s) {
  if (r.sample_rate < 1) {
    std::printf("The sample rate should be in the range of (0,inf)\n");
    return ApeqCheckFailed(kApeqBadRate);
  }
  if (r.mode < 0 || r.mode > 8) {
    std::printf("The mode should be in the range of [%d,%d]\n", 0, 8);
    return ApeqCheckFailed(kApeqBadModeOrMainGain);
  }
  const float nyquist = static_cast<float>(r.sample_rate) / 2;
  for (float f : r.freqs) {
    if (!(f > 0 && f < nyquist)) {
      std::printf("The eq center frequency should be in the range of (0,sr/2)\n");
      return ApeqCheckFailed(kApeqBadFrequency);
    }
  }
  for (float g : r.gains_db) {
    if (!ApeqInRange(g, -kApeqGainLimitDb, kApeqGainLimitDb)) {
      std::printf("The eq gain should be in the range of [%f,%f]\n", -kApeqGainLimitDb, kApeqGainLimitDb);
      return ApeqCheckFailed(kApeqBadGain);
    }
  }
  // Only the peaking bands use a Q; the entries of the two shelves, 0 and 9, are not looked at.
  for (int k = 1; k <= kApeqPeakingBands; ++k) {
    if (!ApeqInRange(r.qs[k], kApeqQMin, kApeqQMax)) {
      std::printf("The eq Q value should be in the range of [APEQ_XBAND_Q_MIN,APEQ_XBAND_Q_MAX]\n");
      return ApeqCheckFailed(kApeqBadQ);
    }
  }
  if (!ApeqInRange(r.main_gain_db, -kApeqGainLimitDb, kApeqGainLimitDb)) {
    std::printf("The main gain should be in the range of [%f,%f]\n", -kApeqGainLimitDb, kApeqGainLimitDb);
    return ApeqCheckFailed(kApeqBadModeOrMainGain);
  }
  if (r.drc_on < 0 || r.drc_on > 1) {
    std::printf("iFlagDrc should be in the range of [%d,%d]\n", 0, 1);
    return ApeqCheckFailed(kApeqBadDrcFlag);
  }
  if (r.limiter_on < 0 || r.limiter_on > 1) {
    std::printf("iFlagLimiter should be in the range of [%d,%d]\n", 0, 1);
    return ApeqCheckFailed(kApeqBadLimiterFlag);
  }

  ApeqSettings out;
  const float scale = static_cast<float>(r.sample_rate) / 48000.0f;
  out.sample_rate = r.sample_rate;
  for (int k = 0; k < kApeqPeakingBands; ++k) {
    out.peak_freq[k] = kApeqCentres[k + 1] * scale;
    out.peak_bw[k] = out.peak_freq[k] / 1.414f;
    out.peak_gain[k] = 1.0f;
  }
  out.low_freq = kApeqCentres[0] * scale;
  out.high_freq = kApeqCentres[kApeqBands - 1] * scale;
  out.drc_on = r.drc_on;
  out.limiter_on = r.limiter_on;
  out.drc_ct = r.drc_on == 1 ? -9.0f : 0.0f;
  out.drc_lt = r.drc_on == 1 ? -3.0f : 10.0f;

  float gains[kApeqBands];
  float main_db = r.main_gain_db;
  if (r.mode == 0) {
    std::copy(std::begin(r.gains_db), std::end(r.gains_db), gains);
  } else {
    // Mode 3, for example, takes row 2, whose last entry sets the main gain to -3 dB, about 0.708.
    // Frequencies and Q values still come from the record.
    std::copy(kApeqPresets[r.mode - 1], kApeqPresets[r.mode - 1] + kApeqBands, gains);
    main_db = kApeqPresets[r.mode - 1][kApeqBands];
  }
  out.low_freq = r.freqs[0];
  out.low_gain = ApeqLinear(gains[0]);
  for (int k = 0; k < kApeqPeakingBands; ++k) {
    out.peak_freq[k] = r.freqs[k + 1];
    // Bandwidth is centre over Q: 1000 Hz at Q 2 spans 500 Hz.
    out.peak_bw[k] = r.freqs[k + 1] / r.qs[k + 1];
    out.peak_gain[k] = ApeqLinear(gains[k + 1]);
  }
  out.high_freq = r.freqs[kApeqBands - 1];
  out.high_gain = ApeqLinear(gains[kApeqBands - 1]);
  out.main_gain = ApeqLinear(main_db);
  *s = out;
  return 0;
}

int32_t libApeqXbandCreate(ApeqXband** out) {
  if (out == nullptr) return -1;
  auto* h = new (std::nothrow) ApeqXband;
  if (h == nullptr) return -1;
  ApeqLimiterReset(&h->limiter, 0.9999f);
  const int32_t result = lib_drc_init(&h->drc);
  if (result != 0) {
    std::fprintf(stderr, "%s [%s : %d]libApeqXbandCreate lib_drc_init fail, error code: %d \r\n", __FILE__,
                 __func__, __LINE__, result);
    // `out` is not written on failure, so the caller never receives a half-built handle.
    delete h;
    return result;
  }
  *out = h;
  return 0;
}

int32_t libApeqXbandFree(ApeqXband* handle) {
  if (handle == nullptr) return -1;
  const int32_t result = lib_drc_free(handle->drc);
  if (result != 0) {
    std::fprintf(stderr, "%s [%s : %d]libApeqXbandFree lib_drc_free fail, error code: %d \r\n", __FILE__, __func__,
                 __LINE__, result);
    // The handle is not deleted here and stays with the caller.
    return result;
  }
  delete handle;
  return 0;
}

int32_t libApeqXbandReset(ApeqXband* handle) {
  if (handle == nullptr) return -1;
  ApeqXbandInit(handle);
  return 0;
}

int32_t libApeqXbandParser(ApeqXband* handle, float* freqs, const float* qs, float* gains, int32_t sample_rate,
                           int32_t mode, int32_t switch_set) {
  if (handle == nullptr || freqs == nullptr || qs == nullptr || gains == nullptr) return -1;
  ApeqRecord record;
  record.mode = mode;
  record.sample_rate = sample_rate;
  for (int k = 0; k < kApeqBands; ++k) {
    if (sample_rate >= 1 && freqs[k] >= static_cast<float>(sample_rate) / 2) {
      // At 32000 Hz a band at 16000 Hz moves to about 10667 Hz, which passes the frequency check.
      // The arrays are changed even if the record is then refused.
      freqs[k] = freqs[k] * static_cast<float>(sample_rate) / 48000.0f;
      gains[k] = 0;
    }
    record.freqs[k] = freqs[k];
    record.gains_db[k] = gains[k];
    record.qs[k] = qs[k];
  }
  record.main_gain_db = gains[kApeqBands];
  record.drc_on = switch_set == 0 || switch_set == 2 ? 0 : 1;
  record.limiter_on = switch_set == 2 ? 1 : 0;

  ApeqSettings settings;
  const int32_t checked = ApeqInterfaceParser(record, &settings);
  if (checked != 0) {
    std::printf("Apeq XbandParser Interface Parser Failed\n");
    return checked;
  }
  // Reached only with an accepted record. From here on the old settings are gone, even if
  // ApeqXbandSet fails.
  ApeqXbandInit(handle);
  const int32_t set = ApeqXbandSet(handle, settings);
  if (set != 0) {
    std::printf("Apeq XbandParser Set Failed\n");
    return set;
  }
  return 0;
}

int32_t libApeqXbandProc(ApeqXband* handle, const float* in, float* out, int32_t n) {
  if (handle == nullptr || in == nullptr || out == nullptr || n < 1) return -1;
  for (int32_t i = 0; i < n; ++i) out[i] = handle->main_gain * in[i];
  for (ApeqShelf* shelf : {&handle->low, &handle->high}) {
    if (std::fabs(shelf->g - 1) <= kApeqActiveEpsilon) continue;
    const float half_sum = 0.5f * (shelf->g + 1);
    // The all-pass returns x at 0 Hz and -x at half the rate, so the sign in type picks the end
    // that gets the gain. With gain 2 and type 1 that is 1.5 + 0.5 = 2 at the bottom and 1.5 - 0.5
    // = 1 at the top; type -1 swaps them.
    const float half_diff = 0.5f * (shelf->g - 1) * shelf->type;
    for (int32_t i = 0; i < n; ++i) {
      const float x = out[i];
      const float v = x - shelf->c * shelf->s;
      const float ap = shelf->c * v + shelf->s;
      shelf->s = v;
      out[i] = half_sum * x + half_diff * ap;
    }
  }
  for (auto& p : handle->peaking) {
    if (std::fabs(p.k) <= kApeqActiveEpsilon) continue;
    for (int32_t i = 0; i < n; ++i) {
      const float x = out[i];
      const float v = x - p.a * p.s3;
      const float w = v - p.d * p.s1;
      const float ap = p.a * v + p.s3;
      p.s3 = p.d * w + p.s1;
      p.s1 = w;
      out[i] = x + p.k * (x - ap);
    }
  }
  if (handle->drc_on == 1) {
    // The compressor takes at most one second a call.
    for (int32_t start = 0; start < n; start += kDrcMaxBlock) {
      const int32_t count = std::min(kDrcMaxBlock, n - start);
      const int32_t result = lib_drc_proc_floatIO(handle->drc, out + start, out + start, count, 1);
      if (result != 0) {
        std::fprintf(stderr, "%s [%s : %d]ApeqXbandFbProc lib_drc_proc fail, error code: %d \r\n", __FILE__,
                     __func__, __LINE__, result);
        // Earlier pieces are already compressed in `out` at this point, and the limiter has not
        // run.
        return result;
      }
    }
  }
  if (handle->limiter_on == 1) {
    // Runs last so that the threshold holds for the final output, after the gains of the earlier
    // stages.
    for (int32_t i = 0; i < n; ++i) out[i] = ApeqLimiterProcess(&handle->limiter, out[i]);
  }
  return 0;
}

}  // namespace zomirel::audio
