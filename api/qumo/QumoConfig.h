// The video settings of one local stream (the camera stream or the sub
// stream) with the custom-render choices of the application. The engine owns
// two and reads and writes them only on its queue, so nothing here locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "qumo/QumoCloudDef.h"
#include "qumo/QumoCloudDelegate.h"

namespace zomirel::api {

// The custom renderer of one remote user; the renderer is not kept alive.
class QumoConfigRenderConfig {
 public:
  static std::shared_ptr<QumoConfigRenderConfig> newWithDelegate(std::weak_ptr<QumoVideoRenderDelegate> delegate,
                                                                 int64_t pixelFormat, int64_t bufferType);

  int64_t pixelFormat = 0;
  int64_t bufferType = 0;
  std::weak_ptr<QumoVideoRenderDelegate> delegate;
};

class QumoConfig {
 public:
  int64_t resolutionMode = QumoVideoResolutionModeLandscape;
  int64_t renderMode = 0;
  int64_t outputRotation = 0;
  int64_t renderRotation = 0;
  // Declared for the application; nothing in the engine reads it.
  int64_t fillMode = 0;
  int32_t videoFps = 15;
  int32_t videoBitrate = 750;  // kbit/s
  int32_t minVideoBitrate = 0;
  // Takes precedence over videoResolution when both sides are positive.
  QumoSize videoSize;
  bool enableAdjustRes = false;
  // The application set the encoder itself; cleared when the room is left.
  bool setByAPI = false;
  int64_t videoResolution = QumoVideoResolution_640_360;
  int64_t gsensorMode = 0;
  int64_t appScene = QumoAppSceneVideoCall;
  std::map<std::string, std::shared_ptr<QumoConfigRenderConfig>> remoteRenderConfigMap;
  int64_t localBufferType = 0;
  int64_t localPixelFormat = 0;
  int64_t localProcessBufferType = 0;

  // 0 for a user without a custom renderer (or no user).
  int64_t pixelFormatForRemoteUserId(const std::optional<std::string>& userId) const;
  // What leaving a room resets; everything else survives from room to room.
  void resetForRoomExit();
};

}  // namespace zomirel::api
