// Opus to 16-bit interleaved PCM. Created for the first frame's rate and
// channels; a rate libopus does not take (32 or 44.1 kHz) is decoded at
// 48 kHz and the output says so. The out frame views the decoder's buffer,
// which holds the longest Opus packet (120 ms), until the next call.
// Modes 0, 2 and 3 pick a part of a payload that carries redundant copies of
// earlier frames; a payload that is not one decodes as an ordinary packet.
#pragma once

#include <memory>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioDecoderBase.h"
#include "audio/ZoAudioEngine/core/AudioCodec/OpusDecoderWrapper.h"

namespace zomirel::audio {

class OpusDecoder : public AudioDecoderBase {
 public:
  OpusDecoder();
  ~OpusDecoder() override;

  bool DoDecode(const AudioFrame& in, AudioFrame& out, int mode) override;
  void ReleaseBuffer(uint8_t** /*buffer*/) override {}
  bool Init(AudioFrame& /*frame*/) override { return true; }
  int GetCodecId() override { return kAudioDecoderOpus; }
  int32_t GetChannels() override { return channels_; }
  int32_t GetSampleRate() override { return sample_rate_; }
  int32_t GetSamplesPerFrame() override { return samples_per_frame_; }
  bool InitInternal(const AudioFrame& /*frame*/) override { return true; }
  bool CloseInternal() override { return true; }

  const OpusDecoderWrapper* wrapper() const { return wrapper_.get(); }

 private:
  bool Create(const AudioFrame& in);
  int DecodeBytes(const uint8_t* data, int32_t len);

  int32_t channels_ = 0;
  int32_t sample_rate_ = 0;
  int32_t samples_per_frame_ = 0;
  std::unique_ptr<OpusDecoderWrapper> wrapper_;
  std::unique_ptr<uint8_t[]> pcm_;
};

}  // namespace zomirel::audio
