// Leaving the room, switching to another room and re-entering the same one,
// the server's kick-out, and the session replies and pushes that the core
// only logs or hands on.
#include <string>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/ZoCLogUploader.h"
#include "basic/utils/zog_logger.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

namespace zomirel {

namespace {

// The online log's own level numbers.
constexpr uint32_t kOnlineLogWarning = 4;

constexpr const char* kRoomIdInvalid = "Room id is invalid!";
constexpr const char* kNeverEntered = "Haven't entered room before!";
constexpr const char* kSameRoom = "Switch room to the same one";

bool NamedByText(uint32_t room_id) {
  return room_id == 0 || room_id == QumoParamsInternal::kRoomIdByName;
}

}  // namespace

int32_t QumoNetworkImpl::ExitRoom() {
  ExitRoomInternal(kQuitReasonExit, 0);
  // Queued behind the leaving work (or run right after it on the work
  // thread), so the report comes once the room is left.
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    if (auto listener = self.Listener()) listener->onExitRoom(0, "");
  });
  return 0;
}

void QumoNetworkImpl::ExitRoomInternal(uint32_t reason, uint32_t delay_ms) {
  KeyPoints()->tagKeyPointStart(kKeyPointExitRoom);
  if (delay_ms != 0) {
    PostTimer(ZOC_FROM_HERE, delay_ms, false,
              [reason](QumoNetworkImpl& self) { self.LeaveRoom(reason); });
  } else {
    RunOnWork(ZOC_FROM_HERE, [reason](QumoNetworkImpl& self) { self.LeaveRoom(reason); });
  }
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    // One keep-alive covers every exit before it; Shutdown cancels it, or
    // the looper it waits in would keep the core forever.
    self.CancelTimer(&self.keep_alive_task_);
    std::shared_ptr<QumoNetworkImpl> strong = self.shared_from_this();
    const int32_t id = self.work_looper_->PostPeriodTask(
        ZOC_FROM_HERE, static_cast<int32_t>(kExitKeepAliveMs),
        [strong] {
          strong->keep_alive_task_ = 0;
          (void)strong->Listener();
        },
        false);
    self.keep_alive_task_ = id > 0 ? static_cast<uint32_t>(id) : 0;
  });
}

void QumoNetworkImpl::LeaveRoom(uint32_t reason) {
  ZOC_LOGI("QumoNetwork: leave room, reason:%u roomnum:%u", reason, room_num_.load());
  if (room_num_ != 0) {
    ZoCEventRecorder::GetInstance().AddEvent(kStatusId, kEventExitRoom, 1,
                                             ZoCEventRecorder::kNoParam, "",
                                             ZoCEventRecorder::kNoStreamType);
  }
  SendStatusReport(true);
  role_change_pending_ = 0;
  role_change_ms_ = 0;
  room_num_ = 0;
  if (signaling_) signaling_->requestQuitRoom(kQuitRetries, kQuitRetryIntervalMs, reason);
  if (speed_test_) speed_test_->Stop();
  if (ping_tool_) ping_tool_->Stop();
  CleanAllInfo();

  // What CleanAllInfo keeps for a re-entry ends with the stay.
  mute_bits_ = 0;
  black_stream_ = false;
  small_stream_enabled_ = false;
  for (uint32_t type : added_types_) RegisterEncodeSink(type, false);
  added_types_.clear();
  saved_counters_ = {};
  isbgp_ = 0;
  sync_audio_user_.clear();
  sync_video_user_.clear();
  room_ = QumoParamsInternal();

  // The adapter's reset, the publishing, relay and mixing flags, the relay
  // parameters and the mixing configuration.
  ResetCloudRequests();
  LogUploader()->cutRecordLog();
  if (user_list_) {
    user_list_->clear();
    user_list_->stop();
  }
  if (mix_template_) mix_template_->Reset();
  switching_ = 0;
}

void QumoNetworkImpl::RestartEntry(uint32_t reason) {
  if (signaling_) signaling_->requestQuitRoom(kQuitRetries, kEntryQuitIntervalMs, reason);
  if (speed_test_) speed_test_->Stop();
  const std::string own_user_id = user_id_;
  CleanAllInfo();
  user_id_ = own_user_id;
  // The token is still good: the next entry asks for the access servers.
  state_ = kStateTokenReceived;
  current_acc_ = Wn_Server();
  ShareAccessServer(current_acc_);
  if (transcoding_) transcoding_->resetInfo();
}

void QumoNetworkImpl::SwitchRoom(const QumoSwitchRoomConfig& config) {
  ZOC_LOGI("QumoNetwork: SwitchRoom roomid: %u, str_roomid: %s", config.room_id,
           config.str_room_id.c_str());
  RunOnWork(ZOC_FROM_HERE, [config](QumoNetworkImpl& self) {
    std::shared_ptr<QumoNetworkListener> listener = self.Listener();
    std::string target;
    uint32_t target_id = config.room_id;
    if (NamedByText(config.room_id)) {
      target = config.str_room_id;
      target_id = QumoParamsInternal::kRoomIdByName;
    }
    QumoParamsInternal& room = self.room_;
    if (target_id == QumoParamsInternal::kRoomIdByName && target.empty()) {
      if (listener) listener->onSwitchRoom(kErrSwitchRoomId, kRoomIdInvalid);
      return;
    }
    if (self.user_id_.empty() || room.user_sig.empty() ||
        (room.str_room_id.empty() && NamedByText(room.room_id))) {
      if (listener) listener->onSwitchRoom(kErrEnterFailed, kNeverEntered);
      return;
    }
    if ((!target.empty() && target == room.str_room_id) ||
        (target.empty() && target_id == room.room_id)) {
      if (listener) listener->onSwitchRoom(0, kSameRoom);
      return;
    }
    if (self.switching_ != 0) {
      ZOC_LOGE("QumoNetwork: Switch room hasn't finished!");
      return;
    }
    self.switching_ = 1;
    if (self.role_change_pending_ != 0) {
      self.role_change_pending_ = 0;
      self.role_change_ms_ = 0;
      if (listener) listener->onChangeRole(0, "");
    }
    self.RestartEntry(kQuitReasonExit);

    room.room_id = target_id;
    room.str_room_id = target;
    room.reenter = 0;
    if (!config.user_sig.empty()) {
      self.user_sig_ = config.user_sig;
      room.user_sig = config.user_sig;
    }
    if (!config.private_map_key.empty()) room.private_map_key = config.private_map_key;
    room.entry_reason = kReasonEnter;
    self.EnterRoomInternal(room);
  });
}

int32_t QumoNetworkImpl::ReenterRoom(uint32_t delay_ms) {
  RunOnWork(ZOC_FROM_HERE, [delay_ms](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: ReenterRoom, isbgp:%d", self.isbgp_);
    if (self.isbgp_ != 0) return;
    // Idle, or left (the token kept): there is no room to go back to, and
    // a retry would enter one the user never asked for.
    if (self.state_ == kStateIdle || self.state_ == kStateTokenReceived) {
      ZOC_LOGW("QumoNetwork: ReenterRoom outside a room, statu[%d], ignored", self.state_.load());
      return;
    }
    self.room_.entry_flags = 1;
    if (self.room_.entry_reason == kReasonEnter) self.room_.entry_reason = kReasonNetworkChange;
    self.StepToRetry(delay_ms);
  });
  return 0;
}

void QumoNetworkImpl::UpdatePrivateMapKey(const std::string& key) {
  RunOnWork(ZOC_FROM_HERE, [key](QumoNetworkImpl& self) {
    if (key.empty()) {
      ZOC_LOGE("QumoNetwork: update private map key fail, key is empty");
      return;
    }
    self.room_.private_map_key = key;
    ZOC_LOGI("QumoNetwork: update private map key success.");
  });
}

void QumoNetworkImpl::onRequestQuitRoom(int32_t code, const std::string& /*msg*/) {
  // The room was left when the request went out.
  if (code == 0) {
    ZOC_LOGI("QumoNetwork: quit room rsp ok");
  } else {
    ZOC_LOGE("QumoNetwork: quit room failed:%d", code);
  }
}

void QumoNetworkImpl::onRequestSendMonitorInfo(int32_t code, const std::string& /*msg*/) {
  if (code != 0) ZOC_LOGE("QumoNetwork: request monitor info ret:%d", code);
}

void QumoNetworkImpl::onReceiveKickOutPush(const uint32_t& roomnum,
                                           const ACC_S2C_Req_KickOut_Push* push) {
  if (push == nullptr && channel_encrypted_) {
    ZOC_LOGW("QumoNetwork: kick-out push for room %u without a body on an encrypted channel, "
             "refused",
             roomnum);
    return;
  }
  const int32_t code = push != nullptr ? static_cast<int32_t>(push->uint32_code) : 0;
  const std::string line = "QumoNetwork: onReceiveKickOutPush, roomNum:" + std::to_string(roomnum) +
                           " m_RoomID:" + std::to_string(room_num_.load()) +
                           " kickOut code:" + std::to_string(code) + " reason:" +
                           (push != nullptr ? push->str_reason
                                            : std::string(" ") + kKickOutByServer);
  mirel::monitor::OnlineLog(kOnlineLogWarning, line.c_str());
  // Outside a room there is no stay to end, whatever number the push names.
  if (room_num_ == 0 || roomnum != room_num_) return;

  std::string reason = push != nullptr ? push->str_reason : std::string();
  if (reason.empty()) reason = kKickOutByServer;
  ExitRoomInternal(kQuitReasonKickOut, kKickOutDelayMs);
  // Due with the leaving work and posted after it, so it runs after it.
  PostTimer(ZOC_FROM_HERE, kKickOutDelayMs, false, [code, reason](QumoNetworkImpl& self) {
    if (auto listener = self.Listener()) listener->onKickOut(code, reason);
  });
}

void QumoNetworkImpl::onReceiveServerPush(const uint32_t& /*roomnum*/,
                                          const ACC_S2C_Req_Server_Push* /*push*/) {
  if (ping_tool_) ping_tool_->ReceiveServerPush();
}

}  // namespace zomirel
