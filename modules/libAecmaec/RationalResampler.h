// Converts 16-bit PCM, mono or interleaved stereo, by the rational ratio
// out/in = L/M (reduced by the greatest common divisor). The kernel family
// is chosen by `method`: sample dropping, zero-stuffing with an
// inverse-Chebyshev low-pass and decimation, or linear interpolation with the
// low-pass before or after it. One record per conversion, owned by value;
// the running state carries across blocks so that blocks join without seams.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int32_t kRationalResamplerMaxPhases = 10000;
constexpr int32_t kRationalResamplerMaxOrder = 80;

struct RationalResamplerChannel {
  float xState[120];  // section input histories, 3 per section
  float yState[120];  // section output histories
  int32_t decimPhase;  // method 0: index of the next kept sample in the next block's sequence
  int32_t inPos;       // interpolators: next output's input index, relative to the next block
  int32_t phase;       // interpolators: current phase, 0..L-1
  int16_t lastSample;  // last input sample of the previous block
  float lastFiltered;  // last low-passed input sample of the previous block
};

struct RationalResampler;

// (channel state, resampler, input, n, output, output count)
using RationalResamplerKernel = void (*)(RationalResamplerChannel*, const RationalResampler*, const int16_t*,
                                         int32_t, int16_t*, int32_t*);

struct RationalResampler {
  RationalResamplerChannel channel[2];  // 0 mono or left, 1 right
  float b[120];                         // b0, b1, b2 per section
  float a[120];                         // 1, a1, a2 per section
  int32_t up;                           // L
  int32_t down;                         // M
  // The interpolators' phase tables, L entries each. They depend on L and M
  // alone, so they are built once per pair and shared by every resampler of
  // it; null until such a kernel is configured.
  const int32_t* step;  // input samples to advance after phase p
  const float* frac;    // weight of the newer sample
  const float* oneMinusFrac;
  RationalResamplerKernel kernel;
  // Set by the user before configuring:
  int32_t inRate;
  int32_t channels;  // 1 or 2
  int32_t outRate;
  int32_t order;            // even; order/2 sections
  int32_t plainDecimation;  // 1: method 0 with L = 1 drops samples without a filter
  int32_t method;           // 0..5
};

// Derives L and M, chooses the kernel, designs the filter (and the phase
// tables), resets both channels. -1, leaving no kernel to run, for rates
// that are not positive, an L above 10000 or an order outside 0..80.
int32_t RationalResampler_Configure(RationalResampler* rs);
// Configure, then reset both channels again.
int32_t RationalResampler_Init(RationalResampler* rs);
void RationalResampler_Reset(RationalResampler* rs);
// Converts one block; `samples` counts both channels. The output must hold
// trunc((L/M + 1) * n) samples per channel; *out_count receives the total
// written (0 for a channel count other than 1 or 2).
void RationalResampler_Process(RationalResampler* rs, const int16_t* input, int32_t samples, int16_t* output,
                               int32_t* out_count);

// The kernels.
void RationalResampler_Linear(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                              int32_t n, int16_t* out, int32_t* count);
void RationalResampler_FirUp(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x, int32_t n,
                             int16_t* out, int32_t* count);
void RationalResampler_FirDown(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                               int32_t n, int16_t* out, int32_t* count);
void RationalResampler_ZeroStuff(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                                 int32_t n, int16_t* out, int32_t* count);
void RationalResampler_Interpolate(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                                   int32_t n, int16_t* out, int32_t* count);
void RationalResampler_Decimate(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x,
                                int32_t n, int16_t* out, int32_t* count);
void RationalResampler_Drop(RationalResamplerChannel* ch, const RationalResampler* rs, const int16_t* x, int32_t n,
                            int16_t* out, int32_t* count);

}  // namespace zomirel
