// The platform AAC decoder: always 48 kHz stereo 16-bit out, whatever the
// stream's format; opened by an AudioSpecificConfig frame. The out frame
// owns a copy of the PCM.
#pragma once

#include <memory>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderBase.h"
#include "audio/ZoAudioEngine/core/AudioCodec/ZoCHWAACCoreDecoder.h"

namespace zomirel::audio {

class ZoCHWAACDecoder : public AudioDecoderBase {
 public:
  static constexpr int32_t kOutChannels = 2;
  static constexpr int32_t kOutSampleRate = 48000;

  ZoCHWAACDecoder();
  ~ZoCHWAACDecoder() override;

  bool DoDecode(const AudioFrame& in, AudioFrame& out, int mode) override;
  void ReleaseBuffer(uint8_t** buffer) override;
  bool Init(AudioFrame& frame) override;
  int GetCodecId() override { return kAudioDecoderHardwareAac; }
  int32_t GetChannels() override { return out_channels_; }
  int32_t GetSampleRate() override { return out_sample_rate_; }
  int32_t GetSamplesPerFrame() override { return samples_per_frame_; }
  bool InitInternal(const AudioFrame& frame) override;
  bool CloseInternal() override;

  bool opened() const { return opened_; }

 private:
  int32_t out_channels_ = 0;
  int32_t out_sample_rate_ = 0;
  int32_t samples_per_frame_ = 1024;
  bool opened_ = false;
  std::unique_ptr<ZoCHWAACCoreDecoder> core_;
  bool initialised_ = false;
  int64_t pts_ = 0;
};

}  // namespace zomirel::audio
