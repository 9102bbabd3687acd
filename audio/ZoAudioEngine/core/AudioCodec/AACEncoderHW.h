// AAC-LC encoder: one 1024-sample frame of 16-bit PCM per call into one raw
// AAC packet (no ADTS). The converter holds one frame back: the first call
// answers with an empty out frame and result 0, and DrainOneFrame gives the
// held-back packets at the end of the stream.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/ZoAudioEngine/core/AudioCodec/AACEncoderHWCore.h"
#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderBase.h"

namespace zomirel::audio {

class AACEncoderHW : public AudioEncoderBase {
 public:
  AACEncoderHW();
  ~AACEncoderHW() override;

  int32_t SetInbandFecLevel(int32_t /*level*/) override { return 0; }
  int32_t GetFrameSizeInBytes() override { return frame_size_bytes_; }

  // After the last frame: 0 with the next held-back packet in `out`, 1 when
  // none is left, a negative code on failure.
  int32_t DrainOneFrame(AudioFrame& out);
  // The bitrate the converter encodes at; 0 without one.
  int64_t converter_bitrate() const { return core_ ? core_->bitrate() : 0; }
  bool has_converter() const { return core_ && core_->has_converter(); }

 protected:
  int32_t OpenInternal(const AudioEncParams& params) override;
  void CloseInternal() override;
  int32_t EncodeOneFrameInternal(const AudioFrame& pcm, AudioFrame& out) override;
  int32_t SetBitrateInternal(int32_t /*bitrate*/) override { return core_ ? 0 : kAudioEncErrNotOpened; }
  int32_t SetFrameLengthInternal(int32_t /*ms*/) override { return 0; }

 private:
  int32_t frame_size_bytes_ = 0;
  std::unique_ptr<uint8_t[]> out_buf_;
  std::unique_ptr<AACEncoderHWCore> core_;
};

}  // namespace zomirel::audio
