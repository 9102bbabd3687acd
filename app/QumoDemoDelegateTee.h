// A delegate that stands in front of another one: every callback goes on to
// the delegate behind it (when that one still exists and answers it), and
// the few the unattended run reads are also handed to `observer`. It answers
// exactly what the delegate behind answers plus what the observer reads, so
// the engine's rules that depend on the answer stay as they were.
#pragma once

#include <functional>
#include <memory>

#include "qumo/QumoCloud.h"
#include "qumo/QumoStatistics.h"

// Overrides every callback, so its overrides alone cannot show which ones matter. implements() is
// therefore written by hand and asks the delegate behind at run time.
class QumoDemoDelegateTee : public zomirel::api::QumoCloudDelegate {
 public:
  // Each function may be left empty and is tested before it is called. They run inside the
  // engine's callback, ahead of the delegate behind, so a slow one holds that delegate up.
  struct Observer {
    std::function<void(int64_t result)> enterRoom;
    std::function<void(const std::string& userId)> remoteUserEnterRoom;
    std::function<void(const std::string& userId, bool available)> userVideoAvailable;
    // Carries no stream type, so first frames of two streams of one user differ here only by their
    // size.
    std::function<void(const std::string& userId, int32_t width, int32_t height)> firstVideoFrame;
    std::function<void(const std::string& userId)> firstAudioFrame;
    // Not called for a null report; the reference is good only during the call.
    std::function<void(const zomirel::api::QumoStatistics& statistics)> statistics;
    // The entries are passed on unchecked, so test each pointer before reading it.
    std::function<void(const std::vector<std::shared_ptr<const zomirel::api::QumoVolumeInfo>>& volumes)> voiceVolume;
  };

  // The tee does not keep `behind` alive, so someone else must own it. The observer is moved in
  // and cannot be exchanged later.
  QumoDemoDelegateTee(std::weak_ptr<zomirel::api::QumoCloudDelegate> behind, Observer observer);

  // Example: for onError the answer is true while a delegate that answers it stands behind and
  // false once it is gone; for onEnterRoom it is true in both cases.
  bool implements(Method method) const override;

  // The overrides from here on must cover the whole base class. One left out would never reach the
  // delegate behind, although implements() would still answer for it.
  void onError(int32_t errCode, const std::string& errMsg, const void* extInfo) override;
  void onWarning(int32_t warningCode, const std::string& warningMsg, const void* extInfo) override;
  void onEnterRoom(int64_t result) override;
  void onExitRoom(int64_t reason) override;
  void onSwitchRole(int32_t errCode, const std::string& errMsg) override;
  void onConnectOtherRoom(const std::string& userId, int32_t errCode, const std::string& errMsg) override;
  void onDisconnectOtherRoom(int32_t errCode, const std::string& errMsg) override;
  void onSwitchRoom(int32_t errCode, const std::string& errMsg) override;
  void onRemoteUserEnterRoom(const std::string& userId) override;
  void onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) override;
  void onUserVideoAvailable(const std::string& userId, bool available) override;
  void onUserSubStreamAvailable(const std::string& userId, bool available) override;
  void onUserAudioAvailable(const std::string& userId, bool available) override;
  void onFirstVideoFrame(const std::string& userId, int64_t streamType, int32_t width, int32_t height) override;
  void onFirstAudioFrame(const std::string& userId) override;
  void onSendFirstLocalVideoFrame(int64_t streamType) override;
  void onSendFirstLocalAudioFrame() override;
  void onUserEnter(const std::string& userId) override;
  void onUserExit(const std::string& userId, int64_t reason) override;
  void onNetworkQuality(std::shared_ptr<const zomirel::api::QumoQualityInfo> localQuality,
                        const std::vector<std::shared_ptr<const zomirel::api::QumoQualityInfo>>& remoteQuality) override;
  void onStatistics(std::shared_ptr<const zomirel::api::QumoStatistics> statistics) override;
  void onConnectionLost() override;
  void onTryToReconnect() override;
  void onConnectionRecovery() override;
  void onCameraDidReady() override;
  void onMicDidReady() override;
  void onUserVoiceVolume(const std::vector<std::shared_ptr<const zomirel::api::QumoVolumeInfo>>& userVolumes,
                         int64_t totalVolume) override;
  void onDevice(const std::string& deviceId, int64_t deviceType, int64_t state) override;
  void onAudioDeviceCaptureVolumeChanged(int64_t volume, bool muted) override;
  void onAudioDevicePlayoutVolumeChanged(int64_t volume, bool muted) override;
  void onSystemAudioLoopbackError(int32_t errCode) override;
  void onRecvCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, uint32_t seq,
                                const zomirel::api::QumoBytes& message) override;
  void onMissCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, int64_t errCode, int64_t missed) override;
  void onRecvSEIMsg(const std::string& userId, const zomirel::api::QumoBytes& message) override;
  void onStartPublishing(int32_t errCode, const std::string& errMsg) override;
  void onStopPublishing(int32_t errCode, const std::string& errMsg) override;
  void onStartPublishCDNStream(int32_t errCode, const std::string& errMsg) override;
  void onStopPublishCDNStream(int32_t errCode, const std::string& errMsg) override;
  void onSetMixTranscodingConfig(int32_t errCode, const std::string& errMsg) override;
  void onAudioEffectFinished(int32_t effectId, int32_t code) override;
  void onScreenCaptureStarted() override;
  void onScreenCapturePaused(int32_t reason) override;
  void onScreenCaptureResumed(int32_t reason) override;
  void onScreenCaptureStoped(int32_t reason) override;

 private:
  // The delegate behind, when it still exists and answers `method`.
  std::shared_ptr<zomirel::api::QumoCloudDelegate> Behind(Method method) const;

  // Locked anew for each callback, so a delegate that ends before the tee is skipped and never
  // called through a stale pointer.
  std::weak_ptr<zomirel::api::QumoCloudDelegate> behind_;
  // Held by value: what its functions capture by value lives as long as the tee, and what they
  // capture by reference must outlast the calls into it.
  Observer observer_;
};
