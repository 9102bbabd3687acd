// Large filter engine for 16-bit PCM: the IIR filter object's modes widened
// to long coefficient arrays, plus long FIR filters run in the time domain
// or by FFT fast convolution (overlap-save), with one filter or two filters
// that turn one input into a stereo pair, and a linear crossfade from the
// old to the new filter when the taps are replaced.
//
// Modes (T time domain, F FFT overlap-save, "pair" interleaved stereo):
//   -7  stereo: F, pair in, pair out; out first = in second through h1,
//       out second = in first through h2
//   -6  mono: T, pair out (h1 first, h2 second), crossfade on tap change
//   -5  mono: F, pair out (h1 first, h2 second), crossfade on tap change
//   -4  stereo: F, first sample of each pair only; pair out (h1, h2)
//   -3  stereo: T, first channel through h1, second through h2, crossfade
//   -2  mono: F through h1; stereo: as -7 with crossfade
//   -1  T through h1 (each channel with its own history)
//    0  direct-form IIR (h1 = b, a), per channel
//    1  second-order sections, per channel
//    2  mono moving average of tapCount1 samples
//
// Use: allocate on the heap (about 5 MB), ConvolutionFilter_Reset, write
// taps, counts, channels and mode, ConvolutionFilter_Configure, then
// blocks. FFT modes: new taps of the same count and Configure again
// crossfade the next frame. Time-domain modes: ConvolutionFilter_UpdateTaps
// before writing new taps of the same count crossfades the next block.
#pragma once

#include <cstdint>

#include "modules/libAecmaec/RealFft.h"
#include "modules/libAecmaec/SampleBuffer16.h"

namespace zomirel {

constexpr int32_t kConvHistory = 33824;
constexpr int32_t kConvOutHistory = 2156;
constexpr int32_t kConvSectionState = 1250;
constexpr int32_t kConvMaxFft = 16384;
constexpr int32_t kConvSpectrum = 65536;
constexpr int32_t kConvTaps1 = 100250;
constexpr int32_t kConvTaps2 = 101500;
constexpr int32_t kConvMaxBlock = 1056;
constexpr int32_t kConvDenominator = 1250;
constexpr int32_t kConvMaxSections = 250;
constexpr int32_t kConvNoRing = -12345;
// Returned (nothing written) for configurations and blocks beyond the
// engine's arrays, and for modes or channel counts outside the table.
constexpr int32_t kConvBadArgument = -1;

struct ConvolutionFilter {
  int16_t xHist[kConvHistory];
  int32_t maIndex;
  int32_t maSum;
  float yHist[kConvOutHistory];
  float sosX[kConvSectionState];
  float sosY[kConvSectionState];
  int16_t xHistR[kConvHistory];
  float yHistR[kConvOutHistory];
  float sosXR[kConvSectionState];
  float sosYR[kConvSectionState];
  SampleBuffer16 inRing;
  SampleBuffer16 outRing;
  RealFftState fft;
  float specA[kConvSpectrum];
  float specB[kConvSpectrum];
  float frame0[kConvSpectrum];
  float frame1[kConvSpectrum];
  float out1[kConvSpectrum];
  float out2[kConvSpectrum];
  float out1Old[kConvSpectrum];
  float out2Old[kConvSpectrum];
  int32_t fftSize;
  int32_t hop;
  float specAOld[kConvSpectrum];
  float specBOld[kConvSpectrum];
  float h1Old[kConvTaps1];
  float h2Old[kConvTaps1];
  int16_t xHistOld[kConvHistory];
  int16_t xHistROld[kConvHistory];
  int32_t prevFftSize;
  int32_t prevTapCount;
  int32_t crossfadePending;
  float h1[kConvTaps1];
  float a[kConvDenominator];
  int32_t ringSizeMarker;
  int32_t tapCount1;
  int32_t na;
  int32_t order;
  int32_t sections;
  int32_t sectionOrder;
  float h2[kConvTaps2];
  int32_t tapCount2;
  int32_t channels;
  int32_t mode;
};

void ConvolutionFilter_Reset(ConvolutionFilter* f);
// Prepares the FFT modes from the taps, counts, channels and mode. 0, or
// kConvBadArgument when the taps need a transform above 16384 points.
int32_t ConvolutionFilter_Configure(ConvolutionFilter* f);
// Arms the time-domain crossfade; call before writing new taps.
void ConvolutionFilter_UpdateTaps(ConvolutionFilter* f);
// One block of `samples` values over all channels; the output holds as many
// (twice as many for mono modes -6 and -5). 0, or kConvBadArgument with
// nothing written.
int32_t ConvolutionFilter_Process(ConvolutionFilter* f, const int16_t* input, int32_t samples, int16_t* output);

}  // namespace zomirel
