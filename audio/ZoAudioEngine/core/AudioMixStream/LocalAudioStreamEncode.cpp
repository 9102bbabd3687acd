// The encode stage of the local stream: encoder-sized blocks from the encode
// track are encoded, handed to the PCM and encoded-frame callbacks, packed
// behind the audio packet header and protected by audio FEC.
#include <algorithm>
#include <cstring>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderFactory.h"
#include "audio/ZoAudioEngine/core/AudioMixStream/LocalAudioStream.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioUtil.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::audio {
namespace {

constexpr const char* kEncodeTag = "AudioEngine:LocalAudioStream";
constexpr int32_t kAacFrameMs = 21;
constexpr int32_t kOpusFrameMs = 20;
// Opus requests at or below this rate are replaced by a default in SetEncParamsInternal unless the
// stream is muted.
constexpr int32_t kOpusBitrateFloor = 10240;
constexpr int32_t kPcmPacketType = 6;
// Media packets per FEC group. With four, the ratio takes effect in steps of 25 percent.
constexpr int32_t kFecGroupMedia = 4;

}  // namespace

void LocalAudioStream::CreateAudioEncoderInternal(const LocalAudioStreamParam& param) {
  ZOC_LOGI("%s CreateAudioEncoderInternal audio_format:%d sample_rate:%d channels:%d bit_rate:%d", kEncodeTag,
           param.audio_format, param.sample_rate, param.channels, param.bit_rate);
  // Set before the factory call, so that a failure below leaves the stream marked as wanting an
  // encoder and DoEncode reports it.
  enable_encoder_ = true;
  encoder_ = AudioEncoderFactory::CreateEncoder(param.audio_format);
  if (!encoder_) {
    ZOC_LOGE("%s AudioEncoderFactory::CreateEncoder fail. audio format:%d", kEncodeTag, param.audio_format);
    return;
  }
  // Every format but AAC, PCM included, starts with 20 ms blocks.
  const int32_t frame_len = param.audio_format == kAudioCodecAac ? kAacFrameMs : kOpusFrameMs;
  // Assigned only once the factory has delivered, so an unsupported format leaves the previous
  // value in place.
  codec_format_ = param.audio_format;
  AudioEncParams params;
  params.sample_rate = param.sample_rate;
  params.channels = param.channels;
  params.bits = 16;
  params.bitrate = param.bit_rate;
  params.frame_len = frame_len;
  params.inbandfec = enable_inbandfec_.load();
  const int32_t opened = encoder_->Open(params);
  if (opened != 0) {
    // A stream that cannot encode must not look like one that can.
    ZOC_LOGE("%s encoder open failed:%d", kEncodeTag, opened);
    encoder_.reset();
    return;
  }
  // The packager must describe the same blocks as the encoder, so it gets the same values here and
  // again whenever SetEncParamsInternal changes the frame length.
  packager_.SetParams(param.audio_format, param.sample_rate, param.channels, 16, frame_len);
  // The clamp keeps a negative rate from turning into a huge unsigned one: -1 would become
  // 4294967295.
  statistics_.SetSampleRate(static_cast<uint32_t>(std::max(param.sample_rate, 0)));
  ZOC_LOGI("%s CreateAudioEncoderInternal OK,frame_len_ms:%d", kEncodeTag, frame_len);
}

// Drains the encode track one encoder block at a time. Each block passes the PCM callback, the
// encoder, the encoded-data callback, the hook, the packager, the packed-data callback and FEC, in
// that order. A failure after the read drops that block and goes on with the next.
void LocalAudioStream::DoEncode() {
  if (enable_encoder_ && !encoder_) {
    ZOC_LOGE("%s audio encoder is nullptr!", kEncodeTag);
    return;
  }
  ++do_encode_cnt_;
  if (do_encode_cnt_ % kLogPeriod == 1) ZOC_LOGI("%s DoEncode do_encode_cnt_:%d", kEncodeTag, do_encode_cnt_);
  if (!enable_encoder_) return;
  const int32_t block = encoder_->GetFrameSizeInBytes();
  // The loop below needs a positive block: zero would satisfy its condition even on an empty
  // track, and a negative size would become a huge unsigned number.
  if (block <= 0) return;
  const int32_t channels = encoder_->GetEncParams().channels;
  while (encode_track_->AvailableReadSize() >= static_cast<uint32_t>(block)) {
    // Takes the descriptive fields from the mixed frame first; the size fields are then
    // overwritten because an encoder block may differ in length from a mix frame.
    pcm_to_encode_frame_.CopyInfoFrom(mix_frame_);
    pcm_to_encode_frame_.frame_size_byte = block;
    pcm_to_encode_frame_.frame_size_desc_byte = true;
    // Two bytes per 16-bit sample: 1920 bytes of mono or 3840 of stereo both give 960 samples per
    // channel. The check avoids a division by zero.
    if (channels > 0) pcm_to_encode_frame_.samples_per_channel = block / 2 / channels;
    if (encode_track_->UnsafeReadData(&pcm_to_encode_frame_) <= 0) return;
    pcm_to_encode_frame_.seq_number = packet_seq_++;
    pcm_to_encode_frame_.packet_type = kPcmPacketType;
    if (std::shared_ptr<AudioFrameCallback> pcm_callback = capture_data_callback_.lock()) {
      // AAC blocks go to the application exactly as the encoder will get them; other formats go
      // through the formatter.
      if (codec_format_ == kAudioCodecAac) {
        pcm_callback->OnAudioFrame(pcm_to_encode_frame_);
      } else {
        processed_formatter_.OnCaptureData(&pcm_to_encode_frame_);
      }
    }
    if (!EncodeAudioFrame(pcm_to_encode_frame_, encoded_frame_)) continue;
    if (std::shared_ptr<AudioFrameCallback> encoded_callback = encoded_data_callback_.lock()) {
      ++encoded_data_callback_cnt_;
      if (encoded_data_callback_cnt_ % kLogPeriod == 1) {
        ZOC_LOGI("%s OnEncodedData encoded_data_callback_cnt_:%d do_encode_cnt_:%d", kEncodeTag,
                 encoded_data_callback_cnt_, do_encode_cnt_);
      }
      // Runs before the hook, so this receiver sees the encoder's own payload even when the hook
      // rewrites what is packed.
      encoded_callback->OnAudioFrame(encoded_frame_);
    }
    AudioCodecDataProcessingCallbackParam hook;
    {
      // Copied out so that the application's code runs without the lock held; a hook that replaces
      // itself from inside its callback would otherwise deadlock.
      std::lock_guard<std::mutex> lock(hook_lock_);
      hook = codec_hook_;
    }
    if (std::shared_ptr<AudioCodecDataProcessingCallback> callback = hook.callback.lock()) {
      hook_buffer_ = ZoCopyOnWriteBuffer(encoded_frame_.buffer, static_cast<uint64_t>(encoded_frame_.data_size));
      // The hook's bytes are used only when it returns true; on false the encoder's payload goes
      // on unchanged.
      if (callback->OnLocalAudioData(hook_buffer_)) {
        // An oversized payload is dropped whole, since a cut one could not be decoded. Its
        // sequence number is already spent.
        if (hook_buffer_.size() > static_cast<uint64_t>(kMaxHookPayloadBytes)) {
          ZOC_LOGE("%s codec data hook gave %llu bytes, more than %d: block dropped", kEncodeTag,
                   static_cast<unsigned long long>(hook_buffer_.size()), kMaxHookPayloadBytes);
          continue;
        }
        encoded_frame_.SetBuffer(const_cast<uint8_t*>(hook_buffer_.cdata()), static_cast<int32_t>(hook_buffer_.size()),
                                 false);
      }
    }
    // Counted after the hook, so the statistics show the rewritten size, and counted even when
    // packing is off.
    statistics_.AddEncodedBytes(static_cast<uint32_t>(std::max(encoded_frame_.data_size, 0)));
    // An empty payload ends here, so a hook can suppress a block by returning true with an empty
    // buffer.
    if (!packaging_ || encoded_frame_.data_size <= 0) continue;
    // The level is the peak of the block's PCM, because the encoded payload cannot be measured
    // directly. It must be set before packing, which reads the frame.
    encoded_frame_.energy = GetMaxAbsValueS16(reinterpret_cast<const int16_t*>(pcm_to_encode_frame_.buffer),
                                              pcm_to_encode_frame_.data_size / 2);
    if (packager_.PackEncodedFrame(encoded_frame_, packed_frame_) != 0) continue;
    if (std::shared_ptr<AudioFrameCallback> packed_callback = packed_data_callback_.lock()) {
      ++ulvo_encoded_data_callback_cnt_;
      if (ulvo_encoded_data_callback_cnt_ % kLogPeriod == 1) {
        ZOC_LOGI("%s OnEncodedDataPackWithUlvoHeader ulvo_encoded_data_callback_cnt_:%d do_encode_cnt_:%d",
                 kEncodeTag, ulvo_encoded_data_callback_cnt_, do_encode_cnt_);
      }
      packed_callback->OnAudioFrame(packed_frame_);
    }
    // Comes after the delivery above, so a media packet is handed out before any parity computed
    // from it. The input is the packed packet, header included.
    if (fec_encoder_) fec_encoder_->EncodeOneFrame(packed_frame_);
  }
}

bool LocalAudioStream::EncodeAudioFrame(AudioFrame& pcm, AudioFrame& encoded) {
  if (!encoder_) return false;
  const uint64_t start = zof_gettickcount();
  const int32_t result = encoder_->EncodeOneFrame(pcm, encoded);
  if (result != 0) {
    ZOC_LOGE("%s EncodeOneFrame err:%d", kEncodeTag, result);
    return false;
  }
  // Only successful encodes reach the timing statistics; failed ones return earlier.
  const auto cost = static_cast<uint32_t>(zof_gettickcount() - start);
  statistics_.SetEncodeTimeMs(cost);
  ++local_audio_stream_encode_success_cnt_;
  if (local_audio_stream_encode_success_cnt_ % kLogPeriod == 1) {
    ZOC_LOGI("%s audio up stream encode ok,local_audio_stream_encode_success_cnt_:%d , encode one frame cost "
             "time:%d map_track_.size:%d",
             kEncodeTag, local_audio_stream_encode_success_cnt_, static_cast<int32_t>(cost),
             static_cast<int32_t>(map_track_.size()));
  }
  return true;
}

// Parity packets skip the codec hook and do not advance packet_seq_. If packing was switched off
// in the meantime they are discarded.
void LocalAudioStream::OnFECPacket(AudioFrame& frame) {
  if (!packaging_) return;
  if (packager_.PackFECFrame(frame, packed_frame_) != 0) return;
  if (std::shared_ptr<AudioFrameCallback> packed_callback = packed_data_callback_.lock())
    packed_callback->OnAudioFrame(packed_frame_);
}

void LocalAudioStream::SetEncParams(int32_t frame_len_ms, int32_t bit_rate) {
  Post("SetEncParams",
       [frame_len_ms, bit_rate](LocalAudioStream& self) { self.SetEncParamsInternal(frame_len_ms, bit_rate); });
}

void LocalAudioStream::SetEncParamsInternal(int32_t frame_len_ms, int32_t bit_rate) {
  if (!encoder_) {
    ZOC_LOGE("%s no audio encoder create before call SetEncParam", kEncodeTag);
    return;
  }
  const AudioEncParams params = encoder_->GetEncParams();
  // In-band FEC holds the frame length at 20 ms. The test uses the setting the encoder was opened
  // with, not the current flag, which may have changed since.
  if (frame_len_ms != kOpusFrameMs && params.inbandfec) {
    ZOC_LOGI("SetEncParamsInternal frame_len_ms[%d] is changed to 20ms, enable_inbandfec_[1]", frame_len_ms);
    frame_len_ms = kOpusFrameMs;
  }
  // For unmuted Opus, a request of 10240 or less gets the default maximum for the rate and
  // channels, while 10241 is kept. When muted, low rates pass through unchanged.
  if (bit_rate <= kOpusBitrateFloor && !mute_.load() && codec_format_ == kAudioCodecOpus) {
    bit_rate = GetDefaultMaxBitrate(params.sample_rate, params.channels);
  }
  encoder_->SetFrameLength(frame_len_ms);
  encoder_->SetBitrate(bit_rate);
  packager_.SetParams(codec_format_, params.sample_rate, params.channels, params.bits, frame_len_ms);
  ZOC_LOGD("%s frame_len_ms:%d bit_rate:%d", kEncodeTag, frame_len_ms, bit_rate);
}

void LocalAudioStream::SetEncFecRatio(float ratio) {
  Post("SetEncFecRatio", [ratio](LocalAudioStream& self) { self.SetEncFecRatioInternal(ratio); });
}

void LocalAudioStream::SetEncFecRatioInternal(float ratio) {
  // The small threshold treats tiny float remainders like zero. Destroying the encoder also
  // discards whatever group it was collecting.
  if (ratio <= 0.000001f) {
    fec_encoder_.reset();
    statistics_.SetFecRatio(static_cast<uint32_t>(std::max(ratio, 0.0f)));
    return;
  }
  ratio = std::min(ratio, 100.0f);
  if (!fec_encoder_) {
    fec_encoder_ = std::make_unique<AudioFECEncoder>();
    // The stream owns the FEC encoder, so a shared pointer back would form a cycle and neither
    // would be freed. shared_from_this also requires the stream itself to be held by a shared_ptr.
    fec_encoder_->SetCallback(std::weak_ptr<AudioFECEncoderCallback>(shared_from_this()));
  }
  statistics_.SetFecRatio(static_cast<uint32_t>(ratio));
  // Percent becomes whole parity packets per group, rounded down: 50 gives 2 for 4 media packets,
  // 30 gives 1, and anything under 25 gives 0.
  fec_encoder_->SetRatio(kFecGroupMedia, static_cast<int32_t>(ratio * kFecGroupMedia / 100));
}

void LocalAudioStream::EnableInbandFEC(bool enable) {
  ZOC_LOGD("%s EnableInbandFEC:%d ", kEncodeTag, enable ? 1 : 0);
  enable_inbandfec_.store(enable);
}

void LocalAudioStream::EnableEosMode(int32_t mode) { ZOC_LOGW("%s eos mode[%d] is deprecated temporarily!", kEncodeTag, mode); }

void LocalAudioStream::SetEncodedDataCallback(std::weak_ptr<AudioFrameCallback> callback) {
  ZOC_LOGI("%s SetEncodedDataCallBack", kEncodeTag);
  Post("SetEncodedDataCallback", [callback](LocalAudioStream& self) {
    ZOC_LOGI("%s SetEncodedDataCallbackInternal", kEncodeTag);
    self.encoded_data_callback_ = callback;
  });
}

void LocalAudioStream::SetEncodedDataPackWithUlvoHeaderCallback(std::weak_ptr<AudioFrameCallback> callback) {
  ZOC_LOGI("%s SetEncodedDataPackWithUlvoHeaderCallback", kEncodeTag);
  Post("SetEncodedDataPackWithUlvoHeaderCallback", [callback](LocalAudioStream& self) {
    self.packed_data_callback_ = callback;
    // Decided once, when the task runs. If the callback dies later, packing and FEC continue, but
    // the failed lock skips delivery.
    self.packaging_ = !callback.expired();
  });
}

void LocalAudioStream::SetLocalAudioCodecDataProcessingCallback(const AudioCodecDataProcessingCallbackParam& hook) {
  // Pairs with the copy in DoEncode, so callback and user id change together and a block never
  // sees one without the other.
  std::lock_guard<std::mutex> lock(hook_lock_);
  codec_hook_ = hook;
}

}  // namespace zomirel::audio
