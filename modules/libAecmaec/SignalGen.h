// Test and masking signal generator: white noise (Gaussian or uniform),
// the same noise shaped pink, brown, low-passed or by an order-20 all-pole
// filter of the rate, a sine tone added to or multiplying the input, or a
// linear chirp; added to a block of 16-bit samples or written alone. The
// noise comes from a 20-bit linear congruential generator with a fixed
// seed, so it is the same sequence after every reset. Owned by value.
//
// Use: write mode, levelDb, toneHz, toneParam, sampleRate, channels and
// toneCombine; SignalGen_Configure; SignalGen_Reset; then blocks. The owner
// may overwrite `gain` after configuring.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr uint32_t kSignalGenSeed = 13579;
// Values one call can generate: filtered noise, and tone values.
constexpr int32_t kSignalGenMaxFiltered = 1024;
constexpr int32_t kSignalGenMaxTone = 2112;
constexpr int32_t kSignalGenHistory = 30;
constexpr int32_t kSignalGenBadLength = -5;

enum SignalGenMode : uint32_t {
  kSignalGenGaussian = 0,
  kSignalGenUniform = 1,
  kSignalGenGaussianPink = 2,
  kSignalGenUniformPink = 3,
  kSignalGenGaussianBrown = 4,
  kSignalGenUniformBrown = 5,
  kSignalGenGaussianLowPass = 6,
  kSignalGenUniformLowPass = 7,
  kSignalGenTone = 8,
  kSignalGenChirp = 9,
  kSignalGenGaussianAllPole = 10,
};

struct SignalGen {
  uint32_t seed;
  int32_t sampleCount;  // chirp samples produced
  int16_t xHistory[kSignalGenHistory];
  float yHistory[kSignalGenHistory];
  float phase;  // tone phase, radians
  int32_t phaseSet;
  const float* numerator;
  const float* denominator;  // a[0] = 1
  int32_t denominatorCount;
  int32_t numeratorCount;
  float gain;   // amplitude in sample units
  float omega;  // tone: phase step; chirp: phase factor
  uint32_t mode;
  float levelDb;
  float toneHz;
  float toneParam;  // tone: initial phase; chirp: sweep duration in s
  int32_t sampleRate;
  int32_t channels;     // 1 mono; otherwise interleaved stereo, one value per pair
  int32_t toneCombine;  // tone with input: 0 adds, 1 multiplies
};

void SignalGen_Reset(SignalGen* gen);
// gain, omega and the shaping filter of `mode`; a mode above 10 changes nothing.
void SignalGen_Configure(SignalGen* gen);
// Generates n samples (n/2 values in stereo) and adds them to in, or writes
// them alone when in is null; in and out may be the same buffer. 0; -5
// (nothing written) when one call would generate more values than the work
// buffers hold (1024 filtered, 2112 tone values). A mode above 10 does
// nothing.
int32_t SignalGen_Process(SignalGen* gen, const int16_t* in, int32_t n, int16_t* out);
// The tone on float samples, without truncation or saturation; mode 8 only.
void SignalGen_ProcessToneFloat(SignalGen* gen, const float* in, int32_t n, float* out);
// Unit sine at the tone's phase steps, whatever the mode.
void SignalGen_SineFloat(SignalGen* gen, float* out, int32_t n);
// trunc(gain x sine + offset), whatever the mode.
void SignalGen_SineInt32(SignalGen* gen, int32_t* out, int32_t n, float offset);

// Direct form I with float coefficients (a[0] taken as 1): the histories
// hold the last nb-1 inputs and na-1 unsaturated outputs, oldest first, so
// blocks join without seams. n at most 1024; in and out may alias.
void Iir_FilterInt16(int16_t* out, const int16_t* in, int32_t n, float* yHistory, int16_t* xHistory, const float* b,
                     int16_t nb, const float* a, int16_t na);
// One value in [lo, hi).
float Noise_Uniform(uint32_t* seed, float lo, float hi);
// Sum of twelve uniform draws: mean + (sum - 6) x std.
float Noise_Gaussian(uint32_t* seed, float mean, float std);

}  // namespace zomirel
