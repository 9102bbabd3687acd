// The noise suppressor's echo-reference path: when the front end hands over
// the echo canceller's removed part as a reference, the suppressor compares
// the energies of input and reference, estimates the residual echo per bin,
// gates and limits its gains while echo is present, decides the next echo
// suppression level and fills what it removed with comfort noise.
#pragma once

#include <cstdint>

namespace zomirel {

struct NsInst;

// Trust in the reference as echo, from the smoothed echo ratio: 2.0 when
// the reference cancels the input, down to 0.2 when it clearly adds to it.
float EchoEstimate_Trust(const NsInst* inst);
// Energy comparison, reference spectra and their overestimate (the
// reference steps before the echo estimate). Writes the reference power F.
void EchoEstimate_PrepareReference(NsInst* inst, const int16_t* input, const int16_t* reference, float* reference_power);
// Residual-echo power per bin into the instance's echo estimate.
void EchoEstimate_Update(const float* power, const float* reference_power, int32_t bins, NsInst* inst);
// Band rules: weak bands gated, high bands limited at rates above 16 kHz.
void EchoEstimate_BandRules(NsInst* inst, float* band_gains, const float* speech_presence);
// Bin rules, the echo gate and the echo suppression level of the next frame.
void EchoEstimate_BinRules(NsInst* inst, float* gains, const float* power);
// Comfort noise at the level of the slow floor where gains fell below it.
void EchoEstimate_ComfortNoise(NsInst* inst, float* packed, const float* gains, const float* power);

}  // namespace zomirel
