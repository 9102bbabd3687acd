// The face every audio decoder shows the jitter buffers: Init with the
// first frame, then DoDecode for every frame into 16-bit interleaved PCM,
// and the format of what comes out.
#pragma once

#include <cstdint>

#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

// The decode mode of a plain media frame.
inline constexpr int kAudioDecodeModeNormal = 4;
// Modes of a payload that carries redundant copies of earlier frames: its
// own frame, the copy of the frame before it, the copy of the one before that.
inline constexpr int kAudioDecodeModePrimary = 0;
inline constexpr int kAudioDecodeModeCopyOneBefore = 2;
inline constexpr int kAudioDecodeModeCopyTwoBefore = 3;
// packet_type of a frame that carries an AAC AudioSpecificConfig.
inline constexpr int32_t kAudioPacketTypeAacConfig = 1;

// GetCodecId answers.
inline constexpr int kAudioDecoderHardwareAac = 1;
inline constexpr int kAudioDecoderFFmpeg = 2;
inline constexpr int kAudioDecoderOpus = 3;

class AudioDecoderBase {
 public:
  virtual ~AudioDecoderBase() = default;

  // Decodes one encoded frame (or takes a configuration frame) into `out`.
  // False on failure, `out` then left as it was unless stated otherwise.
  virtual bool DoDecode(const AudioFrame& in, AudioFrame& out, int mode) = 0;
  // Frees a PCM buffer the decoder handed out and clears the pointer.
  virtual void ReleaseBuffer(uint8_t** buffer) = 0;
  // Prepares the decoder from the first frame; writes the decoded format
  // back into it where the decoder knows it.
  virtual bool Init(AudioFrame& frame) = 0;
  virtual int GetCodecId() = 0;
  virtual int32_t GetChannels() = 0;
  virtual int32_t GetSampleRate() = 0;
  virtual int32_t GetSamplesPerFrame() = 0;
  virtual int32_t GetOutChannels() { return GetChannels(); }
  virtual int32_t GetOutSampleRate() { return GetSampleRate(); }
  virtual bool InitInternal(const AudioFrame& frame) = 0;
  virtual bool CloseInternal() = 0;

 protected:
  // The AAC decoders' first step: a stream whose configuration is not in
  // band gets one built from the frame's rate and channels; otherwise the
  // frame itself must be a configuration frame. Either goes through
  // DoDecode; false (logged) when there is none or it fails.
  bool DecodeAacConfiguration(const AudioFrame& frame);
};

}  // namespace zomirel::audio
