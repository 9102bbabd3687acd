// Fixed-point mono 16-bit resampler between any two rates of 8..192 kHz,
// computing exactly the samples of the published SILK resampler (rates above
// 48 kHz included). Integer only; every stage works in stack buffers.
#pragma once

#include <cstdint>

namespace zomirel::audio {

struct SKP_Silk_resampler_state_struct;

using SilkResamplerCoreStage = void (*)(SKP_Silk_resampler_state_struct* state, int16_t* out, const int16_t* in,
                                        int32_t in_len);
using SilkResamplerStage = void (*)(int32_t* state, int16_t* out, const int16_t* in, int32_t in_len);

inline constexpr int32_t kSilkResamplerMagic = 123456789;
inline constexpr int32_t kSilkResamplerMinRate = 8000;
inline constexpr int32_t kSilkResamplerMaxRate = 192000;

struct SKP_Silk_resampler_state_struct {
  int32_t input_rate;
  int32_t output_rate;
  int32_t sIIR[6];
  int32_t sFIR[16];
  int32_t sDown2[2];
  SilkResamplerCoreStage resampler_function;
  SilkResamplerStage up2_function;
  int32_t batchSize;
  int32_t invRatio_Q16;
  int32_t FIR_Fracs;
  int32_t input2x;
  const int16_t* Coefs;
  int32_t sDownPre[2];
  int32_t sUpPost[2];
  SilkResamplerStage down_pre_function;
  SilkResamplerStage up_post_function;
  int32_t batchSizePrePost;
  int32_t ratio_Q16;
  int32_t nPreDownsamplers;
  int32_t nPostUpsamplers;
  int32_t magic_number;
};

// Zeroes the record and sets it up for the two rates; -1 (and no magic
// number) when either lies outside 8000..192000 Hz.
int32_t SKP_Silk_resampler_init(SKP_Silk_resampler_state_struct* state, int32_t input_rate, int32_t output_rate);
// Converts in_len samples; the caller provides room for
// output_rate * in_len / input_rate samples plus one. -1 on an uninitialised
// record, nothing written then.
int32_t SKP_Silk_resampler(SKP_Silk_resampler_state_struct* state, int16_t* out, const int16_t* in, int32_t in_len);
// Forgets the signal history; rates and stage choices stay.
int32_t SKP_Silk_resampler_clear(SKP_Silk_resampler_state_struct* state);

// The stages, exposed for tests and for callers that need one of them alone.
void SKP_Silk_resampler_copy(SKP_Silk_resampler_state_struct* state, int16_t* out, const int16_t* in, int32_t in_len);
void SKP_Silk_resampler_private_up2_HQ_wrapper(SKP_Silk_resampler_state_struct* state, int16_t* out,
                                               const int16_t* in, int32_t in_len);
void SKP_Silk_resampler_private_IIR_FIR(SKP_Silk_resampler_state_struct* state, int16_t* out, const int16_t* in,
                                        int32_t in_len);
void SKP_Silk_resampler_private_down_FIR(SKP_Silk_resampler_state_struct* state, int16_t* out, const int16_t* in,
                                         int32_t in_len);
void SKP_Silk_resampler_up2(int32_t* s, int16_t* out, const int16_t* in, int32_t in_len);
void SKP_Silk_resampler_private_up4(int32_t* s, int16_t* out, const int16_t* in, int32_t in_len);
void SKP_Silk_resampler_private_up2_HQ(int32_t* s, int16_t* out, const int16_t* in, int32_t in_len);
void SKP_Silk_resampler_down2(int32_t* s, int16_t* out, const int16_t* in, int32_t in_len);
void SKP_Silk_resampler_private_down4(int32_t* s, int16_t* out, const int16_t* in, int32_t in_len);

}  // namespace zomirel::audio
