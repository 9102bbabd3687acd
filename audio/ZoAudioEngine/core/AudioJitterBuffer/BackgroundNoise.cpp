/*
 * Learns a noise model for each channel from the newest 256 samples of played audio. Update
 * measures the energy per sample, and a block that passes the energy or speech detector test goes
 * through linear prediction; the model is stored only if the filter is stable and enough residual
 * remains. A block that is too loud raises that channel's threshold a little instead, so a lasting
 * louder background is accepted in time. The getters then hand out the stored values, or the
 * defaults from Reset while nothing has been learnt.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/BackgroundNoise.h"

#include <algorithm>
#include <cstring>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"

namespace zomirel {

// In Q12, 4096 is 1.0, so with the other coefficients at zero the default filter passes its input
// unchanged.
void BackgroundNoise::ChannelParameters::Reset() {
  energy = 2500;
  max_energy = 0;
  energy_update_threshold = 500000;
  low_energy_update_threshold = 0;
  std::memset(filter, 0, sizeof(filter));
  filter[0] = 4096;
  mute_factor = 0;
  scale = 20000;
  scale_shift = 24;
}

BackgroundNoise::BackgroundNoise(size_t num_channels)
    : num_channels_(num_channels), channel_parameters_(new ChannelParameters[num_channels]) {
  Reset();
}

BackgroundNoise::~BackgroundNoise() = default;

// Runs from the constructor too, since the new array's fields have no initial values of their own.
void BackgroundNoise::Reset() {
  initialized_ = false;
  for (size_t channel = 0; channel < num_channels_; ++channel) channel_parameters_[channel].Reset();
}

void BackgroundNoise::Update(const AudioMultiVector& sync_buffer, const PostDecodeVad& vad) {
  if (vad.running() && vad.active_speech()) return;
  if (sync_buffer.Size() < kVecLen) return;  // too little history to learn from

  int32_t auto_correlation[kMaxLpcOrder + 1];
  int16_t filter_output[kResidualLength];
  int16_t reflection_coefficients[kMaxLpcOrder];
  int16_t lpc_coefficients[kMaxLpcOrder + 1];

  for (size_t channel = 0; channel < num_channels_ && channel < sync_buffer.Channels(); ++channel) {
    ChannelParameters& parameters = channel_parameters_[channel];
    // The last kVecLen samples behind kMaxLpcOrder zeros, read by the
    // backwards autocorrelation.
    int16_t temp_signal_array[kVecLen + kMaxLpcOrder] = {0};
    int16_t* temp_signal = &temp_signal_array[kMaxLpcOrder];
    sync_buffer[channel].CopyTo(kVecLen, sync_buffer.Size() - kVecLen, temp_signal);
    const int32_t sample_energy = CalculateAutoCorrelation(temp_signal, kVecLen, auto_correlation);

    // Without a running detector, energy alone decides. With one, a block without speech qualifies
    // however loud it is, so the else branch is reached only when the detector is not running.
    if ((!vad.running() && sample_energy < parameters.energy_update_threshold) ||
        (vad.running() && !vad.active_speech())) {
      // An all-zero block has nothing to predict from. This return ends the whole update, so the
      // channels after this one are not examined in this call, while those before it keep what
      // they learnt.
      if (auto_correlation[0] <= 0) return;
      // A low energy was seen, whether or not the model is kept.
      if (sample_energy < parameters.energy_update_threshold) {
        // Kept at 1 or more because growth is proportional: with both parts of the threshold at
        // zero, the multiplication could never raise it again.
        parameters.energy_update_threshold = std::max(sample_energy, 1);
        parameters.low_energy_update_threshold = 0;
      }
      // A result of 1 means the filter is stable; otherwise the previous model stays in use.
      if (WebRtcSpl_LevinsonDurbin(auto_correlation, lpc_coefficients, reflection_coefficients, kMaxLpcOrder) !=
          1) {
        return;
      }
      // Filtering starts 192 samples into the block, so the 8 earlier samples that the filter
      // reaches back for are real signal and not the zero padding.
      WebRtcSpl_FilterMAFastQ12(temp_signal + kVecLen - kResidualLength, filter_output, lpc_coefficients,
                                kMaxLpcOrder + 1, kResidualLength);
      // This is a sum over 64 samples, while sample_energy is a mean. The test below therefore
      // asks for a residual of at least 1/20 of the signal: an energy of 10000 needs a sum of
      // 32000, or 500 per sample. Its 64-bit products keep 16 * sample_energy from overflowing.
      const int32_t residual_energy =
          WebRtcSpl_DotProductWithScale(filter_output, filter_output, kResidualLength, 0);
      // Kept only when the spectrum is flat enough: residual variance close
      // to the signal variance.
      if (sample_energy > 0 && int64_t{5} * residual_energy >= int64_t{16} * sample_energy) {
        SaveParameters(channel, lpc_coefficients, sample_energy, residual_energy);
      }
    } else {
      IncrementEnergyThreshold(channel, sample_energy);
    }
  }
}

int32_t BackgroundNoise::Energy(size_t channel) const { return channel_parameters_[channel].energy; }

int16_t BackgroundNoise::MuteFactor(size_t channel) const { return channel_parameters_[channel].mute_factor; }

void BackgroundNoise::SetMuteFactor(size_t channel, int16_t value) { channel_parameters_[channel].mute_factor = value; }

// Points into the channel's own storage, so a later Update or Reset changes what the caller reads.
const int16_t* BackgroundNoise::Filter(size_t channel) const { return channel_parameters_[channel].filter; }

int16_t BackgroundNoise::Scale(size_t channel) const { return channel_parameters_[channel].scale; }

int16_t BackgroundNoise::ScaleShift(size_t channel) const { return channel_parameters_[channel].scale_shift; }

int32_t BackgroundNoise::CalculateAutoCorrelation(const int16_t* signal, size_t length,
                                                  int32_t* auto_correlation) const {
  // The correlation sums come back already shifted right by scaling, so dividing by the 256
  // samples needs only the rest of the 8 bits: a scaling of 2 leaves a shift of 6.
  const int scaling = CrossCorrelationWithAutoShift(signal, signal, length, kMaxLpcOrder + 1, -1, auto_correlation);
  // Energy per sample.
  return auto_correlation[0] >> (kLogVecLen - scaling);
}

void BackgroundNoise::IncrementEnergyThreshold(size_t channel, int32_t sample_energy) {
  // Grows the threshold by about a factor 4 in 4 seconds, in the
  // limited-width steps the model has always used.
  ChannelParameters& parameters = channel_parameters_[channel];
  // The threshold is a 32-bit whole part plus a 16-bit fraction, multiplied by 1 + 229/65536 in
  // byte-sized pieces that fit 32 bits. From 500000 with no fraction, the low bytes 32 and 161
  // give 9445792 here, the high half adds 229 * 7 = 1603, and the carry adds 144, which makes
  // 501747. About 400 calls give the factor 4.
  int32_t temp_energy = (kThresholdIncrement * parameters.low_energy_update_threshold) >> 16;
  temp_energy += kThresholdIncrement * (parameters.energy_update_threshold & 0xFF);
  temp_energy += (kThresholdIncrement * ((parameters.energy_update_threshold >> 8) & 0xFF)) << 8;
  parameters.low_energy_update_threshold += temp_energy;

  parameters.energy_update_threshold =
      SplAdd(parameters.energy_update_threshold, kThresholdIncrement * (parameters.energy_update_threshold >> 16));
  parameters.energy_update_threshold =
      SplAdd(parameters.energy_update_threshold, parameters.low_energy_update_threshold >> 16);
  // The whole part was carried over above, so only the fraction may stay, or it would be added
  // again on the next call.
  parameters.low_energy_update_threshold &= 0xFFFF;

  // The peak decays by 1/1024 per call, so one loud passage does not hold the floor up for good.
  parameters.max_energy -= parameters.max_energy >> 10;
  if (sample_energy > parameters.max_energy) parameters.max_energy = sample_energy;

  // Never more than 60 dB below the loudest level seen.
  const int32_t floor = (parameters.max_energy + 524288) >> 20;
  // Dividing by 2^20 is about 60 dB in energy: a peak of 3000000 gives a floor of 3.
  if (floor > parameters.energy_update_threshold) parameters.energy_update_threshold = floor;
}

void BackgroundNoise::SaveParameters(size_t channel, const int16_t* lpc_coefficients, int32_t sample_energy,
                                     int32_t residual_energy) {
  ChannelParameters& parameters = channel_parameters_[channel];
  std::memcpy(parameters.filter, lpc_coefficients, sizeof(parameters.filter));
  parameters.energy = std::max(sample_energy, 1);
  // Without a running detector, the next block must now be quieter than this one to be learnt,
  // until louder blocks have raised the threshold again.
  parameters.energy_update_threshold = parameters.energy;
  parameters.low_energy_update_threshold = 0;

  // 29 or 30 bits before the square root, with an even shift.
  int16_t norm_shift = static_cast<int16_t>(WebRtcSpl_NormW32(residual_energy) - 1);
  if (norm_shift & 0x1) norm_shift = static_cast<int16_t>(norm_shift - 1);
  residual_energy = SplShiftW32(residual_energy, -norm_shift);

  parameters.scale = static_cast<int16_t>(WebRtcSpl_SqrtFloor(residual_energy));
  // 13 more because the random table is Q13.
  parameters.scale_shift = static_cast<int16_t>(13 + ((kLogResidualLength + norm_shift) / 2));
  // One flag serves all channels: it is set as soon as any of them has a model.
  initialized_ = true;
}

}  // namespace zomirel
