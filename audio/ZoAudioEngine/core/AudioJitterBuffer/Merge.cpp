/*
 * Joins newly decoded audio to the concealment that was covering a gap, so that the switch falls
 * where the two waveforms match. Process first extends the unplayed tail of the sync buffer with
 * fresh concealment, then compares levels, finds the splice point at 4 kHz and cross-fades each
 * channel there. The splice point is computed from channel 0 and reused for the others, which
 * keeps the channels in step. The start of the result overwrites the sync buffer's unplayed
 * samples, and the caller receives only what follows them. Gains are Q14, where 16384 means 1.0.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Merge.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DspHelper.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"

namespace zomirel {

// The expand and sync_buffer pointers are kept and used in later calls, so both objects must
// outlive this one. fs_mult_ is the rate relative to 8 kHz, 6 at 48000, and scales the lengths
// given in 8 kHz samples. expanded_ is built from num_channels_, so that member has to be declared
// before it in the class.
Merge::Merge(int fs_hz, size_t num_channels, Expand* expand, SyncBuffer* sync_buffer)
    : fs_hz_(fs_hz),
      num_channels_(num_channels),
      fs_mult_(fs_hz / 8000),
      timestamps_per_call_(static_cast<size_t>(fs_hz / 100)),
      expand_(expand),
      sync_buffer_(sync_buffer),
      expanded_(num_channels_) {
  std::memset(expanded_downsampled_, 0, sizeof(expanded_downsampled_));
  std::memset(input_downsampled_, 0, sizeof(input_downsampled_));
}

Merge::~Merge() = default;

// input is interleaved. mute_factors holds one Q14 gain per channel and is updated in place, so a
// fade-in not finished here can continue in later audio. Returns the new samples per channel,
// without those handed back to the sync buffer.
size_t Merge::Process(const int16_t* input, size_t input_length, int16_t* mute_factors, AudioMultiVector* output) {
  size_t old_length;
  size_t expand_period;
  const size_t expanded_length = GetExpandedSignal(&old_length, &expand_period);

  AudioMultiVector input_vector(num_channels_);
  input_vector.PushBackInterleaved(input, input_length);
  const size_t input_length_per_channel = input_vector.Size();

  size_t best_correlation_index = 0;
  size_t output_length = 0;
  std::vector<int16_t> input_channel(input_length_per_channel);
  // The analysis uses expanded_length samples; all of the old future is kept
  // for the part before the splice, which may lie beyond them.
  const size_t expanded_size = std::max(expanded_length, expanded_.Size());
  std::vector<int16_t> expanded_channel(expanded_size, 0);
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    input_vector[channel].CopyTo(input_length_per_channel, 0, input_channel.data());
    expanded_[channel].CopyTo(expanded_size, 0, expanded_channel.data());

    const int16_t new_mute_factor = SignalScaling(input_channel.data(), input_length_per_channel,
                                                  expanded_channel.data());
    // The gain so far is combined with the concealment's own: 16384 and 8192 give 8192. If
    // SignalScaling allows more, say 12000, the fade-in starts from there instead, and never above
    // 16384.
    int16_t* mute_factor = &mute_factors[channel];
    *mute_factor = static_cast<int16_t>((*mute_factor * expand_->MuteFactor(channel)) >> 14);
    if (new_mute_factor > *mute_factor) *mute_factor = std::min(new_mute_factor, static_cast<int16_t>(16384));

    if (channel == 0) {
      // The alignment comes from the first channel only.
      Downsample(input_channel.data(), input_length_per_channel, expanded_channel.data(), expanded_length);
      best_correlation_index = CorrelateAndPeakSearch(old_length, input_length_per_channel, expand_period);
    }

    // Layout: best_correlation_index samples of the old signal, then the decoded input. The
    // pointer is taken after the resize, since resizing may move the storage.
    temp_data_.resize(input_length_per_channel + best_correlation_index);
    int16_t* decoded_output = temp_data_.data() + best_correlation_index;

    // The overlap may not run past the analysed concealment or the decoded input. The comparison
    // comes before the subtraction because the unsigned difference would wrap when the splice
    // point lies beyond expanded_length.
    size_t interpolation_length = std::min(kMaxCorrelationLength * static_cast<size_t>(fs_mult_),
                                           expanded_length > best_correlation_index
                                               ? expanded_length - best_correlation_index
                                               : 0);
    interpolation_length = std::min(interpolation_length, input_length_per_channel);
    // The overlap is ramped in place because it still has to be cross-faded, while the rest goes
    // straight to the output, continuing from the gain the ramp ended with. The step is in Q20:
    // 4194 is 0.004, and at 48 kHz it becomes 699, so a rise from silence takes about 31 ms at
    // either rate.
    if (*mute_factor < 16384) {
      // Unmute at 0.004 per sample for 8 kHz, proportionally slower above.
      const int increment = 4194 / fs_mult_;
      *mute_factor = static_cast<int16_t>(
          DspHelper::RampSignal(input_channel.data(), interpolation_length, *mute_factor, increment));
      DspHelper::UnmuteSignal(&input_channel[interpolation_length], input_length_per_channel - interpolation_length,
                              mute_factor, increment, &decoded_output[interpolation_length]);
    } else {
      std::memmove(&decoded_output[interpolation_length], &input_channel[interpolation_length],
                   sizeof(int16_t) * (input_length_per_channel - interpolation_length));
    }

    // Overlap and mix linearly.
    const int16_t increment = static_cast<int16_t>(16384 / (interpolation_length + 1));
    // Dividing by the length plus one keeps both ends of the fade off the extremes. For 360
    // samples the step is 45, and the weight runs from 16339 down to 184.
    int16_t fade_factor = static_cast<int16_t>(16384 - increment);
    // The splice point can lie past the old signal. With 1212 samples and an index of 1300, 1212
    // are copied and 88 zeros fill the gap; the overlap is then empty, so nothing is read beyond
    // the end.
    const size_t kept = std::min(best_correlation_index, expanded_size);
    std::memmove(temp_data_.data(), expanded_channel.data(), sizeof(int16_t) * kept);
    std::fill(temp_data_.begin() + static_cast<ptrdiff_t>(kept),
              temp_data_.begin() + static_cast<ptrdiff_t>(best_correlation_index), 0);
    if (interpolation_length > 0) {
      DspHelper::CrossFade(&expanded_channel[best_correlation_index], input_channel.data(), interpolation_length,
                           &fade_factor, increment, decoded_output);
    }

    output_length = best_correlation_index + input_length_per_channel;
    if (channel == 0) output->AssertSize(output_length);
    (*output)[channel].OverwriteAt(temp_data_.data(), output_length, 0);
  }

  // The first old_length samples go back to the sync buffer's future.
  sync_buffer_->ReplaceAtIndex(*output, old_length, sync_buffer_->next_index());
  // The subtraction cannot wrap: CorrelateAndPeakSearch returns an index that, added to the input
  // length, reaches at least old_length.
  output->PopFront(old_length);
  return output_length - old_length;
}

// Counts samples over all channels together: 10 ms of 48 kHz stereo is 960.
size_t Merge::RequiredFutureSamples() { return static_cast<size_t>(fs_hz_ / 100) * num_channels_; }

size_t Merge::GetExpandedSignal(size_t* old_length, size_t* expand_period) {
  *old_length = sync_buffer_->FutureLength();
  expand_->SetParametersForMergeAfterExpand();

  constexpr size_t kMaxOldLength = 210 * kMaxSampleRate / 8000;
  // The cap depends on the highest rate, not the current one: 210 samples at 8 kHz, or 26.25 ms,
  // scaled to kMaxSampleRate.
  if (*old_length >= kMaxOldLength) {
    // Keep the start of what is left; the rest is concealment anyway.
    const size_t length_diff = *old_length - kMaxOldLength;
    sync_buffer_->InsertZerosAtIndex(length_diff, sync_buffer_->next_index());
    *old_length = kMaxOldLength;
  }

  AudioMultiVector expanded_temp(num_channels_);
  expand_->Process(&expanded_temp);
  *expand_period = expanded_temp.Size();

  expanded_.Clear();
  expanded_.PushBackFromIndex(*sync_buffer_, sync_buffer_->next_index());
  // Repeat the concealment to have enough to correlate with.
  const size_t required_length = static_cast<size_t>((120 + 80 + 2) * fs_mult_);
  // At 48 kHz 1212 samples are needed. With 240 left over and a period of 500, two repeats give
  // 1240 and the last 28 are cut. The period must not be empty, or the loop would make no
  // progress.
  if (expanded_.Size() < required_length) {
    while (expanded_.Size() < required_length) expanded_.PushBack(expanded_temp);
    expanded_.PopBack(expanded_.Size() - required_length);
  }
  return required_length;
}

// Returns the Q14 gain that brings the input down to the concealment's level, judged over at most
// the first 8 ms. An input that is no louder gets 16384, as it needs no lowering.
int16_t Merge::SignalScaling(const int16_t* input, size_t input_length, const int16_t* expanded_signal) const {
  const size_t mod_input_length = std::min(static_cast<size_t>(64 * fs_mult_), input_length);
  if (mod_input_length == 0) return 16384;  // nothing decoded to compare
  const int32_t limit = std::numeric_limits<int32_t>::max() / static_cast<int32_t>(mod_input_length);

  const int16_t expanded_max = WebRtcSpl_MaxAbsValueW16(expanded_signal, mod_input_length);
  // Shifts each product just enough for the sum to fit 32 bits. At 48 kHz, 384 samples allow
  // 5592405 per product; a peak of 32767 gives a factor of 191 and therefore a shift of 8.
  int32_t factor = (expanded_max * expanded_max) / limit;
  const int expanded_shift = factor == 0 ? 0 : 31 - WebRtcSpl_NormW32(factor);
  int32_t energy_expanded =
      WebRtcSpl_DotProductWithScale(expanded_signal, expanded_signal, mod_input_length, expanded_shift);

  const int16_t input_max = WebRtcSpl_MaxAbsValueW16(input, mod_input_length);
  factor = (input_max * input_max) / limit;
  const int input_shift = factor == 0 ? 0 : 31 - WebRtcSpl_NormW32(factor);
  int32_t energy_input = WebRtcSpl_DotProductWithScale(input, input, mod_input_length, input_shift);

  // The energies can only be compared at the same scale, so the one shifted less is shifted by the
  // difference.
  if (input_shift > expanded_shift) {
    energy_expanded = energy_expanded >> (input_shift - expanded_shift);
  } else {
    energy_input = energy_input >> (expanded_shift - input_shift);
  }

  if (energy_input > energy_expanded) {
    // sqrt(expanded / input) in Q14, the input normalised to 14 bits.
    const int16_t temp_shift = static_cast<int16_t>(WebRtcSpl_NormW32(energy_input) - 17);
    energy_input = SplShiftW32(energy_input, -temp_shift);
    energy_expanded = SplShiftW32(energy_expanded, -(temp_shift + 14));
    // energy_input is above a non-negative value here, so it was not zero. A Q14 quotient of 4096,
    // a quarter, becomes 67108864 after the shift, and its root is 8192: a quarter of the energy
    // is half the amplitude.
    return static_cast<int16_t>(WebRtcSpl_SqrtFloor(SplShiftLeft(energy_expanded / energy_input, 14)));
  }
  return 16384;
}

void Merge::Downsample(const int16_t* input, size_t input_length, const int16_t* expanded_signal,
                       size_t expanded_length) {
  const int16_t* coefficients;
  size_t num_coefficients;
  const int decimation_factor = fs_hz_ / 4000;
  const size_t length_limit = static_cast<size_t>(fs_hz_ / 100);
  switch (fs_hz_) {
    case 8000:
      coefficients = DspHelper::kDownsample8kHzTbl;
      num_coefficients = 3;
      break;
    case 16000:
      coefficients = DspHelper::kDownsample16kHzTbl;
      num_coefficients = 5;
      break;
    case 32000:
      coefficients = DspHelper::kDownsample32kHzTbl;
      num_coefficients = 7;
      break;
    default:
      coefficients = DspHelper::kDownsample48kHzTbl;
      num_coefficients = 7;
      break;
  }
  // The filter also reads the samples before its current position, so it starts far enough in to
  // have a full history.
  const size_t signal_offset = num_coefficients - 1;
  WebRtcSpl_DownsampleFast(&expanded_signal[signal_offset], expanded_length - signal_offset, expanded_downsampled_,
                           kExpandDownsampLength, coefficients, num_coefficients, decimation_factor, 0);
  if (input_length <= length_limit) {
    // Too short for 40 values: what there is, then zeros.
    const size_t temp_len = input_length > signal_offset ? input_length - signal_offset : 0;
    // Ten ms at 48 kHz is 480 samples: 474 remain after the offset, giving 39 values and one zero.
    const size_t downsamp_temp_len = std::min(temp_len / static_cast<size_t>(decimation_factor), kInputDownsampLength);
    if (downsamp_temp_len > 0) {
      WebRtcSpl_DownsampleFast(&input[signal_offset], temp_len, input_downsampled_, downsamp_temp_len, coefficients,
                               num_coefficients, decimation_factor, 0);
    }
    std::memset(&input_downsampled_[downsamp_temp_len], 0,
                sizeof(int16_t) * (kInputDownsampLength - downsamp_temp_len));
  } else {
    WebRtcSpl_DownsampleFast(&input[signal_offset], input_length - signal_offset, input_downsampled_,
                             kInputDownsampLength, coefficients, num_coefficients, decimation_factor, 0);
  }
}

size_t Merge::CorrelateAndPeakSearch(size_t start_position, size_t input_length, size_t expand_period) const {
  // Lags are counted at 4 kHz, so a max_lag of 720 at 48 kHz becomes 61 positions.
  const size_t stop_position_downsamp =
      std::min(kMaxCorrelationLength, expand_->max_lag() / static_cast<size_t>(fs_mult_ * 2) + 1);
  int32_t correlation[kMaxCorrelationLength];
  CrossCorrelationWithAutoShift(input_downsampled_, expanded_downsampled_, kInputDownsampLength,
                                stop_position_downsamp, 1, correlation);

  // To 16 bits, with room on both sides for the peak search; one zero more
  // at the end for the value the single-peak fit reads after its range.
  const size_t pad_length = expand_->overlap_length() - 1;
  const size_t correlation_buffer_size = 2 * pad_length + kMaxCorrelationLength;
  std::vector<int16_t> correlation16(correlation_buffer_size + 1, 0);
  int16_t* correlation_ptr = &correlation16[pad_length];
  const int32_t max_correlation = WebRtcSpl_MaxAbsValueW32(correlation, stop_position_downsamp);
  // Brings the largest value down to 14 bits and leaves smaller ones alone. A maximum of 1000000
  // has 20 bits, so the shift is 6 and the result 15625.
  const int norm_shift = std::max(0, 17 - WebRtcSpl_NormW32(max_correlation));
  WebRtcSpl_VectorBitShiftW32ToW16(correlation_ptr, stop_position_downsamp, correlation, norm_shift);

  // The result must end no earlier than 10 ms plus the overlap, and no
  // earlier than what is left in the sync buffer.
  size_t start_index = timestamps_per_call_ + expand_->overlap_length();
  start_index = std::max(start_position, start_index);
  // The decoded input supplies part of the required length, and the splice point must supply the
  // rest. If 600 samples are needed and the input has 480, the search starts at 120, which is
  // position 10 at 4 kHz for a 48 kHz stream.
  start_index = input_length > start_index ? 0 : start_index - input_length;
  const size_t start_index_downsamp = start_index / static_cast<size_t>(fs_mult_ * 2);

  size_t best_correlation_index = 0;
  // A start beyond the correlations leaves no peak to search: the index is
  // then pushed forward by whole periods below.
  if (start_index_downsamp + 1 < kMaxCorrelationLength + pad_length) {
    // Starting later moves the search window towards the buffer's end, so its length is cut to
    // stay within the padding.
    const size_t modified_stop_pos =
        std::min(stop_position_downsamp, kMaxCorrelationLength + pad_length - start_index_downsamp);
    int16_t best_correlation;
    DspHelper::PeakDetection(&correlation_ptr[start_index_downsamp], modified_stop_pos, 1, fs_mult_,
                             &best_correlation_index, &best_correlation);
  }
  // The peak was counted from the start of the search, so that offset is added back at the full
  // rate.
  best_correlation_index += start_index;

  while (best_correlation_index + input_length < timestamps_per_call_ + expand_->overlap_length() ||
         best_correlation_index + input_length < start_position) {
    best_correlation_index += expand_period;
  }
  return best_correlation_index;
}

}  // namespace zomirel
