/*
 * Converts the sample rate and channel count of 16-bit audio frames. Stereo that stays stereo is
 * split over two mono child instances, and the other rate changes run one channel through the
 * fixed-point core. Folding stereo to mono first judges whether the channels are in opposite phase
 * and passes that verdict to the mix. The format has to be set before processing; the core and the
 * children are created on first use and dropped when the format changes.
 */
#include "audio/ZoAudioEngine/core/AudioUtil/SilkResampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {
constexpr const char* kSilkResamplerTag = "AudioEngine : SilkResampler";
}

SilkResampler::SilkResampler() = default;

SilkResampler::~SilkResampler() {
  if (core_initialised_) SKP_Silk_resampler_clear(&core_);
}

void SilkResampler::SetFormat(int32_t input_rate, int32_t input_channels, int32_t output_rate,
                              int32_t output_channels) {
  // Setting the same format again has no effect, so callers may repeat it for each frame without
  // losing filter history.
  if (input_rate == input_rate_ && input_channels == input_channels_ && output_rate == output_rate_ &&
      output_channels == output_channels_) {
    return;
  }
  // The children hold the old rates and history; Process builds new ones when it needs them.
  left_resampler_.reset();
  right_resampler_.reset();
  left_input_.reset();
  right_input_.reset();
  left_output_.reset();
  right_output_.reset();
  if (core_initialised_) {
    SKP_Silk_resampler_clear(&core_);
    core_initialised_ = false;
    length_remainder_ = 0.0f;
    judged_ms_ = 0;
    negative_votes_ = 0;
    positive_votes_ = 0;
    opposite_phase_ = false;
  }
  // Lets an unsupported new format log its error again.
  core_refused_ = false;
  input_rate_ = input_rate;
  input_channels_ = input_channels;
  output_rate_ = output_rate;
  output_channels_ = output_channels;
}

uint32_t SilkResampler::MaxOutputBytes(uint32_t input_bytes) const {
  if (input_rate_ == 0) return 0;
  // A ratio that is not exact gets room for one more 16-bit sample. For 44100 to 16000 Hz, 100
  // bytes give 36.28, so 36 + 2 = 38.
  const uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(output_rate_)) * input_bytes;
  const uint64_t rate = static_cast<uint32_t>(input_rate_);
  return static_cast<uint32_t>(product / rate + (product % rate != 0 ? 2 : 0));
}

int32_t SilkResampler::OutputBytes(int32_t input_bytes) {
  if (input_rate_ == 0) return 0;
  const int64_t product = static_cast<int64_t>(output_rate_) * input_bytes;
  // An exact ratio leaves the carried remainder alone.
  if (product % input_rate_ == 0) return static_cast<int32_t>(product / input_rate_);
  const float x = static_cast<float>(static_cast<int64_t>(output_rate_) * (input_bytes / 2)) /
                  static_cast<float>(input_rate_);
  int32_t n = static_cast<int32_t>(std::floor(x));
  // The fraction of a sample is carried into the next call. For 50 samples from 44100 to 16000 Hz
  // the result is 18.14, so seven calls return 36 bytes and the eighth returns 38. This must
  // therefore be called once per block.
  float f = x - static_cast<float>(n) + length_remainder_;
  if (f >= 1.0f) {
    ++n;
    f -= 1.0f;
  }
  length_remainder_ = f;
  return 2 * n;
}

void SilkResampler::Process(const AudioFrame* in, AudioFrame* out) {
  if (in == nullptr || out == nullptr || in->buffer == nullptr || in->data_size <= 0) return;
  if (input_rate_ != output_rate_) {
    if (input_channels_ == 2 && output_channels_ == 1) {
      // Folding before resampling means only one channel has to pass the core.
      FoldToMono(*in, work_);
      ResampleMono(work_, *out);
    } else if (input_channels_ == 2 && output_channels_ == 2) {
      // Each side needs its own filter history, so it gets its own mono instance.
      if (!left_resampler_) {
        left_resampler_ = std::make_unique<SilkResampler>();
        left_resampler_->SetFormat(input_rate_, 1, output_rate_, 1);
      }
      if (!right_resampler_) {
        right_resampler_ = std::make_unique<SilkResampler>();
        right_resampler_->SetFormat(input_rate_, 1, output_rate_, 1);
      }
      if (!left_input_) left_input_ = std::make_unique<AudioFrame>();
      if (!right_input_) right_input_ = std::make_unique<AudioFrame>();
      const int32_t half = in->data_size / 2;
      if (!left_input_->Reserve(half) || !right_input_->Reserve(half)) return;
      left_input_->CopyInfoFrom(*in);
      right_input_->CopyInfoFrom(*in);
      left_input_->data_size = TakeLeftChannelS16(16, in->buffer, in->data_size, left_input_->buffer);
      right_input_->data_size = TakeRightChannelS16(16, in->buffer, in->data_size, right_input_->buffer);
      if (!left_output_) left_output_ = std::make_unique<AudioFrame>();
      if (!right_output_) right_output_ = std::make_unique<AudioFrame>();
      // A child that returns early leaves its output at zero bytes instead of the size from the
      // previous frame.
      left_output_->data_size = 0;
      right_output_->data_size = 0;
      left_resampler_->Process(left_input_.get(), left_output_.get());
      right_resampler_->Process(right_input_.get(), right_output_.get());
      // The shorter side sets the length, so interleaving never reads past either output.
      const int32_t per_channel = std::min(left_output_->data_size, right_output_->data_size);
      if (!out->Reserve(2 * per_channel)) return;
      out->data_size =
          InterleaveS16(16, left_output_->buffer, right_output_->buffer, per_channel, out->buffer);
    } else {
      if (!work_.CopyFrom(*in)) return;
      ResampleMono(work_, *out);
      // The channel is duplicated only after resampling. The mono result sits in out, so the
      // stereo version is built in work_ and copied back.
      if (input_channels_ == 1 && output_channels_ == 2) {
        work_.data_size = 0;
        if (!work_.Reserve(2 * out->data_size)) return;
        std::memset(work_.buffer, 0, static_cast<size_t>(work_.capacity));
        work_.data_size = MonoToStereoS16(16, out->buffer, out->data_size, work_.buffer);
        if (!out->Reserve(work_.data_size)) return;
        std::memcpy(out->buffer, work_.buffer, static_cast<size_t>(work_.data_size));
        out->data_size = work_.data_size;
      }
    }
  } else if (input_channels_ != output_channels_) {
    if (input_channels_ == 1 && output_channels_ == 2) {
      if (!out->Reserve(2 * in->data_size)) return;
      out->data_size = MonoToStereoS16(16, in->buffer, in->data_size, out->buffer);
    } else if (input_channels_ == 2 && output_channels_ == 1) {
      FoldToMono(*in, *out);
    }
  } else {
    out->AppendData(in->buffer, in->data_size);
  }
  // The output format is written after the copied frame info so that it has the last word. The
  // early returns above skip this step.
  out->CopyInfoFrom(*in);
  out->sample_rate = output_rate_;
  out->channels = output_channels_;
  out->samples_per_channel = output_channels_ != 0 ? out->data_size / 2 / output_channels_ : 0;
}

void SilkResampler::FoldToMono(const AudioFrame& in, AudioFrame& out) {
  if (!out.Reserve(in.data_size / 2)) return;
  // Judged before mixing, so a verdict reached on this block already applies to it.
  JudgeChannelRelation(in);
  out.data_size = StereoToMonoS16(16, in.buffer, in.data_size, out.buffer, opposite_phase_);
}

void SilkResampler::ResampleMono(const AudioFrame& in, AudioFrame& out) {
  if (!core_initialised_) {
    if (SKP_Silk_resampler_init(&core_, input_rate_, output_rate_) != 0 && !core_refused_) {
      ZOC_LOGE("%s unsupported rates [in:%d][out:%d], output is silence", kSilkResamplerTag, input_rate_, output_rate_);
      core_refused_ = true;
    }
    // Set even after a refusal, so setup is not retried for each block; the refused record keeps
    // returning an error and the output stays silent.
    core_initialised_ = true;
  }
  const int32_t max_bytes = static_cast<int32_t>(MaxOutputBytes(static_cast<uint32_t>(in.data_size)));
  // Reserved before the length is computed, so a failed reservation does not advance the carried
  // remainder.
  if (!out.Reserve(max_bytes)) return;
  const int32_t bytes = OutputBytes(in.data_size);
  // The core writes nothing for a record it refused: the caller still gets
  // the promised length, as silence rather than stale bytes.
  if (SKP_Silk_resampler(&core_, reinterpret_cast<int16_t*>(out.buffer),
                         reinterpret_cast<const int16_t*>(in.buffer), in.data_size / 2) != 0) {
    std::memset(out.buffer, 0, static_cast<size_t>(bytes));
  }
  out.data_size = bytes;
}

bool SilkResampler::IsOppositeVote(float correlation) {
  // Compared in the correlation's own precision, so exactly -0.8 is not below.
  return static_cast<float>(kCorrelationThreshold) > correlation;
}

void SilkResampler::JudgeChannelRelation(const AudioFrame& stereo) {
  if (stereo.data_size < 2) return;
  const int32_t frame_bytes = (stereo.bits * stereo.channels) / 8;
  float d = 0.0f;
  if (frame_bytes > 0 && stereo.sample_rate != 0) {
    d = static_cast<float>(stereo.data_size / frame_bytes) * 1000.0f / static_cast<float>(stereo.sample_rate);
  }
  // Counts the time heard so far, dropping fractions of a millisecond; 960 frames at 48 kHz add
  // 20.
  judged_ms_ = static_cast<uint32_t>(static_cast<float>(judged_ms_) + d);
  // Inside the window each block casts one vote. The first block past it does not vote but settles
  // the verdict.
  if (judged_ms_ <= judging_window_ms_) {
    const int32_t n = stereo.data_size / 4;
    std::vector<int16_t> left(static_cast<size_t>(n));
    std::vector<int16_t> right(static_cast<size_t>(n));
    const auto* samples = reinterpret_cast<const int16_t*>(stereo.buffer);
    for (int32_t i = 0; i < n; ++i) {
      left[i] = samples[2 * i];
      right[i] = samples[2 * i + 1];
    }
    if (IsOppositeVote(Correlation(left.data(), right.data(), n))) {
      ++negative_votes_;
    } else {
      ++positive_votes_;
    }
  } else if (negative_votes_ + positive_votes_ > 0) {
    opposite_phase_ = negative_votes_ > positive_votes_;
    if (opposite_phase_) ZOC_LOGI("%s detect negative correlation channels! ", kSilkResamplerTag);
    negative_votes_ = 0;
    positive_votes_ = 0;
  }
}

}  // namespace zomirel::audio
