// Routines shared by the concealment, merge, normal playout and time
// stretching: ramps, fades, pitch-peak search and the 4 kHz decimator.
// Factors are Q14 (16384 = 1.0) unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioMultiVector.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/AudioVector.h"

namespace zomirel {

class DspHelper {
 public:
  // Decimation filters (Q12) to 4 kHz from 8, 16, 32 and 48 kHz.
  static const int16_t kDownsample8kHzTbl[3];
  static const int16_t kDownsample16kHzTbl[5];
  static const int16_t kDownsample32kHzTbl[7];
  static const int16_t kDownsample48kHzTbl[7];

  // Scales by a factor that moves by `increment` (Q20) per sample, kept
  // within 0..16384; returns the final factor.
  static int RampSignal(const int16_t* input, size_t length, int factor, int increment, int16_t* output);
  static int RampSignal(int16_t* signal, size_t length, int factor, int increment);
  static int RampSignal(AudioVector* signal, size_t start_index, size_t length, int factor, int increment);
  // Every channel from the same start factor; the factor unchanged when the
  // range runs past the end.
  static int RampSignal(AudioMultiVector* signal, size_t start_index, size_t length, int factor, int increment);

  // Peaks of `data`, at the input rate (fs_mult = rate / 8000), refined by a
  // parabolic fit. With a single peak the value after the last one is read.
  static void PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult, size_t* peak_index,
                            int16_t* peak_value);
  static void ParabolicFit(int16_t* signal_points, int fs_mult, size_t* peak_index, int16_t* peak_value);

  // The lag in min_lag..max_lag with the smallest sum of absolute
  // differences over `length` samples; reads `max_lag` samples before
  // `signal`.
  static size_t MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag, size_t length,
                              int32_t* distortion_value);

  // out = f * in1 + (1 - f) * in2, f falling by factor_decrement per sample.
  static void CrossFade(const int16_t* input1, const int16_t* input2, size_t length, int16_t* mix_factor,
                        int16_t factor_decrement, int16_t* output);
  static void UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment, int16_t* output);
  // Fades from 1.0 down by mute_slope (Q20) per sample.
  static void MuteSignal(int16_t* signal, int mute_slope, size_t length);

  // Decimates to 4 kHz; the rate must be 8, 16, 32 or 48 kHz. Returns 0, or
  // -1 when the input is too short.
  static int DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length, int input_rate_hz,
                              bool compensate_delay, int16_t* output);
};

}  // namespace zomirel
