// What the capture-and-encode module hands its owner (the API layer): encoded
// video, the pictures around the encoder, and the custom-processing hooks.
// Optional methods have default bodies that do nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/video/SampleBuffer.h"
#include "videoencoder/ZoSNALPacket.h"
#include "videoencoder/ZoSVFrame.h"

namespace zomirel {
class AudioFrame;
}  // namespace zomirel

namespace zomirel::api {

// Shared with the screen-share module; every method is required.
class ScreenCaptureDelegate {
 public:
  virtual ~ScreenCaptureDelegate() = default;
  virtual void onScreenCaptureEncNAL(const std::shared_ptr<ZoSNALPacket>& packet) = 0;
  virtual void onScreenShareStart() = 0;
  virtual void onScreenShareStop(int32_t reason) = 0;
  virtual void onScreenSharePause(int32_t reason) = 0;
  virtual void onScreenShareResume(int32_t reason) = 0;
  // Each frame of the pre-processor's render branch; valid during the call.
  virtual void onRenderVideoFrame(ZoSVFrame* frame, int32_t streamType) = 0;
};

class ZoICaptureAndEncDelegate : public ScreenCaptureDelegate {
 public:
  // Every encoded (and paused, background or black) frame of the module, on
  // the encoder's thread.
  virtual void onEncNAL(const std::shared_ptr<ZoSNALPacket>& /*packet*/) {}
  virtual void onEncAudio(AudioFrame* /*frame*/) {}
  // Every picture about to be encoded, pushing or not.
  virtual void onPreEncodeVideoFrame(const std::shared_ptr<platform::SampleBuffer>& /*sample*/) {}
  virtual void onPreEncodeAudioFrame(AudioFrame* /*frame*/) {}
};

class ZoICustomPreprocessDelegate {
 public:
  virtual ~ZoICustomPreprocessDelegate() = default;
  // The application's own processing in the middle of the pre-processor's
  // chain: read `source`, write `destination` (format 1 NV12, 2 I420, 3 BGRA,
  // 4 texture). Both are valid during the call only.
  virtual void onCustomPreprocessFrame(ZoSVFrame* /*source*/, ZoSVFrame* /*destination*/, int64_t /*format*/) {}
  virtual void onDetectFacePoints(const std::shared_ptr<void>& /*points*/) {}
  virtual void onTextureDestoryed() {}
  // Captured PCM before (raw) and after the engine's processing; `data` is
  // the frame's own bytes, valid during the call only.
  virtual void onRecordRawPcmData(const uint8_t* /*data*/, size_t /*size*/, uint64_t /*timeStampMs*/,
                                  int32_t /*sampleRate*/, int32_t /*channels*/, bool /*withBgm*/) {}
  virtual void onRecordPcmData(const uint8_t* /*data*/, size_t /*size*/, uint64_t /*timeStampMs*/,
                               int32_t /*sampleRate*/, int32_t /*channels*/) {}
};

}  // namespace zomirel::api
