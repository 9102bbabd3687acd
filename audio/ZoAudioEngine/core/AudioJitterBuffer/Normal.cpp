/*
 * Copies a decoded block to the output and smooths the join when the block before it was
 * concealed. Process interleaves nothing itself: it appends the input to the output and then works
 * in place, channel by channel. After a concealment it draws one more block from expand_, picks a
 * starting gain, ramps that gain up and cross-fades the first millisecond. The gains live in the
 * caller's mute_factors array, so a ramp that does not finish in one block goes on in the next
 * call.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Normal.h"

#include <algorithm>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"

namespace zomirel {

// The slope is derived from samples_per_ms_, which must stay declared ahead of it, since members
// initialise in declaration order. At 8000 Hz that gives 8 samples and a slope of 2048.
Normal::Normal(int fs_hz, BackgroundNoise* background_noise, Expand* expand)
    : fs_hz_(fs_hz),
      background_noise_(background_noise),
      expand_(expand),
      samples_per_ms_(static_cast<size_t>(fs_hz / 1000)),
      default_win_slope_Q14_(samples_per_ms_ == 0 ? 0 : static_cast<uint16_t>(16384 / samples_per_ms_)) {}

Normal::~Normal() = default;

int Normal::Process(const int16_t* input, size_t length, int32_t last_mode, int16_t* mute_factors,
                    AudioMultiVector* output) {
  if (length == 0 || length % output->Channels() != 0) {
    output->Clear();
    return 0;
  }
  output->PushBackInterleaved(input, length);

  // Needs a rate of at least 8000 Hz, because a zero fs_mult would be a divisor in the unmute
  // steps below.
  const int fs_mult = fs_hz_ / 8000;
  // log2(fs_mult) rounded down: 2 at 48 kHz.
  const int fs_shift = 30 - WebRtcSpl_NormW32(fs_mult);
  const size_t length_per_channel = length / output->Channels();

  if (last_mode == kModeExpand) {
    // One more concealment block to fade from.
    expand_->SetParametersForNormalAfterExpand();
    AudioMultiVector expanded(output->Channels());
    expand_->Process(&expanded);
    expand_->Reset();

    std::vector<int16_t> signal(length_per_channel);
    for (size_t channel = 0; channel < output->Channels(); ++channel) {
      // Two Q14 factors multiplied and shifted by 14 stay Q14: 8192 * 8192 >> 14 is 4096, a
      // quarter.
      mute_factors[channel] = static_cast<int16_t>((mute_factors[channel] * expand_->MuteFactor(channel)) >> 14);
      (*output)[channel].CopyTo(length_per_channel, 0, signal.data());

      // Never start below the background noise level.
      const int16_t decoded_max = WebRtcSpl_MaxAbsValueW16(signal.data(), length_per_channel);
      // Measures at most the first 8 ms, which is 64 samples per 8 kHz of rate.
      const size_t energy_length = std::min(static_cast<size_t>(fs_mult * 64), length_per_channel);
      int scaling = 6 + fs_shift - WebRtcSpl_NormW32(decoded_max * decoded_max);
      scaling = std::max(scaling, 0);
      int32_t energy = WebRtcSpl_DotProductWithScale(signal.data(), signal.data(), energy_length, scaling);
      // The length is shifted like the sum, so the quotient is a mean square: 64 samples with
      // scaling 5 divide by 2. A length shifted to zero gives energy 0, which leaves mute_factor
      // at 16384.
      const int32_t scaled_energy_length = static_cast<int32_t>(energy_length >> scaling);
      energy = scaled_energy_length > 0 ? energy / scaled_energy_length : 0;

      int mute_factor = 16384;
      if (energy != 0 && energy > background_noise_->Energy(channel)) {
        // background energy / energy in Q14, the energy normalised to 15 bits.
        scaling = WebRtcSpl_NormW32(energy) - 16;
        const int32_t bgn_energy = SplShiftW32(background_noise_->Energy(channel), -(scaling + 14));
        const int16_t energy_scaled = static_cast<int16_t>(SplShiftW32(energy, -scaling));
        const int32_t ratio = WebRtcSpl_DivW32W16(bgn_energy, energy_scaled);
        // The root turns an energy ratio into an amplitude gain, and the extra 14 bits keep it in
        // Q14: a ratio of 4096 (a quarter) gives 8192 (a half).
        mute_factor = WebRtcSpl_SqrtFloor(SplShiftLeft(ratio, 14));
      }
      if (mute_factor > mute_factors[channel]) {
        mute_factors[channel] = static_cast<int16_t>(std::min(mute_factor, 16384));
      }

      // Unmute by 64 / fs_mult per sample (0.64 per 20 ms).
      const int increment = 64 / fs_mult;
      AudioVector& samples = (*output)[channel];
      // Each sample is scaled before the factor rises, so the first one uses the starting gain.
      // Adding 8192 rounds the Q14 product.
      for (size_t i = 0; i < length_per_channel; ++i) {
        const int32_t scaled = samples[i] * mute_factors[channel];
        samples[i] = static_cast<int16_t>((scaled + 8192) >> 14);
        mute_factors[channel] = static_cast<int16_t>(std::min(mute_factors[channel] + increment, 16384));
      }

      // Fade in over 1 ms, or over the whole block when it is shorter.
      size_t win_length = samples_per_ms_;
      int16_t win_slope_Q14 = static_cast<int16_t>(default_win_slope_Q14_);
      if (win_length > output->Size()) {
        win_length = output->Size();
        win_slope_Q14 = static_cast<int16_t>(16384 / static_cast<int16_t>(win_length));
      }
      win_length = std::min(win_length, expanded.Size());
      int16_t win_up_Q14 = 0;
      for (size_t i = 0; i < win_length; ++i) {
        // The weight rises before use, so the first sample already carries one step of the new
        // signal. At 8 kHz the eighth weight is 16384, which leaves no concealment.
        win_up_Q14 = static_cast<int16_t>(win_up_Q14 + win_slope_Q14);
        samples[i] = static_cast<int16_t>(
            (win_up_Q14 * samples[i] + (16384 - win_up_Q14) * expanded[channel][i] + 8192) >> 14);
      }
    }
  } else if (mute_factors[0] < 16384) {
    // Still ramping up from an earlier muting.
    const int increment = 64 / fs_mult;
    for (size_t i = 0; i < length_per_channel; ++i) {
      for (size_t channel = 0; channel < output->Channels(); ++channel) {
        const int32_t scaled = (*output)[channel][i] * mute_factors[channel];
        (*output)[channel][i] = static_cast<int16_t>((scaled + 8192) >> 14);
        mute_factors[channel] = static_cast<int16_t>(std::min(16384, mute_factors[channel] + increment));
      }
    }
  }
  return static_cast<int>(length);
}

}  // namespace zomirel
