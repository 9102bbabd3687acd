/*
 * Turns fixed-size frames of 16-bit PCM into Opus packets held in a buffer that is reused.
 * OpenInternal creates the libopus encoder, then applies frame length, bitrate and bandwidth.
 * Frame sizing reads the inherited params_, not the argument of OpenInternal, so params_ must hold
 * the same settings by then. A null encoder_ means closed, and the setters and encoding then
 * return kAudioEncErrNotOpened.
 */
#include "audio/ZoAudioEngine/core/AudioCodec/OpusEncoderSW.h"

#include "basic/utils/zog_logger.h"

namespace zomirel::audio {

OpusEncoderSW::OpusEncoderSW() = default;

// Within a destructor the virtual call runs this class's CloseInternal.
OpusEncoderSW::~OpusEncoderSW() { CloseInternal(); }

int32_t OpusEncoderSW::OpenInternal(const AudioEncParams& p) {
  if (p.bits != 16) {
    ZOC_LOGE("AudioEncoder:Opus:OpenInternal: bits per sample must be 16");
    return kAudioEncErrBits;
  }
  const bool stereo48 = p.sample_rate == 48000 && p.channels == 2;
  // An existing encoder is kept and only its settings are applied again; rate, channels and
  // application are taken at creation.
  if (encoder_ == nullptr) {
    const int application =
        p.inbandfec ? OPUS_APPLICATION_VOIP : (stereo48 ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP);
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(p.sample_rate, p.channels, application, &error);
    if (encoder_ == nullptr || error != OPUS_OK) {
      ZOC_LOGE("AudioEncoder:Opus::OpenInternal: failed %s", opus_strerror(error));
      CloseInternal();
      return kAudioEncErrCodec;
    }
  }
  // Must come before the bandwidth choice below: a length other than 20 ms clears
  // params_.inbandfec, which that choice reads. At 48 kHz stereo with 40 ms frames the limit thus
  // becomes fullband even if FEC was asked for.
  const int32_t result = SetFrameLengthInternal(p.frame_len);
  if (result != 0) {
    CloseInternal();
    return result;
  }
  SetBitrateInternal(p.bitrate);
  if (!stereo48) {
    // Turning VBR off gives constant bitrate, here and in the stereo branch.
    opus_encoder_ctl(encoder_, OPUS_SET_VBR(0));
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(1));
    opus_encoder_ctl(encoder_, OPUS_SET_FORCE_CHANNELS(p.channels));
  } else {
    opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(encoder_, OPUS_SET_VBR(0));
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(1));
  }
  if (p.sample_rate >= 48000) {
    const bool fullband = !params_.inbandfec && p.channels != 1;
    opus_encoder_ctl(encoder_,
                     OPUS_SET_MAX_BANDWIDTH(fullband ? OPUS_BANDWIDTH_FULLBAND : OPUS_BANDWIDTH_SUPERWIDEBAND));
  }
  return 0;
}

// Can be called repeatedly. The output buffer is kept, so a packet handed out earlier stays
// readable until the object is destroyed or the buffer is replaced.
void OpusEncoderSW::CloseInternal() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (encoder_ != nullptr) {
    opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
  }
}

int32_t OpusEncoderSW::SetBitrateInternal(int32_t bitrate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (encoder_ == nullptr) return kAudioEncErrNotOpened;
  // Zero or a negative bitrate leaves the choice to libopus.
  if (bitrate < 1) {
    ZOC_LOGW("AudioEncoder:Opus::OpenInternal: set bitrate with auto");
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(OPUS_AUTO));
  } else {
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate));
  }
  return 0;
}

int32_t OpusEncoderSW::SetFrameLengthInternal(int32_t ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (encoder_ == nullptr) return kAudioEncErrNotOpened;
  if (ms != 20 && params_.inbandfec) {
    ZOC_LOGE("OpusEncoderSW close inbandfec, because frame_length[%d] not 20 ms", ms);
    params_.inbandfec = false;
  }
  if (ms != 20 && ms != 40 && ms != 60) return kAudioEncErrFrameLen;
  // Dividing by 8000 turns bits into bytes and milliseconds into seconds: 20 * 48000 * 2 * 16 /
  // 8000 is 3840 bytes.
  frame_size_bytes_ = ms * params_.sample_rate * params_.channels * params_.bits / 8000;
  // Replacing the buffer invalidates the view in any out frame from an earlier encode.
  out_buf_ = std::make_unique<uint8_t[]>(static_cast<size_t>(frame_size_bytes_));
  const int duration = ms == 20 ? OPUS_FRAMESIZE_20_MS : (ms == 40 ? OPUS_FRAMESIZE_40_MS : OPUS_FRAMESIZE_60_MS);
  opus_encoder_ctl(encoder_, OPUS_SET_EXPERT_FRAME_DURATION(duration));
  return 0;
}

// Only checks the level, without passing it to libopus: with FEC on, 0, 100 and 200 are accepted,
// and with FEC off every level is.
int32_t OpusEncoderSW::SetInbandFecLevel(int32_t level) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (encoder_ == nullptr) return kAudioEncErrNotOpened;
  if (!params_.inbandfec) return 0;
  if (level == 0 || level == 100 || level == 200) return 0;
  return kAudioEncErrFecLevel;
}

int32_t OpusEncoderSW::GetFrameSizeInBytes() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return frame_size_bytes_;
}

bool OpusEncoderSW::QuerySetting(int request, opus_int32* value) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (encoder_ == nullptr || value == nullptr) return false;
  // The request must be one that writes an opus_int32, as libopus cannot check the pointer's type.
  return opus_encoder_ctl(encoder_, request, value) == OPUS_OK;
}

// Takes exactly one frame, neither less nor more. The resulting packet is a view of out_buf_, so
// it must be used or copied before the next encode overwrites it.
int32_t OpusEncoderSW::EncodeOneFrameInternal(const AudioFrame& pcm, AudioFrame& out) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (encoder_ == nullptr) return kAudioEncErrNotOpened;
  if (pcm.buffer == nullptr || pcm.data_size != frame_size_bytes_) {
    ZOC_LOGW("AudioEncoder:Opus::EncodeOneFrameInternal: not enough data for encoding. [input_len:%d] [frame_len:%d]\n",
             pcm.data_size, frame_size_bytes_);
    return kAudioEncErrNoData;
  }
  // Samples per channel: 3840 bytes of 16-bit stereo make 960.
  const int samples = pcm.data_size / params_.channels / (params_.bits / 8);
  const opus_int32 n = opus_encode(encoder_, reinterpret_cast<const opus_int16*>(pcm.buffer), samples,
                                   out_buf_.get(), frame_size_bytes_);
  if (n < 0) {
    ZOC_LOGE("AudioEncoder:Opus::EncodeOneFrameInternal: encode frame failed. [msg:%s]\n", opus_strerror(n));
    out.data_size = 0;
    return kAudioEncErrCodec;
  }
  CopyAudioFrameInfo(pcm, out);
  // Set after the frame info is copied, so that out ends up with the packet's pointer and length.
  out.SetBuffer(out_buf_.get(), n, false);
  return 0;
}

}  // namespace zomirel::audio
