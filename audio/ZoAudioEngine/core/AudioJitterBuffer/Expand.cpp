/*
 * Fills gaps in playout by extending the audio that came before them. Each Process call emits one
 * pitch lag of samples per channel: repeated pitch periods blended with filtered noise, faded down
 * over time, plus background noise. The first call of a period runs AnalyzeSignal, which derives
 * lags, filters, gains and slopes from the sync buffer; later calls reuse them until Reset asks
 * for a new analysis. Process also rewrites the tail of the sync buffer to smooth the joint. The
 * two SetParameters methods freeze the fading and send the next block back to the first lag.
 */
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/Expand.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioJitterBuffer/DspHelper.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/NetEqTables.h"
#include "audio/ZoAudioEngine/core/AudioJitterBuffer/SignalProcessingLibrary.h"

namespace zomirel {

namespace {

// Overlap-add windows (Q15): start and step of the fading-out sync buffer
// and the fading-in concealment, per rate.
struct OverlapWindow {
  int16_t mute_start;
  int16_t mute_step;
  int16_t unmute_start;
  int16_t unmute_step;
};

// The step is 32768 / (overlap + 1), so the two weights add up to 32768 at each sample and neither
// reaches 0 or 1 inside the overlap. At 8 kHz the overlap is 5 samples and the step 32768 / 6 =
// 5461; at 16 kHz it is 10 samples and 32768 / 11 = 2979.
OverlapWindow WindowFor(int fs_hz) {
  switch (fs_hz) {
    case 8000: return {27307, -5461, 5461, 5461};
    case 16000: return {29789, -2979, 2979, 2979};
    case 32000: return {31208, -1560, 1560, 1560};
    default: return {31711, -1057, 1057, 1057};
  }
}

// Both lengths are in samples at 8 kHz and are multiplied by fs_mult before use: 2.5 ms for the
// distortion match and 20 ms for the LPC analysis.
constexpr size_t kDistortionLength = 20;
constexpr size_t kLpcAnalysisLength = 160;

}  // namespace

Expand::Expand(BackgroundNoise* background_noise, SyncBuffer* sync_buffer, RandomVector* random_vector, int fs,
               size_t num_channels)
    : random_vector_(random_vector),
      sync_buffer_(sync_buffer),
      background_noise_(background_noise),
      fs_hz_(fs),
      num_channels_(num_channels),
      overlap_length_(static_cast<size_t>(5 * fs / 8000)),
      channel_parameters_(new ChannelParameters[num_channels]) {
  // Working memory of the analysis and the concealment, made and written
  // through here so that a first concealment on the playout thread neither
  // allocates nor takes page faults; it only grows past these sizes if a lag
  // ever exceeds the longest block.
  const size_t fs_mult = static_cast<size_t>(fs / 8000);
  history_.assign(256 * fs_mult, 0);
  lpc_input_.assign(kLpcAnalysisLength * fs_mult + kUnvoicedLpcOrder, 0);
  scratch0_.assign(kMaxBlockLength, 0);
  scratch1_.assign(kMaxBlockLength, 0);
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    channel_parameters_[channel].expand_vector0.ReserveCapacity(kMaxBlockLength);
    channel_parameters_[channel].expand_vector1.ReserveCapacity(kMaxBlockLength);
  }
  Reset();
}

Expand::~Expand() = default;

// Setting first_expand_ is what matters most: the next Process then analyses again, and that
// resets the lag index, the mix and mute factors and stop_muting_, which are left as they are
// here.
void Expand::Reset() {
  first_expand_ = true;
  consecutive_expands_ = 0;
  max_lag_ = 0;
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    channel_parameters_[channel].expand_vector0.Clear();
    channel_parameters_[channel].expand_vector1.Clear();
  }
}

int Expand::Process(AudioMultiVector* output) {
  // Filled once per call and shared by all channels, for the unvoiced part as well as the
  // background noise.
  int16_t random_vector[kRandomVectorLength] = {0};
  int16_t scaled_random_vector[kMaxBlockLength];
  int16_t voiced_vector_storage[kMaxBlockLength + kMaxSampleRate / 8000 * 5];
  int16_t unvoiced_vector[kMaxBlockLength];
  int16_t noise_vector[kMaxBlockLength];
  int16_t temp_data[kMaxBlockLength];
  // The overlap samples sit in front of the voiced part, so voiced_vector_storage[0] up to
  // voiced_vector is the lead-in that gets blended into the sync buffer.
  int16_t* voiced_vector = &voiced_vector_storage[overlap_length_];

  const int fs_mult = fs_hz_ / 8000;
  // The analysis has to come before UpdateLagIndex, since it sets the lags and puts the index at
  // -1, from where the update moves it to 0. It also fills random_vector itself; later blocks draw
  // new noise, max_lag_ long, which covers each of the lags.
  if (first_expand_) {
    AnalyzeSignal(random_vector);
    first_expand_ = false;
  } else {
    GenerateRandomVector(2, max_lag_, random_vector);
  }

  UpdateLagIndex();

  // Voiced part: the current lag of the expansion vectors, plus the overlap.
  const size_t expansion_vector_length = max_lag_ + overlap_length_;
  const size_t current_lag = expand_lags_[current_lag_index_];
  // This equals max_lag_ - current_lag, so the copy ends exactly at the end of the vector. With a
  // maximum lag of 100, an overlap of 5 and a lag of 80, 85 samples are taken from position 20 of
  // 105.
  const size_t expansion_vector_position = expansion_vector_length - current_lag - overlap_length_;
  const size_t temp_length = current_lag + overlap_length_;
  const OverlapWindow window = WindowFor(fs_hz_);

  for (size_t channel = 0; channel < num_channels_; ++channel) {
    ChannelParameters& parameters = channel_parameters_[channel];
    if (current_lag_index_ == 0) {
      parameters.expand_vector0.CopyTo(temp_length, expansion_vector_position, voiced_vector_storage);
    } else {
      std::vector<int16_t>& temp_0 = scratch0_;
      std::vector<int16_t>& temp_1 = scratch1_;
      temp_0.assign(temp_length, 0);
      temp_1.assign(temp_length, 0);
      parameters.expand_vector0.CopyTo(temp_length, expansion_vector_position, temp_0.data());
      parameters.expand_vector1.CopyTo(temp_length, expansion_vector_position, temp_1.data());
      if (current_lag_index_ == 1) {
        // 3/4 of vector0 and 1/4 of vector1.
        WebRtcSpl_ScaleAndAddVectorsWithRound(temp_0.data(), 3, temp_1.data(), 1, 2, voiced_vector_storage,
                                              temp_length);
      } else {
        // Third lag: equal halves of both vectors. Changing the blend along with the lag keeps
        // successive blocks from being exact copies of one period.
        WebRtcSpl_ScaleAndAddVectorsWithRound(temp_0.data(), 1, temp_1.data(), 1, 1, voiced_vector_storage,
                                              temp_length);
      }
    }

    // Smooth the joint unless the concealment is already faint or mostly
    // noise.
    if (parameters.mute_factor > 819 && parameters.current_voice_mix_factor > 8192) {
      int16_t muting_window = window.mute_start;
      int16_t unmuting_window = window.unmute_start;
      // This changes samples already stored in the sync buffer. Its last samples fade into the
      // lead-in of the voiced part, scaled by the current mute factor, so that the first new
      // sample follows on without a step. A buffer shorter than the overlap limits the blend.
      const size_t overlap = std::min(overlap_length_, sync_buffer_->Size());
      const size_t start = sync_buffer_->Size() - overlap;
      for (size_t i = 0; i < overlap; ++i) {
        int16_t& sample = (*sync_buffer_)[channel][start + i];
        sample = static_cast<int16_t>(
            (sample * muting_window + ((parameters.mute_factor * voiced_vector_storage[i]) >> 14) * unmuting_window +
             16384) >>
            15);
        muting_window = static_cast<int16_t>(muting_window + window.mute_step);
        unmuting_window = static_cast<int16_t>(unmuting_window + window.unmute_step);
      }
    }

    // Unvoiced part: scaled noise through the AR filter, from zero state.
    int32_t add_constant = 0;
    if (parameters.ar_gain_scale > 0) add_constant = 1 << (parameters.ar_gain_scale - 1);
    WebRtcSpl_AffineTransformVector(scaled_random_vector, random_vector, parameters.ar_gain, add_constant,
                                    parameters.ar_gain_scale, current_lag);
    WebRtcSpl_FilterARFastQ12(scaled_random_vector, unvoiced_vector, parameters.ar_filter, kUnvoicedLpcOrder + 1,
                              current_lag);

    // Shift in more and more of the unvoiced part: the lag decides how fast
    // (about 8, 16 or 32 ms from 1 to 0).
    int temp_shift = WebRtcSpl_GetSizeInBits(static_cast<uint32_t>(max_lag_)) - 5;
    // The step per sample is a power of two, and 8 - temp_shift is its logarithm. A maximum lag of
    // 100 has 7 bits, giving a shift of 2, a step of 64 and then a shift of 6.
    int16_t mix_factor_increment = static_cast<int16_t>(256 >> temp_shift);
    // With muting stopped the mix is frozen at its present value for the whole block.
    if (stop_muting_) mix_factor_increment = 0;
    temp_shift = 8 - temp_shift;
    const int mix_difference = parameters.current_voice_mix_factor - parameters.voice_mix_factor;
    // The difference divided by the step is the number of samples needed to reach the target mix.
    // From 16384 to 8192 in steps of 64 takes 128 samples; with a lag of 100 the fade uses the
    // whole block, ends at 9984 and goes on in the next call.
    size_t fade_length = mix_difference < 0 ? current_lag : static_cast<size_t>(mix_difference >> temp_shift);
    fade_length = std::min(fade_length, current_lag);
    DspHelper::CrossFade(voiced_vector, unvoiced_vector, fade_length, &parameters.current_voice_mix_factor,
                         mix_factor_increment, temp_data);
    if (fade_length < current_lag) {
      // Lands exactly on the target, as the shift above drops any remainder. The test keeps a
      // frozen mix from jumping there.
      if (mix_factor_increment != 0) parameters.current_voice_mix_factor = parameters.voice_mix_factor;
      const int16_t complement = static_cast<int16_t>(16384 - parameters.current_voice_mix_factor);
      WebRtcSpl_ScaleAndAddVectorsWithRound(voiced_vector + fade_length, parameters.current_voice_mix_factor,
                                            unvoiced_vector + fade_length, complement, 14, temp_data + fade_length,
                                            current_lag - fade_length);
    }

    // Mute faster the longer the concealment lasts.
    if (consecutive_expands_ == 3) parameters.mute_slope = std::max(parameters.mute_slope, 1049 / fs_mult);
    if (consecutive_expands_ == 7) parameters.mute_slope = std::max(parameters.mute_slope, 2097 / fs_mult);

    // After an onset the first block is played at its full gain; the fade begins with the second
    // one.
    if (consecutive_expands_ != 0 || !parameters.onset) {
      // The gain reached so far is applied to the whole block, and MuteSignal then continues from
      // 1.0 within it, so the product runs on smoothly from the previous block.
      WebRtcSpl_AffineTransformVector(temp_data, temp_data, parameters.mute_factor, 8192, 14, current_lag);
      if (!stop_muting_) {
        DspHelper::MuteSignal(temp_data, parameters.mute_slope, current_lag);
        // The gain for the start of the next block. A lag of 100 and a slope of 1049 give (104900
        // + 8192) >> 6 = 1767, so a mute factor of 16384 becomes 14617.
        int16_t gain = static_cast<int16_t>(
            16384 - ((static_cast<int32_t>(current_lag) * parameters.mute_slope + 8192) >> 6));
        gain = static_cast<int16_t>((gain * parameters.mute_factor + 8192) >> 14);
        // Do not get stuck at a very small but audible gain.
        if (consecutive_expands_ > 3 && gain >= parameters.mute_factor) {
          parameters.mute_factor = 0;
        } else {
          parameters.mute_factor = gain;
        }
      }
    }

    GenerateBackgroundNoise(random_vector, channel, parameters.mute_slope, TooManyExpands(), current_lag,
                            noise_vector);
    // The noise is added after the muting, so it is not scaled by the mute factor and remains when
    // the concealed signal has faded away.
    for (size_t i = 0; i < current_lag; ++i) temp_data[i] = static_cast<int16_t>(temp_data[i] + noise_vector[i]);
    if (channel == 0) output->AssertSize(current_lag);
    (*output)[channel].OverwriteAt(temp_data, current_lag, 0);
  }

  // The count stops at its maximum, so a very long gap cannot overflow it.
  consecutive_expands_ =
      consecutive_expands_ >= kMaxConsecutiveExpands ? kMaxConsecutiveExpands : consecutive_expands_ + 1;
  return 0;
}

// Index 0 with direction 0 makes the next UpdateLagIndex stay at 0, so the next block uses the
// first lag and expand_vector0 alone. Mix and mute factors then hold their values.
void Expand::SetParametersForNormalAfterExpand() {
  current_lag_index_ = 0;
  lag_index_direction_ = 0;
  stop_muting_ = true;
}

// From -1 with direction 1 the next update also arrives at index 0, the same first lag as after
// SetParametersForNormalAfterExpand.
void Expand::SetParametersForMergeAfterExpand() {
  current_lag_index_ = -1;
  lag_index_direction_ = 1;
  stop_muting_ = true;
}

int16_t Expand::MuteFactor(size_t channel) const { return channel_parameters_[channel].mute_factor; }

// False before the first block of a period, when the mute factors may still be those of the last
// one, and while muting is stopped. Otherwise each channel must have reached exactly 0.
bool Expand::Muted() const {
  if (first_expand_ || stop_muting_) return false;
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    if (channel_parameters_[channel].mute_factor != 0) return false;
  }
  return true;
}

// Called from AnalyzeSignal only, so the state here lasts for the whole concealment period. Voice
// starts fully mixed in and at full gain, while the background noise starts at 0 and is raised
// block by block.
void Expand::InitializeForAnExpandPeriod() {
  lag_index_direction_ = 1;
  current_lag_index_ = -1;
  stop_muting_ = false;
  random_vector_->set_seed_increment(1);
  consecutive_expands_ = 0;
  for (size_t channel = 0; channel < num_channels_; ++channel) {
    channel_parameters_[channel].current_voice_mix_factor = 16384;
    channel_parameters_[channel].mute_factor = 16384;
    background_noise_->SetMuteFactor(channel, 0);  // the noise starts silent
  }
}

// Walks back and forth over the lags: starting from -1 with direction 1, the three lags are used
// in the order 0, 1, 2, 1, 0, 1. The direction is turned after the move, so the index stays in
// range on the next call.
void Expand::UpdateLagIndex() {
  current_lag_index_ += lag_index_direction_;
  if (current_lag_index_ <= 0) lag_index_direction_ = 1;
  if (current_lag_index_ >= static_cast<int>(kNumLags) - 1) lag_index_direction_ = -1;
}

// Generate is asked for at most one table length at a time. The increment is raised before each
// chunk, so a long request raises it more than once.
void Expand::GenerateRandomVector(int16_t seed_increment, size_t length, int16_t* random_vector) {
  size_t generated = 0;
  while (generated < length) {
    const size_t chunk = std::min(length - generated, RandomVector::kRandomTableSize);
    random_vector_->IncreaseSeedIncrement(seed_increment);
    random_vector_->Generate(chunk, &random_vector[generated]);
    generated += chunk;
  }
}

size_t Expand::Correlation(const int16_t* input, size_t input_length, int16_t* output) const {
  const int16_t* coefficients;
  size_t num_coefficients;
  int factor;
  switch (fs_hz_) {
    case 8000:
      coefficients = DspHelper::kDownsample8kHzTbl;
      num_coefficients = 3;
      factor = 2;
      break;
    case 16000:
      coefficients = DspHelper::kDownsample16kHzTbl;
      num_coefficients = 5;
      factor = 4;
      break;
    case 32000:
      coefficients = DspHelper::kDownsample32kHzTbl;
      num_coefficients = 7;
      factor = 8;
      break;
    default:
      coefficients = DspHelper::kDownsample48kHzTbl;
      num_coefficients = 7;
      factor = 12;
      break;
  }
  // Lags 10..63 at 4 kHz (20..126 samples at 8 kHz) over 60 samples.
  constexpr size_t kCorrelationStartLag = 10;
  constexpr size_t kNumCorrelationLags = 54;
  constexpr size_t kCorrelationLength = 60;
  // 10 + 54 + 60 = 124 samples at 4 kHz: the 60 newest ones and all that the largest lag reaches
  // back to.
  constexpr size_t kDownsampledLength = kCorrelationStartLag + kNumCorrelationLags + kCorrelationLength;
  int16_t downsampled[kDownsampledLength];
  // At 8 kHz this is 248 of the 256 history samples and at 48 kHz 1488 of 1536. The samples left
  // in front are needed, because the filter looks back up to 6 samples before the first one taken.
  const size_t taken = kDownsampledLength * static_cast<size_t>(factor);
  WebRtcSpl_DownsampleFast(input + input_length - taken, taken, downsampled, kDownsampledLength, coefficients,
                           num_coefficients, factor, 0);

  // Use all 16 bits.
  const int16_t max_value = WebRtcSpl_MaxAbsValueW16(downsampled, kDownsampledLength);
  // A negative value shifts left. A maximum of 1000 has 21 free bits, giving 16 - 21 = -5, and
  // 1000 becomes 32000.
  const int16_t norm_shift = static_cast<int16_t>(16 - WebRtcSpl_NormW32(max_value));
  WebRtcSpl_VectorBitShiftW16(downsampled, kDownsampledLength, downsampled, norm_shift);

  int32_t correlation[kNumCorrelationLags];
  CrossCorrelationWithAutoShift(&downsampled[kDownsampledLength - kCorrelationLength],
                                &downsampled[kDownsampledLength - kCorrelationLength - kCorrelationStartLag],
                                kCorrelationLength, kNumCorrelationLags, -1, correlation);

  const int32_t max_correlation = WebRtcSpl_MaxAbsValueW32(correlation, kNumCorrelationLags);
  // Brings the largest value below 2^13, which leaves room for the products in ParabolicFit. A
  // maximum of 2^20 is shifted by 8 to 4096; smaller results that already fit are not scaled up.
  const int norm_shift2 = std::max(18 - WebRtcSpl_NormW32(max_correlation), 0);
  WebRtcSpl_VectorBitShiftW32ToW16(output, kNumCorrelationLags, correlation, norm_shift2);
  return kNumCorrelationLags;
}

// Builds the model for a whole concealment period. Pitch candidates come from the coarse
// correlation, the waveform match at full rate refines them, and the best one gives a distortion
// lag and a correlation lag. From these and the history each channel gets its expansion vectors,
// noise filter, gain, voiced share and muting slope. The lags and random_vector are common to all
// channels.
void Expand::AnalyzeSignal(int16_t* random_vector) {
  int32_t auto_correlation[kUnvoicedLpcOrder + 1];
  int16_t reflection_coeff[kUnvoicedLpcOrder];
  int16_t correlation_vector[kMaxSampleRate / 8000 * 102];
  size_t best_correlation_index[kNumCorrelationCandidates];
  int16_t best_correlation[kNumCorrelationCandidates];
  size_t best_distortion_index[kNumCorrelationCandidates];
  int16_t best_distortion[kNumCorrelationCandidates];
  int32_t correlation_vector2[(99 * kMaxSampleRate / 8000) + 1];
  int32_t best_distortion_w32[kNumCorrelationCandidates];
  int16_t unvoiced_vector[128];

  const int fs_mult = fs_hz_ / 8000;
  const size_t fs_mult_4 = static_cast<size_t>(fs_mult * 4);
  const size_t fs_mult_20 = static_cast<size_t>(fs_mult * 20);
  const size_t fs_mult_120 = static_cast<size_t>(fs_mult * 120);
  const size_t fs_mult_dist_len = static_cast<size_t>(fs_mult) * kDistortionLength;
  const size_t fs_mult_lpc_analysis_len = static_cast<size_t>(fs_mult) * kLpcAnalysisLength;
  const size_t signal_length = static_cast<size_t>(256 * fs_mult);

  // Every channel's parameters come from channel 0's history; a shorter
  // buffer than the analysis needs counts as silence in front.
  std::vector<int16_t>& audio_history = history_;
  // Zeroed first, then the newest samples are placed at the end, so the analysis can index
  // backwards from signal_length whatever the buffer holds.
  audio_history.assign(signal_length, 0);
  const size_t available = std::min(signal_length, sync_buffer_->Size());
  (*sync_buffer_)[0].CopyTo(available, sync_buffer_->Size() - available,
                            audio_history.data() + signal_length - available);

  InitializeForAnExpandPeriod();

  // Pitch candidates from the 4 kHz correlation.
  size_t correlation_length = 51;
  Correlation(audio_history.data(), signal_length, correlation_vector);
  DspHelper::PeakDetection(correlation_vector, correlation_length, kNumCorrelationCandidates, fs_mult,
                           best_correlation_index, best_correlation);
  // Correlation starts at lag 10 at 4 kHz, which is 20 * fs_mult samples at the input rate. A peak
  // at index 15 at 8 kHz comes back as 30 and so means a lag of 50.
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) best_correlation_index[i] += fs_mult_20;

  // The smallest distortion around each candidate.
  int distortion_scale = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    // The search covers 4 * fs_mult samples, 0.5 ms, to either side, held within lags of 2.5 to 15
    // ms. Comparing before subtracting keeps the unsigned difference from wrapping.
    const size_t min_index =
        best_correlation_index[i] > fs_mult_4 ? std::max(fs_mult_20, best_correlation_index[i] - fs_mult_4) : fs_mult_20;
    const size_t max_index = std::min(fs_mult_120 - 1, best_correlation_index[i] + fs_mult_4);
    best_distortion_index[i] = DspHelper::MinDistortion(&audio_history[signal_length - fs_mult_dist_len], min_index,
                                                        max_index, fs_mult_dist_len, &best_distortion_w32[i]);
    // One shift for all candidates, set by the largest distortion, keeps their ratios comparable.
    // A distortion of 100000 needs a shift of 2 and becomes 25000.
    distortion_scale = std::max(16 - WebRtcSpl_NormW32(best_distortion_w32[i]), distortion_scale);
  }
  WebRtcSpl_VectorBitShiftW32ToW16(best_distortion, kNumCorrelationCandidates, best_distortion_w32,
                                   distortion_scale);

  // The best ratio of correlation to distortion.
  int32_t best_ratio = std::numeric_limits<int32_t>::min();
  size_t best_index = 0;
  for (size_t i = 0; i < kNumCorrelationCandidates; ++i) {
    int32_t ratio;
    // No distortion left after the shift means a near perfect repetition, so it gets the highest
    // ratio, unless the correlation is 0 as well, as in silence. The first candidate wins a tie.
    if (best_distortion[i] > 0) {
      ratio = SplShiftLeft(best_correlation[i], 16) / best_distortion[i];
    } else if (best_correlation[i] == 0) {
      ratio = 0;
    } else {
      ratio = std::numeric_limits<int32_t>::max();
    }
    if (ratio > best_ratio) {
      best_index = i;
      best_ratio = ratio;
    }
  }

  const size_t distortion_lag = best_distortion_index[best_index];
  const size_t correlation_lag = best_correlation_index[best_index];
  // The larger lag sizes the expansion vectors, so any of the lags used later fits inside them.
  max_lag_ = std::max(distortion_lag, correlation_lag);

  // The exact best correlation between the two lags.
  correlation_length = std::max(std::min(distortion_lag + 10, fs_mult_120), static_cast<size_t>(60 * fs_mult));
  // Only the lags from one estimate to the other are examined: with 50 and 54 these are the 5 lags
  // starting at 50.
  const size_t start_index = std::min(distortion_lag, correlation_lag);
  const size_t correlation_lags =
      (distortion_lag > correlation_lag ? distortion_lag - correlation_lag : correlation_lag - distortion_lag) + 1;

  for (size_t channel = 0; channel < num_channels_; ++channel) {
    ChannelParameters& parameters = channel_parameters_[channel];
    const int16_t signal_max =
        WebRtcSpl_MaxAbsValueW16(&audio_history[signal_length - correlation_length - start_index - correlation_lags],
                                 correlation_length + start_index + correlation_lags - 1);
    // The bits of the squared peak plus the bits of the length, less the 31 available. A peak of
    // 8000 squares to 26 bits and a length of 60 has 6, so the products are shifted by 1 and the
    // sum stays below 2^31.
    int correlation_scale = (31 - WebRtcSpl_NormW32(signal_max * signal_max)) +
                            (31 - WebRtcSpl_NormW32(static_cast<int32_t>(correlation_length))) - 31;
    correlation_scale = std::max(0, correlation_scale);

    WebRtcSpl_CrossCorrelation(correlation_vector2, &audio_history[signal_length - correlation_length],
                               &audio_history[signal_length - correlation_length - start_index], correlation_length,
                               correlation_lags, correlation_scale, -1);
    size_t best = WebRtcSpl_MaxIndexW32(correlation_vector2, correlation_lags);
    int32_t max_correlation = correlation_vector2[best];
    best += start_index;

    int32_t energy1 = WebRtcSpl_DotProductWithScale(&audio_history[signal_length - correlation_length],
                                                    &audio_history[signal_length - correlation_length],
                                                    correlation_length, correlation_scale);
    int32_t energy2 = WebRtcSpl_DotProductWithScale(&audio_history[signal_length - correlation_length - best],
                                                    &audio_history[signal_length - correlation_length - best],
                                                    correlation_length, correlation_scale);

    // Correlation coefficient in Q14, at most 1.0.
    int32_t corr_coefficient = 0;
    // With no energy in either segment the coefficient stays 0, which leads to a voiced share of 0
    // below.
    if (energy1 > 0 && energy2 > 0) {
      int energy1_scale = std::max(16 - WebRtcSpl_NormW32(energy1), 0);
      const int energy2_scale = std::max(16 - WebRtcSpl_NormW32(energy2), 0);
      if ((energy1_scale + energy2_scale) & 1) energy1_scale += 1;  // an even total for the root
      const int32_t scaled_energy1 = energy1 >> energy1_scale;
      const int32_t scaled_energy2 = energy2 >> energy2_scale;
      const int16_t sqrt_energy_product =
          static_cast<int16_t>(WebRtcSpl_SqrtFloor(SplMul(scaled_energy1, scaled_energy2)));
      // Taking the root halves the energy shifts, so half their total is already missing from the
      // divisor; the rest of the 14 bits goes onto the correlation to give a Q14 quotient. Equal
      // energies with a correlation of the same size give 16384.
      const int cc_shift = 14 - (energy1_scale + energy2_scale) / 2;
      max_correlation = SplShiftW32(max_correlation, -cc_shift);
      corr_coefficient = WebRtcSpl_DivW32W16(max_correlation, sqrt_energy_product);
      corr_coefficient = std::min(16384, corr_coefficient);
    }

    // The two expansion vectors: the last period, and the one before scaled
    // to the same energy.
    const size_t expansion_length = max_lag_ + overlap_length_;
    const int16_t* vector1 = &audio_history[signal_length - expansion_length];
    const int16_t* vector2 = vector1 - distortion_lag;
    energy1 = WebRtcSpl_DotProductWithScale(vector1, vector1, expansion_length, correlation_scale);
    energy2 = WebRtcSpl_DotProductWithScale(vector2, vector2, expansion_length, correlation_scale);
    int16_t amplitude_ratio;
    // True when the energies differ by less than a factor of 4, that is, the amplitudes by less
    // than 2. Only then is the older period scaled to match the newer one.
    if (energy1 / 4 < energy2 && energy1 > energy2 / 4) {
      const int32_t scaled_energy2 = std::max(16 - WebRtcSpl_NormW32(energy2), 0);
      // Shifting energy1 by 13 bits less than energy2 makes the quotient Q13.
      const int32_t scaled_energy1 = scaled_energy2 - 13;
      const int32_t energy_ratio = WebRtcSpl_DivW32W16(SplShiftW32(energy1, scaled_energy1),
                                                       static_cast<int16_t>(energy2 >> scaled_energy2));
      // Another 13 bits make the ratio Q26, whose root is Q13. Equal energies give 8192, and twice
      // the energy gives 11585.
      amplitude_ratio = static_cast<int16_t>(WebRtcSpl_SqrtFloor(SplShiftLeft(energy_ratio, 13)));
      parameters.expand_vector0.Clear();
      parameters.expand_vector0.PushBack(vector1, expansion_length);
      parameters.expand_vector1.Clear();
      parameters.expand_vector1.Extend(expansion_length);
      std::vector<int16_t>& temp_1 = scratch1_;
      temp_1.assign(expansion_length, 0);
      WebRtcSpl_AffineTransformVector(temp_1.data(), vector2, amplitude_ratio, 4096, 13, expansion_length);
      parameters.expand_vector1.OverwriteAt(temp_1.data(), expansion_length, 0);
    } else {
      parameters.expand_vector0.Clear();
      parameters.expand_vector0.PushBack(vector1, expansion_length);
      // The levels are too far apart to match, so both vectors hold the newest period. The ratio
      // is then set to a limit: 0.5 after a strong drop or when the older segment is silent, 2.0
      // after a strong rise.
      parameters.expand_vector0.CopyTo(&parameters.expand_vector1);
      amplitude_ratio = (energy1 / 4 < energy2 || energy2 == 0) ? 4096 : 16384;
    }

    if (distortion_lag == correlation_lag) {
      expand_lags_[0] = expand_lags_[1] = expand_lags_[2] = distortion_lag;
    } else {
      expand_lags_[0] = distortion_lag;
      expand_lags_[1] = (distortion_lag + correlation_lag) / 2;
      // The middle again, but leaning towards the correlation lag when the halves differ. Lags of
      // 54 and 50 give 54, 52 and 51; lags of 50 and 53 give 50, 51 and 52.
      expand_lags_[2] = distortion_lag > correlation_lag ? (distortion_lag + correlation_lag - 1) / 2
                                                          : (distortion_lag + correlation_lag + 1) / 2;
    }

    // Unvoiced model: LPC of the last 160 * fs_mult samples, zero-padded in
    // front for the backwards autocorrelation.
    std::vector<int16_t>& temp_signal = lpc_input_;
    temp_signal.assign(fs_mult_lpc_analysis_len + kUnvoicedLpcOrder, 0);
    std::memcpy(&temp_signal[kUnvoicedLpcOrder], &audio_history[signal_length - fs_mult_lpc_analysis_len],
                sizeof(int16_t) * fs_mult_lpc_analysis_len);
    CrossCorrelationWithAutoShift(&temp_signal[kUnvoicedLpcOrder], &temp_signal[kUnvoicedLpcOrder],
                                  fs_mult_lpc_analysis_len, kUnvoicedLpcOrder + 1, -1, auto_correlation);
    // A silent history has no spectrum to model, so the filter keeps its previous values.
    if (auto_correlation[0] > 0) {
      // Any result but 1 means that no stable filter was found. 1.0 in Q12 followed by zeros lets
      // the noise through unshaped instead.
      if (WebRtcSpl_LevinsonDurbin(auto_correlation, parameters.ar_filter, reflection_coeff, kUnvoicedLpcOrder) !=
          1) {
        parameters.ar_filter[0] = 4096;
        WebRtcSpl_MemSetW16(parameters.ar_filter + 1, 0, kUnvoicedLpcOrder);
      }
    }

    if (channel == 0) {
      // The noise segment.
      const size_t noise_length = distortion_lag < 40 ? 2 * distortion_lag + 30 : distortion_lag + 30;
      if (noise_length <= RandomVector::kRandomTableSize) {
        std::memcpy(random_vector, kNetEqRandomTable, sizeof(int16_t) * noise_length);
      } else {
        std::memcpy(random_vector, kNetEqRandomTable, sizeof(int16_t) * RandomVector::kRandomTableSize);
        random_vector_->IncreaseSeedIncrement(2);
        random_vector_->Generate(noise_length - RandomVector::kRandomTableSize,
                                 &random_vector[RandomVector::kRandomTableSize]);
      }
    }

    // Gain of the unvoiced part from the energy of the filtered history.
    WebRtcSpl_FilterMAFastQ12(&audio_history[signal_length - 128], unvoiced_vector, parameters.ar_filter,
                              kUnvoicedLpcOrder + 1, 128);
    int unvoiced_max_abs = WebRtcSpl_MaxAbsValueW16(unvoiced_vector, 128);
    if (unvoiced_max_abs == 32767) unvoiced_max_abs = 32768;  // the capped -32768
    // Squaring doubles the bits and 128 terms add 7, so anything beyond 12 bits has to be shifted
    // away. A peak of 20000 has 15 bits and gives 6. The result is always even, which the halving
    // in ar_gain_scale relies on.
    const int unvoiced_prescale =
        std::max(0, 2 * WebRtcSpl_GetSizeInBits(static_cast<uint32_t>(unvoiced_max_abs)) - 24);
    int32_t unvoiced_energy = WebRtcSpl_DotProductWithScale(unvoiced_vector, unvoiced_vector, 128, unvoiced_prescale);
    // 28 or 29 bits with an odd shift: with the 7 of the 128 samples the
    // total is even, as the root needs.
    int16_t unvoiced_scale = static_cast<int16_t>(WebRtcSpl_NormW32(unvoiced_energy) - 3);
    unvoiced_scale = static_cast<int16_t>(unvoiced_scale + ((unvoiced_scale & 0x1) ^ 0x1));
    unvoiced_energy = SplShiftW32(unvoiced_energy, -unvoiced_scale);
    parameters.ar_gain = static_cast<int16_t>(WebRtcSpl_SqrtFloor(unvoiced_energy));
    // Dividing the gain by 2 to the halved term gives the root mean square of the filtered signal;
    // the 13 further bits come off the product with the random values. A constant magnitude of 100
    // has an energy of 1280000, is shifted by 7 and gives a gain of 12800 and a scale of 20, and
    // 12800 / 2^7 is 100 again.
    parameters.ar_gain_scale = static_cast<int16_t>(13 + (unvoiced_scale + 7 - unvoiced_prescale) / 2);

    // Voiced share from the correlation coefficient x (Q14):
    // (-5179 + 19931 x - 16422 x^2 + 5776 x^3) / 4096 above x = 0.48.
    if (corr_coefficient > 7875) {
      const int16_t x1 = static_cast<int16_t>(corr_coefficient);
      const int16_t x2 = static_cast<int16_t>((x1 * x1) >> 14);
      const int16_t x3 = static_cast<int16_t>((x1 * x2) >> 14);
      int32_t sum = -5179 * 16384;
      sum += 19931 * x1;
      sum += -16422 * x2;
      sum += 5776 * x3;
      // Dividing by 4096 leaves Q14. A coefficient of 0.5 gives 5612, a share of about 0.34, while
      // 1.0 gives 16424, which is why the clamp is needed.
      parameters.voice_mix_factor = static_cast<int16_t>(std::clamp(sum / 4096, 0, 16384));
    } else {
      parameters.voice_mix_factor = 0;
    }

    // Muting slope from the amplitude ratio (Q13).
    const int16_t slope = amplitude_ratio;
    // Above 1.5 the signal was growing, which counts as an onset.
    if (slope > 12288) {
      // (slope - 1) / (distortion_lag * slope) in Q20.
      const int32_t temp_ratio = WebRtcSpl_DivW32W16(
          (slope - 8192) << 12, static_cast<int16_t>((static_cast<int32_t>(distortion_lag) * slope) >> 8));
      // Above 1.8 half of the computed slope is used, otherwise an eighth. A ratio of 16384 with a
      // lag of 80 gives 33554432 / 5120 = 6553 and a slope of 3277.
      parameters.mute_slope = slope > 14746 ? (temp_ratio + 1) / 2 : (temp_ratio + 4) / 8;
      parameters.onset = true;
    } else {
      // Carries the decay on: the gain falls to the amplitude ratio within one lag. A ratio of
      // 4096 and a lag of 80 give 6553 per sample. A ratio above 1.0 makes this negative, which
      // the cases below replace.
      parameters.mute_slope =
          WebRtcSpl_DivW32W16((8192 - slope) * 128, static_cast<int16_t>(distortion_lag));
      // With a voiced share of at most 0.8, the fade takes no more than about 25 ms. A strongly
      // voiced signal with a ratio above 0.98 is not muted at all until Process raises the slope
      // in the fourth block.
      if (parameters.voice_mix_factor <= 13107) {
        parameters.mute_slope = std::max(5243 / fs_mult, parameters.mute_slope);
      } else if (slope > 8028) {
        parameters.mute_slope = 0;
      }
      parameters.onset = false;
    }
  }
}

void Expand::GenerateBackgroundNoise(const int16_t* random_vector, size_t channel, int32_t mute_slope,
                                     bool too_many_expands, size_t num_noise_samples, int16_t* noise) {
  // Without a noise estimate the block is silent, and the stored mute factor is left alone.
  if (!background_noise_->initialized()) {
    std::memset(noise, 0, sizeof(int16_t) * num_noise_samples);
    return;
  }
  int16_t scaled_random_vector[kMaxBlockLength];
  int32_t dc_offset = 0;
  const int16_t scale_shift = background_noise_->ScaleShift(channel);
  // Half of the last bit shifted out, so that the scaling rounds.
  if (scale_shift > 1) dc_offset = 1 << (scale_shift - 1);
  WebRtcSpl_AffineTransformVector(scaled_random_vector, random_vector, background_noise_->Scale(channel), dc_offset,
                                  scale_shift, num_noise_samples);
  WebRtcSpl_FilterARFastQ12(scaled_random_vector, noise, background_noise_->Filter(channel),
                            BackgroundNoise::kMaxLpcOrder + 1, num_noise_samples);

  int16_t mute_factor = background_noise_->MuteFactor(channel);
  const int32_t mode = background_noise_->mode();
  // Fading out applies only in this mode, once the concealment has lasted too long and while there
  // is still noise to fade.
  if (mode == BackgroundNoise::kBgnFade && too_many_expands && mute_factor > 0) {
    // Fade the noise out, about -2^18 / fs per sample in Q20.
    int fade_slope;
    switch (fs_hz_) {
      // In Q20, a full fade at -32 takes 32768 samples, about 4 seconds at 8 kHz; the other slopes
      // take about as long at their rates.
      case 8000: fade_slope = -32; break;
      case 16000: fade_slope = -16; break;
      case 32000: fade_slope = -8; break;
      default: fade_slope = -5; break;
    }
    DspHelper::UnmuteSignal(noise, num_noise_samples, &mute_factor, fade_slope, noise);
  } else if (mute_factor < 16384) {
    // The noise rises by the same slope by which the concealed signal falls, so one takes over
    // from the other. At full level it needs no scaling and skips this part.
    if (!stop_muting_ && mode != BackgroundNoise::kBgnOff &&
        !(mode == BackgroundNoise::kBgnFade && too_many_expands)) {
      DspHelper::UnmuteSignal(noise, num_noise_samples, &mute_factor, mute_slope, noise);
    } else {
      // Keeps the present level for the whole block: when muting is stopped, when the mode is off,
      // or when the fade-out has already reached 0.
      WebRtcSpl_AffineTransformVector(noise, noise, mute_factor, 8192, 14, num_noise_samples);
    }
  }
  // Stored so that the next block of this channel continues from the level reached here.
  background_noise_->SetMuteFactor(channel, mute_factor);
}

std::unique_ptr<Expand> ExpandFactory::Create(BackgroundNoise* background_noise, SyncBuffer* sync_buffer,
                                              RandomVector* random_vector, int fs, size_t num_channels) const {
  return std::make_unique<Expand>(background_noise, sync_buffer, random_vector, fs, num_channels);
}

}  // namespace zomirel
