// Fixed-point sample-rate converter for 16-bit mono audio (the SILK
// resampler, with pre-decimation and post-interpolation stages for rates
// above 48 kHz).
#pragma once

#include <cstdint>

namespace zomirel {

struct ResamplerState;

using ResamplerKernel = void (*)(ResamplerState* state, int16_t* out, const int16_t* in, int32_t count);
// A stage that keeps its history in a few int32 words.
using ResamplerStage = void (*)(int32_t* state, int16_t* out, const int16_t* in, int32_t count);

constexpr int32_t kResamplerMagic = 123456789;
constexpr int32_t kResamplerMaxBatch = 480;

struct ResamplerState {
  int32_t sIIR[6];
  int32_t sFIR[16];
  int32_t sDown2[2];
  ResamplerKernel resampler_function;
  ResamplerStage up2_function;
  int32_t batchSize;
  int32_t invRatio_Q16;
  int32_t FIR_Fracs;
  int32_t input2x;
  const int16_t* Coefs;
  int32_t sDownPre[2];
  int32_t sUpPost[2];
  ResamplerStage down_pre_function;
  ResamplerStage up_post_function;
  int32_t batchSizePrePost;
  int32_t ratio_Q16;
  int32_t nPreDownsamplers;
  int32_t nPostUpsamplers;
  int32_t magic_number;
};

// Clears the state; -1 when a rate lies outside 8000..192000 Hz, else 0.
int32_t Resampler_Init(ResamplerState* state, int32_t rate_in, int32_t rate_out);
// -1 (nothing written) unless initialised; else 0. The output receives
// count x rate_out / rate_in samples, as the kernels produce them.
int32_t Resampler_Process(ResamplerState* state, int16_t* out, const int16_t* in, int32_t count);
// Clears the filter histories; rates and kernels stay.
int32_t Resampler_Reset(ResamplerState* state);

// 4:1 all-pass decimator of the pre stage (one output per four inputs).
void Resampler_Down4(int32_t* state, int16_t* out, const int16_t* in, int32_t count);
// Second-order recursive section; output in Q8, coefficients in Q14.
void Resampler_AllPoleInt16(int32_t* state, int32_t* out, const int16_t* in, const int16_t* coefs, int32_t count);

}  // namespace zomirel
