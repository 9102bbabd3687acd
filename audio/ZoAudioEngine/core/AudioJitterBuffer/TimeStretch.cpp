/*
 * Finds the pitch period of a block and measures how alike two neighbouring periods are, then
 * leaves the splice to the subclass. Process runs the steps in a fixed order: downsampling and
 * AutoCorrelation fill member buffers, the correlation peak gives the period, and the energies of
 * the two periods feed SpeechDetection. That verdict chooses between a measured correlation and
 * the subclass's own values for passive speech. Since the work buffers are members, one object
 * cannot process two blocks at the same time.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/TimeStretch.h"

#include <algorithm>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DspHelper.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"

namespace zomirel {

TimeStretch::TimeStretch(int sample_rate_hz, size_t num_channels, const BackgroundNoise& background_noise)
    : sample_rate_hz_(sample_rate_hz),
      fs_mult_(sample_rate_hz / 8000),
      num_channels_(num_channels),
      background_noise_(background_noise) {}

TimeStretch::~TimeStretch() = default;

TimeStretch::ReturnCodes TimeStretch::Process(const int16_t* input, size_t input_len, bool fast_mode,
                                              AudioMultiVector* output, size_t* length_change_samples) {
  // 120 samples at 8 kHz, scaled to the rate: at 48 kHz fs_mult_ is 6 and this is 720.
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult_ * 120);  // 15 ms

  const int16_t* signal;
  std::vector<int16_t> signal_array;
  size_t signal_len;
  if (num_channels_ == 1) {
    signal = input;
    signal_len = input_len;
  } else {
    signal_len = input_len / num_channels_;
    signal_array.resize(signal_len);
    // Takes the master channel out of the interleaved input; the pitch search needs a contiguous
    // signal.
    for (size_t i = 0, j = master_channel_; i < signal_len; ++i, j += num_channels_) signal_array[i] = input[j];
    signal = signal_array.data();
  }

  max_input_value_ = WebRtcSpl_MaxAbsValueW16(signal, signal_len);
  DspHelper::DownsampleTo4kHz(signal, signal_len, kDownsampledLen, sample_rate_hz_, true, downsampled_input_);
  AutoCorrelation();

  size_t peak_index;
  int16_t peak_value;
  DspHelper::PeakDetection(auto_correlation_, kCorrelationLen, 1, fs_mult_, &peak_index, &peak_value);
  // The lags start at 10 at 4 kHz.
  peak_index += kMinLag * static_cast<size_t>(fs_mult_) * 2;

  // Square sums of peak_index samples must not overflow.
  int scaling = 31 - WebRtcSpl_NormW32(max_input_value_ * max_input_value_) -
                WebRtcSpl_NormW32(static_cast<int32_t>(peak_index));
  // Example: a peak of 32767 has norm 0 and a period of 160 has norm 23, so scaling is 31 - 0 - 23
  // = 8. Then 160 * 2^30 / 2^8 is about 671 million and fits 31 bits.
  scaling = std::max(0, scaling);

  // One period ending at 15 ms and the one starting there.
  const int16_t* vec1 = &signal[fs_mult_120 - peak_index];
  // The period must not exceed 15 ms, or vec1 would start before the input, and the input must
  // reach a full period past 15 ms for vec2.
  const int16_t* vec2 = &signal[fs_mult_120];
  const int32_t vec1_energy = WebRtcSpl_DotProductWithScale(vec1, vec1, peak_index, scaling);
  const int32_t vec2_energy = WebRtcSpl_DotProductWithScale(vec2, vec2, peak_index, scaling);
  int32_t cross_corr = WebRtcSpl_DotProductWithScale(vec1, vec2, peak_index, scaling);

  const bool active_speech = SpeechDetection(vec1_energy, vec2_energy, peak_index, scaling);

  int16_t best_correlation;
  if (!active_speech) {
    SetParametersForPassiveSpeech(signal_len, &best_correlation, &peak_index);
  } else {
    // cross_corr / sqrt(vec1_energy * vec2_energy) in Q14.
    int energy1_scale = std::max(0, 16 - WebRtcSpl_NormW32(vec1_energy));
    const int energy2_scale = std::max(0, 16 - WebRtcSpl_NormW32(vec2_energy));
    // The root halves the number of shifts its operand carries, so the total must be even: 5 + 4
    // becomes 6 + 4, and the root then carries exactly 5.
    if ((energy1_scale + energy2_scale) & 1) energy1_scale += 1;  // an even total for the root
    const int16_t vec1_energy_int16 = static_cast<int16_t>(vec1_energy >> energy1_scale);
    const int16_t vec2_energy_int16 = static_cast<int16_t>(vec2_energy >> energy2_scale);
    const int16_t sqrt_energy_prod = static_cast<int16_t>(WebRtcSpl_SqrtFloor(vec1_energy_int16 * vec2_energy_int16));
    const int temp_scale = 14 - (energy1_scale + energy2_scale) / 2;
    cross_corr = SplShiftW32(cross_corr, -temp_scale);
    // Periods in opposite phase give a negative value, which counts as no likeness at all.
    cross_corr = std::max(0, cross_corr);
    best_correlation = static_cast<int16_t>(WebRtcSpl_DivW32W16(cross_corr, sqrt_energy_prod));
    // The energies and the root are rounded down, so the quotient can slightly exceed 1.0, which
    // is 16384 in Q14.
    best_correlation = std::min(static_cast<int16_t>(16384), best_correlation);
  }

  const ReturnCodes result =
      CheckCriteriaAndStretch(input, input_len, peak_index, best_correlation, active_speech, fast_mode, output);
  *length_change_samples = (result == kSuccess || result == kSuccessLowEnergy) ? peak_index : 0;
  return result;
}

void TimeStretch::AutoCorrelation() {
  int32_t auto_corr[kCorrelationLen];
  // Compares the 50 samples from index 60 with windows starting at 50, 49 and so on down to 1,
  // which are the lags 10 to 59.
  CrossCorrelationWithAutoShift(&downsampled_input_[kMaxLag], &downsampled_input_[kMaxLag - kMinLag],
                                kCorrelationLen, kMaxLag - kMinLag, -1, auto_corr);
  const int32_t max_corr = WebRtcSpl_MaxAbsValueW32(auto_corr, kCorrelationLen);
  // Leaves at most 14 bits of magnitude: a maximum of 1000000 has norm 11, is shifted by 6 and
  // becomes 15625.
  const int scaling = std::max(0, 17 - WebRtcSpl_NormW32(max_corr));
  WebRtcSpl_VectorBitShiftW32ToW16(auto_correlation_, kCorrelationLen, auto_corr, scaling);
}

bool TimeStretch::SpeechDetection(int32_t vec1_energy, int32_t vec2_energy, size_t peak_index, int scaling) const {
  // Speech when the mean energy of the two periods exceeds 8 times the
  // background noise: (e1 + e2) / 16 > peak_index * noise.
  int32_t left_side = static_cast<int32_t>((static_cast<int64_t>(vec1_energy) + vec2_energy) / 16);
  // Until the noise estimate is initialized, a fixed level stands in for it.
  int32_t right_side = background_noise_.initialized() ? background_noise_.Energy(master_channel_) : 75000;
  // Reduces the noise energy to 15 bits so that the product with the period fits 32 bits; the left
  // side is shifted equally to keep the comparison fair.
  const int right_scale = std::max(0, 16 - WebRtcSpl_NormW32(right_side));
  left_side = left_side >> right_scale;
  right_side = SplMul(static_cast<int32_t>(peak_index), right_side >> right_scale);

  // The energies carry 2 * scaling shifts.
  if (WebRtcSpl_NormW32(left_side) < 2 * scaling) {
    // Shifts the left side up as far as it can go and takes the rest from the right. With 8 shifts
    // due and room for 5, the right side goes down by 3.
    const int temp_scale = WebRtcSpl_NormW32(left_side);
    left_side = SplShiftLeft(left_side, temp_scale);
    right_side = right_side >> (2 * scaling - temp_scale);
  } else {
    left_side = SplShiftLeft(left_side, 2 * scaling);
  }
  return left_side > right_side;
}

}  // namespace zomirel
