/*
 * Passes each engine callback on to a second delegate and lets an observer read seven of them
 * first. A callback enters through its own method, runs the observer's function if one is set,
 * then asks Behind() for the delegate to call. implements() uses the same Behind() check for the
 * methods that are not observed, so what the tee answers and what it forwards agree. There is no
 * lock around the observer, so its functions run on whichever thread calls the tee.
 */
#include "QumoDemoDelegateTee.h"

using zomirel::api::QumoBytes;
using zomirel::api::QumoQualityInfo;
using zomirel::api::QumoStatistics;
using zomirel::api::QumoVolumeInfo;

// A protocol method added later must be forwarded here too.
static_assert(zomirel::api::QumoCloudDelegate::kMethodCount == 44);

// The weak pointer is not locked here, so a delegate that is already gone is accepted and the tee
// then serves the observer alone.
QumoDemoDelegateTee::QumoDemoDelegateTee(std::weak_ptr<zomirel::api::QumoCloudDelegate> behind, Observer observer)
    : behind_(std::move(behind)), observer_(std::move(observer)) {}

// The answer can change during the tee's life: for a method outside the case list it turns false
// once the delegate behind is gone.
bool QumoDemoDelegateTee::implements(Method method) const {
  switch (method) {
    // These are answered even when the observer's function is empty and no delegate is left. A
    // newly observed callback must be added here, or the tee would deny it whenever the delegate
    // behind does not answer it.
    case Method::onEnterRoom:
    case Method::onRemoteUserEnterRoom:
    case Method::onUserVideoAvailable:
    case Method::onFirstVideoFrame:
    case Method::onFirstAudioFrame:
    case Method::onStatistics:
    case Method::onUserVoiceVolume:
      return true;
    default:
      return Behind(method) != nullptr;
  }
}

// Returns a shared owner and not a raw pointer, so the delegate cannot be destroyed between the
// check and the end of the call.
std::shared_ptr<zomirel::api::QumoCloudDelegate> QumoDemoDelegateTee::Behind(Method method) const {
  auto behind = behind_.lock();
  // Asking implements() keeps a callback from a delegate that does not answer it: with one that
  // answers only onError, onWarning gets null here and goes no further.
  return behind && behind->implements(method) ? behind : nullptr;
}

// Forwards one callback to the delegate behind.
#define QUMO_DEMO_TEE_FORWARD(name, ...) \
  if (auto behind = Behind(Method::name)) behind->name(__VA_ARGS__)

// The macro's pointer lives as long as its if statement, so the delegate stays alive until its
// method returns.
void QumoDemoDelegateTee::onError(int32_t errCode, const std::string& errMsg, const void* extInfo) {
  QUMO_DEMO_TEE_FORWARD(onError, errCode, errMsg, extInfo);
}
void QumoDemoDelegateTee::onWarning(int32_t warningCode, const std::string& warningMsg, const void* extInfo) {
  QUMO_DEMO_TEE_FORWARD(onWarning, warningCode, warningMsg, extInfo);
}
// The observer runs first, so it has the result before the delegate behind acts on it. The result
// is not tested here, so failed entries are observed too.
void QumoDemoDelegateTee::onEnterRoom(int64_t result) {
  if (observer_.enterRoom) observer_.enterRoom(result);
  QUMO_DEMO_TEE_FORWARD(onEnterRoom, result);
}
void QumoDemoDelegateTee::onExitRoom(int64_t reason) { QUMO_DEMO_TEE_FORWARD(onExitRoom, reason); }
void QumoDemoDelegateTee::onSwitchRole(int32_t errCode, const std::string& errMsg) {
  QUMO_DEMO_TEE_FORWARD(onSwitchRole, errCode, errMsg);
}
void QumoDemoDelegateTee::onConnectOtherRoom(const std::string& userId, int32_t errCode, const std::string& errMsg) {
  QUMO_DEMO_TEE_FORWARD(onConnectOtherRoom, userId, errCode, errMsg);
}
void QumoDemoDelegateTee::onDisconnectOtherRoom(int32_t errCode, const std::string& errMsg) {
  QUMO_DEMO_TEE_FORWARD(onDisconnectOtherRoom, errCode, errMsg);
}
void QumoDemoDelegateTee::onSwitchRoom(int32_t errCode, const std::string& errMsg) {
  QUMO_DEMO_TEE_FORWARD(onSwitchRoom, errCode, errMsg);
}
// Leaving, handled below, is not observed, so an observer that collects names here keeps those of
// members who have left.
void QumoDemoDelegateTee::onRemoteUserEnterRoom(const std::string& userId) {
  if (observer_.remoteUserEnterRoom) observer_.remoteUserEnterRoom(userId);
  QUMO_DEMO_TEE_FORWARD(onRemoteUserEnterRoom, userId);
}
void QumoDemoDelegateTee::onRemoteUserLeaveRoom(const std::string& userId, int64_t reason) {
  QUMO_DEMO_TEE_FORWARD(onRemoteUserLeaveRoom, userId, reason);
}
// Both states are observed; an observer that wants only members with video must test `available`
// itself.
void QumoDemoDelegateTee::onUserVideoAvailable(const std::string& userId, bool available) {
  if (observer_.userVideoAvailable) observer_.userVideoAvailable(userId, available);
  QUMO_DEMO_TEE_FORWARD(onUserVideoAvailable, userId, available);
}
void QumoDemoDelegateTee::onUserSubStreamAvailable(const std::string& userId, bool available) {
  QUMO_DEMO_TEE_FORWARD(onUserSubStreamAvailable, userId, available);
}
void QumoDemoDelegateTee::onUserAudioAvailable(const std::string& userId, bool available) {
  QUMO_DEMO_TEE_FORWARD(onUserAudioAvailable, userId, available);
}
void QumoDemoDelegateTee::onFirstVideoFrame(const std::string& userId, int64_t streamType, int32_t width,
                                            int32_t height) {
  if (observer_.firstVideoFrame) observer_.firstVideoFrame(userId, width, height);
  QUMO_DEMO_TEE_FORWARD(onFirstVideoFrame, userId, streamType, width, height);
}
void QumoDemoDelegateTee::onFirstAudioFrame(const std::string& userId) {
  if (observer_.firstAudioFrame) observer_.firstAudioFrame(userId);
  QUMO_DEMO_TEE_FORWARD(onFirstAudioFrame, userId);
}
void QumoDemoDelegateTee::onSendFirstLocalVideoFrame(int64_t streamType) {
  QUMO_DEMO_TEE_FORWARD(onSendFirstLocalVideoFrame, streamType);
}
// With only a name given, the macro's argument list is empty and the call becomes
// behind->onSendFirstLocalAudioFrame().
void QumoDemoDelegateTee::onSendFirstLocalAudioFrame() { QUMO_DEMO_TEE_FORWARD(onSendFirstLocalAudioFrame); }
// Not observed: the observer learns of members through onRemoteUserEnterRoom alone.
void QumoDemoDelegateTee::onUserEnter(const std::string& userId) { QUMO_DEMO_TEE_FORWARD(onUserEnter, userId); }
void QumoDemoDelegateTee::onUserExit(const std::string& userId, int64_t reason) {
  QUMO_DEMO_TEE_FORWARD(onUserExit, userId, reason);
}
void QumoDemoDelegateTee::onNetworkQuality(std::shared_ptr<const QumoQualityInfo> localQuality,
                                           const std::vector<std::shared_ptr<const QumoQualityInfo>>& remoteQuality) {
  QUMO_DEMO_TEE_FORWARD(onNetworkQuality, localQuality, remoteQuality);
}
void QumoDemoDelegateTee::onStatistics(std::shared_ptr<const QumoStatistics> statistics) {
  // The observer takes a reference, so a null report is kept from it, while the delegate behind
  // still gets the null. The parameter owns the report only until this method returns, so an
  // observer must copy what it needs later.
  if (observer_.statistics && statistics) observer_.statistics(*statistics);
  QUMO_DEMO_TEE_FORWARD(onStatistics, statistics);
}
void QumoDemoDelegateTee::onConnectionLost() { QUMO_DEMO_TEE_FORWARD(onConnectionLost); }
void QumoDemoDelegateTee::onTryToReconnect() { QUMO_DEMO_TEE_FORWARD(onTryToReconnect); }
void QumoDemoDelegateTee::onConnectionRecovery() { QUMO_DEMO_TEE_FORWARD(onConnectionRecovery); }
void QumoDemoDelegateTee::onCameraDidReady() { QUMO_DEMO_TEE_FORWARD(onCameraDidReady); }
void QumoDemoDelegateTee::onMicDidReady() { QUMO_DEMO_TEE_FORWARD(onMicDidReady); }
void QumoDemoDelegateTee::onUserVoiceVolume(const std::vector<std::shared_ptr<const QumoVolumeInfo>>& userVolumes,
                                            int64_t totalVolume) {
  if (observer_.voiceVolume) observer_.voiceVolume(userVolumes);
  QUMO_DEMO_TEE_FORWARD(onUserVoiceVolume, userVolumes, totalVolume);
}
// This and the callbacks after it are only forwarded. To observe one, add a function to Observer,
// call it ahead of the macro and list the method in implements().
void QumoDemoDelegateTee::onDevice(const std::string& deviceId, int64_t deviceType, int64_t state) {
  QUMO_DEMO_TEE_FORWARD(onDevice, deviceId, deviceType, state);
}
void QumoDemoDelegateTee::onAudioDeviceCaptureVolumeChanged(int64_t volume, bool muted) {
  QUMO_DEMO_TEE_FORWARD(onAudioDeviceCaptureVolumeChanged, volume, muted);
}
void QumoDemoDelegateTee::onAudioDevicePlayoutVolumeChanged(int64_t volume, bool muted) {
  QUMO_DEMO_TEE_FORWARD(onAudioDevicePlayoutVolumeChanged, volume, muted);
}
void QumoDemoDelegateTee::onSystemAudioLoopbackError(int32_t errCode) {
  QUMO_DEMO_TEE_FORWARD(onSystemAudioLoopbackError, errCode);
}
void QumoDemoDelegateTee::onRecvCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, uint32_t seq,
                                                   const QumoBytes& message) {
  QUMO_DEMO_TEE_FORWARD(onRecvCustomCmdMsgUserId, userId, cmdID, seq, message);
}
void QumoDemoDelegateTee::onMissCustomCmdMsgUserId(const std::string& userId, int64_t cmdID, int64_t errCode,
                                                   int64_t missed) {
  QUMO_DEMO_TEE_FORWARD(onMissCustomCmdMsgUserId, userId, cmdID, errCode, missed);
}
void QumoDemoDelegateTee::onRecvSEIMsg(const std::string& userId, const QumoBytes& message) {
  QUMO_DEMO_TEE_FORWARD(onRecvSEIMsg, userId, message);
}
void QumoDemoDelegateTee::onStartPublishing(int32_t errCode, const std::string& errMsg) {
  QUMO_DEMO_TEE_FORWARD(onStartPublishing, errCode, errMsg);
}
void QumoDemoDelegateTee::onStopPublishing(int32_t errCode, const std::string& errMsg) {
  QUMO_DEMO_TEE_FORWARD(onStopPublishing, errCode, errMsg);
}
void QumoDemoDelegateTee::onStartPublishCDNStream(int32_t errCode, const std::string& errMsg) {
  QUMO_DEMO_TEE_FORWARD(onStartPublishCDNStream, errCode, errMsg);
}
void QumoDemoDelegateTee::onStopPublishCDNStream(int32_t errCode, const std::string& errMsg) {
  QUMO_DEMO_TEE_FORWARD(onStopPublishCDNStream, errCode, errMsg);
}
void QumoDemoDelegateTee::onSetMixTranscodingConfig(int32_t errCode, const std::string& errMsg) {
  QUMO_DEMO_TEE_FORWARD(onSetMixTranscodingConfig, errCode, errMsg);
}
void QumoDemoDelegateTee::onAudioEffectFinished(int32_t effectId, int32_t code) {
  QUMO_DEMO_TEE_FORWARD(onAudioEffectFinished, effectId, code);
}
void QumoDemoDelegateTee::onScreenCaptureStarted() { QUMO_DEMO_TEE_FORWARD(onScreenCaptureStarted); }
void QumoDemoDelegateTee::onScreenCapturePaused(int32_t reason) {
  QUMO_DEMO_TEE_FORWARD(onScreenCapturePaused, reason);
}
void QumoDemoDelegateTee::onScreenCaptureResumed(int32_t reason) {
  QUMO_DEMO_TEE_FORWARD(onScreenCaptureResumed, reason);
}
// The name must be spelled as in the base class, because the macro uses it both as the Method
// value and as the member to call.
void QumoDemoDelegateTee::onScreenCaptureStoped(int32_t reason) {
  QUMO_DEMO_TEE_FORWARD(onScreenCaptureStoped, reason);
}

#undef QUMO_DEMO_TEE_FORWARD
