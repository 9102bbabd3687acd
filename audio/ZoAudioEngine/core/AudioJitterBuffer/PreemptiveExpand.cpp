/*
 * Inserts a piece one pitch period long by cross-fading back to audio just heard. Process rejects
 * unsuitable blocks and hands the others to the base class TimeStretch, whose findings come back
 * through the two overrides. These read the played length that Process stored, so one object must
 * not process two blocks at once.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/PreemptiveExpand.h"

#include <algorithm>

namespace zomirel {

namespace {
constexpr size_t k15ms = 120;  // at 8 kHz
}  // namespace

TimeStretch::ReturnCodes PreemptiveExpand::Process(const int16_t* input, size_t input_length,
                                                   size_t old_data_length, AudioMultiVector* output,
                                                   size_t* length_change_samples) {
  old_data_length_per_channel_ = old_data_length;
  // The channel test comes first to keep the divisions valid. At 16 kHz a block needs (2 * 120 -
  // 1) * 2 = 478 samples per channel.
  if (num_channels_ == 0 || input_length / num_channels_ < (2 * k15ms - 1) * static_cast<size_t>(fs_mult_) ||
      old_data_length + overlap_samples_ >= input_length / num_channels_) {
    output->PushBackInterleaved(input, input_length);
    *length_change_samples = 0;
    return kError;
  }
  return TimeStretch::Process(input, input_length, false, output, length_change_samples);
}

// The zero correlation does not prevent insertion, since CheckCriteriaAndStretch accepts a block
// without speech whatever its value.
void PreemptiveExpand::SetParametersForPassiveSpeech(size_t input_length, int16_t* best_correlation,
                                                     size_t* peak_index) const {
  *best_correlation = 0;
  // Never insert more than the samples not yet played.
  *peak_index = std::min(*peak_index, input_length - old_data_length_per_channel_);
}

TimeStretch::ReturnCodes PreemptiveExpand::CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                                                   size_t peak_index, int16_t best_correlation,
                                                                   bool active_speech, bool /*fast_mode*/,
                                                                   AudioMultiVector* output) const {
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult_) * k15ms;
  // Strong correlation with at least 15 ms of new data, or no speech.
  if ((best_correlation > kCorrelationThreshold && old_data_length_per_channel_ <= fs_mult_120) || !active_speech) {
    // With 480 mono samples at 16 kHz, 80 played and a shift of 80, this is max(80, 240) = 240.
    // The output takes input 0 to 319, its last 80 samples fade into input 160 to 239, and input
    // 240 to 479 follows, making 560.
    const size_t unmodified_length = std::max(old_data_length_per_channel_, fs_mult_120);
    output->PushBackInterleaved(input, (unmodified_length + peak_index) * num_channels_);
    AudioMultiVector temp_vector(num_channels_);
    // The piece ends right before the sample at unmodified_length, where the rest resumes, so the
    // join is continuous.
    temp_vector.PushBackInterleaved(&input[(unmodified_length - peak_index) * num_channels_],
                                    peak_index * num_channels_);
    output->CrossFade(temp_vector, peak_index);
    output->PushBackInterleaved(&input[unmodified_length * num_channels_],
                                input_length - unmodified_length * num_channels_);
    return active_speech ? kSuccess : kSuccessLowEnergy;
  }
  output->PushBackInterleaved(input, input_length);
  return kNoStretch;
}

std::unique_ptr<PreemptiveExpand> PreemptiveExpandFactory::Create(int sample_rate_hz, size_t num_channels,
                                                                  const BackgroundNoise& background_noise,
                                                                  size_t overlap_samples) const {
  return std::make_unique<PreemptiveExpand>(sample_rate_hz, num_channels, background_noise, overlap_samples);
}

}  // namespace zomirel
