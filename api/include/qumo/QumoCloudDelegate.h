// The protocols through which the engine reports to the application.
//
// The engine holds every delegate as a std::weak_ptr and calls a method only
// when the delegate still exists and `implements` it (see
// QumoDelegateMethods.h). `QumoCloudDelegate` is called on the engine's
// delegate queue (the main queue unless the application set another); the
// frame, render, pre-processing and log delegates are called synchronously
// on the media or logging thread that has the data, so they must return
// quickly and never wait for the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qumo/QumoDelegateMethods.h"

namespace zomirel::api {

// Statistics and frame classes, defined with the statistics.
class QumoQualityInfo;
class QumoStatistics;
class QumoVolumeInfo;
class QumoAudioFrame;
class QumoVideoFrame;

using QumoBytes = std::vector<uint8_t>;

#define QUMO_CLOUD_DELEGATE_METHODS(X)                                                                     \
  X(onError, (int32_t /*errCode*/, const std::string& /*errMsg*/, const void* /*extInfo, always null*/))   \
  X(onWarning, (int32_t /*warningCode*/, const std::string& /*warningMsg*/, const void* /*extInfo*/))      \
  /* Elapsed ms of the entry, or the negative error code. */                                               \
  X(onEnterRoom, (int64_t /*result*/))                                                                     \
  X(onExitRoom, (int64_t /*reason*/))                                                                      \
  X(onSwitchRole, (int32_t /*errCode*/, const std::string& /*errMsg*/))                                    \
  X(onConnectOtherRoom, (const std::string& /*userId*/, int32_t /*errCode*/, const std::string& /*errMsg*/)) \
  X(onDisconnectOtherRoom, (int32_t /*errCode*/, const std::string& /*errMsg*/))                           \
  X(onSwitchRoom, (int32_t /*errCode*/, const std::string& /*errMsg*/))                                    \
  X(onRemoteUserEnterRoom, (const std::string& /*userId*/))                                                \
  X(onRemoteUserLeaveRoom, (const std::string& /*userId*/, int64_t /*reason*/))                            \
  X(onUserVideoAvailable, (const std::string& /*userId*/, bool /*available*/))                             \
  X(onUserSubStreamAvailable, (const std::string& /*userId*/, bool /*available*/))                         \
  X(onUserAudioAvailable, (const std::string& /*userId*/, bool /*available*/))                             \
  /* streamType is the public QumoVideoStreamType. */                                                      \
  X(onFirstVideoFrame, (const std::string& /*userId*/, int64_t /*streamType*/, int32_t /*width*/,          \
                        int32_t /*height*/))                                                               \
  X(onFirstAudioFrame, (const std::string& /*userId*/))                                                    \
  X(onSendFirstLocalVideoFrame, (int64_t /*streamType*/))                                                  \
  X(onSendFirstLocalAudioFrame, ())                                                                        \
  X(onUserEnter, (const std::string& /*userId*/))                                                          \
  X(onUserExit, (const std::string& /*userId*/, int64_t /*reason*/))                                       \
  X(onNetworkQuality, (std::shared_ptr<const QumoQualityInfo> /*localQuality*/,                            \
                       const std::vector<std::shared_ptr<const QumoQualityInfo>>& /*remoteQuality*/))      \
  X(onStatistics, (std::shared_ptr<const QumoStatistics> /*statistics*/))                                  \
  X(onConnectionLost, ())                                                                                  \
  X(onTryToReconnect, ())                                                                                  \
  X(onConnectionRecovery, ())                                                                              \
  X(onCameraDidReady, ())                                                                                  \
  X(onMicDidReady, ())                                                                                     \
  X(onUserVoiceVolume, (const std::vector<std::shared_ptr<const QumoVolumeInfo>>& /*userVolumes*/,         \
                        int64_t /*totalVolume*/))                                                          \
  X(onDevice, (const std::string& /*deviceId*/, int64_t /*deviceType*/, int64_t /*state*/))                \
  X(onAudioDeviceCaptureVolumeChanged, (int64_t /*volume*/, bool /*muted*/))                               \
  X(onAudioDevicePlayoutVolumeChanged, (int64_t /*volume*/, bool /*muted*/))                               \
  X(onSystemAudioLoopbackError, (int32_t /*errCode*/))                                                     \
  X(onRecvCustomCmdMsgUserId, (const std::string& /*userId*/, int64_t /*cmdID*/, uint32_t /*seq*/,         \
                               const QumoBytes& /*message*/))                                              \
  X(onMissCustomCmdMsgUserId, (const std::string& /*userId*/, int64_t /*cmdID*/, int64_t /*errCode*/,      \
                               int64_t /*missed*/))                                                        \
  X(onRecvSEIMsg, (const std::string& /*userId*/, const QumoBytes& /*message*/))                           \
  X(onStartPublishing, (int32_t /*errCode*/, const std::string& /*errMsg*/))                               \
  X(onStopPublishing, (int32_t /*errCode*/, const std::string& /*errMsg*/))                                \
  X(onStartPublishCDNStream, (int32_t /*errCode*/, const std::string& /*errMsg*/))                         \
  X(onStopPublishCDNStream, (int32_t /*errCode*/, const std::string& /*errMsg*/))                          \
  X(onSetMixTranscodingConfig, (int32_t /*errCode*/, const std::string& /*errMsg*/))                       \
  X(onAudioEffectFinished, (int32_t /*effectId*/, int32_t /*code*/))                                       \
  X(onScreenCaptureStarted, ())                                                                            \
  X(onScreenCapturePaused, (int32_t /*reason*/))                                                           \
  X(onScreenCaptureResumed, (int32_t /*reason*/))                                                          \
  X(onScreenCaptureStoped, (int32_t /*reason*/))

// Everything that happens in and around a room. All methods optional.
class QumoCloudDelegate {
  QUMO_DELEGATE_PROTOCOL(QumoCloudDelegate, QUMO_CLOUD_DELEGATE_METHODS)
};

#define QUMO_AUDIO_FRAME_DELEGATE_METHODS(X)                                                       \
  X(onCapturedRawAudioFrame, (std::shared_ptr<const QumoAudioFrame> /*frame*/))                    \
  X(onLocalProcessedAudioFrame, (std::shared_ptr<const QumoAudioFrame> /*frame*/))                 \
  X(onRemoteUserAudioFrame, (std::shared_ptr<const QumoAudioFrame> /*frame*/, const std::string& /*userId*/)) \
  X(onMixedPlayAudioFrame, (std::shared_ptr<const QumoAudioFrame> /*frame*/))                      \
  /* The only one called on the delegate queue. */                                                 \
  X(onMixedAllAudioFrame, (std::shared_ptr<const QumoAudioFrame> /*frame*/))

// Raw audio on the audio threads. All methods optional.
class QumoAudioFrameDelegate {
  QUMO_DELEGATE_PROTOCOL(QumoAudioFrameDelegate, QUMO_AUDIO_FRAME_DELEGATE_METHODS)
};

#define QUMO_VIDEO_RENDER_DELEGATE_METHODS(X)                                                           \
  X(onRenderVideoFrame, (std::shared_ptr<const QumoVideoFrame> /*frame*/, const std::string& /*userId*/, \
                         int64_t /*streamType*/))

// Custom rendering of the local stream or of one remote user.
class QumoVideoRenderDelegate {
  QUMO_DELEGATE_PROTOCOL(QumoVideoRenderDelegate, QUMO_VIDEO_RENDER_DELEGATE_METHODS)
};

#define QUMO_VIDEO_FRAME_DELEGATE_METHODS(X)                                                              \
  /* The engine reads dstFrame after the call. */                                                         \
  X(onProcessVideoFrame, (std::shared_ptr<QumoVideoFrame> /*srcFrame*/, std::shared_ptr<QumoVideoFrame> /*dstFrame*/)) \
  X(onGLContextDestory, ())

// Custom pre-processing of the local camera stream.
class QumoVideoFrameDelegate {
  QUMO_DELEGATE_PROTOCOL(QumoVideoFrameDelegate, QUMO_VIDEO_FRAME_DELEGATE_METHODS)
};

#define QUMO_LOG_DELEGATE_METHODS(X) \
  /* Views valid for the call only: the line is not copied for the delegate. */ \
  X(onLog, (std::string_view /*log*/, int64_t /*level: 0 verbose .. 5 fatal*/, std::string_view /*module*/))

// Every log line, on the thread that wrote it, while the delegate is set.
class QumoLogDelegate {
  QUMO_DELEGATE_PROTOCOL(QumoLogDelegate, QUMO_LOG_DELEGATE_METHODS)
};

// Background-music events for the audio effect manager: all three required.
class QumoAudioEffectDelegate {
 public:
  virtual ~QumoAudioEffectDelegate() = default;
  virtual void onBgmPlayStart(int64_t musicId, int64_t code, const std::string& reason) = 0;
  virtual void onBgmPlayProgress(int64_t musicId, int64_t currentTime, int64_t totalTime) = 0;
  virtual void onBgmPlayEnd(int64_t musicId, int64_t code, const std::string& reason) = 0;
};

// What the beauty manager asks of its owner.
class ZoBeautyManagerTraitControl {
 public:
  virtual ~ZoBeautyManagerTraitControl() = default;
  virtual bool enterpriseSorraEnabled() = 0;
  virtual bool slidingFilterEnabled() = 0;
};

}  // namespace zomirel::api
