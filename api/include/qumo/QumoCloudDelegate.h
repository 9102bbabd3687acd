// The protocols through which the engine reports to the application.
//
// The engine holds every delegate as a std::weak_ptr and calls a method only
// when the delegate still exists and `implements` it: derive the delegate
// from QumoImplementing<YourClass, Protocol> (qumo/QumoDelegateMethods.h) and
// override the callbacks you want. `QumoCloudDelegate` is called on the
// engine's delegate queue (the main queue unless the application set
// another); the frame, render, pre-processing and log delegates are called
// synchronously on the media or logging thread that has the data, so they
// must return quickly and never wait for the main thread.
#pragma once

#include <array>
#include <cstddef>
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

// Everything that happens in and around a room. Every callback is optional
// and called on the delegate queue.
class QumoCloudDelegate {
 public:
  // One value per callback below, in the same order: what `implements` is
  // asked about.
  enum class Method {
    onError, onWarning, onEnterRoom, onExitRoom, onSwitchRole, onConnectOtherRoom, onDisconnectOtherRoom, onSwitchRoom,
    onRemoteUserEnterRoom, onRemoteUserLeaveRoom, onUserVideoAvailable, onUserSubStreamAvailable, onUserAudioAvailable,
    onFirstVideoFrame, onFirstAudioFrame, onSendFirstLocalVideoFrame, onSendFirstLocalAudioFrame, onUserEnter,
    onUserExit, onNetworkQuality, onStatistics, onConnectionLost, onTryToReconnect, onConnectionRecovery,
    onCameraDidReady, onMicDidReady, onUserVoiceVolume, onDevice, onAudioDeviceCaptureVolumeChanged,
    onAudioDevicePlayoutVolumeChanged, onSystemAudioLoopbackError, onRecvCustomCmdMsgUserId, onMissCustomCmdMsgUserId,
    onRecvSEIMsg, onStartPublishing, onStopPublishing, onStartPublishCDNStream, onStopPublishCDNStream,
    onSetMixTranscodingConfig, onAudioEffectFinished, onScreenCaptureStarted, onScreenCapturePaused,
    onScreenCaptureResumed, onScreenCaptureStoped,
  };
  static constexpr std::size_t kMethodCount = 44;

  virtual ~QumoCloudDelegate() = default;
  // Whether the delegate answers `method`; QumoImplementing computes it.
  virtual bool implements(Method method) const = 0;

  // ---- Errors and warnings ----

  // An error the application should act on; `extInfo` is always null.
  virtual void onError(int32_t errCode, const std::string& errMsg, const void* extInfo);
  // A warning the engine recovers from by itself; `extInfo` is always null.
  virtual void onWarning(int32_t warningCode, const std::string& warningMsg, const void* extInfo);

  // ---- Room ----

  // The outcome of enterRoom: the ms the entry took, or the negative error
  // code when it failed.
  virtual void onEnterRoom(int64_t result);
  // The room was left: 0 after exitRoom, else the code of a kick-out.
  virtual void onExitRoom(int64_t reason);
  // The outcome of switchRole (0 when the role changed).
  virtual void onSwitchRole(int32_t errCode, const std::string& errMsg);
  // The outcome of connectOtherRoom with the member `userId`.
  virtual void onConnectOtherRoom(const std::string& userId, int32_t errCode, const std::string& errMsg);
  // The outcome of disconnectOtherRoom.
  virtual void onDisconnectOtherRoom(int32_t errCode, const std::string& errMsg);
  // The outcome of switchRoom.
  virtual void onSwitchRoom(int32_t errCode, const std::string& errMsg);

  // ---- Members and their streams ----

  // A member entered the room, publishing or not.
  virtual void onRemoteUserEnterRoom(const std::string& userId);
  // A member left the room, for `reason`.
  virtual void onRemoteUserLeaveRoom(const std::string& userId, int64_t reason);
  // The camera video of `userId` can (or can no longer) be received.
  virtual void onUserVideoAvailable(const std::string& userId, bool available);
  // The sub (screen) video of `userId` can (or can no longer) be received.
  virtual void onUserSubStreamAvailable(const std::string& userId, bool available);
  // The audio of `userId` can (or can no longer) be received.
  virtual void onUserAudioAvailable(const std::string& userId, bool available);
  // The first frame of a video stream was drawn; `streamType` is the public
  // QumoVideoStreamType and the size is the frame's.
  virtual void onFirstVideoFrame(const std::string& userId, int64_t streamType, int32_t width, int32_t height);
  // The first audio of `userId` was played.
  virtual void onFirstAudioFrame(const std::string& userId);
  // The first local video frame of the stream went out.
  virtual void onSendFirstLocalVideoFrame(int64_t streamType);
  // The first local audio went out.
  virtual void onSendFirstLocalAudioFrame();
  // A member who publishes audio or video entered; the engine takes up their
  // streams.
  virtual void onUserEnter(const std::string& userId);
  // A member who publishes audio or video left, for `reason`.
  virtual void onUserExit(const std::string& userId, int64_t reason);

  // ---- Quality and statistics ----

  // The network quality of this member and of each remote one, every two
  // seconds while in a room.
  virtual void onNetworkQuality(std::shared_ptr<const QumoQualityInfo> localQuality,
                                const std::vector<std::shared_ptr<const QumoQualityInfo>>& remoteQuality);
  // The statistics of the call, every two seconds while in a room.
  virtual void onStatistics(std::shared_ptr<const QumoStatistics> statistics);

  // ---- Connection ----

  // The connection to the service was lost.
  virtual void onConnectionLost();
  // The engine is trying to reconnect.
  virtual void onTryToReconnect();
  // The connection is back.
  virtual void onConnectionRecovery();

  // ---- Devices ----

  // The camera runs.
  virtual void onCameraDidReady();
  // The microphone runs.
  virtual void onMicDidReady();
  // The voice volume of each speaking member and of the whole room, at the
  // interval given to enableAudioVolumeEvaluation.
  virtual void onUserVoiceVolume(const std::vector<std::shared_ptr<const QumoVolumeInfo>>& userVolumes,
                                 int64_t totalVolume);
  // A device was added, removed or became the active one; `deviceId` is its
  // unique id.
  virtual void onDevice(const std::string& deviceId, int64_t deviceType, int64_t state);
  // The system volume or mute of the microphone changed.
  virtual void onAudioDeviceCaptureVolumeChanged(int64_t volume, bool muted);
  // The system volume or mute of the speaker changed.
  virtual void onAudioDevicePlayoutVolumeChanged(int64_t volume, bool muted);
  // The outcome of startSystemAudioLoopback: 0 when the loopback driver is in
  // place, else why it is not.
  virtual void onSystemAudioLoopbackError(int32_t errCode);

  // ---- Messages ----

  // A custom message from `userId`, sent with sendCustomCmdMsg; `seq`
  // numbers the sender's messages.
  virtual void onRecvCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, uint32_t seq,
                                        const QumoBytes& message);
  // `missed` ordered messages of `userId` before the last one never came
  // (`errCode` -1).
  virtual void onMissCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, int64_t errCode, int64_t missed);
  // A message carried in the video stream of `userId` (sendSEIMsg).
  virtual void onRecvSEIMsg(const std::string& userId, const QumoBytes& message);

  // ---- Publishing, relay and cloud mixing ----

  // The outcome of startPublishing.
  virtual void onStartPublishing(int32_t errCode, const std::string& errMsg);
  // The outcome of stopPublishing.
  virtual void onStopPublishing(int32_t errCode, const std::string& errMsg);
  // The outcome of startPublishCDNStream.
  virtual void onStartPublishCDNStream(int32_t errCode, const std::string& errMsg);
  // The outcome of stopPublishCDNStream.
  virtual void onStopPublishCDNStream(int32_t errCode, const std::string& errMsg);
  // The outcome of setMixTranscodingConfig.
  virtual void onSetMixTranscodingConfig(int32_t errCode, const std::string& errMsg);

  // ---- Sound effects ----

  // An effect of playAudioEffect ended (code 0) or failed (the player's
  // code).
  virtual void onAudioEffectFinished(int32_t effectId, int32_t code);

  // ---- Screen sharing ----

  // Screen sharing started.
  virtual void onScreenCaptureStarted();
  // Screen sharing paused, for `reason`.
  virtual void onScreenCapturePaused(int32_t reason);
  // Screen sharing resumed, for `reason`.
  virtual void onScreenCaptureResumed(int32_t reason);
  // Screen sharing stopped, for `reason`. (The name is spelled so.)
  virtual void onScreenCaptureStoped(int32_t reason);

  // Which callbacks Derived (or a class between it and this one) declares
  // itself, by Method.
  template <typename Derived>
  static constexpr std::array<bool, kMethodCount> Overridden();
};

// Raw audio on the audio threads. Every callback is optional.
class QumoAudioFrameDelegate {
 public:
  // One value per callback below, in the same order: what `implements` is
  // asked about.
  enum class Method {
    onCapturedRawAudioFrame, onLocalProcessedAudioFrame, onRemoteUserAudioFrame, onMixedPlayAudioFrame,
    onMixedAllAudioFrame,
  };
  static constexpr std::size_t kMethodCount = 5;

  virtual ~QumoAudioFrameDelegate() = default;
  // Whether the delegate answers `method`; QumoImplementing computes it.
  virtual bool implements(Method method) const = 0;

  // The microphone's audio as captured, before any processing, in the format
  // of setCapturedRawAudioFrameDelegateFormat.
  virtual void onCapturedRawAudioFrame(std::shared_ptr<const QumoAudioFrame> frame);
  // The local audio after processing and mixing, as it is encoded and sent.
  virtual void onLocalProcessedAudioFrame(std::shared_ptr<const QumoAudioFrame> frame);
  // The decoded audio of one remote member, before mixing.
  virtual void onRemoteUserAudioFrame(std::shared_ptr<const QumoAudioFrame> frame, const std::string& userId);
  // Everything that is played out, mixed.
  virtual void onMixedPlayAudioFrame(std::shared_ptr<const QumoAudioFrame> frame);
  // What is played out and what is captured, mixed together. The only one
  // called on the delegate queue.
  virtual void onMixedAllAudioFrame(std::shared_ptr<const QumoAudioFrame> frame);

  // Which callbacks Derived (or a class between it and this one) declares
  // itself, by Method.
  template <typename Derived>
  static constexpr std::array<bool, kMethodCount> Overridden();
};

// Custom rendering of the local stream or of one remote user.
class QumoVideoRenderDelegate {
 public:
  // One value per callback below, in the same order: what `implements` is
  // asked about.
  enum class Method {
    onRenderVideoFrame,
  };
  static constexpr std::size_t kMethodCount = 1;

  virtual ~QumoVideoRenderDelegate() = default;
  // Whether the delegate answers `method`; QumoImplementing computes it.
  virtual bool implements(Method method) const = 0;

  // A frame to draw: of the local preview or of the remote member `userId`,
  // of the public QumoVideoStreamType `streamType`.
  virtual void onRenderVideoFrame(std::shared_ptr<const QumoVideoFrame> frame, const std::string& userId,
                                  int64_t streamType);

  // Which callbacks Derived (or a class between it and this one) declares
  // itself, by Method.
  template <typename Derived>
  static constexpr std::array<bool, kMethodCount> Overridden();
};

// Custom pre-processing of the local camera stream.
class QumoVideoFrameDelegate {
 public:
  // One value per callback below, in the same order: what `implements` is
  // asked about.
  enum class Method {
    onProcessVideoFrame, onGLContextDestory,
  };
  static constexpr std::size_t kMethodCount = 2;

  virtual ~QumoVideoFrameDelegate() = default;
  // Whether the delegate answers `method`; QumoImplementing computes it.
  virtual bool implements(Method method) const = 0;

  // The camera's frame `srcFrame` to process into `dstFrame`; the engine
  // reads dstFrame after the call and encodes it.
  virtual void onProcessVideoFrame(std::shared_ptr<QumoVideoFrame> srcFrame, std::shared_ptr<QumoVideoFrame> dstFrame);
  // The graphics context of the processing is going away. (The name is
  // spelled so.)
  virtual void onGLContextDestory();

  // Which callbacks Derived (or a class between it and this one) declares
  // itself, by Method.
  template <typename Derived>
  static constexpr std::array<bool, kMethodCount> Overridden();
};

// Every log line, on the thread that wrote it, while the delegate is set.
class QumoLogDelegate {
 public:
  // One value per callback below, in the same order: what `implements` is
  // asked about.
  enum class Method {
    onLog,
  };
  static constexpr std::size_t kMethodCount = 1;

  virtual ~QumoLogDelegate() = default;
  // Whether the delegate answers `method`; QumoImplementing computes it.
  virtual bool implements(Method method) const = 0;

  // One log line at `level` (0 verbose .. 5 fatal) of `module`. The views are
  // valid for the call only: the line is not copied for the delegate.
  virtual void onLog(std::string_view log, int64_t level, std::string_view module);

  // Which callbacks Derived (or a class between it and this one) declares
  // itself, by Method.
  template <typename Derived>
  static constexpr std::array<bool, kMethodCount> Overridden();
};

// Background-music events for the audio effect manager: all three required.
class QumoAudioEffectDelegate {
 public:
  virtual ~QumoAudioEffectDelegate() = default;
  // The music `musicId` started (code 0) or could not start (`reason`).
  virtual void onBgmPlayStart(int64_t musicId, int64_t code, const std::string& reason) = 0;
  // How far the music has played, and its whole length.
  virtual void onBgmPlayProgress(int64_t musicId, int64_t currentTime, int64_t totalTime) = 0;
  // The music ended (code 0) or stopped on an error (`reason`).
  virtual void onBgmPlayEnd(int64_t musicId, int64_t code, const std::string& reason) = 0;
};

// What the beauty manager asks of its owner.
class ZoBeautyManagerTraitControl {
 public:
  virtual ~ZoBeautyManagerTraitControl() = default;
  // Whether the manager takes green-screen settings (the engine answers
  // true).
  virtual bool enterpriseSorraEnabled() = 0;
  // Whether two filters split the picture, left and right (the engine
  // answers false).
  virtual bool slidingFilterEnabled() = 0;
};

// ---- The protocols' default bodies and override tables ----

// QumoCloudDelegate: every callback does nothing unless overridden.
inline void QumoCloudDelegate::onError(int32_t, const std::string&, const void*) {}
inline void QumoCloudDelegate::onWarning(int32_t, const std::string&, const void*) {}
inline void QumoCloudDelegate::onEnterRoom(int64_t) {}
inline void QumoCloudDelegate::onExitRoom(int64_t) {}
inline void QumoCloudDelegate::onSwitchRole(int32_t, const std::string&) {}
inline void QumoCloudDelegate::onConnectOtherRoom(const std::string&, int32_t, const std::string&) {}
inline void QumoCloudDelegate::onDisconnectOtherRoom(int32_t, const std::string&) {}
inline void QumoCloudDelegate::onSwitchRoom(int32_t, const std::string&) {}
inline void QumoCloudDelegate::onRemoteUserEnterRoom(const std::string&) {}
inline void QumoCloudDelegate::onRemoteUserLeaveRoom(const std::string&, int64_t) {}
inline void QumoCloudDelegate::onUserVideoAvailable(const std::string&, bool) {}
inline void QumoCloudDelegate::onUserSubStreamAvailable(const std::string&, bool) {}
inline void QumoCloudDelegate::onUserAudioAvailable(const std::string&, bool) {}
inline void QumoCloudDelegate::onFirstVideoFrame(const std::string&, int64_t, int32_t, int32_t) {}
inline void QumoCloudDelegate::onFirstAudioFrame(const std::string&) {}
inline void QumoCloudDelegate::onSendFirstLocalVideoFrame(int64_t) {}
inline void QumoCloudDelegate::onSendFirstLocalAudioFrame() {}
inline void QumoCloudDelegate::onUserEnter(const std::string&) {}
inline void QumoCloudDelegate::onUserExit(const std::string&, int64_t) {}
inline void QumoCloudDelegate::onNetworkQuality(std::shared_ptr<const QumoQualityInfo>,
                                                const std::vector<std::shared_ptr<const QumoQualityInfo>>&) {}
inline void QumoCloudDelegate::onStatistics(std::shared_ptr<const QumoStatistics>) {}
inline void QumoCloudDelegate::onConnectionLost() {}
inline void QumoCloudDelegate::onTryToReconnect() {}
inline void QumoCloudDelegate::onConnectionRecovery() {}
inline void QumoCloudDelegate::onCameraDidReady() {}
inline void QumoCloudDelegate::onMicDidReady() {}
inline void QumoCloudDelegate::onUserVoiceVolume(const std::vector<std::shared_ptr<const QumoVolumeInfo>>&, int64_t) {}
inline void QumoCloudDelegate::onDevice(const std::string&, int64_t, int64_t) {}
inline void QumoCloudDelegate::onAudioDeviceCaptureVolumeChanged(int64_t, bool) {}
inline void QumoCloudDelegate::onAudioDevicePlayoutVolumeChanged(int64_t, bool) {}
inline void QumoCloudDelegate::onSystemAudioLoopbackError(int32_t) {}
inline void QumoCloudDelegate::onRecvCustomCmdMsgUserId(const std::string&, int64_t, uint32_t, const QumoBytes&) {}
inline void QumoCloudDelegate::onMissCustomCmdMsgUserId(const std::string&, int64_t, int64_t, int64_t) {}
inline void QumoCloudDelegate::onRecvSEIMsg(const std::string&, const QumoBytes&) {}
inline void QumoCloudDelegate::onStartPublishing(int32_t, const std::string&) {}
inline void QumoCloudDelegate::onStopPublishing(int32_t, const std::string&) {}
inline void QumoCloudDelegate::onStartPublishCDNStream(int32_t, const std::string&) {}
inline void QumoCloudDelegate::onStopPublishCDNStream(int32_t, const std::string&) {}
inline void QumoCloudDelegate::onSetMixTranscodingConfig(int32_t, const std::string&) {}
inline void QumoCloudDelegate::onAudioEffectFinished(int32_t, int32_t) {}
inline void QumoCloudDelegate::onScreenCaptureStarted() {}
inline void QumoCloudDelegate::onScreenCapturePaused(int32_t) {}
inline void QumoCloudDelegate::onScreenCaptureResumed(int32_t) {}
inline void QumoCloudDelegate::onScreenCaptureStoped(int32_t) {}

template <typename Derived>
constexpr std::array<bool, QumoCloudDelegate::kMethodCount> QumoCloudDelegate::Overridden() {
  using P = QumoCloudDelegate;
  return QumoMethodTable<kMethodCount>(
      QumoOverrides(&Derived::onError, &P::onError),
      QumoOverrides(&Derived::onWarning, &P::onWarning),
      QumoOverrides(&Derived::onEnterRoom, &P::onEnterRoom),
      QumoOverrides(&Derived::onExitRoom, &P::onExitRoom),
      QumoOverrides(&Derived::onSwitchRole, &P::onSwitchRole),
      QumoOverrides(&Derived::onConnectOtherRoom, &P::onConnectOtherRoom),
      QumoOverrides(&Derived::onDisconnectOtherRoom, &P::onDisconnectOtherRoom),
      QumoOverrides(&Derived::onSwitchRoom, &P::onSwitchRoom),
      QumoOverrides(&Derived::onRemoteUserEnterRoom, &P::onRemoteUserEnterRoom),
      QumoOverrides(&Derived::onRemoteUserLeaveRoom, &P::onRemoteUserLeaveRoom),
      QumoOverrides(&Derived::onUserVideoAvailable, &P::onUserVideoAvailable),
      QumoOverrides(&Derived::onUserSubStreamAvailable, &P::onUserSubStreamAvailable),
      QumoOverrides(&Derived::onUserAudioAvailable, &P::onUserAudioAvailable),
      QumoOverrides(&Derived::onFirstVideoFrame, &P::onFirstVideoFrame),
      QumoOverrides(&Derived::onFirstAudioFrame, &P::onFirstAudioFrame),
      QumoOverrides(&Derived::onSendFirstLocalVideoFrame, &P::onSendFirstLocalVideoFrame),
      QumoOverrides(&Derived::onSendFirstLocalAudioFrame, &P::onSendFirstLocalAudioFrame),
      QumoOverrides(&Derived::onUserEnter, &P::onUserEnter),
      QumoOverrides(&Derived::onUserExit, &P::onUserExit),
      QumoOverrides(&Derived::onNetworkQuality, &P::onNetworkQuality),
      QumoOverrides(&Derived::onStatistics, &P::onStatistics),
      QumoOverrides(&Derived::onConnectionLost, &P::onConnectionLost),
      QumoOverrides(&Derived::onTryToReconnect, &P::onTryToReconnect),
      QumoOverrides(&Derived::onConnectionRecovery, &P::onConnectionRecovery),
      QumoOverrides(&Derived::onCameraDidReady, &P::onCameraDidReady),
      QumoOverrides(&Derived::onMicDidReady, &P::onMicDidReady),
      QumoOverrides(&Derived::onUserVoiceVolume, &P::onUserVoiceVolume),
      QumoOverrides(&Derived::onDevice, &P::onDevice),
      QumoOverrides(&Derived::onAudioDeviceCaptureVolumeChanged, &P::onAudioDeviceCaptureVolumeChanged),
      QumoOverrides(&Derived::onAudioDevicePlayoutVolumeChanged, &P::onAudioDevicePlayoutVolumeChanged),
      QumoOverrides(&Derived::onSystemAudioLoopbackError, &P::onSystemAudioLoopbackError),
      QumoOverrides(&Derived::onRecvCustomCmdMsgUserId, &P::onRecvCustomCmdMsgUserId),
      QumoOverrides(&Derived::onMissCustomCmdMsgUserId, &P::onMissCustomCmdMsgUserId),
      QumoOverrides(&Derived::onRecvSEIMsg, &P::onRecvSEIMsg),
      QumoOverrides(&Derived::onStartPublishing, &P::onStartPublishing),
      QumoOverrides(&Derived::onStopPublishing, &P::onStopPublishing),
      QumoOverrides(&Derived::onStartPublishCDNStream, &P::onStartPublishCDNStream),
      QumoOverrides(&Derived::onStopPublishCDNStream, &P::onStopPublishCDNStream),
      QumoOverrides(&Derived::onSetMixTranscodingConfig, &P::onSetMixTranscodingConfig),
      QumoOverrides(&Derived::onAudioEffectFinished, &P::onAudioEffectFinished),
      QumoOverrides(&Derived::onScreenCaptureStarted, &P::onScreenCaptureStarted),
      QumoOverrides(&Derived::onScreenCapturePaused, &P::onScreenCapturePaused),
      QumoOverrides(&Derived::onScreenCaptureResumed, &P::onScreenCaptureResumed),
      QumoOverrides(&Derived::onScreenCaptureStoped, &P::onScreenCaptureStoped));
}

// QumoAudioFrameDelegate: every callback does nothing unless overridden.
inline void QumoAudioFrameDelegate::onCapturedRawAudioFrame(std::shared_ptr<const QumoAudioFrame>) {}
inline void QumoAudioFrameDelegate::onLocalProcessedAudioFrame(std::shared_ptr<const QumoAudioFrame>) {}
inline void QumoAudioFrameDelegate::onRemoteUserAudioFrame(std::shared_ptr<const QumoAudioFrame>, const std::string&) {}
inline void QumoAudioFrameDelegate::onMixedPlayAudioFrame(std::shared_ptr<const QumoAudioFrame>) {}
inline void QumoAudioFrameDelegate::onMixedAllAudioFrame(std::shared_ptr<const QumoAudioFrame>) {}

template <typename Derived>
constexpr std::array<bool, QumoAudioFrameDelegate::kMethodCount> QumoAudioFrameDelegate::Overridden() {
  using P = QumoAudioFrameDelegate;
  return QumoMethodTable<kMethodCount>(
      QumoOverrides(&Derived::onCapturedRawAudioFrame, &P::onCapturedRawAudioFrame),
      QumoOverrides(&Derived::onLocalProcessedAudioFrame, &P::onLocalProcessedAudioFrame),
      QumoOverrides(&Derived::onRemoteUserAudioFrame, &P::onRemoteUserAudioFrame),
      QumoOverrides(&Derived::onMixedPlayAudioFrame, &P::onMixedPlayAudioFrame),
      QumoOverrides(&Derived::onMixedAllAudioFrame, &P::onMixedAllAudioFrame));
}

// QumoVideoRenderDelegate: every callback does nothing unless overridden.
inline void QumoVideoRenderDelegate::onRenderVideoFrame(std::shared_ptr<const QumoVideoFrame>, const std::string&,
                                                        int64_t) {}

template <typename Derived>
constexpr std::array<bool, QumoVideoRenderDelegate::kMethodCount> QumoVideoRenderDelegate::Overridden() {
  using P = QumoVideoRenderDelegate;
  return QumoMethodTable<kMethodCount>(
      QumoOverrides(&Derived::onRenderVideoFrame, &P::onRenderVideoFrame));
}

// QumoVideoFrameDelegate: every callback does nothing unless overridden.
inline void QumoVideoFrameDelegate::onProcessVideoFrame(std::shared_ptr<QumoVideoFrame>,
                                                        std::shared_ptr<QumoVideoFrame>) {}
inline void QumoVideoFrameDelegate::onGLContextDestory() {}

template <typename Derived>
constexpr std::array<bool, QumoVideoFrameDelegate::kMethodCount> QumoVideoFrameDelegate::Overridden() {
  using P = QumoVideoFrameDelegate;
  return QumoMethodTable<kMethodCount>(
      QumoOverrides(&Derived::onProcessVideoFrame, &P::onProcessVideoFrame),
      QumoOverrides(&Derived::onGLContextDestory, &P::onGLContextDestory));
}

// QumoLogDelegate: every callback does nothing unless overridden.
inline void QumoLogDelegate::onLog(std::string_view, int64_t, std::string_view) {}

template <typename Derived>
constexpr std::array<bool, QumoLogDelegate::kMethodCount> QumoLogDelegate::Overridden() {
  using P = QumoLogDelegate;
  return QumoMethodTable<kMethodCount>(
      QumoOverrides(&Derived::onLog, &P::onLog));
}

}  // namespace zomirel::api
