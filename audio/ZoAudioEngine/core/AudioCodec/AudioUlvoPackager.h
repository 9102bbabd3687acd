// Frames what the local audio stream produces behind the audio packet
// header: encoded frames become media packets, Reed-Solomon packets become
// FEC packets, and while the stream sends no audio it emits end-of-stream
// packets at a growing interval (1, 1, 1, 1, 2, 4, 6, 8, then every 10
// frames) so the media timestamp keeps running through silence.
//
// Every out frame takes the input frame's information and views the
// packager's own packet buffer: it is valid until the next call.
// One thread (the local stream's loop) uses a packager.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioCodec/UlvoAudioHeader.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class AudioUlvoPackager {
 public:
  static constexpr int32_t kPacketBufferSize = 2080;
  // AAC payloads go out behind a one-byte prefix; the receive side skips
  // (first byte >> 4) + 1 bytes before the AAC frame.
  static constexpr uint8_t kAacPayloadPrefix = 0x00;

  AudioUlvoPackager();
  virtual ~AudioUlvoPackager();

  AudioUlvoPackager(const AudioUlvoPackager&) = delete;
  AudioUlvoPackager& operator=(const AudioUlvoPackager&) = delete;

  // Codec format and frame length are always taken; rate, channels and bits
  // only when positive. Settings the header cannot carry are logged here and
  // every packet is refused until they change.
  void SetParams(int32_t codec_format, int32_t sample_rate, int32_t channels, int32_t bits,
                 int32_t frame_len_ms);

  // 0 on success; -1 for an empty input or settings the header cannot
  // carry (logged; out frame and timestamp untouched).
  int32_t PackEncodedFrame(const AudioFrame& in, AudioFrame& out);
  int32_t PackFECFrame(const AudioFrame& in, AudioFrame& out);
  // 0 with a packet, or with out.data_size 0 when none is due yet.
  int32_t PackEOSFrame(const AudioFrame& pcm, AudioFrame& out);

  uint32_t timestamp() const { return timestamp_; }
  // The process-wide timestamp a new packager starts from.
  static uint32_t LastTimestamp();

 private:
  // Fills the codec fields of a media or end-of-stream descriptor; false
  // (logged) when the header has no code for the settings.
  bool FillFormat(UlvoAudioHeaderDesc* desc, const char* caller) const;

  int32_t codec_format_ = kAudioCodecOpus;
  int32_t sample_rate_ = 48000;
  int32_t channels_ = 1;
  int32_t bits_ = 16;
  int32_t frame_len_ms_ = 20;
  uint32_t timestamp_ = 0;
  uint32_t eos_samples_ = 0;
  uint32_t eos_step_ = 0;
  uint8_t packet_[kPacketBufferSize] = {};
  uint8_t payload_[kPacketBufferSize] = {};
};

}  // namespace zomirel::audio
