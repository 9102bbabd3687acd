// What an audio unit's owner implements to receive captured audio, fill
// playout buffers and hear the unit's events. Every call comes from the
// unit's I/O thread, except where noted.
#pragma once

#include "audio/ZoAudioEngine/audio_device_apple/DeviceErrorApple.h"
#include "audio/ZoAudioEngine/core/AudioUtil/AudioFrame.h"

namespace zomirel::audio {

class AudioUnitCaptureDataCallback {
 public:
  virtual ~AudioUnitCaptureDataCallback() = default;
  // 16-bit PCM; the frame and its buffer are valid during the call only.
  virtual void OnAudioUnitCaptureData(AudioFrame* frame) = 0;
};

class AudioUnitPlayDataCallback {
 public:
  virtual ~AudioUnitPlayDataCallback() = default;
  // The frame's buffer is the unit's output buffer: the callee fills it.
  virtual void OnAudioUnitPlayData(AudioFrame* frame) = 0;
};

class AudioUnitEventCallback {
 public:
  virtual ~AudioUnitEventCallback() = default;
  virtual void OnAudioUnitEvent(const DeviceErrorApple& event) = 0;
  virtual void OnAudioUnitError(const DeviceErrorApple& error) = 0;
};

}  // namespace zomirel::audio
