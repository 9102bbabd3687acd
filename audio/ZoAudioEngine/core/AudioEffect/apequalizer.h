// Band equaliser: a main gain, a low shelf, eight peaking bands and a high
// shelf, then the dynamic range compressor and, when switched on, a
// look-ahead peak limiter (255 samples late). Works in place on mono float
// samples in [-1, 1].
//
// Results: 0 success, the record check's negative code on a refused record
// (the previous settings stay), -1 for a null handle or buffer or n < 1.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioEffect/lib_drc.h"

namespace zomirel::audio {

inline constexpr int32_t kApeqBands = 10;
inline constexpr int32_t kApeqPeakingBands = 8;
inline constexpr int32_t kApeqLimiterDelay = 256;

// Record check codes.
inline constexpr int32_t kApeqBadRate = -11;
inline constexpr int32_t kApeqBadModeOrMainGain = -12;
inline constexpr int32_t kApeqBadFrequency = -13;
inline constexpr int32_t kApeqBadGain = -14;
inline constexpr int32_t kApeqBadQ = -15;
inline constexpr int32_t kApeqBadDrcFlag = -16;
inline constexpr int32_t kApeqBadLimiterFlag = -17;

struct ApeqPeaking {
  float d = 0, a = 0, k = 0;
  float s1 = 0, s3 = 0;
};

struct ApeqShelf {
  float c = 0, s = 0, g = 1, type = 1;
};

struct ApeqLimiter {
  float threshold = 0.9999f;
  float rest_gain = 1.0f;
  float gain = 1.0f;
  float smoothed = 1.0f;
  float delay[kApeqLimiterDelay] = {};
  int32_t pos = 0;
  // A maximum tree over the last 256 magnitudes: inner nodes 0..254,
  // leaves 255..510.
  float tree[2 * kApeqLimiterDelay - 1] = {};
  bool active = false;
};

// What the parser accepts.
struct ApeqRecord {
  int32_t mode = 0;
  int32_t sample_rate = 0;
  float freqs[kApeqBands] = {};
  float gains_db[kApeqBands] = {};
  float qs[kApeqBands] = {};
  float main_gain_db = 0;
  int32_t limiter_on = 0;
  int32_t drc_on = 0;
};

// What the record becomes: linear gains and section settings.
struct ApeqSettings {
  int32_t sample_rate = 0;
  float peak_freq[kApeqPeakingBands] = {};
  float peak_bw[kApeqPeakingBands] = {};
  float peak_gain[kApeqPeakingBands] = {};
  float low_freq = 0, low_gain = 1;
  float high_freq = 0, high_gain = 1;
  float main_gain = 1;
  float limiter_threshold = 0.99f;
  float drc_ct = 0, drc_lt = 10;
  int32_t limiter_on = 0;
  int32_t drc_on = 0;
};

struct ApeqXband {
  ApeqPeaking peaking[kApeqPeakingBands];
  ApeqShelf low;
  ApeqShelf high;
  ApeqLimiter limiter;
  LibDrc* drc = nullptr;
  float main_gain = 1.0f;
  int32_t limiter_on = 0;
  int32_t drc_on = 0;
};

int32_t libApeqXbandCreate(ApeqXband** out);
int32_t libApeqXbandFree(ApeqXband* handle);
int32_t libApeqXbandReset(ApeqXband* handle);
// gains: ten bands then the main gain, in dB. Bands at or above half the
// rate are moved (× rate / 48000) and silenced in the caller's arrays.
// switch_set: 0 neither, 2 limiter only, anything else compressor only.
int32_t libApeqXbandParser(ApeqXband* handle, float* freqs, const float* qs, float* gains, int32_t sample_rate,
                           int32_t mode, int32_t switch_set);
int32_t libApeqXbandProc(ApeqXband* handle, const float* in, float* out, int32_t n);

// Checks a record and derives its settings: 0 or the check's code.
int32_t ApeqInterfaceParser(const ApeqRecord& record, ApeqSettings* settings);
void ApeqPeakingDesign(ApeqPeaking* p, float freq, float bandwidth, float gain, float fs);
void ApeqShelfDesign(ApeqShelf* p, float freq, float gain, float fs, float type);
void ApeqLimiterReset(ApeqLimiter* p, float threshold);
float ApeqLimiterProcess(ApeqLimiter* p, float x);

}  // namespace zomirel::audio
