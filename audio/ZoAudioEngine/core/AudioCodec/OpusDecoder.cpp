/*
 * Decodes Opus packets through libopus into one PCM buffer that is reused for each call. The
 * libopus decoder is created by the first DoDecode, and a non-null wrapper_ marks that this has
 * succeeded; from then on the rate and channels of later frames are not looked at. DoDecode picks
 * the bytes to decode by mode, DecodeBytes runs libopus on them, and the out frame is filled only
 * after samples have come back.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/OpusDecoder.h"

#include "audio/ZoAudioEngine/core/AudioCodec/OpusRedundancy.h"
#include "basic/utils/zog_logger.h"

namespace zomirel::audio {
namespace {
constexpr char kOpusDecoderTag[] = "AudioEngine:OpusDecoder";

// These are the output rates libopus accepts; Create replaces any other with 48000.
bool OpusTakesRate(int32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}
}  // namespace

OpusDecoder::OpusDecoder() = default;
OpusDecoder::~OpusDecoder() = default;

// Sets wrapper_ only after libopus has accepted the format, so a failed attempt leaves it null and
// the next packet tries again.
bool OpusDecoder::Create(const AudioFrame& in) {
  const int32_t rate = OpusTakesRate(in.sample_rate) ? in.sample_rate : 48000;
  int error = OPUS_OK;
  ::OpusDecoder* decoder = nullptr;
  if (in.channels == 1 || in.channels == 2) {
    decoder = opus_decoder_create(rate, in.channels, &error);
  } else {
    // Gives the log below an error text for counts such as 0 or 3, for which libopus is not
    // called.
    error = OPUS_BAD_ARG;
  }
  if (decoder == nullptr || error != OPUS_OK) {
    ZOC_LOGE("%s create OpusDecoder failed:%s", kOpusDecoderTag, opus_strerror(error));
    return false;
  }
  opus_decoder_ctl(decoder, OPUS_RESET_STATE);
  wrapper_ = std::make_unique<OpusDecoderWrapper>();
  // From here the wrapper owns the decoder and destroys it in its destructor.
  wrapper_->decoder = decoder;
  wrapper_->sample_rate = rate;
  wrapper_->channels = in.channels;
  sample_rate_ = rate;
  channels_ = in.channels;
  // Sized for 120 ms at 48 kHz whatever the actual rate: 5760 samples * 2 channels * 2 bytes is
  // 23040 bytes for stereo.
  pcm_ = std::make_unique<uint8_t[]>(static_cast<size_t>(kOpusMaxFrameSamples) * channels_ * 2);
  if (rate != in.sample_rate)
    ZOC_LOGW("%s stream rate %d is not an Opus rate, decoding at %d", kOpusDecoderTag, in.sample_rate, rate);
  ZOC_LOGI("%s create OpusDecoder success : sampleRate %d | channel %d", kOpusDecoderTag, rate, channels_);
  return true;
}

// Returns samples per channel, or a negative libopus error. audio_type is set before decoding, so
// it describes the last input even when that fails.
int OpusDecoder::DecodeBytes(const uint8_t* data, int32_t len) {
  wrapper_->audio_type = len <= 2 ? 2 : 0;
  return opus_decode(wrapper_->decoder, data, len, reinterpret_cast<opus_int16*>(pcm_.get()), kOpusMaxFrameSamples,
                     0);
}

bool OpusDecoder::DoDecode(const AudioFrame& in, AudioFrame& out, int mode) {
  if (!wrapper_ && !Create(in)) return false;
  const char* reason = nullptr;
  int samples = 0;
  if (in.buffer == nullptr || in.data_size < 1) {
    reason = "empty input";
  } else if (mode != kAudioDecodeModeNormal && mode != kAudioDecodeModePrimary &&
             mode != kAudioDecodeModeCopyOneBefore && mode != kAudioDecodeModeCopyTwoBefore) {
    reason = "unsupported decode mode";
  } else {
    // Stays negative when the payload does not split or the wanted part is empty, which sends it
    // on to the ordinary decode below.
    samples = -1;
    OpusRedundantPayload parts;
    if (mode != kAudioDecodeModeNormal && SplitOpusRedundancy(in.buffer, in.data_size, &parts)) {
      const uint8_t* part = parts.primary;
      int32_t part_len = parts.primary_len;
      if (mode == kAudioDecodeModeCopyOneBefore) {
        part = parts.one_before;
        part_len = parts.one_before_len;
      } else if (mode == kAudioDecodeModeCopyTwoBefore) {
        part = parts.two_before;
        part_len = parts.two_before_len;
      }
      if (part != nullptr && part_len > 0) samples = DecodeBytes(part, part_len);
    }
    // Whatever the mode claimed, a payload that is not a redundant one (or
    // whose part does not decode) is an ordinary packet.
    if (samples < 1) samples = DecodeBytes(in.buffer, in.data_size);
    if (samples < 1) reason = samples < 0 ? opus_strerror(samples) : "no samples";
  }
  if (reason != nullptr) {
    ZOC_LOGW("%s OpusDecoder decoder frame failed:%s", kOpusDecoderTag, reason);
    return false;
  }
  // Updated on success only, so the duration estimates keep using the last good frame.
  wrapper_->last_frame_samples = samples;
  // For example, 960 samples * 2 channels * 2 bytes gives 3840 bytes.
  out.SetBuffer(pcm_.get(), samples * channels_ * 2, false);
  out.sample_rate = sample_rate_;
  out.channels = channels_;
  out.bits = 16;
  out.samples_per_channel = samples;
  return true;
}

}  // namespace zomirel::audio
