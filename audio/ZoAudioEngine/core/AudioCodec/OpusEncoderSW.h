// Software Opus encoder of the publish path: one frame of 16-bit PCM in,
// one Opus packet out. In-band FEC is not handed to libopus; it selects the
// voice application, the super-wideband limit and 20 ms frames.
// Encoding and frame-length changes hold the encoder's own lock.
#pragma once

#include <opus.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ZoAudioEngine/core/AudioCodec/AudioEncoderBase.h"

namespace zomirel::audio {

class OpusEncoderSW : public AudioEncoderBase {
 public:
  OpusEncoderSW();
  ~OpusEncoderSW() override;

  int32_t SetInbandFecLevel(int32_t level) override;
  int32_t GetFrameSizeInBytes() override;

  // Reads an encoder setting (an OPUS_GET_* request); false without an
  // encoder or on a libopus error.
  bool QuerySetting(int request, opus_int32* value);
  bool has_codec() const { return encoder_ != nullptr; }

 protected:
  int32_t OpenInternal(const AudioEncParams& params) override;
  void CloseInternal() override;
  int32_t EncodeOneFrameInternal(const AudioFrame& pcm, AudioFrame& out) override;
  int32_t SetBitrateInternal(int32_t bitrate) override;
  int32_t SetFrameLengthInternal(int32_t ms) override;

 private:
  ::OpusEncoder* encoder_ = nullptr;
  int32_t frame_size_bytes_ = 0;
  std::recursive_mutex mutex_;
  std::unique_ptr<uint8_t[]> out_buf_;
};

}  // namespace zomirel::audio
