// The local audio of the engine: its quality, starting, stopping and muting
// the published audio, and the software capture and playout volumes.
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

constexpr int kEventLocalAudio = 3001;
// The values recorded with event 3001: a start followed by a stop is recorded as 0 and then 2.
constexpr uint32_t kLocalAudioStarted = 0;
constexpr uint32_t kLocalAudioMuted = 1;
constexpr uint32_t kLocalAudioStopped = 2;
constexpr uint32_t kLocalAudioUnmuted = 3;
constexpr int kKeyPointLocalAudio = 40050;
// The application's choice outranks the scene's.
constexpr int32_t kQualityPriorityApp = 2;
constexpr int32_t kQualityPriorityScene = 1;
constexpr int32_t kQualitySpeech = 1;
constexpr int32_t kQualityDefault = 2;
constexpr uint32_t kOnlineLevelInfo = 1;

void ReportLocalAudio(uint32_t state) {
  ZoCEventRecorderProxy::addEventMsg(QumoEngine::kLocalUserId, kEventLocalAudio, state, 0xFFFFFFFF, "", 0);
}

}  // namespace

// The call is logged on the caller's thread, but the decision is made on the engine queue, where
// started_local_audio_ changes.
void QumoEngine::setAudioQuality(int64_t quality) {
  apiLog(StringFormat("setLocalAudioQuality qulity:%lld", static_cast<long long>(quality)), true);
  asyncRun([quality](QumoEngine& engine) {
    // A refused quality is dropped, not kept: it does not take effect once the audio stops, so the
    // caller must set it again.
    if (engine.started_local_audio_ || engine.enable_custom_audio_capture_) {
      QUMO_ENGINE_LOG(kZoLogWarning, "setAudioQuality ignored, startedLocalAudio: %d, enableCustomAudioCapture: %d",
                      engine.started_local_audio_ ? 1 : 0, engine.enable_custom_audio_capture_ ? 1 : 0);
      return;
    }
    if (auto audio = engine.audioEngine()) audio->SetAudioQuality(static_cast<int32_t>(quality), kQualityPriorityApp);
  });
}

// Works directly on the calling thread and does not look at running audio. Its lower priority lets
// an application choice stand: after setAudioQuality(1), entering a live scene asks for 2, but the
// encoder stays at 16000 Hz mono.
void QumoEngine::setAudioQualityByScene(int64_t scene) {
  const bool speech = scene == QumoAppSceneVideoCall || scene == QumoAppSceneAudioCall;
  if (auto audio = audioEngine()) audio->SetAudioQuality(speech ? kQualitySpeech : kQualityDefault, kQualityPriorityScene);
}

void QumoEngine::startLocalAudioWithQuality(int64_t quality) {
  // The quality has to be queued first, because setAudioQuality refuses it once the start has run.
  // If the audio already runs, neither step changes it.
  setAudioQuality(quality);
  startLocalAudio();
}

void QumoEngine::startLocalAudio() {
  apiLog("startLocalAudio", true);
  asyncRun([](QumoEngine& engine) {
    if (engine.started_local_audio_) return;
    if (engine.currentRole() == QumoRoleAudience) {
      // The audience role is only warned: there is no return, so recording and the up stream start
      // as for other roles.
      engine.sendWarningToDelegate(kWarningAudience, kAudienceAudioIgnored);
      engine.apiLog("startLocalAudio, ignore upload for role audience.");
    }
    engine.exited_room_flags_ |= kExitedRoomHeldBack;
    engine.started_local_audio_ = true;
    ZoCKeyPointReportProxy::setLocalQuality(kKeyPointLocalAudio, 1, kStreamAudio);
    if (engine.capture_) {
      engine.capture_->setEnableEosMode(engine.enable_audio_eos_mode_);
      engine.capture_->startAudioRecord();
    }
    engine.addUpStream(kStreamAudio);
    engine.setNetworkAudioEncodeConfig();
    engine.startAudioVolumeEvaluation();
    ReportLocalAudio(kLocalAudioStarted);
    const std::string line = StringFormat("startLocalAudio self:%p", static_cast<void*>(&engine));
    mirel::monitor::OnlineLog(kOnlineLevelInfo, line.c_str(), nullptr, 0);
  });
}

void QumoEngine::stopLocalAudio() {
  apiLog("stopLocalAudio", true);
  asyncRun([](QumoEngine& engine) { engine.stopLocalAudioInternal(); });
}

// Touches engine state without posting, so it must run on the engine queue. Returns true only if
// this call did the stopping; a repeated stop returns false and reports no second event.
bool QumoEngine::stopLocalAudioInternal() {
  apiLog("stopLocalAudioInternal");
  if (!started_local_audio_) return false;
  ReportLocalAudio(kLocalAudioStopped);
  started_local_audio_ = false;
  ZoCKeyPointReportProxy::setLocalQuality(kKeyPointLocalAudio, 0, kStreamAudio);
  if (capture_) capture_->stopAudioRecord();
  // Custom audio goes on through the same up stream.
  if (!enable_custom_audio_capture_) removeUpStream(kStreamAudio);
  return true;
}

// The engine passes itself as the cloud. The event is reported even when the overload below
// returned early without muting anything.
void QumoEngine::muteLocalAudio(bool mute) {
  apiLog(StringFormat("muteLocalAudio mute:%u", mute ? 1u : 0u), true);
  asyncRun([mute](QumoEngine& engine) {
    engine.muteLocalAudio(engine, mute);
    ReportLocalAudio(mute ? kLocalAudioMuted : kLocalAudioUnmuted);
  });
}

// `cloud` is the one whose audio is switched, while capture and streams are reached through this
// engine. Muting acts only if `cloud` already publishes; unmuting first makes it the publisher if
// needed.
void QumoEngine::muteLocalAudio(QumoEngine& cloud, bool mute) {
  const bool publishes = isPublishingInCloud(&cloud, kStreamAudio);
  if (mute) {
    // A cloud that does not publish the audio has nothing to mute.
    if (!publishes) return;
    if (capture_) capture_->setEnableMute(true);
    muteUpStream(kStreamAudio, true);
    return;
  }
  if (!publishes) {
    // The removal must come before the change of publisher, so that it reaches the cloud that
    // published until now; the configuration and the new stream then go to `cloud`.
    removeUpStream(kStreamAudio);
    setPublishCloud(kStreamAudio, cloud.shared_from_this());
    setNetworkAudioEncodeConfig();
    addUpStream(kStreamAudio);
  }
  if (capture_) capture_->setEnableMute(false);
  muteUpStream(kStreamAudio, false);
}

void QumoEngine::setAudioCaptureVolume(int64_t volume) {
  apiLog(StringFormat("setAudioCaptureVolume volume:%lld", static_cast<long long>(volume)));
  // The full value is stored at once for a getter on any thread; the effect manager gets it cut to
  // 32 bits, also on the calling thread.
  capture_volume_.store(volume);
  if (auto effects = audioEffectManager()) effects->setVoiceVolume(static_cast<int32_t>(volume));
}

int64_t QumoEngine::getAudioCaptureVolume() {
  apiLog("getAudioCaptureVolume");
  return capture_volume_.load();
}

void QumoEngine::setAudioPlayoutVolume(int64_t volume) {
  apiLog(StringFormat("setAudioPlayoutVolume volume:%lld", static_cast<long long>(volume)));
  playout_volume_.store(volume);
  // This part is posted, so the getter can report the new volume before the audio engine has
  // received it.
  asyncRun([volume](QumoEngine& engine) {
    if (auto audio = engine.audioEngine()) audio->SetSoftwarePlayVolume(static_cast<int32_t>(volume));
  });
}

int64_t QumoEngine::getAudioPlayoutVolume() {
  apiLog("getAudioPlayoutVolume");
  return playout_volume_.load();
}

void QumoEngine::enableAudioEarMonitoring(bool enable) {
  if (auto effects = audioEffectManager()) effects->enableVoiceEarMonitor(enable);
}

// Both arguments are copied into the queued work, since `msg` may be gone by the time it runs.
void QumoEngine::onCallExperimentalAPI(int32_t code, const std::string& msg) {
  // The server's answer is only logged; no delegate method receives it.
  asyncRun([code, msg](QumoEngine& engine) {
    engine.apiLog(StringFormat("onCallExperimentalAPI errCode:%d, errMsg:%s", code, msg.c_str()));
  });
}

void QumoEngine::setAudioRoute(int64_t /*route*/) {}

void QumoEngine::setSystemVolumeType(int64_t /*type*/) {}

}  // namespace zomirel::api
