// Pitch analysis of the neural denoiser: 2:1 decimation with a whitening
// filter, a coarse-to-fine correlation search and a check against
// period doubling.
#pragma once

#include <cstdint>

namespace zomirel {

constexpr int kRnnPitchMinPeriod = 20;
constexpr int kRnnPitchMaxPeriod = 256;
constexpr int kRnnPitchFrameSize = 320;
constexpr int kRnnPitchBufSize = kRnnPitchMaxPeriod + kRnnPitchFrameSize;  // 576

// x: `len` samples; out: len/2 decimated, whitened samples.
void RnnPitch_Downsample(const float* x, float* out, int len);
// Correlation of x (len samples at 2:1) against y; result in 2:1 lag units.
void RnnPitch_Search(const float* x, const float* y, int len, int max_pitch, int* pitch);
// Returns the pitch gain; *period is read (full rate) and replaced.
float RnnPitch_RemoveDoubling(const float* x, int maxperiod, int minperiod, int n, int* period,
                              int prev_period, float prev_gain);

void RnnPitch_Autocorr(const float* x, float* ac, int lag, int n);
void RnnPitch_Lpc(float* lpc, const float* ac, int order);
void RnnPitch_Xcorr(const float* x, const float* y, float* xcorr, int len, int max_pitch);
void RnnPitch_XcorrKernel(const float* x, const float* y, float sum[4], int len);
float RnnPitch_InnerProduct(const float* x, const float* y, int n);
void RnnPitch_DualInnerProduct(const float* x, const float* y1, const float* y2, int n, float* xy1, float* xy2);

}  // namespace zomirel
