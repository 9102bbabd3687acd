/*
 * Splits a signal into a low and a high band and merges them again, with the method chosen by the
 * rate. At 32 kHz two all-pass branches work on the odd and even samples, and their half sum and
 * half difference are the bands; the merge undoes that mix and sends each path through the other
 * branch. At 48 kHz plain averaging and subtraction are used, without any memory. Filter memory
 * carries over between calls, so consecutive blocks of one stream must share a state, reset before
 * the first.
 */
#include "modules/libAecmaec/BandSplit.h"

#include <cstring>

namespace zomirel {
namespace {

constexpr float kBranchP[3] = {0.054237172f, 0.3988274f, 0.86293155f};
constexpr float kBranchQ[2] = {0.6211261f, 0.19971976f};

// Memory layout inside one half: P sections at [0..5], Q sections at [6..9]
// (input, output per section). The remaining floats serve the 48 kHz path.
constexpr int32_t kP = 0;
constexpr int32_t kQ = 6;

// Computes y[n] = a * (x[n] - y[n-1]) + x[n-1], which has unit gain at every frequency; it is
// stable because the coefficients are below 1 in magnitude.
inline float AllPass(float a, float x, float* mem) {
  // mem[0] previous input, mem[1] previous output
  const float y = a * (x - mem[1]) + mem[0];
  mem[0] = x;
  mem[1] = y;
  return y;
}

inline float BranchP(float x, float* mem) {
  for (int32_t s = 0; s < 3; ++s) x = AllPass(kBranchP[s], x, mem + 2 * s);
  return x;
}

inline float BranchQ(float x, float* mem) {
  for (int32_t s = 0; s < 2; ++s) x = AllPass(kBranchQ[s], x, mem + 2 * s);
  return x;
}

inline int16_t SatTrunc(float v) {
  // Limits are tested before the cast, since converting an out-of-range float to an integer is
  // undefined.
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(v);  // toward zero
}

}  // namespace

int32_t BandSplit_Reset(BandSplitState* state) {
  if (state == nullptr) return -1;
  std::memset(state, 0, sizeof(*state));
  return 0;
}

void BandSplit_AnalysisTwoBand(const int16_t* input, int32_t input_count, int16_t* low, int16_t* high,
                               float* memory) {
  // A last unpaired sample is skipped: a count of 5 gives two output pairs.
  for (int32_t k = 0; 2 * k + 1 < input_count; ++k) {
    const float p = BranchP(static_cast<float>(input[2 * k + 1]), memory + kP);
    const float q = BranchQ(static_cast<float>(input[2 * k]), memory + kQ);
    low[k] = SatTrunc((p + q) * 0.5f);
    high[k] = SatTrunc((p - q) * 0.5f);
  }
}

int32_t BandSplit_Analysis(BandSplitState* state, const int16_t* input, int32_t input_count, int32_t rate,
                           int16_t* low, int32_t* low_count, int16_t* high, int32_t* high_count) {
  if (state == nullptr || input == nullptr || low == nullptr || high == nullptr || input_count < 0) return -1;
  if (rate == 32000) {
    BandSplit_AnalysisTwoBand(input, input_count, low, high, state->analysis);
    if (low_count != nullptr) *low_count = input_count / 2;
    if (high_count != nullptr) *high_count = input_count / 2;
    return 0;
  }
  if (rate == 48000) {
    // A 16 kHz low band from the mean of each three samples; the remainder
    // is the input minus that mean at full rate, so that a merge by
    // addition restores the input exactly.
    const int32_t n = input_count / 3;
    for (int32_t k = 0; k < n; ++k) {
      float sum = 0.0f;
      for (int32_t ph = 0; ph < 3; ++ph) sum += static_cast<float>(input[3 * k + ph]);
      const float lo = sum / 3.0f;
      low[k] = SatTrunc(lo);
      // Subtracts the truncated low[k], not the exact mean: samples 10, 11, 13 give low 11 and
      // high -1, 0, 2, which add up to the input again.
      for (int32_t ph = 0; ph < 3; ++ph) high[3 * k + ph] = SatTrunc(static_cast<float>(input[3 * k + ph]) - low[k]);
    }
    if (low_count != nullptr) *low_count = n;
    if (high_count != nullptr) *high_count = 3 * n;
    return 0;
  }
  return -1;
}

int32_t BandSplit_Synthesis(BandSplitState* state, const int16_t* low, const int16_t* high, int32_t rate,
                            int16_t* output, int32_t output_count) {
  if (state == nullptr || low == nullptr || high == nullptr || output == nullptr || output_count < 0) return -1;
  if (rate == 32000) {
    float* memory = state->synthesis;
    for (int32_t k = 0; k < output_count / 2; ++k) {
      const float lo = static_cast<float>(low[k]);
      const float hi = static_cast<float>(high[k]);
      // lo - hi is the Q branch's output and lo + hi is P's, so after the swap here both even and
      // odd samples have passed all five sections.
      output[2 * k] = SatTrunc(BranchP(lo - hi, memory + kP));
      output[2 * k + 1] = SatTrunc(BranchQ(lo + hi, memory + kQ));
    }
    return 0;
  }
  if (rate == 48000) {
    for (int32_t k = 0; k < output_count / 3; ++k) {
      for (int32_t ph = 0; ph < 3; ++ph) {
        output[3 * k + ph] = SatTrunc(static_cast<float>(low[k]) + static_cast<float>(high[3 * k + ph]));
      }
    }
    return 0;
  }
  return -1;
}

}  // namespace zomirel
