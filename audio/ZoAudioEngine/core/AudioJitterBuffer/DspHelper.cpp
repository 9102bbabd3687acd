/*
 * Fixed-point building blocks for gains, fades, pitch search and decimation, with no state of
 * their own. Gains are passed in Q14, while the ramps accumulate in Q20 so that slopes far below
 * one Q14 unit per sample still add up. RampSignal, CrossFade and UnmuteSignal hand back the gain
 * they ended on, so a caller can carry it into the next block. PeakDetection expects data at 4 kHz
 * resolution and uses ParabolicFit to place each maximum on the finer grid of the input rate.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DspHelper.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/NetEqTables.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"
#include "basic/utils/zog_logger.h"

namespace zomirel {

// The taps of each filter add up to about 4096, 1.0 in Q12, so a steady level passes nearly
// unchanged: here 1229 + 1638 + 1229 = 4096.
const int16_t DspHelper::kDownsample8kHzTbl[3] = {1229, 1638, 1229};
const int16_t DspHelper::kDownsample16kHzTbl[5] = {614, 819, 1229, 819, 614};
const int16_t DspHelper::kDownsample32kHzTbl[7] = {584, 512, 625, 667, 625, 512, 584};
const int16_t DspHelper::kDownsample48kHzTbl[7] = {1019, 390, 427, 440, 427, 390, 1019};

int DspHelper::RampSignal(const int16_t* input, size_t length, int factor, int increment, int16_t* output) {
  // Q14 to Q20, plus half a Q14 unit for rounding. With an increment of -32 a factor of 16384 is
  // still 16384 after one sample and 16383 after two.
  int factor_q20 = (factor << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    // The gain is applied before it is stepped, so the first sample gets exactly the factor passed
    // in. Each sample is read before it is written, which lets the in-place overload share this
    // loop.
    output[i] = static_cast<int16_t>((factor * input[i] + 8192) >> 14);
    factor_q20 = std::max(factor_q20 + increment, 0);
    factor = std::min(factor_q20 >> 6, 16384);
  }
  return factor;
}

int DspHelper::RampSignal(int16_t* signal, size_t length, int factor, int increment) {
  return RampSignal(signal, length, factor, increment, signal);
}

int DspHelper::RampSignal(AudioVector* signal, size_t start_index, size_t length, int factor, int increment) {
  int factor_q20 = (factor << 6) + 32;
  for (size_t i = start_index; i < start_index + length; ++i) {
    (*signal)[i] = static_cast<int16_t>((factor * (*signal)[i] + 8192) >> 14);
    factor_q20 = std::max(factor_q20 + increment, 0);
    factor = std::min(factor_q20 >> 6, 16384);
  }
  return factor;
}

int DspHelper::RampSignal(AudioMultiVector* signal, size_t start_index, size_t length, int factor, int increment) {
  if (start_index + length > signal->Size()) return factor;
  int end_factor = 0;
  for (size_t channel = 0; channel < signal->Channels(); ++channel) {
    end_factor = RampSignal(&(*signal)[channel], start_index, length, factor, increment);
  }
  return end_factor;
}

void DspHelper::PeakDetection(int16_t* data, size_t data_length, size_t num_peaks, int fs_mult, size_t* peak_index,
                              int16_t* peak_value) {
  size_t min_index = 0;
  size_t max_index = 0;
  for (size_t i = 0; i < num_peaks; ++i) {
    if (num_peaks == 1) {
      // The fit at the last index reads one value past the searched range.
      data_length++;
    }
    peak_index[i] = WebRtcSpl_MaxIndexW16(data, data_length - 1);
    if (i != num_peaks - 1) {
      // The range to clear is taken now because the fit below overwrites peak_index with the
      // scaled position. Clearing two values on each side keeps the next pass from finding the
      // same peak again.
      min_index = peak_index[i] > 2 ? peak_index[i] - 2 : 0;
      max_index = std::min(data_length - 1, peak_index[i] + 2);
    }
    // The fit needs a neighbour on both sides. Index 0 has none before it, and at the last
    // searched index the value after it was not searched and may be larger, so both are handled
    // apart.
    if (peak_index[i] != 0 && peak_index[i] != data_length - 2) {
      ParabolicFit(&data[peak_index[i] - 1], fs_mult, &peak_index[i], &peak_value[i]);
    } else if (peak_index[i] == data_length - 2) {
      if (data[peak_index[i]] > data[peak_index[i] + 1]) {
        ParabolicFit(&data[peak_index[i] - 1], fs_mult, &peak_index[i], &peak_value[i]);
      } else {
        peak_value[i] = static_cast<int16_t>((data[peak_index[i]] + data[peak_index[i] + 1]) >> 1);
        peak_index[i] = (peak_index[i] * 2 + 1) * static_cast<size_t>(fs_mult);
      }
    } else {
      peak_value[i] = data[peak_index[i]];
      peak_index[i] = peak_index[i] * 2 * static_cast<size_t>(fs_mult);
    }
    if (i != num_peaks - 1) WebRtcSpl_MemSetW16(&data[min_index], 0, max_index - min_index + 1);
  }
}

void DspHelper::ParabolicFit(int16_t* signal_points, int fs_mult, size_t* peak_index, int16_t* peak_value) {
  uint16_t fit_index[13];
  if (fs_mult == 1) {
    const uint16_t rows[] = {0, 8, 16};
    std::copy(std::begin(rows), std::end(rows), fit_index);
  } else if (fs_mult == 2) {
    const uint16_t rows[] = {0, 4, 8, 12, 16};
    std::copy(std::begin(rows), std::end(rows), fit_index);
  } else if (fs_mult == 4) {
    const uint16_t rows[] = {0, 2, 4, 6, 8, 10, 12, 14, 16};
    std::copy(std::begin(rows), std::end(rows), fit_index);
  } else {
    const uint16_t rows[] = {0, 1, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16};
    std::copy(std::begin(rows), std::end(rows), fit_index);
  }
  const auto& table = kNetEqParabolaCoefficients;
  // For a parabola through the points at t = 0, 1 and 2, num is twice the linear and den twice the
  // quadratic coefficient, so the top lies at t = -num / (2 * den). A table row holds 240 * t, 128
  // * t^2 and 128 * t. The points 900, 1000, 100 give num 1200 and den -1000, top at 0.6; row
  // {120, 32, 64} then yields (-32000 + 76800 + 230400) / 256 = 1075.
  const int num = (signal_points[0] * -3) + (signal_points[1] * 4) - signal_points[2];
  const int den = signal_points[0] + (signal_points[1] * -2) + signal_points[2];
  const int temp = num * 120;
  int flag = 1;
  const int16_t stp = static_cast<int16_t>(table[fit_index[fs_mult]][0] - table[fit_index[fs_mult - 1]][0]);
  const int16_t strt = static_cast<int16_t>((table[fit_index[fs_mult]][0] + table[fit_index[fs_mult - 1]][0]) / 2);
  int16_t lmt;
  if (temp < -den * strt) {
    lmt = static_cast<int16_t>(strt - stp);
    while (flag) {
      // Each step moves one output position away from the middle point. Stopping at fs_mult keeps
      // the row index inside the table and the shift within half an input step.
      if (flag == fs_mult || temp > -den * lmt) {
        const auto& row = table[fit_index[fs_mult - flag]];
        *peak_value = static_cast<int16_t>((den * row[1] + num * row[2] + signal_points[0] * 256) / 256);
        *peak_index = *peak_index * 2 * static_cast<size_t>(fs_mult) - static_cast<size_t>(flag);
        flag = 0;
      } else {
        flag++;
        lmt = static_cast<int16_t>(lmt - stp);
      }
    }
  } else if (temp > -den * (strt + stp)) {
    lmt = static_cast<int16_t>(strt + 2 * stp);
    while (flag) {
      if (flag == fs_mult || temp < -den * lmt) {
        const auto& row = table[fit_index[fs_mult + flag]];
        *peak_value = static_cast<int16_t>((den * row[1] + num * row[2] + signal_points[0] * 256) / 256);
        *peak_index = *peak_index * 2 * static_cast<size_t>(fs_mult) + static_cast<size_t>(flag);
        flag = 0;
      } else {
        flag++;
        lmt = static_cast<int16_t>(lmt + stp);
      }
    }
  } else {
    *peak_value = signal_points[1];
    *peak_index = *peak_index * 2 * static_cast<size_t>(fs_mult);
  }
}

size_t DspHelper::MinDistortion(const int16_t* signal, size_t min_lag, size_t max_lag, size_t length,
                                int32_t* distortion_value) {
  size_t best_index = 0;
  int32_t min_distortion = INT32_MAX;
  for (size_t lag = min_lag; lag <= max_lag; ++lag) {
    int32_t sum_diff = 0;
    const int16_t* earlier = signal - lag;
    for (size_t j = 0; j < length; ++j) sum_diff += std::abs(signal[j] - earlier[j]);
    // The strict comparison keeps the smaller of two equal lags. An empty lag range returns 0 with
    // INT32_MAX as distortion.
    if (sum_diff < min_distortion) {
      min_distortion = sum_diff;
      best_index = lag;
    }
  }
  *distortion_value = min_distortion;
  return best_index;
}

void DspHelper::CrossFade(const int16_t* input1, const int16_t* input2, size_t length, int16_t* mix_factor,
                          int16_t factor_decrement, int16_t* output) {
  int16_t factor = *mix_factor;
  // Both weights move by the same amount in opposite directions, so they keep adding up to 16384.
  int16_t complement = static_cast<int16_t>(16384 - factor);
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>((factor * input1[i] + complement * input2[i] + 8192) >> 14);
    factor = static_cast<int16_t>(factor - factor_decrement);
    complement = static_cast<int16_t>(complement + factor_decrement);
  }
  *mix_factor = factor;
}

void DspHelper::UnmuteSignal(const int16_t* input, size_t length, int16_t* factor, int increment, int16_t* output) {
  uint16_t factor_16b = static_cast<uint16_t>(*factor);
  // Same Q20 stepping as RampSignal. A negative increment fades down instead, which Expand uses to
  // fade out its background noise.
  int32_t factor_32b = (static_cast<int32_t>(factor_16b) << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    output[i] = static_cast<int16_t>((factor_16b * input[i] + 8192) >> 14);
    factor_32b = std::max(factor_32b + increment, 0);
    factor_16b = static_cast<uint16_t>(std::min(16384, factor_32b >> 6));
  }
  *factor = static_cast<int16_t>(factor_16b);
}

void DspHelper::MuteSignal(int16_t* signal, int mute_slope, size_t length) {
  // There is no floor at 0 here: the slope times the length has to stay below about 1048608 for
  // the gain not to turn negative.
  int32_t factor = (16384 << 6) + 32;
  for (size_t i = 0; i < length; ++i) {
    signal[i] = static_cast<int16_t>(((factor >> 6) * signal[i] + 8192) >> 14);
    factor -= mute_slope;
  }
}

int DspHelper::DownsampleTo4kHz(const int16_t* input, size_t input_length, size_t output_length, int input_rate_hz,
                                bool compensate_delay, int16_t* output) {
  const int16_t* coefficients;
  size_t taps;
  int factor;
  size_t delay;
  switch (input_rate_hz) {
    case 8000:
      coefficients = kDownsample8kHzTbl;
      taps = 3;
      factor = 2;
      delay = 2;
      break;
    case 16000:
      coefficients = kDownsample16kHzTbl;
      taps = 5;
      factor = 4;
      delay = 3;
      break;
    case 32000:
      coefficients = kDownsample32kHzTbl;
      taps = 7;
      factor = 8;
      delay = 4;
      break;
    case 48000:
      coefficients = kDownsample48kHzTbl;
      taps = 7;
      factor = 12;
      delay = 4;
      break;
    default:
      ZOC_LOGE("%s unsupported rate %d", "AudioEngine:DspHelper", input_rate_hz);
      assert(false);
      return -1;
  }
  if (!compensate_delay) delay = 0;
  if (input_length < taps) return -1;
  // The filter looks back taps - 1 samples, so the start moves forward by that many and the length
  // shrinks to match.
  return WebRtcSpl_DownsampleFast(&input[taps - 1], input_length - taps + 1, output, output_length, coefficients,
                                  taps, factor, delay);
}

}  // namespace zomirel
