/*
 * Shortens interleaved audio by cross-fading neighbouring stretches of signal into one, so it
 * plays out in less time. Process turns away input that is too short and hands the rest to the
 * TimeStretch base class. The two const methods supply the accelerate-specific parts: the
 * correlation value for passive speech, and the decision whether to cut, with the cut itself.
 * Whatever the outcome, audio is appended to output, so uncut input passes through whole.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Accelerate.h"

namespace zomirel {

namespace {
constexpr size_t k15ms = 120;  // at 8 kHz
}  // namespace

TimeStretch::ReturnCodes Accelerate::Process(const int16_t* input, size_t input_length, bool fast_accelerate,
                                             AudioMultiVector* output, size_t* length_change_samples) {
  // The length is compared per channel, in frames: with fs_mult_ at 1, fewer than 239 are refused.
  // Testing num_channels_ first avoids a division by zero.
  if (num_channels_ == 0 || input_length / num_channels_ < (2 * k15ms - 1) * static_cast<size_t>(fs_mult_)) {
    output->PushBackInterleaved(input, input_length);
    *length_change_samples = 0;
    return kError;
  }
  return TimeStretch::Process(input, input_length, fast_accelerate, output, length_change_samples);
}

void Accelerate::SetParametersForPassiveSpeech(size_t /*input_length*/, int16_t* best_correlation,
                                               size_t* /*peak_index*/) const {
  // Without speech the correlation does not matter.
  *best_correlation = 0;
}

TimeStretch::ReturnCodes Accelerate::CheckCriteriaAndStretch(const int16_t* input, size_t input_length,
                                                             size_t peak_index, int16_t best_correlation,
                                                             bool active_speech, bool fast_mode,
                                                             AudioMultiVector* output) const {
  const int correlation_threshold = fast_mode ? 8192 : kCorrelationThreshold;
  // Passive speech skips the correlation test, so its zeroed correlation cannot block the cut.
  if (best_correlation > correlation_threshold || !active_speech) {
    const size_t fs_mult_120 = static_cast<size_t>(fs_mult_) * k15ms;
    // Fast mode removes as many whole periods as fit in 15 ms.
    if (fast_mode) peak_index = (fs_mult_120 / peak_index) * peak_index;
    output->PushBackInterleaved(input, fs_mult_120 * num_channels_);
    AudioMultiVector temp_vector(num_channels_);
    temp_vector.PushBackInterleaved(&input[fs_mult_120 * num_channels_], peak_index * num_channels_);
    // The overlap merges two stretches of peak_index frames into one; the tail then resumes after
    // the second.
    output->CrossFade(temp_vector, peak_index);
    output->PushBackInterleaved(&input[(fs_mult_120 + peak_index) * num_channels_],
                                input_length - (fs_mult_120 + peak_index) * num_channels_);
    return active_speech ? kSuccess : kSuccessLowEnergy;
  }
  output->PushBackInterleaved(input, input_length);
  return kNoStretch;
}

std::unique_ptr<Accelerate> AccelerateFactory::Create(int sample_rate_hz, size_t num_channels,
                                                      const BackgroundNoise& background_noise) const {
  return std::make_unique<Accelerate>(sample_rate_hz, num_channels, background_noise);
}

}  // namespace zomirel
