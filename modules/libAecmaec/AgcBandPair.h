// Band pair of the gain control's output stage (mode bit 0x02, rates above
// 12 kHz): the frame passes bandLow and then bandHigh before the output
// curve, so that neither rumble nor energy near half the rate drives the
// curve or reaches the output.
//
// How the coefficients are made: both are 8th-order Butterworth filters,
// each four second-order sections, from the analog prototype sections
// s^2 + 2 sin((2k+1) pi / 16) s + 1 (k = 0..3) by the bilinear transform
// with the corner prewarped (W = tan(pi f / rate)):
//   bandLow:  high-pass, corner 80 Hz  (s^2 / (s^2 + 2 zeta W s + W^2));
//   bandHigh: low-pass, corner 0.45 x rate (W^2 / (s^2 + 2 zeta W s + W^2)).
// The tables exist for 8000, 16000, 24000 and 32000 Hz; 44100 and 48000 Hz
// share the 48000 Hz pair (at 44.1 kHz its corners sit at 73.5 Hz and
// 18.4 kHz). Unity gain in the pass band, -48 dB an octave below the low
// corner, and settling within a few tens of milliseconds (the sharpest
// section's decay time is about 10 ms at 80 Hz).
#pragma once

#include <cstdint>

#include "modules/libAecmaec/IirFilter.h"

namespace zomirel {

constexpr int32_t kAgcBandSections = 4;
constexpr float kAgcBandLowHz = 80.0f;
constexpr float kAgcBandHighShare = 0.45f;

// The design rate of the table used at `rate`: the rate itself for 8000,
// 16000, 24000 and 32000 Hz, 48000 for 44100 and 48000 Hz, 0 for other
// rates (no table).
int32_t AgcBandPair_TableRate(int32_t rate);
// Writes the section tables (six values per section, then a final gain) of
// the pair designed at `tableRate`: numerator and denominator of bandLow
// and of bandHigh, each 6 x 4 + 1 values.
void AgcBandPair_Design(int32_t tableRate, float* lowNum, float* lowDen, float* highNum, float* highDen);
// Configures and clears both filters for the rate and channel count; 0, or
// -1 (filters untouched) for a rate without a table.
int32_t AgcBandPair_Configure(IirFilter* bandLow, IirFilter* bandHigh, int32_t rate, int32_t channels);

}  // namespace zomirel
