// A sub cloud's room connection: its entry, its exits and its QoS reports.
// It has no local media of its own, so an entry is the connection alone,
// and an exit keeps what names the room (the next entry compares with it)
// and leaves the process-wide parts (audio engine, reports, monitor) to the
// main cloud.
#include "api/qumo/QumoDashBoard.h"
#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

constexpr int kSubCloudEventEnterRoom = 5001;

const char* SubCloudRoleName(int64_t role) { return role == QumoRoleAnchor ? "Anchor" : "Audience"; }

}  // namespace

void QumoEngine::subCloudEnterRoomOnQueue(const EnterRequest& request) {
  const QumoParams& params = *request.copy;
  void* self = static_cast<void*>(this);
  enter_starting_time_ = request.tick;
  if (room_state_ != kNotInRoom) {
    const uint32_t currentRoomId = param_ ? param_->roomId : 0;
    if (param_ && currentRoomId == params.roomId && request.strRoomId == str_room_id_) {
      QUMO_ENGINE_LOG(kZoLogWarning, "enter the same room[%d(%s)] again, ignore!!! self:%p",
                      static_cast<int>(params.roomId), request.strRoomId.c_str(), self);
      onEnterRoom(0, "enter the same room.");
      return;
    }
    QUMO_ENGINE_LOG(kZoLogWarning, "enter a new room[%d(%s)] when in room [%d(%s)], exit the old room !!! self:%p",
                    static_cast<int>(params.roomId), request.strRoomId.c_str(), static_cast<int>(currentRoomId),
                    str_room_id_.c_str(), self);
    is_switching_room_ = true;
    subCloudExitRoomInternal(false, true, "enter new room");
  }
  ZoCEventRecorderProxy::addEventMsg(kLocalUserId, kSubCloudEventEnterRoom, params.roomId, 0xFFFFFFFF, "", 0);
  const EntryEnvironment environment = logEntryBanner();
  room_state_ = kEnteringRoom;
  apiLog(StringFormat("enterRoom(sub) roomId:%u(%s) userId:%s sdkAppId:%d appSence:%u role:%s streamId:%s "
                      "buffInfo:%s",
                      params.roomId, request.strRoomId.c_str(), params.userId.c_str(),
                      static_cast<int>(params.sdkAppId), request.scene, SubCloudRoleName(params.role),
                      params.streamId.value_or("(null)").c_str(), request.bizInfo.c_str()),
         true);
  str_room_id_ = request.strRoomId;
  if (!keepsNetworkFor(request)) is_network_module_ready_ = false;
  param_ = request.copy;
  room_info_.roomId = params.roomId;
  if (dash_board_) dash_board_->setUserId(params.userId);
  startCollectStatus();
  if (!is_network_module_ready_) {
    initNetwork(params.sdkAppId, params.userId, params.userSig);
    is_network_module_ready_ = true;
  }
  const QumoParamsInternal record = enterRecordFor(request, environment);
  current_role_.store(params.role);
  target_role_.store(params.role);
  if (network_) network_->SetPriorRemoteVideoStreamType(static_cast<uint32_t>(remote_prior_stream_type_));
  // What this room gets of the camera and microphone is the main cloud's to
  // announce, to this connection's facade.
  if (auto main = main_cloud_.lock()) main->makeStreamsEffectiveAfterNetworkInited();
  if (network_) network_->EnterRoom(record);
  appendDashboardLogForUID(params.userId, 0, "start enter room");
}

void QumoEngine::subCloudExitRoom() {
  apiLog(StringFormat("exitRoom roomId:%u, userId:%s self:%p", room_info_.roomId,
                      param_ ? param_->userId.c_str() : "(null)", static_cast<void*>(this)));
  if (!param_ || room_state_ == kNotInRoom) {
    clearMuteStates();
    return;
  }
  apiLog(StringFormat("exitRoom roomId:%u", room_info_.roomId), true);
  // The online-log monitor is process-wide and the main cloud's: it stays.
  subCloudExitRoomInternal(true, true, "call from API");
}

void QumoEngine::subCloudExitRoomInternal(bool stopCapture, bool reqExit, const std::string& reason) {
  apiLog(StringFormat("self:%p exitRoom roomId:%d userId:%s %s", static_cast<void*>(this),
                      param_ ? static_cast<int>(param_->roomId) : 0, param_ ? param_->userId.c_str() : "(null)",
                      reason.c_str()));
  // An entry refused before it began left no room to leave, and the
  // application hears of no exit.
  if (room_state_ == kNotInRoom) return;
  {
    // The members' renderers are read per decoded frame.
    std::lock_guard<std::mutex> lock(custom_render_mutex_);
    config_.remoteRenderConfigMap.clear();
  }
  if (stopCapture) {
    remote_audio_mute_ = 0;
    remote_video_mute_ = 0;
    started_local_audio_ = false;
    started_preview_ = false;
    started_screen_capture_ = false;
    enable_custom_audio_capture_ = false;
    enable_custom_video_capture_ = false;
  }
  for (const auto& user : room_info_.allUsers()) {
    if (auto render = user->render()) render->setNotifyDelegate({});
  }
  room_type_ = 0;
  leaveRoomConnection(reqExit);
  if (stopCapture) {
    exited_room_flags_ |= kExitedRoomLeft;
    notifyExitRoomIfDone("notify exiting room! self:%p");
  }
}

}  // namespace zomirel::api
