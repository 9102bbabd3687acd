// Classifier filter of the gain control's core: the input as received
// passes it before the voicing search, which resamples it to 8 kHz and
// looks for pitch lags of 36..74 samples (a voice fundamental of about
// 108..222 Hz).
//
// What it is for: the search removes each frame's mean and low-passes
// sharply at about 850 Hz after the resampler (whose own low-pass stops
// aliasing), but nothing in it stands against mains hum and rumble. Those
// are what defeat it: a 50 or 60 Hz component correlates negatively at the
// voice's lag and positively at twice that lag, and since the search takes
// the shorter of two lags only when it reaches 0.96 of the longer one's
// correlation, hum 20 dB under the voice already makes it report the
// doubled lag (above 74, not voiced). So all three sections go to the low
// edge, and none to a low-pass that would repeat the search's own.
//
// How the coefficients are made: a sixth-order Chebyshev type I high-pass,
// ripple 0.5 dB, pass-band edge 100 Hz, as three second-order sections.
// With e = sqrt(10^(0.5/10) - 1), v = asinh(1/e) / 6 and, for k = 0, 1, 2,
// the low-pass prototype pole p = -sinh(v) sin((2k+1) pi/12)
// + j cosh(v) cos((2k+1) pi/12), the high-pass section at the prewarped
// edge W = tan(pi 100 / rate) is
//   s^2 / (s^2 + (-2 Re p / |p|^2) W s + W^2 / |p|^2),
// turned digital by the bilinear transform s = (1 - z^-1) / (1 + z^-1).
// The final gain 1 / sqrt(1 + e^2) puts the ripple peaks at exactly unit
// gain, so a full-scale voice cannot clip in the 16-bit scratch block.
// Result: from 100 Hz up within 0.5 dB (the fundamentals searched for keep
// their level), -21 dB at 80 Hz, -42 dB at 60 Hz, -53 dB at 50 Hz. The
// sharpest section (damping 0.077 at 99 Hz) rings with a time constant of
// about 21 ms: a 120 Hz tone onset is within 0.5 dB after about 35 ms, a
// voiced onset is found in its first frame, and a DC step is gone (below
// 1 %) within about 60 ms.
//
// Every rate with a table gets its own design (8000, 16000, 24000, 32000,
// 44100 and 48000 Hz); at other rates the filter stays unconfigured and
// the core passes the input to the search unfiltered.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/IirFilter.h"

namespace zomirel {

constexpr int32_t kAgcClassifierSections = 3;
// The order IirFilter_Configure receives: two per section.
constexpr int32_t kAgcClassifierOrder = 2 * kAgcClassifierSections;
// Section tables: six values per section, then a final gain.
constexpr int32_t kAgcClassifierTableSize = 6 * kAgcClassifierSections + 1;
constexpr double kAgcClassifierEdgeHz = 100.0;
constexpr double kAgcClassifierRippleDb = 0.5;

// True for the rates that have a table.
bool AgcClassifierFilter_HasTable(int32_t rate);
// Writes the numerator and denominator section tables designed at `rate`
// (kAgcClassifierTableSize values each); false, nothing written, for a
// rate without a table.
bool AgcClassifierFilter_Design(int32_t rate, float* numerator, float* denominator);
// Configures the filter for the rate and channel count and clears its
// state; 0, or -1 (filter untouched) for a rate without a table or a
// channel count other than 1 and 2.
int32_t AgcClassifierFilter_Configure(IirFilter* filter, int32_t rate, int32_t channels);

}  // namespace zomirel
