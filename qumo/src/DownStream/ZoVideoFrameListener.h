// What the video jitter buffer of a remote stream tells its owner, mostly on
// the jitter buffer's own thread.
#pragma once

#include <cstdint>
#include <string>

#include "qumo/src/DownStream/AudioEngine.h"
#include "qumo/src/UDT/ZoSVideoFrame.h"

namespace zomirel {

class ZoVideoFrameListener {
 public:
  virtual ~ZoVideoFrameListener() = default;
  // The frame went to the decoder.
  virtual void OnNotifyFrameOut(const ZoSVideoFrame& frame) = 0;
  virtual void OnNotifyFrameDrop() = 0;
  virtual void OnNotifyJitterReset() = 0;
  // Audio/video synchronisation: the audio side of the member `user_id`.
  virtual void GetRemoteAudioJitterInfo(const std::string& user_id, RemoteAudioJitterInfo* info) = 0;
  virtual void SetRemoteAudioDelayParam(const std::string& user_id, uint32_t delay_ms) = 0;
};

}  // namespace zomirel
