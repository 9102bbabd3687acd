// Entering and leaving a room: the checks on the caller's thread, the entry
// on the engine queue that ends with the enter-room record handed to the
// network facade, the role switch and the exits.
#include <utility>

#include "api/common/ZoCCaptureAndEnc.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "audio/ZoAudioEngine/core/AudioEngine.h"
#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/module/ZoCStatusModule.h"
#include "basic/utils/ZoCSystemUtil.h"
#include "basic/utils/zog_size_string_util.h"
#include "basic/utils/zog_time_util.h"
#include "platform/AppInfo.h"
#include "platform/JsonText.h"
#include "platform/SystemInfo.h"
#include "qumo/src/statistics/QumoDataReportManager.h"

namespace zomirel::api {

namespace {

constexpr const char* kGroupIdKey = "strGroupId";
constexpr const char* kGroupRoleKey = "Role";
// As a room id this value means that the real id is a string inside the business information.
constexpr uint32_t kRoomIdInBizInfo = 0xFFFFFFFF;
constexpr uint32_t kReportPlatform = 12;
constexpr int kEventEnterRoom = 5001;
constexpr int kKeyPointStopPreview = 31004;
constexpr int32_t kStatusDeviceName = 10003;
constexpr int32_t kStatusEnterFlag = 11004;
// What a parse failure is logged with; the parser names no number of its
// own, its reason goes to the debug line that follows.
constexpr long kBizInfoParseErrorCode = 1;
constexpr uint32_t kQuitReasonTerminate = 2;
constexpr uint32_t kEnterOptionMask = 255;
constexpr uint32_t kEnterTypeByApplication = 1;

const char* RoleName(int64_t role) { return role == QumoRoleAnchor ? "Anchor" : "Audience"; }

}  // namespace

// Takes the group id out of the JSON text and rewrites the text without the group and role
// members. For example, {"strGroupId":"r1","Role":1,"x":2} gives the value r1 and leaves {"x":2};
// had x been absent, the text would become empty. Text that does not parse to an object stays as
// it was, and value is not set.
void QumoEngine::extractBizInfoAndProcess(std::string* bizInfo, const std::string& key, std::string* value) {
  if (bizInfo == nullptr || bizInfo->empty()) return;
  platform::JsonText root;
  std::string why;
  if (!platform::JsonText::Parse(*bizInfo, &root, &why) || !root.IsObject()) {
    QUMO_ENGINE_LOG(kZoLogError, "json parse error:%ld bizInfo:\"%s\"", kBizInfoParseErrorCode, bizInfo->c_str());
    QUMO_ENGINE_LOG(kZoLogDebug, "bizInfo: %s", why.empty() ? "not a JSON object" : why.c_str());
    return;
  }
  if (key != kGroupIdKey) return;
  platform::JsonText::Object& members = *root.GetObject();
  auto group = members.find(kGroupIdKey);
  // A group id that is missing, empty or no string leaves value untouched, which is how enterRoom
  // notices that no room was named. Value may be null when only the stripping is wanted.
  if (group != members.end() && group->second.IsString() && !group->second.GetString()->empty() &&
      value != nullptr) {
    *value = *group->second.GetString();
  }
  members.erase(kGroupIdKey);
  members.erase(kGroupRoleKey);
  if (members.empty()) {
    bizInfo->clear();
    return;
  }
  std::string text;
  // If writing fails, the caller keeps the text it passed in.
  if (root.Write(&text, true)) *bizInfo = std::move(text);
}

// Checks the arguments on the caller's thread, settles which room is meant and posts the rest to
// the engine queue. A refusal is reported through onEnterRoom, and nothing is queued for it.
void QumoEngine::enterRoom(std::shared_ptr<const QumoParams> params, int64_t scene) {
  // Read before anything else, so the start time stored for this entry includes the checks and the
  // wait for the queue.
  const uint64_t tick = zof_gettickcount();
  if (!sub_cloud_engine_) ZoCKeyPointReportProxy::tagKeyPointStart(ZoCKeyPointReportModule::kEnterRoom);
  if (!params) {
    QUMO_ENGINE_LOG(kZoLogError, "enter room, param nil! self:%p", static_cast<void*>(this));
    onEnterRoom(kErrEnterParamNil, "enter room param nil.");
    return;
  }
  if (params->sdkAppId == 0 || params->userSig.empty() || params->userId.empty()) {
    QUMO_ENGINE_LOG(kZoLogError, "enter room, param invalid sdkappid:%u sig:%d id:%s! self:%p", params->sdkAppId,
                    static_cast<int>(params->userSig.size()), params->userId.c_str(), static_cast<void*>(this));
    // Separate tests, not alternatives: a call that lacks both signature and user id gets two
    // onEnterRoom callbacks, one for each.
    if (params->sdkAppId == 0) onEnterRoom(kErrEnterAppIdInvalid, "enter room sdkAppId invalid.");
    if (params->userSig.empty()) onEnterRoom(kErrEnterUserSigInvalid, "enter room userSig invalid.");
    if (params->userId.empty()) onEnterRoom(kErrEnterUserIdInvalid, "enter room userId invalid.");
    return;
  }

  std::string bizInfo = params->bussInfo;
  std::string strRoomId;
  // Three ways to name a room. 0xFFFFFFFF takes the string id from the business information, 0
  // takes it from strRoomId, and any other number is the id itself, with the string left empty and
  // the business information unchanged.
  if (params->roomId == kRoomIdInBizInfo) {
    extractBizInfoAndProcess(&bizInfo, kGroupIdKey, &strRoomId);
    if (strRoomId.empty()) {
      QUMO_ENGINE_LOG(kZoLogError, "enter room, room id error, bizInfo %s", params->bussInfo.c_str());
      onEnterRoom(kErrEnterRoomIdInvalid, "room id invalid.");
      return;
    }
  } else if (params->roomId == 0) {
    strRoomId = params->strRoomId.value_or(std::string());
    if (strRoomId.empty()) {
      onEnterRoom(kErrEnterRoomIdInvalid, "room id invalid.");
      return;
    }
    // The string id is already known here; the call only strips group and role from the business
    // information that is sent on.
    extractBizInfoAndProcess(&bizInfo, kGroupIdKey, nullptr);
  }
  appendDashboardLogForUID(params->userId, 0, "start enter room");

  uint32_t networkScene = static_cast<uint32_t>(scene);
  // A scene out of range falls back to a video call instead of failing. The video scene is derived
  // from the corrected value, so voice chat stays voice chat for the network while the video
  // configuration sees live.
  if (scene < QumoAppSceneVideoCall || scene > QumoAppSceneVoiceChatRoom) {
    QUMO_ENGINE_LOG(kZoLogWarning, "enter room scene:%u error! default to VideoCall! self:%p",
                    static_cast<uint32_t>(scene), static_cast<void*>(this));
    networkScene = QumoAppSceneVideoCall;
  }
  // The video side knows only calls (0) and live (1).
  const int64_t videoScene =
      (networkScene == QumoAppSceneLive || networkScene == QumoAppSceneVoiceChatRoom) ? QumoAppSceneLive
                                                                                       : QumoAppSceneVideoCall;
  EnterRequest request;
  // The queue works on this copy, while given keeps the caller's object for comparing its business
  // information later.
  request.copy = params->Copy();
  request.given = params;
  request.strRoomId = std::move(strRoomId);
  request.bizInfo = std::move(bizInfo);
  request.tick = tick;
  request.scene = networkScene;
  // The video configuration belongs to the engine queue, so the scene is
  // stored there, ahead of the entry.
  asyncRun([videoScene, request = std::move(request)](QumoEngine& engine) {
    // Has to come before the entry, which already reads the scene when it decides about reference
    // pictures.
    engine.config_.appScene = videoScene;
    engine.enterRoomOnQueue(request);
  });
}

// Carries out the entry on the engine queue: leave an old room if there is one, prepare local
// media, set up the network if it cannot be kept, and hand over the enter-room record last. Each
// step uses state set by those before it, so they cannot be reordered freely.
void QumoEngine::enterRoomOnQueue(const EnterRequest& request) {
  if (sub_cloud_engine_) {
    subCloudEnterRoomOnQueue(request);
    return;
  }
  const QumoParams& params = *request.copy;
  enter_starting_time_ = request.tick;
  if (room_state_ != kNotInRoom) {
    const uint32_t currentRoomId = param_ ? param_->roomId : room_info_.roomId;
    // Number and string must both match. Two rooms named by string can share the number 0 and
    // differ only in the text.
    if (currentRoomId == params.roomId && request.strRoomId == str_room_id_) {
      QUMO_ENGINE_LOG(kZoLogWarning, "enter the same room[%d(%s)] again!!!", static_cast<int>(params.roomId),
                      request.strRoomId.c_str());
      // Entering the same room again is answered with result 0, and the existing connection is
      // left alone.
      onEnterRoom(0, "enter the same room.");
      return;
    }
    QUMO_ENGINE_LOG(kZoLogWarning, "enter a new room[%d(%s)] when in room [%d(%s)], exit the old room !!! self:%p",
                    static_cast<int>(params.roomId), request.strRoomId.c_str(), static_cast<int>(currentRoomId),
                    str_room_id_.c_str(), static_cast<void*>(this));
    is_switching_room_ = true;
    // Capture is not stopped, so camera and microphone carry over into the new room. The exit also
    // drops param_, so keepsNetworkFor finds nothing to compare with and the network is set up
    // again.
    exitRoomInternal(false, true, "enter new room");
  }
  ZoCEventRecorderProxy::addEventMsg(kLocalUserId, kEventEnterRoom, params.roomId, 0xFFFFFFFF, "", 0);
  // Set after the exit above, because leaveRoomConnection puts the state back to kNotInRoom.
  room_state_ = kEnteringRoom;
  const EntryEnvironment environment = logEntryBanner();
  const std::string& osVersion = environment.osVersion;
  const std::string& deviceName = environment.deviceName;
  const std::string& sdkVersion = environment.sdkVersion;

  const std::string roomText = request.strRoomId.empty() ? std::to_string(params.roomId) : request.strRoomId;
  if (!sub_cloud_engine_) mirel::monitor::Init(params.userId.c_str(), params.sdkAppId, roomText.c_str());
  apiLog(StringFormat("enterRoom roomId:%u(%s) userId:%s sdkAppId:%d appSence:%u role:%s streamId:%s buffInfo:%s",
                      params.roomId, request.strRoomId.c_str(), params.userId.c_str(),
                      static_cast<int>(params.sdkAppId), request.scene, RoleName(params.role),
                      params.streamId.value_or("(null)").c_str(), request.bizInfo.c_str()),
         true);
  self_status_module_->SetStatusValue(kStatusDeviceName, deviceName);
  self_status_module_->SetStatusValue(kStatusEnterFlag, 0);
  str_room_id_ = request.strRoomId;

  // Local media: reference pictures only where the encode size allows.
  const ZoSize encodeSize = getEncVideoSize();
  // Only ever switches reference pictures off; if scene and size allow them, the module's setting
  // stays as it is.
  if (!rpsAvailableWithScene(config_.appScene, encodeSize)) {
    if (capture_) {
      capture_->lockOutput(true);
      capture_->setEnableRPS(false);
      capture_->lockOutput(false);
    }
    if (config_.appScene == QumoAppSceneVideoCall) {
      logVideoCallSwitchToLive(encodeSize);
    }
  }

  // Must run before param_ is replaced below, since it compares the new request with the previous
  // parameters.
  if (!keepsNetworkFor(request)) is_network_module_ready_ = false;

  param_ = request.copy;
  room_info_.roomId = params.roomId;
  if (dash_board_) dash_board_->setUserId(params.userId);

  // Local media: the modules take the current configuration and the audio
  // quality follows the scene before pushing starts.
  applyCaptureConfig();
  applySubStreamCaptureConfig();
  applyScreenConfig();
  setAudioQualityByScene(request.scene);
  startCollectStatus();
  for (const auto& module : {capture_, sub_stream_capture_}) {
    if (module) module->startPush();
  }
  hookPlayoutFrames(true);
  // Skipped only if the network was ready before and the request matches the previous one.
  if (!is_network_module_ready_) {
    initNetwork(params.sdkAppId, params.userId, params.userSig);
    is_network_module_ready_ = true;
  }
  reportEntryBasics(params.sdkAppId, request.scene, deviceName, osVersion, sdkVersion);

  const QumoParamsInternal record = enterRecordFor(request, environment);
  // On entry the current and the target role agree. A later switchRole changes just the target.
  current_role_.store(params.role);
  target_role_.store(params.role);
  // An audience member with active capture gets a warning only; the entry goes on.
  if (params.role == QumoRoleAudience && (enable_custom_video_capture_ || started_preview_ || started_local_audio_ ||
                                         enable_custom_audio_capture_)) {
    sendWarningToDelegate(kWarningAudience, kAudienceUpstreamIgnored);
  }
  // Local media: the encode configuration and the streams the engine
  // publishes, before the entry itself.
  flushBigVideoEncodeConfig();
  if (network_) network_->SetPriorRemoteVideoStreamType(static_cast<uint32_t>(remote_prior_stream_type_));
  asyncRun([](QumoEngine& engine) {
    if (!engine.capture_) return;
    engine.capture_->enableSmallVideo(engine.enable_small_video_, engine.getSmallEncVideoSize(),
                                      engine.small_video_enc_param_.videoBitrate, engine.getSmallStreamVideoFPS());
  });
  flushSmallVideoEncodeConfig();
  makeStreamsEffectiveAfterNetworkInited();
  enableNetworkSmallStream(enable_small_video_);
  enableNetworkBlackStream(enable_black_stream_);
  // Goes out last, so the preferred stream type, the published streams and the small and black
  // stream switches are set before the entry starts.
  if (network_) network_->EnterRoom(record);
  appendDashboardLogForUID(params.userId, 0, "start enter room");
}

// Writes the banner and returns the values it gathered, so the log, the quality report and the
// enter-room record all show the same device and versions.
QumoEngine::EntryEnvironment QumoEngine::logEntryBanner() const {
  uint32_t major = 0;
  uint32_t minor = 0;
  platform::OsVersion(&major, &minor);
  EntryEnvironment environment;
  environment.osVersion = StringFormat("%u.%u", major, minor);
  environment.deviceName = ZoCSystemUtil::getDeviceName();
  environment.sdkVersion = zomirel_sdk_version();
  const std::string rule(104, '=');
  apiLog(rule);
  apiLog(rule);
  apiLog(StringFormat("============= SDK Version:%s Device Name:%s System Version:%s =============",
                      environment.sdkVersion.c_str(), environment.deviceName.c_str(), environment.osVersion.c_str()));
  apiLog(rule);
  apiLog(rule);
  return environment;
}

bool QumoEngine::keepsNetworkFor(const EnterRequest& request) const {
  // The business information and private map key are compared as given;
  // empty counts as absent, and absent never matches.
  const QumoParams& params = *request.copy;
  const QumoParams* previous = param_.get();
  // True only if app, user, signature, business information and map key are all unchanged. Two
  // otherwise equal entries without a map key give false, so the network is set up again. The
  // caller's own text is compared, not request.bizInfo, from which the group id may have been
  // removed.
  return previous != nullptr && previous->sdkAppId == params.sdkAppId && previous->userId == params.userId &&
         previous->userSig == params.userSig && !previous->bussInfo.empty() &&
         previous->bussInfo == request.given->bussInfo && !previous->privateMapKey.empty() &&
         previous->privateMapKey == params.privateMapKey;
}

// Builds the record for the network facade from the request without changing the engine. Optional
// values that were not given become empty strings.
QumoParamsInternal QumoEngine::enterRecordFor(const EnterRequest& request,
                                              const EntryEnvironment& environment) const {
  const QumoParams& params = *request.copy;
  QumoParamsInternal record;
  record.room_id = params.roomId;
  record.str_room_id = request.strRoomId;
  record.role = static_cast<uint32_t>(params.role);
  record.app_scene = request.scene;
  record.performance_mode = 0;
  record.receive_mode = static_cast<uint32_t>(recv_mode_);
  record.share = 0;
  record.value255 = kEnterOptionMask;
  record.user_sig = params.userSig;
  record.private_map_key = params.privateMapKey;
  // This is the text after stripping: for a room named by string, the group id travels in
  // str_room_id instead.
  record.business_info = request.bizInfo;
  record.reenter = 0;
  // A sub cloud has no camera module of its own: the module kind answers.
  const bool rps = capture_ ? capture_->isRPSSupported() : ZoCCaptureAndEnc::isRPSSupported();
  // Needs both the video call scene and a module that supports it: a live entry gives 0 even on a
  // capable device.
  record.rps_supported = (request.scene == QumoAppSceneVideoCall && rps) ? 1 : 0;
  record.device_name = environment.deviceName;
  record.system_version = environment.osVersion;
  record.record_id = params.userDefineRecordId.value_or(std::string());
  record.stream_id = params.streamId.value_or(std::string());
  record.entry_flags = 0;
  record.entry_reason = kEnterTypeByApplication;
  record.room_type = room_type_;
  return record;
}

// Feeds the same basics to two separate receivers, the data report manager and the key point
// module, so a new value may have to be added in both places.
void QumoEngine::reportEntryBasics(uint32_t sdkAppId, uint32_t scene, const std::string& deviceName,
                                   const std::string& osVersion, const std::string& sdkVersion) {
  QumoDataReportManager::GetInstance().SetRoomInfo(kReportPlatform, deviceName, osVersion, sdkAppId, sdkVersion);
  ZoSKeyPointBasicInfo basic;
  basic.os_type = kReportPlatform;
  basic.sdk_app_id = sdkAppId;
  basic.framework = static_cast<uint32_t>(framework_);
  basic.scene = scene;
  basic.device_name = deviceName;
  basic.os_version = osVersion;
  basic.sdk_version = sdkVersion;
  basic.package_name = platform::BundleId();
  ZoCKeyPointReportModule::getInstance()->setBasicInfo(basic);
}

void QumoEngine::makeStreamsEffectiveAfterNetworkInited() {
  if (!network_) return;
  // Iterates over a copy, so the loop stays valid should addUpStream change the list.
  const std::vector<int32_t> types = streams_types_;
  for (int32_t type : types) addUpStream(type);
  // The mute lives in the capture module, so it is passed on again for the audio stream just
  // added.
  if (capture_ && capture_->enableMute()) muteUpStream(kStreamAudio, true);
}

void QumoEngine::exitRoom() {
  asyncRun([](QumoEngine& engine) {
    if (engine.sub_cloud_engine_) {
      engine.subCloudExitRoom();
      return;
    }
    engine.exitRoomInternal(true, true, "API call");
  });
}

// Leaves the room and, with stopCapture, shuts down local media as well. A change of room passes
// false to keep the devices running; reqExit decides whether the network is asked to leave.
// Without stopCapture no exit notification is started here.
void QumoEngine::exitRoomInternal(bool stopCapture, bool reqExit, const std::string& reason) {
  if (sub_cloud_engine_) {
    subCloudExitRoomInternal(stopCapture, reqExit, reason);
    return;
  }
  apiLog(StringFormat("exitRoom roomId:%d userId:%s %s", static_cast<int>(room_info_.roomId),
                      param_ ? param_->userId.c_str() : "(null)", reason.c_str()));
  auto audio = audioEngine();
  // With no room to leave, only audio and mute states are cleaned up, and no exit is reported from
  // here. If the option to keep capture is set, the whole exit runs even so.
  if ((!param_ || room_state_ == kNotInRoom) && !enter_room_option_keep_av_capture_) {
    if (stopCapture) {
      if (audio) audio->Clean();
      clearMuteStates();
    }
    return;
  }
  // Cleared only now, because the log line above still prints the room and the user.
  room_info_.roomId = 0;
  str_room_id_.clear();
  param_.reset();
  room_type_ = 0;
  apiLog("exitRoom", true);
  if (!sub_cloud_engine_) mirel::monitor::UnInit();
  {
    // The members' renderers are read per decoded frame.
    std::lock_guard<std::mutex> lock(custom_render_mutex_);
    config_.resetForRoomExit();
  }

  if (stopCapture) {
    clearMuteStates();
    if (audio_effect_manager_) audio_effect_manager_->stopAllEffects();
    if (enable_custom_video_capture_ && capture_) capture_->stopCustomCapture();
    stopScreenCaptureInternal(true);
    if (audio) audio->StopSystemAudioLoopback();
    ZoCKeyPointReportProxy::tagKeyPointStart(kKeyPointStopPreview);
    if (capture_) {
      capture_->setEnableMute(false);
      capture_->stop();
    }
    stopPreviewInternal();
    ZoCKeyPointReportProxy::tagKeyPointEnd(kKeyPointStopPreview, 0);
    // The next entry reads these flags for its audience warning. They are left standing on a
    // change of room, where capture goes on.
    started_preview_ = false;
    started_local_audio_ = false;
    enable_custom_video_capture_ = false;
    enable_custom_audio_capture_ = false;
  }
  hookPlayoutFrames(false);
  leaveRoomConnection(reqExit);
  stopAudioVolumeEvaluation();
  if (stopCapture) {
    // Marks the room as left. The application is told right away unless the held-back bit is set,
    // in which case the flags wait for a later call.
    exited_room_flags_ |= kExitedRoomLeft;
    notifyExitRoomIfDone("notify exiting room! self:%p");
    boundExitWaitForAudioCapture();
  }
  stopAudioRecording();
  if (stopCapture && audio) audio->Clean();
}

// Drops members, published streams, status collection and statistics, and ends in kNotInRoom
// whether or not the network is asked to leave.
void QumoEngine::leaveRoomConnection(bool reqExit) {
  removeAllMembers();
  streams_types_.clear();
  stopCollectStatus();
  if (network_) {
    // Removes these types without looking at streams_types_, which is already empty here, and does
    // so before the exit request.
    for (uint32_t type : {1u, 2u, 3u, 7u}) network_->RemoveUpStream(type);
    if (reqExit) network_->ExitRoom();
  }
  room_state_ = kNotInRoom;
  stopStatistics();
}

// The line is used as a format and gets this engine's address, so it must hold exactly one %p and
// no other placeholder.
void QumoEngine::notifyExitRoomIfDone(const char* line) {
  // Goes on only if the left bit is set and the held-back bit is clear.
  if ((exited_room_flags_ & (kExitedRoomLeft | kExitedRoomHeldBack)) != kExitedRoomLeft) return;
  apiLog(StringFormat(line, static_cast<void*>(this)));
  // The upper 32 bits carry the reason and the lower ones the flags: an upper half of 2 gives
  // reason 2, and 0xFFFFFFFF gives -1. Resetting the whole value afterwards keeps a second call
  // from reporting the same exit again.
  const int64_t reason = static_cast<int32_t>(exited_room_flags_ >> 32);
  exited_room_flags_ = 0;
  asyncRunOnDelegateQueue([this, reason] {
    // Looked up when the task runs, so a delegate replaced in the meantime is respected and a
    // missing one is skipped.
    auto delegate = currentDelegate();
    if (delegate && delegate->implements(QumoCloudDelegate::Method::onExitRoom)) delegate->onExitRoom(reason);
  });
}

void QumoEngine::switchRole(int64_t role) {
  asyncRun([role](QumoEngine& engine) {
    engine.apiLog(StringFormat("switchRole:%s", RoleName(role)), true);
    // Stores only the wish; current_role_ is not touched here. Without a network nothing more
    // happens, and the next entry overwrites the wish with the role in its parameters.
    engine.target_role_.store(role);
    if (engine.network_) engine.network_->ChangeRole(static_cast<uint32_t>(role));
  });
}

void QumoEngine::onTerminate(const void* /*notification*/) {
  apiLog("onTerminate");
  mirel::monitor::OnlineLog(2, "onTerminate, requestQuitRoom");
  // Goes straight to the network instead of through the engine queue and exitRoomInternal, so the
  // engine's own room state stays as it is. If the option is off, only the log lines are written.
  if (network_ && request_quit_room_when_terminated_) network_->requestQuitRoom(kQuitReasonTerminate);
}

}  // namespace zomirel::api
