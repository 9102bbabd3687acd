// The noise suppressor's gain rule: a decision-directed a-priori SNR with a
// speech-presence probability and the log-spectral-amplitude gain, mixed
// with a floor gain on 24 perceptual bands and interpolated back to bins.
#pragma once

#include <cstdint>

namespace zomirel {

struct NsInst;
struct NsBandTable;

// The band layout for a rate: 8000, 16000, or the 32 kHz layout for higher rates.
const NsBandTable* NsBands_TableForRate(int32_t rate);
void NsBands_Aggregate10ms(const NsInst* inst, const float* bins, float* bands);
void NsBands_Expand10ms(const NsInst* inst, const float* bands, float* bins);
void NsBands_Aggregate20ms(const NsInst* inst, const float* bins, float* bands);
void NsBands_Expand20ms(const NsInst* inst, const float* bands, float* bins);

// exp(E1(v) / 2) from a 512-entry table, v clamped to [0.01, 5.12].
float Ns_LsaGain(float v);
// DC always removed, the Nyquist value and both parts of bins 1..K-2 scaled.
void NsSpectrum_ApplyGains(float* packed, const float* gains, int32_t bins);

// Computes the per-bin gains of one frame and applies them to the packed
// spectrum. noise may be raised in place; echo may be null.
void NsCore_ComputeGains(const float* power, float* noise, const float* echo, float* speech_presence, NsInst* inst,
                         float* packed, int32_t fft_size);

}  // namespace zomirel
