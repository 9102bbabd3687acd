#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCEventRecorder.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatus.h"
#include "basic/utils/JsonValue.h"
#include "basic/utils/ZoCLogUploader.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_pb.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/Misc/QumoSEIMessage.h"
#include "qumo/src/Signaling/InfoServerMessages.h"
#include "qumo/src/Signaling/QumoEnv.h"
#include "qumo/src/statistics/QumoDataReportManager.h"

namespace zomirel {
namespace {

constexpr const char* kUcParams = "Str_uc_params";
constexpr const char* kPureAudioKey = "pure_audio_push_mod";
constexpr const char* kStreamIdMainKey = "userdefine_streamid_main";
constexpr const char* kStreamIdAuxKey = "userdefine_streamid_aux";
constexpr const char* kRecordIdKey = "userdefine_record_id";
constexpr const char* kPureAudioBusInfo = "{\"Str_uc_params\":{\"pure_audio_push_mod\":1}}";
constexpr const char* kNoMessage = "";

// Event ids of the event recorder.
constexpr uint32_t kEventHeartBeatTimeout = 5005;
constexpr uint32_t kEventLowPerformance = 4010;
constexpr int32_t kErrHeartBeatTimeout = 5005;
// Key-point local quality keys.
constexpr int32_t kQualityRtt = 40017;
constexpr int32_t kQualityUpLoss = 40019;
// Fallback log-upload policy when the configuration query fails.
constexpr int32_t kFallbackUploadTimes = 10;
constexpr int32_t kFallbackLogSize = 10485760;
// Network quality of a lost connection.
constexpr uint32_t kQualityDown = 6;
// Loss statistics key of audio; video uses its stream type.
constexpr int32_t kLossKeyAudio = 1;
constexpr uint32_t kStreamBig = 2;
// CPU levels that count as overload, in percent.
constexpr uint32_t kCpuOverload = 84;
constexpr uint32_t kCpu2Overload = 66;
// The QoS controller's resolution without an encode configuration.
constexpr uint32_t kDefaultQosWidth = 368;
constexpr uint32_t kDefaultQosHeight = 640;
constexpr uint32_t kQosSceneServer = 100;

const char* Text(const std::string& text) { return text.c_str(); }

uint32_t StatusU32(int key) {
  return static_cast<uint32_t>(ZoCStatus::intValueForID(QumoNetworkImpl::kStatusId, key));
}

void SetStatus(int key, uint32_t value) {
  ZoCStatus::setValue(static_cast<int64_t>(value), QumoNetworkImpl::kStatusId, key);
}

void SetStatus(int key, uint16_t stream_type, uint32_t value) {
  ZoCStatus::setValue(static_cast<int64_t>(value), QumoNetworkImpl::kStatusId, key, stream_type);
}

std::string DottedIPv4(uint32_t stored) {
  in_addr address{};
  address.s_addr = stored;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

std::string Bracketed(int32_t code, const std::string& msg) {
  return "[" + std::to_string(code) + "]" + msg;
}

// Scene code and media code of an app scene.
void SceneCodes(uint32_t app_scene, uint32_t* scene, uint32_t* media) {
  switch (app_scene) {
    case 1:
      *scene = 2, *media = 1;
      break;
    case 2:
      *scene = 1, *media = 2;
      break;
    case 3:
      *scene = 2, *media = 2;
      break;
    default:
      *scene = 1, *media = 1;
      break;
  }
}

bool InRange(int32_t code, int32_t low, int32_t high) { return code >= low && code <= high; }

bool IsOneOf(int32_t code, std::initializer_list<int32_t> codes) {
  for (int32_t c : codes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

QumoNetworkImpl::QumoNetworkImpl(uint32_t terminal_type, uint32_t sdk_version,
                                 QumoNetworkServices services)
    : terminal_type_(terminal_type),
      sdk_version_(sdk_version),
      services_(std::move(services)),
      app_ids_(PlayConfigAppIds::FromServiceConfig()) {
  status_module_.SetID(kStatusId);
  work_looper_ = std::make_shared<IOLooper>("QumoWorkThread", false);
  net_looper_ = std::make_shared<IOLooper>("QumoNetThread", true);
  up_looper_ = std::make_shared<IOLooper>("QumoUpThread", false);

  if (services_.make_speed_test) speed_test_ = services_.make_speed_test(net_looper_);
  if (services_.make_ping_tool) ping_tool_ = services_.make_ping_tool();
  if (services_.make_mix_template) mix_template_ = services_.make_mix_template();

  work_looper_->Start();
  up_looper_->Start();
  net_looper_->Start();

  channel_ = std::make_shared<QumoUDPChannel>(net_looper_, false);
  channel_->Start();

  if (services_.make_transcoding) transcoding_ = services_.make_transcoding();

  LogUploader()->tryUploadLog();
  QumoEnv::PrepareDNS();
  QumoDataReportManager::GetInstance().start();
}

QumoNetworkImpl::~QumoNetworkImpl() {
  Shutdown();
  QumoDataReportManager::GetInstance().stop();
}

void QumoNetworkImpl::Shutdown() {
  if (closed_.exchange(true)) return;
  if (speed_test_) speed_test_->Stop();
  // The client goes on the thread it runs on, after the tasks queued before;
  // stopping the work looper runs them all and joins it. A timer still
  // waiting would hold the looper until it fires, so the core's own go now.
  auto release = [this] {
    CancelRoomTimers();
    CancelTimer(&status_task_);
    CancelTimer(&keep_alive_task_);
    signaling_.reset();
    ReleaseUpStreams();
    ClearDownStreams(false);
  };
  if (work_looper_->IsCurrentThread()) {
    release();
  } else {
    work_looper_->PostTask(ZOC_FROM_HERE, release);
  }
  work_looper_->Stop();
  signaling_.reset();
  channel_->Close();
  net_looper_->Stop();
  // Streams the network thread made after the work thread let go.
  ClearDownStreams(false);
  ReleaseUpStreams();
  up_looper_->Stop();
  transcoding_.reset();
  if (ping_tool_) ping_tool_->Stop();
}

ZoCKeyPointReportModule* QumoNetworkImpl::KeyPoints() const {
  return services_.key_points != nullptr ? services_.key_points
                                         : ZoCKeyPointReportModule::getInstance();
}

ZoCLogUploader* QumoNetworkImpl::LogUploader() const {
  return services_.log_uploader != nullptr ? services_.log_uploader : ZoCLogUploader::GetInstance();
}

void QumoNetworkImpl::RunOnWork(const Location& location,
                                std::function<void(QumoNetworkImpl&)> body) {
  std::weak_ptr<QumoNetworkImpl> weak = weak_from_this();
  auto task = [weak, body = std::move(body)] {
    std::shared_ptr<QumoNetworkImpl> self = weak.lock();
    if (self && !self->closed_.load()) body(*self);
  };
  work_looper_->RunOrPostTask(location, std::move(task));
}

uint32_t QumoNetworkImpl::PostTimer(const Location& location, uint32_t period_ms, bool repeat,
                                    std::function<void(QumoNetworkImpl&)> body) {
  std::weak_ptr<QumoNetworkImpl> weak = weak_from_this();
  auto task = [weak, body = std::move(body)] {
    std::shared_ptr<QumoNetworkImpl> self = weak.lock();
    if (!self || self->closed_.load()) {
      if (std::shared_ptr<IOLooper> looper = IOLooperManager::GetCurrent()) {
        looper->CancelCurrentPeriodTask();
      }
      return;
    }
    body(*self);
  };
  const int32_t id = work_looper_->PostPeriodTask(location, static_cast<int32_t>(period_ms),
                                                  std::move(task), repeat);
  return id > 0 ? static_cast<uint32_t>(id) : 0;
}

void QumoNetworkImpl::CancelTimer(uint32_t* id) {
  if (*id != 0) work_looper_->CancelPeriodTask(static_cast<int32_t>(*id));
  *id = 0;
}

void QumoNetworkImpl::EndKeyPoint(int32_t key, int32_t code) {
  if (IsReentry()) return;
  KeyPoints()->tagKeyPointEnd(key, code);
}

// ---------------------------------------------------------------------------
// Init and Uninit

int32_t QumoNetworkImpl::Init(std::weak_ptr<QumoNetworkListener> listener,
                              const NetworkInitParam& param) {
  Uninit();
  ZOC_LOGI("QumoNetwork: Init");
  channel_->SetListener(std::weak_ptr<QumoUDPChannelListener>(shared_from_this()));
  RunOnWork(ZOC_FROM_HERE, [listener, param](QumoNetworkImpl& self) {
    self.listener_ = listener;
    std::weak_ptr<QumoNetworkImpl> weak = self.weak_from_this();
    self.video_sink_ =
        std::make_shared<ZoWeakMemberCallback<ZoSVideoFrame>>(weak, &QumoNetworkImpl::onVideoEnc);
    self.audio_sink_ = std::make_shared<ZoWeakMemberCallback<EncodedAudioPacket>>(
        weak, &QumoNetworkImpl::onAudioEnc);
    if (self.transcoding_)
      self.transcoding_->SetSDKInfo(param.sdkAppId, param.userId, param.userSig);
    self.LogUploader()->setSDKInfo(static_cast<int32_t>(param.sdkAppId), param.userId);

    self.signaling_ =
        QumoSignaling::Create(self.work_looper_, self.net_looper_, self.channel_,
                              std::weak_ptr<QumoSignalingListener>(self.shared_from_this()));
    self.signaling_->setKeyPointModule(self.KeyPoints());

    TokenRecord token;
    if (!param.lastToken.empty()) {
      std::vector<uint8_t> bytes(param.lastToken.cdata(),
                                 param.lastToken.cdata() + param.lastToken.size());
      PbBuffer in{bytes.data(), static_cast<uint32_t>(bytes.size()), 0};
      TokenRecord decoded;
      if (TokenRecord::Decode(&decoded, &in) && decoded.uint32_sdkappid == param.sdkAppId &&
          decoded.str_identifier == param.userId && StoredTokenUsable(decoded)) {
        token = std::move(decoded);
      }
    }
    self.last_token_ = token;
    self.user_id_ = param.userId;
    self.user_sig_ = param.userSig;
    ZOC_LOGI("QumoNetwork: init sdkappid:%u, usr:%s last token size %u", param.sdkAppId,
             Text(param.userId), static_cast<uint32_t>(param.lastToken.size()));
    self.state_ = kStateIdle;

    QumoLoginInfo login{param.sdkAppId, param.userId, param.userSig};
    ClientInfo client;
    client.uint32_terminal_type = self.terminal_type_;
    client.uint32_sdk_version = self.sdk_version_;
    client.uint32_param3 = 3;
    client.uint32_param4 = 1;
    self.signaling_->Init(login, client, token,
                          std::weak_ptr<QumoMsgChannelListener>(self.shared_from_this()));
    self.StartStatusCollection();

    self.sdk_app_id_ = param.sdkAppId;
    self.play_config_.sdk_app_id = param.sdkAppId;
    self.play_config_.terminal_type = self.terminal_type_;
    self.ApplyPlayConfig(true);
  });
  return 0;
}

void QumoNetworkImpl::Uninit() {
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: Unint");
    self.role_change_pending_ = 0;
    self.role_change_ms_ = 0;
    self.CleanAllInfo();
    if (self.user_list_) {
      self.user_list_->clear();
      self.user_list_->stop();
    }
    self.reentry_flag_ = true;
    self.CancelTimer(&self.status_task_);
    self.tiny_id_ = 0;
    self.identifier_.clear();
    if (self.signaling_) {
      self.signaling_->Uninit();
      self.signaling_.reset();
    }
    ZOC_LOGI("QumoNetwork: Uninit statu[%d->%d] ", self.state_.load(), kStateIdle);
    self.state_ = kStateIdle;
  });
}

// ---------------------------------------------------------------------------
// Channel callbacks

void QumoNetworkImpl::OnStatus(uint32_t status, uint32_t reason) {
  if (status == 2) ZOC_LOGE("QumoNetwork: udp channel status UnConnect error:%d!!!", reason);
}

void QumoNetworkImpl::OnRecvPb(const ZoCopyOnWriteBuffer& frame, const sockaddr_storage& from,
                               uint64_t receive_ms) {
  ZoCopyOnWriteBuffer copy(frame.cdata(), frame.size());
  work_looper_->PostTask(ZOC_FROM_HERE, [weak = weak_from_this(), copy, from, receive_ms] {
    std::shared_ptr<QumoNetworkImpl> self = weak.lock();
    if (self && !self->closed_.load() && self->signaling_) {
      self->signaling_->OnRecvPacket(copy, from, receive_ms);
    }
  });
}

void QumoNetworkImpl::OnRecv(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t) {
  const uint64_t now = zof_gettickcount();
  uint64_t last = last_unknown_log_ms_.load();
  const bool first = !unknown_logged_.exchange(true);
  if (!first && now - last < kUnknownPacketLogIntervalMs) return;
  if (!first && !last_unknown_log_ms_.compare_exchange_strong(last, now)) return;
  if (first) last_unknown_log_ms_.store(now);
  ZOC_LOGE("QumoNetwork: recv unknown udp packet");
}

// ---------------------------------------------------------------------------
// Room entry

int32_t QumoNetworkImpl::EnterRoom(const QumoParamsInternal& param) {
  RunOnWork(ZOC_FROM_HERE, [param](QumoNetworkImpl& self) {
    self.role_change_pending_ = 0;
    self.role_change_ms_ = 0;
    self.state_ = kStateIdle;
    self.ParseUcParams(param.business_info);
    if (!param.stream_id.empty()) self.custom_main_stream_id_ = param.stream_id;
    if (param.performance_mode == 1) {
      self.room_.performance_mode = 1;
      self.LowPerformance();
    }
    if (self.transcoding_) self.transcoding_->SetStreamId(self.custom_main_stream_id_);
    self.RestartChannel();
    if (self.ping_tool_) self.ping_tool_->Start();
  });
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    self.entry_start_ms_ = zof_gettickcount();
    self.room_.entry_reason = kReasonEnter;
  });
  QumoParamsInternal entry = param;
  entry.entry_reason = kReasonEnter;
  return EnterRoomInternal(entry);
}

void QumoNetworkImpl::RestartChannel() {
  channel_->Close();
  channel_->Start();
}

void QumoNetworkImpl::ParseUcParams(const std::string& business_info) {
  pure_audio_ = 0;
  if (business_info.empty()) return;
  const JsonValue root = JsonValue::Parse(business_info);
  if (root.type != JsonValue::kObject || !root.HasMember(kUcParams)) return;
  const JsonValue& uc = root[kUcParams];
  if (uc.type != JsonValue::kObject) return;
  if (uc.HasMember(kStreamIdMainKey) && uc[kStreamIdMainKey].type == JsonValue::kString) {
    custom_main_stream_id_ = uc[kStreamIdMainKey].AsString();
  }
  if (uc.HasMember(kStreamIdAuxKey) && uc[kStreamIdAuxKey].type == JsonValue::kString) {
    custom_aux_stream_id_ = uc[kStreamIdAuxKey].AsString();
  }
  if (uc.HasMember(kPureAudioKey)) {
    const JsonValue& flag = uc[kPureAudioKey];
    double value = 0;
    switch (flag.type) {
      case JsonValue::kInt:
        value = flag.AsInt();
        break;
      case JsonValue::kUInt64:
        value = static_cast<double>(flag.AsUInt64());
        break;
      case JsonValue::kFloat:
        value = flag.AsFloat();
        break;
      case JsonValue::kDouble:
        value = flag.AsDouble();
        break;
      default:
        break;
    }
    pure_audio_ = value != 0 ? 1 : 0;
  }
}

bool QumoNetworkImpl::IsValidStreamId(const std::string& text, bool dot_allowed) {
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-' || c == '_' || (dot_allowed && c == '.');
    if (!ok) return false;
  }
  return true;
}

bool QumoNetworkImpl::CheckStreamId() {
  for (const std::string* id : {&custom_main_stream_id_, &custom_aux_stream_id_}) {
    if (id->empty()) continue;
    const bool valid = IsValidStreamId(*id, false);
    ZOC_LOGI("QumoNetwork: EnterRoom -> custom stream id = %s , is valid = %d", Text(*id),
             valid ? 1 : 0);
    if (!valid) {
      ZOC_LOGE("QumoNetwork: EnterRoom -> custom stream id %s is invalid", Text(*id));
      return false;
    }
  }
  return true;
}

void QumoNetworkImpl::SetUcParam(const std::string& key, const std::string& value) {
  if (value.empty()) return;
  std::string& info = room_.business_info;
  if (info.empty()) {
    JsonValue root{JsonValue::Members{}};
    JsonValue uc{JsonValue::Members{}};
    uc[key] = JsonValue(value);
    root[kUcParams] = uc;
    info = root.ToString();
    return;
  }
  JsonValue root = JsonValue::Parse(info);
  if (root.type != JsonValue::kObject || !root.HasMember(kUcParams) ||
      root[kUcParams].type != JsonValue::kObject) {
    return;
  }
  root[kUcParams][key] = JsonValue(value);
  info = root.ToString();
}

int32_t QumoNetworkImpl::EnterRoomInternal(const QumoParamsInternal& param) {
  RunOnWork(ZOC_FROM_HERE, [param](QumoNetworkImpl& self) {
    QumoParamsInternal& room = self.room_;
    room = param;

    if (room.app_scene == 2 || room.app_scene == 3) {
      if (room.business_info.empty()) {
        room.business_info = kPureAudioBusInfo;
      } else {
        JsonValue root = JsonValue::Parse(room.business_info);
        if (root.type == JsonValue::kObject && root.HasMember(kUcParams) &&
            root[kUcParams].type == JsonValue::kObject &&
            !root[kUcParams].HasMember(kPureAudioKey)) {
          root[kUcParams][kPureAudioKey] = JsonValue(int32_t{1});
          room.business_info = root.ToString();
        }
      }
    }
    if (room.user_sig.empty()) room.user_sig = self.user_sig_;
    if (room.role != kRoleAnchor && room.role != kRoleAudience) room.role = kRoleAnchor;
    self.role_ = room.role;
    if (self.role_change_pending_ == 0 && room.reenter == 0) self.saved_counters_ = {};

    if (!self.CheckStreamId()) {
      self.ReportEnterResult(kErrEnterFailed, "custom stream id is invalid");
      return;
    }
    if (!room.record_id.empty()) {
      const bool valid = IsValidStreamId(room.record_id, true);
      ZOC_LOGI("QumoNetwork: EnterRoom -> userDefineRecordId = %s , is valid = %d",
               Text(room.record_id), valid ? 1 : 0);
      if (!valid) {
        self.ReportEnterResult(kErrEnterFailed, "userDefineRecordId is invalid");
        return;
      }
    }
    self.SetUcParam(kRecordIdKey, room.record_id);
    self.SetUcParam(kStreamIdMainKey, self.custom_main_stream_id_);
    self.SetUcParam(kStreamIdAuxKey, self.custom_aux_stream_id_);
    // The ids travel in this request.
    self.publishing_pending_ = false;

    uint32_t scene = 1;
    uint32_t media = 1;
    SceneCodes(room.app_scene, &scene, &media);
    self.scene_code_ = scene;
    self.play_config_.scene = scene;
    self.play_config_.SetRoleDefaults(room.role, self.app_ids_);
    self.ApplyPlayConfig(false);

    ZOC_LOGI("QumoNetwork: EnterRoom, statu[%d]", self.state_.load());
    const std::string room_text =
        room.str_room_id.empty() ? std::to_string(room.room_id) : room.str_room_id;
    if (self.mix_template_) {
      self.mix_template_->SetUserInfo(room_text, self.user_id_, self.MixTemplateListener());
    }
    self.LogUploader()->setRoomId(room_text);
    self.LogUploader()->setExtraInfo(static_cast<int32_t>(room.role), room.device_name);
    self.KeyPoints()->setRoomId(room_text);

    const uint32_t before = self.state_;
    const bool stepped = self.StepNext(kStateTokenReceived) || self.StepNext(kStateIdle) ||
                         self.StepNext(kStateRetrying);
    if (!stepped || !self.signaling_) return;
    if (before == kStateRetrying) {
      if (auto listener = self.Listener()) listener->onTryToReconnect();
      ZOC_LOGI("QumoNetwork: retry enter room!!!");
    }

    EnterRoomParam request;
    request.uint32_roomid = room.room_id == QumoParamsInternal::kRoomIdByName ? 0 : room.room_id;
    request.uint32_value2 = room.value255;
    request.str_privmap = room.private_map_key;
    request.str_roomid = room.str_room_id;
    request.uint32_role = room.role;
    request.v_mod = room.receive_mode;
    request.share = room.share;
    request.businfo = room.business_info;
    request.scene = scene;
    request.reenter = room.reenter;
    request.use_rps = room.rps_supported;
    request.device_name = room.device_name;
    request.os_version = room.system_version;
    request.solution = media;
    request.entry_flags = room.entry_flags;
    request.enter_reason = room.entry_reason;
    request.room_type = room.room_type;
    self.FillEntryRelay(&request);

    self.state_ = kStateRequestingToken;
    const int result = self.signaling_->enterroom(request);
    if (result == 2) {
      self.state_ = kStateRequestingAccIp;
    } else if (result == 1) {
      ZOC_LOGI("QumoNetwork: EnterRoomInternal statu[%d %d] ", self.state_.load(),
               kStateRequestingToken);
      self.state_ = kStateRequestingToken;
    }
  });
  return 0;
}

bool QumoNetworkImpl::StepNext(uint32_t expected) {
  static constexpr uint32_t kNext[] = {2, 4, 3, 4, 5, 6};
  if (state_ != expected) {
    ZOC_LOGE("QumoNetwork: expectState[%d] != curState[%d]", expected, state_.load());
    return false;
  }
  if (expected >= kStateInRoom) return false;
  state_ = kNext[expected];
  ZOC_LOGI("QumoNetwork: StepNext statu[%d %d] ", expected, state_.load());
  return true;
}

void QumoNetworkImpl::CancelRoomTimers() {
  CancelTimer(&heartbeat_task_);
  CancelTimer(&ability_task_);
  CancelTimer(&retry_task_);
  CancelTimer(&self_state_task_);
  CancelTimer(&full_list_task_);
  CancelTimer(&receive_update_task_);
  miss_count_ = 0;
}

void QumoNetworkImpl::StepToRetry(uint32_t delay_ms) {
  ZOC_LOGI("QumoNetwork: StepToRetry curStatu[%d]", state_.load());
  state_ = kStateRetrying;
  CancelRoomTimers();
  retry_task_ = PostTimer(ZOC_FROM_HERE, delay_ms, false, [](QumoNetworkImpl& self) {
    self.retry_task_ = 0;
    if (self.state_ != kStateRetrying) {
      ZOC_LOGI("QumoNetwork: retry enter room, but statu[%d] not retrying, exited?",
               self.state_.load());
      return;
    }
    self.RestartChannel();
    self.room_.reenter = 1;
    self.EnterRoomInternal(self.room_);
  });
}

void QumoNetworkImpl::CleanAllInfo() {
  room_num_ = 0;
  location_id_ = 0;
  ZOC_LOGI("QumoNetwork: CleanAllInfo, statu[%d]", state_.load());
  state_ = state_ > kStateRequestingToken ? kStateTokenReceived : kStateIdle;
  const bool keep_room = role_change_pending_ != 0 && switching_ == 0;
  if (!keep_room) {
    {
      std::lock_guard<std::recursive_mutex> lock(user_mutex_);
      av_users_.clear();
    }
    ReleaseUpStreams();
  }
  ClearDownStreams(keep_room);
  if (user_list_) user_list_->resetSeq();
  report_interval_ = kDefaultReportInterval;
  report_ticks_ = 0;
  seat_request_ms_by_type_.fill(0);
  self_state_check_ms_ = 0;
  first_user_list_ = false;
  DropPendingFrames();
  for (auto& flag : first_local_frame_) flag = false;
  key_frame_ms_ = 0;
  last_retry_ms_ = 0;
  prior_video_type_ = kStreamBigVideo;
  qos_.reset();
  CancelRoomTimers();
  last_reply_ms_ = 0;
  if (!keep_room) {
    entry_count_ = 0;
    user_sig_.clear();
  }
  access_type_ = -1;
  current_acc_ = Wn_Server();
  ShareAccessServer(current_acc_);
  rtt_ = 0;
  up_loss_ = 0;
  age_level_ = 1;
  loss_stats_.clear();
  room_.entry_flags = 0;
}

void QumoNetworkImpl::FallBackFromRoleChange(int32_t code, const std::string& msg) {
  role_change_pending_ = 0;
  role_change_ms_ = 0;
  if (auto listener = Listener()) listener->onChangeRole(code, msg);
  room_.role = kRoleAudience;
  role_ = kRoleAudience;
  room_.entry_reason = kReasonRoleFallback;
}

void QumoNetworkImpl::ReportEnterResult(int32_t code, const std::string& msg) {
  std::shared_ptr<QumoNetworkListener> listener = Listener();
  int32_t reported = code;
  std::string text = msg;
  if (code != 0 && !InRange(code, -3320, -3316) && code != -100013) {
    reported = code == kErrAccIpTimeout || code == kErrTokenTimeout ? kErrEnterRoomTimeout
                                                                    : kErrEnterFailed;
    text = Bracketed(code, msg);
  }
  if (ping_tool_) {
    if (reported == kErrEnterRoomTimeout) ping_tool_->SignalTimeOut();
    ping_tool_->ReportPingResult();
  }
  if (switching_ != 0) {
    if (listener) listener->onSwitchRoom(reported, text);
    // The streams published in the room left go on in the new one.
    if (reported == 0) AddUpStream(added_types_);
    switching_ = 0;
  } else if (listener) {
    listener->onEnterRoom(reported, text);
  }
}

void QumoNetworkImpl::FailEntryRequest(int32_t code, const std::string& msg, int32_t timeout_code,
                                       int32_t key_point) {
  // A time-out takes the signal-error road; any other failure ends its key
  // point and goes by its code.
  if (code == timeout_code) {
    onHandleSignalError(code, msg);
    return;
  }
  EndKeyPoint(key_point, code);
  HandleRequestFailure(code, msg);
}

void QumoNetworkImpl::HandleRequestFailure(int32_t code, const std::string& msg) {
  if (code <= -100000) {
    if (signaling_) signaling_->SetForceTokenInvalid();
    if (auto listener = Listener()) listener->onRequestToken(code, msg, 0, ZoCopyOnWriteBuffer());
  }
  if (!(IsReentry() && role_change_pending_ != 0)) {
    ReportEnterResult(code, msg);
    LogUploader()->cutRecordLog();
  }
  if (role_change_pending_ != 0) {
    FallBackFromRoleChange(code, msg);
    StepToRetry(kRoleFallbackDelayMs);
  }
}

void QumoNetworkImpl::onHandleSignalError(int32_t code, const std::string& msg) {
  ZOC_LOGE("QumoNetwork: onHandleSignalError err:%d, msg:%s", code, Text(msg));
  std::shared_ptr<QumoNetworkListener> listener = Listener();

  if (InRange(code, -102028, -102023) || IsOneOf(code, {-102017, -102012, -101003}) ||
      InRange(code, -3314, -3309)) {
    return;
  }
  if (IsOneOf(code, {-102022, -102021, -102020, -102011, -102010, -102008, -102006, -102001})) {
    if (listener) listener->onNotify(0, 0, code, msg);
    return;
  }
  if (code == -102019) {
    if (listener) listener->onRequestDownStream(code, msg, 0, 7);
    return;
  }
  if (IsOneOf(code, {-102016, -102015, -102013})) {
    if (listener) listener->onAddUpStream(code, msg, 7);
    return;
  }
  if (IsOneOf(code, {-102018, -102014, -102009, -102007, -102004, -102003, -102002, -102000,
                     -101002, -101001})) {
    StepToRetry(kRetryDelayMs);
    return;
  }
  if (code == kErrRoomNotExist) {
    if (!(IsReentry() && role_change_pending_ != 0)) {
      ReportEnterResult(code, msg);
      LogUploader()->cutRecordLog();
    }
    if (role_change_pending_ != 0) {
      FallBackFromRoleChange(code, msg);
      StepToRetry(kRoleFallbackDelayMs);
    }
    return;
  }
  if (IsOneOf(code, {-100008, -100007, -100004, -100001, -101000})) {
    if (signaling_) signaling_->SetForceTokenInvalid();
    StepToRetry(kRetryDelayMs);
    return;
  }
  if (IsOneOf(code, {-100005, -100003, -100002, -100000})) {
    StepToRetry(kRetryDelayMs);
    return;
  }
  if (code == kErrTokenTimeout || code == kErrAccIpTimeout || code == kErrEnterRoomTimeout) {
    const uint64_t now = zof_gettickcount();
    if (!IsReentry() && now - entry_start_ms_ > kFirstEntryRetryLimitMs) {
      const int32_t key = code == kErrTokenTimeout   ? ZoCKeyPointReportModule::kTokenCmd
                          : code == kErrAccIpTimeout ? ZoCKeyPointReportModule::kAccIpCmd
                                                     : ZoCKeyPointReportModule::kEnterRoomCmd;
      KeyPoints()->tagKeyPointEnd(key, code);
      if (role_change_pending_ != 0) FallBackFromRoleChange(code, msg);
      ReportEnterResult(code, msg);
      LogUploader()->cutRecordLog();
      return;
    }
    if (role_change_pending_ != 0 && now - role_change_ms_ > kRoleChangePatienceMs) {
      FallBackFromRoleChange(code, msg);
    }
    StepToRetry(kRetryDelayMs);
    return;
  }
  if (listener) listener->onNotify(0, 0, code, msg);
}

void QumoNetworkImpl::onRequestToken(int32_t code, const std::string& msg,
                                     const TokenRecord* record) {
  if (state_ != kStateRequestingToken) {
    ZOC_LOGI("QumoNetwork: onRequestToken %d, status[%d]", code, state_.load());
    return;
  }
  if (code != 0) {
    ZOC_LOGE("QumoNetwork: 0x0 failed :%d, %s", code, Text(msg));
    FailEntryRequest(code, msg, kErrTokenTimeout, ZoCKeyPointReportModule::kTokenCmd);
    return;
  }
  if (record == nullptr) {
    static constexpr const char* kNullText = "request token failed, param null";
    ZOC_LOGI("QumoNetwork: 0x0 return nullptr");
    EndKeyPoint(ZoCKeyPointReportModule::kTokenCmd, 0);
    if (!(IsReentry() && role_change_pending_ != 0)) {
      if (auto listener = Listener()) {
        listener->onRequestToken(kErrTokenMissing, kNullText, 0, ZoCopyOnWriteBuffer());
      }
      HandleRequestFailure(kErrTokenMissing, kNullText);
    }
    if (role_change_pending_ != 0) FallBackFromRoleChange(kErrTokenMissing, kNullText);
    return;
  }
  if (!StepNext(kStateRequestingToken)) {
    ZOC_LOGI("QumoNetwork: onRequestToken OK, but statu[%d] not Statu_RequestingTokon!!!",
             state_.load());
    return;
  }
  EndKeyPoint(ZoCKeyPointReportModule::kTokenCmd, 0);

  TokenRecord kept = *record;
  const std::vector<SeqMove> moves = AdoptSeqAllocator(&kept);
  if (auto listener = Listener())
    listener->onRequestToken(0, kNoMessage, kept.uint64_tinyid, EncodeToken(kept));

  tiny_id_ = kept.uint64_tinyid;
  identifier_ = kept.str_identifier;
  last_token_ = kept;
  KeyPoints()->setUserInfo(identifier_, tiny_id_);
  KeyPoints()->setRole(room_.role);
  channel_->SetEncryptKey(ZoCopyOnWriteBuffer(kept.bytes_key.data(), kept.bytes_key.size()),
                          kept.uint32_key_len);
  // Only now: numbers of the new stretches must not go out under the old key.
  for (const auto& [stream, range] : moves) stream->SetPacketSeqRange(range.start, range.end);
  if (!StepNext(kStateTokenReceived)) {
    ZOC_LOGI("QumoNetwork: onRequestToken OK, but statu[%d] not Statu_RequestedTokon!!!",
             state_.load());
  }
}

void QumoNetworkImpl::onRequestACCIP(int32_t code, const std::string& msg, const AccIpRsp* reply,
                                     const Wn_Server& from) {
  if (state_ != kStateRequestingToken && state_ != kStateRequestingAccIp) {
    ZOC_LOGI("QumoNetwork: onRequestACCIP %d, status[%d]", code, state_.load());
    return;
  }
  if (code != 0 || reply == nullptr) {
    ZOC_LOGE("QumoNetwork: request ACC IP error:%d", code);
    FailEntryRequest(code, msg, kErrAccIpTimeout, ZoCKeyPointReportModule::kAccIpCmd);
    return;
  }
  EndKeyPoint(ZoCKeyPointReportModule::kAccIpCmd, 0);
  if (reply->rpt_servers.empty()) {
    ZOC_LOGE("QumoNetwork: request ACC IP return IP list size empty");
    HandleRequestFailure(kErrAccIpTimeout, "request ACC IP return IP list size empty");
    return;
  }
  if (reply->rpt_servers.size() >= 2) {
    ZOC_LOGI("QumoNetwork: request ACC IP return IP list size[%u]",
             static_cast<uint32_t>(reply->rpt_servers.size()));
  }
  config_server_ = from;
  requestQueryConfig();
  isbgp_ = reply->uint32_flag12 != 0 ? 1 : 0;
  if (!StepNext(kStateRequestingAccIp)) {
    ZOC_LOGI("QumoNetwork: request ACC IP OK, but statu[%d] error!!!", state_.load());
    return;
  }
  access_type_ = reply->uint32_type;
  channel_encrypted_ = reply->uint32_nocrypt == 0;
  channel_->SetEncrypt(channel_encrypted_);
  if (auto listener = Listener()) listener->onRequestAccIP(0, kNoMessage, reply->uint32_type == 0);
  if (ping_tool_) ping_tool_->SetPingPolicy(reply->msg_ping_policy);
}

void QumoNetworkImpl::onRequestEnterRoom(int32_t code, const std::string& msg,
                                         const ACC_C2S_Rsp_EnterRoom* reply,
                                         const Wn_Server& from) {
  if (state_ != kStateEntering) {
    ZOC_LOGI("QumoNetwork: onRequestEnterRoom %d, status[%d]", code, state_.load());
    return;
  }
  if (code != 0) {
    ZOC_LOGE("QumoNetwork: request enter room error:%d", code);
    FailEntryRequest(code, msg, kErrEnterRoomTimeout, ZoCKeyPointReportModule::kEnterRoomCmd);
    return;
  }
  ZoCStatus::setValue(DottedIPv4(from.ip), kStatusId, kStatusAccAddr);
  KeyPoints()->setAccAddr(from.ip, from.port);
  if (reply == nullptr) {
    ZOC_LOGE("QumoNetwork: request enter room return nullptr");
    HandleRequestFailure(kErrEnterRoomTimeout, "request enter room return nullptr");
    return;
  }
  current_acc_ = from;
  ShareAccessServer(from);
  channel_->SetDefaultToAddr(from.ToSockAddr());
  if (!StepNext(kStateEntering)) {
    ZOC_LOGI("QumoNetwork: enter room return ok, but statu[%d] error!!!", state_.load());
    return;
  }
  if (entry_count_ == 0) KeyPoints()->tagKeyPointEnd(ZoCKeyPointReportModule::kEnterRoomCmd, 0);
  entry_count_ += 1;

  const std::string line = "QumoNetwork: enter room successfully. mcumix enable:" +
                           std::to_string(reply->uint32_mcumix_enable) +
                           " server:" + from.ToString() +
                           "room:" + std::to_string(reply->uint32_roomnum) +
                           " location:" + std::to_string(reply->uint32_locationid);
  mirel::monitor::OnlineLog(kZoLogInfo, line.c_str());

  room_num_ = reply->uint32_roomnum;
  location_id_ = reply->uint32_locationid;
  mcu_mix_ = reply->uint32_mcumix_enable != 0 ? 1 : 0;
  room_.entry_flags = 0;
  room_.entry_reason = kReasonEnter;
  ResumeCloudRequests();

  const std::string room_text =
      room_.str_room_id.empty() ? std::to_string(room_.room_id) : room_.str_room_id;
  if (transcoding_) transcoding_->OnEnterRoom(room_text, room_.private_map_key);

  // Up streams kept across the entry take the room's new identity.
  for (uint32_t type : {kStreamAudio, kStreamBigVideo, kStreamSubVideo, kStreamSmallVideo}) {
    if (std::shared_ptr<QumoUpStream> stream = UpStream(type)) {
      stream->Init(type, tiny_id_, room_num_, location_id_);
    }
  }

  if (entry_count_ == 1) {
    in_room_ms_ = zof_gettickcount();
    ReportEnterResult(0, kNoMessage);
    FlushPendingFrames();
  } else if (role_change_pending_ == 0) {
    if (auto listener = Listener()) listener->onConnectionRecovery();
    ZOC_LOGI("QumoNetwork: retry enter room Successfully");
  }
  if (role_change_pending_ != 0) {
    role_change_pending_ = 0;
    role_change_ms_ = 0;
    KeyPoints()->setRole(room_.role);
    role_ = room_.role;
    if (auto listener = Listener()) listener->onChangeRole(0, msg);
    bool update = false;
    {
      std::lock_guard<std::recursive_mutex> lock(down_mutex_);
      for (const auto& [key, entry] : down_streams_) {
        if (room_.receive_mode != 1 || key.uint32_stream_type == kStreamSmallVideo) update = true;
      }
    }
    if (update) RequestVideoFullList(kEntryUpdateDelayMs);
  }

  CreateQos();
  last_reply_ms_ = zof_gettickcount();
  StartHeartBeat();
  if (reply->rpt_msg_user_list.empty()) {
    ZOC_LOGI("QumoNetwork: handle enter room, user list empty!!!!");
  }
  StartUserList(*reply);
  ResumeEncodeConfig();
}

void QumoNetworkImpl::CreateQos() {
  if (!services_.make_qos) return;
  QumoQosSetup setup;
  setup.scene = qos_control_mode_ != 0 ? kQosSceneServer : quality_preference_;
  setup.width = kDefaultQosWidth;
  setup.height = kDefaultQosHeight;
  setup.listener = std::static_pointer_cast<QumoQosListener>(shared_from_this());
  qos_ = services_.make_qos(setup);
  if (!qos_) return;
  qos_->onMemberSizeChanged(0);
  qos_->SetStatusId(kStatusId);
  qos_->setEstimateMode(pure_audio_ != 0);
}

// ---------------------------------------------------------------------------
// Server configuration

void QumoNetworkImpl::requestQueryConfig() {
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    QumoAudioPlayConfig& config = self.play_config_;
    config.SetRoleDefaults(self.room_.role, self.app_ids_);
    SetStatus(kStatusVideoBlock, config.video_block);
    self.ApplyPlayConfig(true);
    ZOC_LOGI(
        "QumoNetwork: default config: audio_min_cache[%d], max_cache[%d], cache_frame_count "
        "high[%d], low[%d]",
        config.audio_min_cache, config.max_cache, config.cache_frame_count_high,
        config.cache_frame_count_low);
    if (self.signaling_) self.signaling_->requestQueryConfig(self.config_server_, self.room_.role);
  });
}

void QumoNetworkImpl::onRequestQueryConfig(int32_t code, const std::string& msg,
                                           const QueryConfigRsp* reply) {
  ZOC_LOGE("QumoNetwork: onRequestQueryConfig result[%d], msg[%s]", code, Text(msg));
  if (code != 0 || reply == nullptr) {
    LogUploader()->setServerConfig(false, kFallbackUploadTimes, kFallbackLogSize);
    return;
  }
  const CacheConfig& cache = reply->msg_cache;
  const std::string cache_line =
      "QumoNetwork: onRequestQueryConfig, audio_min_cache:" +
      std::to_string(cache.audio_min_cache) + " max_cache:" + std::to_string(cache.max_cache) +
      " audio_block:" + std::to_string(cache.audio_block) +
      " cache_frame_count high:" + std::to_string(cache.cache_frame_count_high) +
      " low:" + std::to_string(cache.cache_frame_count_low) +
      " video_block:" + std::to_string(cache.video_block) +
      " expired_duration:" + std::to_string(cache.expired_duration) +
      " peak_factor:" + std::to_string(cache.peak_factor) +
      " keep_factor:" + std::to_string(cache.keep_factor) +
      " limit_probability:" + std::to_string(cache.limit_probability);
  mirel::monitor::OnlineLog(kZoLogInfo, cache_line.c_str());

  QumoAudioPlayConfig& config = play_config_;
  config.audio_min_cache = cache.audio_min_cache;
  config.max_cache = cache.max_cache;
  config.cache_frame_count_high = cache.cache_frame_count_high;
  config.cache_frame_count_low = cache.cache_frame_count_low;
  config.audio_block = cache.audio_block;
  config.expired_duration = cache.expired_duration;
  config.peak_factor = cache.peak_factor;
  config.keep_factor = cache.keep_factor;
  config.limit_probability = cache.limit_probability;
  if (cache.video_block != 0) config.video_block = cache.video_block;
  SetStatus(kStatusVideoBlock, config.video_block);
  ApplyPlayConfig(true);

  if (std::shared_ptr<QumoNetworkListener> listener = Listener()) {
    const VideoConfig& video = reply->msg_video;
    const std::string video_line =
        std::string("QumoNetwork: onRequestQueryConfig, video config,") +
        " android_hw_vui:" + std::to_string(video.android_hw_vui) +
        " video_max_capture_fps:" + std::to_string(video.video_max_capture_fps) +
        " ios_using_low_complexity_beauty:" + std::to_string(video.ios_using_low_complexity_beauty);
    mirel::monitor::OnlineLog(kZoLogInfo, video_line.c_str());
    listener->onVideoBlockThresholdChanged(config.video_block);
    QumoVideoServerConfig video_config;
    video_config.android_hw_vui = video.android_hw_vui;
    video_config.video_max_capture_fps = video.video_max_capture_fps;
    video_config.ios_using_low_complexity_beauty = video.ios_using_low_complexity_beauty;
    listener->onRecvVideoServerConfig(video_config);

    const AudioConfig& audio = reply->msg_audio;
    QumoAudioServerConfig a;
    a.audiounit_iobuffer_duration_factor = audio.audiounit_iobuffer_duration_factor;
    a.enable_sync_3A = audio.enable_sync_3A;
    a.aec_level = audio.aec_level;
    a.ans_level = audio.ans_level;
    a.agc_level = audio.agc_level;
    a.enable_opensles = audio.enable_opensles;
    a.enable_auto_restart_device = audio.enable_auto_restart_device;
    a.device_auto_restart_interval = audio.device_auto_restart_interval;
    a.audio_16k_package_strategy = audio.audio_16k_package_strategy;
    a.audio_max_selected_play_streams = audio.audio_max_selected_play_streams;
    a.support_low_latency_samplerate = audio.support_low_latency_samplerate;
    a.low_latency_samplerate_block_time = audio.low_latency_samplerate_block_time;
    a.enable_inbandfec = audio.enable_inbandfec;
    a.enable_inactivate_audio_session = audio.enable_inactivate_audio_session;
    a.disable_blacklist_audio_device = audio.disable_blacklist_audio_device;
    a.enable_audio_device_3A_control = audio.enable_audio_device_3A_control;
    const std::string audio_line =
        std::string("QumoNetwork: onRequestQueryConfig, audio config,") +
        " audiounit_iobuffer_duration_factor:" +
        std::to_string(a.audiounit_iobuffer_duration_factor) +
        " enable_sync_3A:" + std::to_string(a.enable_sync_3A) +
        " aec_level:" + std::to_string(a.aec_level) + " ans_level:" + std::to_string(a.ans_level) +
        " agc_level:" + std::to_string(a.agc_level) +
        " enable_opensles:" + std::to_string(a.enable_opensles) +
        " enable_auto_restart_device:" + std::to_string(a.enable_auto_restart_device) +
        " device_auto_restart_interval:" + std::to_string(a.device_auto_restart_interval) +
        " audio_16k_package_strategy:" + std::to_string(a.audio_16k_package_strategy) +
        " audio_max_selected_play_streams:" + std::to_string(a.audio_max_selected_play_streams) +
        " support_low_latency_samplerate:" + std::to_string(a.support_low_latency_samplerate) +
        " low_latency_samplerate_block_time:" +
        std::to_string(a.low_latency_samplerate_block_time) +
        " enable_inactivate_audio_session:" + std::to_string(a.enable_inactivate_audio_session) +
        " enable_inbandfec:" + std::to_string(a.enable_inbandfec) +
        " disable_blacklist_audio_device:" + std::to_string(a.disable_blacklist_audio_device) +
        " enable_audio_device_3A_control:" + std::to_string(a.enable_audio_device_3A_control);
    mirel::monitor::OnlineLog(kZoLogInfo, audio_line.c_str());
    listener->onRecvAudioServerConfig(a);
  }

  mirel::monitor::EnableOnlineLog(reply->msg_log_upload.uint32_flag6 != 0);
  const LogUploadConfig& upload = reply->msg_log_upload;
  LogUploader()->setServerConfig(upload.uint32_auto_upload != 0,
                                 static_cast<int32_t>(upload.uint32_max_upload_times),
                                 static_cast<int32_t>(upload.uint32_max_log_size));
}

// ---------------------------------------------------------------------------
// Heartbeat

void QumoNetworkImpl::StartHeartBeat() {
  CancelTimer(&heartbeat_task_);
  miss_count_ = 0;
  SetStatus(kStatusNetQuality, 1);
  heartbeat_task_ = PostTimer(ZOC_FROM_HERE, kHeartBeatPeriodMs, true, [](QumoNetworkImpl& self) {
    self.OnHeartBeatTimer();
    self.CheckRequestVideoTimeout();
  });
}

void QumoNetworkImpl::OnHeartBeatTimer() {
  UpdateNetworkQuality();
  if (state_ != kStateInRoom) return;
  const uint64_t now = zof_gettickcount();
  if (now - last_reply_ms_ > kMissAfterMs) {
    miss_count_ += 1;
    if (miss_count_ >= miss_limit_) {
      OnHeartBeatTimeout();
      return;
    }
  }
  if (!signaling_) return;
  std::vector<HeartBeatVideo> video;
  HeartBeatAudio audio;
  HeartBeatNetwork network;
  network.uint32_send_bitrate = channel_->GetSendBitrate(1, false);
  network.uint32_recv_bitrate = channel_->GetRecvBitrate(1, false);
  uint32_t recv_rate = 0;
  uint32_t cpu = StatusU32(kStatusCpu);
  signaling_->requestHeartBeat(video, audio, network, recv_rate, cpu);

  if (!low_perf_applied_) {
    const bool overloaded =
        StatusU32(kStatusCpu) > kCpuOverload || StatusU32(kStatusCpu2) > kCpu2Overload;
    low_perf_count_ = overloaded ? low_perf_count_ + 1 : 0;
    if (low_perf_count_ >= kLowPerformanceTicks) LowPerformance();
  }
  const uint32_t net_type = StatusU32(kStatusNetType);
  if (net_type != 0 && net_type != last_net_type_) last_net_type_ = net_type;
  SendStatusReport(false);
  CheckSelfState();
}

void QumoNetworkImpl::OnHeartBeatTimeout() {
  mirel::monitor::OnlineLog(kZoLogError, "QumoNetwork: HeartBeat timeout");
  ZoCEventRecorder::GetInstance().AddEvent(kStatusId, kEventHeartBeatTimeout,
                                           ZoCEventRecorder::kNoParam, ZoCEventRecorder::kNoParam,
                                           "", ZoCEventRecorder::kNoStreamType);
  miss_count_ = 0;
  if (auto listener = Listener()) listener->onConnectionLost();
  SetStatus(kStatusNetQuality, kQualityDown);
  KeyPoints()->setErrorCode(kErrHeartBeatTimeout);
  if (room_.entry_reason == kReasonEnter) room_.entry_reason = kReasonHeartBeatTimeout;
  StepToRetry(kRetryDelayMs);
  if (ping_tool_) ping_tool_->SignalTimeOut();
}

void QumoNetworkImpl::onRequestHeartBeat(int32_t code, const std::string& msg, uint32_t rtt_ms,
                                         const ACC_C2S_Rsp_HeartBeat* reply) {
  if (reply == nullptr) {
    ZOC_LOGE("QumoNetwork: onRequestHeartBeat error para null");
    return;
  }
  if (code != 0) {
    ZOC_LOGI("QumoNetwork: onRequestHeartBeat error %d", code);
    return;
  }
  if (state_ < kStateInRoom) {
    ZOC_LOGI("QumoNetwork: onRequestHeartBeat, but statu[%d] error!!!", state_.load());
    return;
  }
  const uint64_t now = zof_gettickcount();
  last_reply_ms_ = now;
  miss_count_ = 0;
  if (services_.set_audio_rtt) services_.set_audio_rtt(rtt_ms);
  SetStatus(kStatusRtt, rtt_ms);
  KeyPoints()->setLocalQuality(kQualityRtt, rtt_ms, 0);
  rtt_ = rtt_ms;
  for (const auto& [key, entry] : DownStreams()) entry.stream->SetHeartBeatInfo(rtt_ms);

  const uint32_t expected = reply->uint32_expect_pkg;
  const uint32_t real = reply->uint32_real_pkg;
  if (expected == 0 || real > expected) return;

  const uint32_t loss = static_cast<uint32_t>(
      (1.0f - static_cast<float>(real) / static_cast<float>(expected)) * 100.0f);
  SetStatus(kStatusUpLoss, loss);
  KeyPoints()->setLocalQuality(kQualityUpLoss, loss, 0);

  uint32_t big_loss = 0;
  for (const Video& stat : reply->rpt_msg_video_stat) {
    uint32_t lost = 0;
    if (stat.expect < stat.real) {
      ZOC_LOGE(
          "QumoNetwork: invalid VideoStatInfo, streamType = %u videoPkgNeed = %u "
          "videoPkgRecv = %u",
          stat.type, stat.expect, stat.real);
    } else {
      lost = stat.expect - stat.real;
    }
    const int32_t key = static_cast<int32_t>(stat.type);
    RecordLossStat(lost, stat.expect, stat.final_loss, key);
    const LossStat& kept = loss_stats_[key];
    const uint16_t type = static_cast<uint16_t>(stat.type);
    SetStatus(kStatusVideoLost, type, kept.lost);
    SetStatus(kStatusVideoExpected, type, kept.expected);
    SetStatus(kStatusVideoFinalLoss, type, kept.final_loss);
    SetStatus(kStatusVideoFec, type, stat.fec);
    SetStatus(kStatusVideoArq, type, stat.arq);
    ZoCStatus::setValue(static_cast<double>(stat.fps), kStatusId, kStatusVideoFps, type);
    if (stat.type == kStreamBig) big_loss = stat.final_loss;
  }

  if (qos_) {
    std::array<uint32_t, 12> figures{};
    figures[10] = channel_->GetSendBitrate(1, true);
    figures[11] = channel_->GetSendBitrate(2, false);
    qos_->SetStrategyValue9(reply->msg_qos_value9.uint32_value);
    qos_->SetStrategyValue10(reply->msg_qos_value10.uint32_value);
    qos_->onNetworkStatus(loss, big_loss, rtt_ms, expected, now, figures);
  }
  up_loss_ = loss;
}

void QumoNetworkImpl::RecordLossStat(uint32_t lost, uint32_t expected, uint32_t final_loss,
                                     int32_t key) {
  const uint32_t percent =
      expected == 0 ? 0
                    : static_cast<uint32_t>(
                          static_cast<float>(lost) * 100.0f / static_cast<float>(expected) + 0.5f);
  const uint64_t now = zof_gettickcount();
  auto found = loss_stats_.find(key);
  if (found == loss_stats_.end()) {
    loss_stats_[key] = LossStat{lost, expected, final_loss, percent, now};
    return;
  }
  LossStat& kept = found->second;
  if (now - kept.time_ms <= kLossWindowMs) {
    if (percent > kept.percent) kept = LossStat{lost, expected, final_loss, percent, kept.time_ms};
    return;
  }
  kept = LossStat{lost, expected, final_loss, percent, now};
}

void QumoNetworkImpl::UpdateNetworkQuality() {
  const uint64_t now = zof_gettickcount();
  const int64_t age =
      (static_cast<int64_t>(now) + 100 - static_cast<int64_t>(last_reply_ms_)) / 500;
  age_level_ = static_cast<uint32_t>(std::clamp<int64_t>(age, 1, 5));
  const uint32_t a = age_level_;
  const uint32_t loss = up_loss_;
  const uint32_t rtt = rtt_;
  uint32_t level = 1;
  if (loss > 50 || a == 5 || rtt > 500) {
    level = 5;
  } else if (loss > 30 || a == 4 || rtt > 350) {
    level = 4;
  } else if (loss > 20 || a == 3 || rtt > 200) {
    level = 3;
  } else if (loss > 10 || a == 2 || rtt > 100) {
    level = 2;
  }
  SetStatus(kStatusNetQuality, level);
}

void QumoNetworkImpl::LowPerformance() {
  if (!low_perf_allowed_) return;
  if (rps_support_ == 1) {
    rps_support_ = 0;
    mirel::monitor::OnlineLog(kZoLogInfo, "QumoNetwork: LowPerformance, support rps 1->0");
    const std::string status = ZoCStatus::stringValueForID(kStatusId, 10003).value_or("");
    ZoCEventRecorder::GetInstance().AddEvent(kStatusId, kEventLowPerformance, 1,
                                             ZoCEventRecorder::kNoParam, status,
                                             ZoCEventRecorder::kNoStreamType);
  }
  play_config_.cpu_frame_factor = room_.performance_mode == 1 ? 0 : 3;
  ApplyPlayConfig(true);
  low_perf_applied_ = true;
}

void QumoNetworkImpl::setHeartBeatTimeoutSec(uint32_t seconds) {
  RunOnWork(ZOC_FROM_HERE, [seconds](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: setHeartBeatTimeoutSec:%u", seconds);
    if (seconds >= 2 && seconds <= 9) self.miss_limit_ = seconds * 1000 / kHeartBeatPeriodMs;
  });
}

// ---------------------------------------------------------------------------
// Quit on termination

void QumoNetworkImpl::requestQuitRoom(uint32_t reason) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool sent = false;
  };
  auto done = std::make_shared<Done>();
  RunOnWork(ZOC_FROM_HERE, [reason, done](QumoNetworkImpl& self) {
    mirel::monitor::OnlineLog(kZoLogInfo, "requestQuitRoom");
    if (self.signaling_)
      self.signaling_->requestQuitRoom(kQuitRetries, kQuitRetryIntervalMs, reason);
    std::lock_guard<std::mutex> lock(done->mutex);
    done->sent = true;
    done->cv.notify_all();
  });
  if (work_looper_->IsCurrentThread()) return;
  std::unique_lock<std::mutex> lock(done->mutex);
  if (!done->cv.wait_for(lock, kQuitWait, [&] { return done->sent; })) {
    ZOC_LOGW("QumoNetwork: requestQuitRoom not sent within %lld ms",
             static_cast<long long>(kQuitWait.count()));
  }
}

// ---------------------------------------------------------------------------
// Up streams

namespace {

// Slot of a local stream type: 1, 2, 3, 7 → 0..3; -1 for any other type.
int SlotIndex(uint32_t stream_type) {
  switch (stream_type) {
    case QumoNetworkImpl::kStreamAudio:
      return 0;
    case QumoNetworkImpl::kStreamBigVideo:
      return 1;
    case QumoNetworkImpl::kStreamSmallVideo:
      return 2;
    case QumoNetworkImpl::kStreamSubVideo:
      return 3;
    default:
      return -1;
  }
}

uint32_t MuteBitOf(uint32_t stream_type) {
  switch (stream_type) {
    case QumoNetworkImpl::kStreamAudio:
      return AVUserInfo::kAudioMuted;
    case QumoNetworkImpl::kStreamBigVideo:
    case QumoNetworkImpl::kStreamSmallVideo:
      return AVUserInfo::kBigVideoMuted;
    case QumoNetworkImpl::kStreamSubVideo:
      return AVUserInfo::kSubVideoMuted;
    default:
      return 0;
  }
}

bool IsVideoType(uint32_t stream_type) {
  return stream_type == QumoNetworkImpl::kStreamBigVideo ||
         stream_type == QumoNetworkImpl::kStreamSmallVideo ||
         stream_type == QumoNetworkImpl::kStreamSubVideo;
}

// Receive flag of a remote stream type, 0 for any other type.
uint32_t RecvBitOf(uint32_t stream_type) {
  switch (stream_type) {
    case QumoNetworkImpl::kStreamAudio:
      return VideoReceive::kRecvAudio;
    case QumoNetworkImpl::kStreamBigVideo:
      return VideoReceive::kRecvBig;
    case QumoNetworkImpl::kStreamSmallVideo:
      return VideoReceive::kRecvSmall;
    case QumoNetworkImpl::kStreamSubVideo:
      return VideoReceive::kRecvSub;
    default:
      return 0;
  }
}

// The sender's publish bit of a stream type.
uint32_t PublishBitOf(uint32_t stream_type) {
  switch (stream_type) {
    case QumoNetworkImpl::kStreamAudio:
      return AVUserInfo::kAudio;
    case QumoNetworkImpl::kStreamBigVideo:
      return AVUserInfo::kBigVideo;
    case QumoNetworkImpl::kStreamSmallVideo:
      return AVUserInfo::kSmallVideo;
    case QumoNetworkImpl::kStreamSubVideo:
      return AVUserInfo::kSubVideo;
    default:
      return 0;
  }
}

const char* StreamWord(uint32_t stream_type) {
  switch (stream_type) {
    case QumoNetworkImpl::kStreamAudio:
      return " audio";
    case QumoNetworkImpl::kStreamBigVideo:
      return " big video";
    case QumoNetworkImpl::kStreamSmallVideo:
      return " small video";
    case QumoNetworkImpl::kStreamSubVideo:
      return " sub video";
    default:
      return "";
  }
}

unsigned long long U64(uint64_t value) { return static_cast<unsigned long long>(value); }

// True when `interval_ms` passed since *last (0 = never); then *last = now.
bool RateLimitPassed(std::atomic<uint64_t>* last, uint64_t now, uint64_t interval_ms) {
  uint64_t seen = last->load();
  if (seen != 0 && now - seen < interval_ms) return false;
  return last->compare_exchange_strong(seen, now);
}

// Shared by every core of the process.
std::atomic<uint64_t> g_no_room_log_ms{0};

}  // namespace

std::shared_ptr<QumoUpStream>* QumoNetworkImpl::Slot(uint32_t stream_type) {
  const int index = SlotIndex(stream_type);
  return index < 0 ? nullptr : &up_slots_[static_cast<size_t>(index)];
}

std::shared_ptr<QumoUpStream> QumoNetworkImpl::UpStream(uint32_t stream_type) const {
  const int index = SlotIndex(stream_type);
  if (index < 0) return nullptr;
  std::lock_guard<std::mutex> lock(up_mutex_);
  return up_slots_[static_cast<size_t>(index)];
}

void QumoNetworkImpl::StoreUpStream(uint32_t stream_type, std::shared_ptr<QumoUpStream> stream) {
  std::shared_ptr<QumoUpStream>* slot = Slot(stream_type);
  if (slot == nullptr) return;
  std::shared_ptr<QumoUpStream> old;
  {
    std::lock_guard<std::mutex> lock(up_mutex_);
    old = std::move(*slot);
    *slot = std::move(stream);
  }
}

void QumoNetworkImpl::ReleaseUpStreams() {
  std::array<std::shared_ptr<QumoUpStream>, 4> old;
  {
    std::lock_guard<std::mutex> lock(up_mutex_);
    old.swap(up_slots_);
  }
}

void QumoNetworkImpl::RegisterEncodeSink(uint32_t stream_type, bool reg) {
  int32_t kind = SINK_NONE;
  uint64_t key = stream_type;
  std::weak_ptr<void> holder;
  if (stream_type == kStreamAudio) {
    kind = SINK_AUDIO_ENCODE_COMPLETE;
    holder = audio_sink_;
  } else if (IsVideoType(stream_type)) {
    kind = SINK_VIDEO_ENCODE_COMPLETE;
    holder = video_sink_;
  } else {
    return;
  }
  SinkManager& sinks = SinkManager::GetInstance();
  if (reg) {
    sinks.Reg(kind, holder, SinkManager::kLocalMemberId, key, 0);
  } else {
    sinks.Unreg(kind, holder, SinkManager::kLocalMemberId, key);
  }
}

std::shared_ptr<ZoIVideoRpsCtrlSink> QumoNetworkImpl::RpsSink(uint32_t stream_key) {
  std::lock_guard<std::mutex> lock(rps_sink_mutex_);
  std::weak_ptr<SinkManager::ISink>& cached =
      stream_key == kStreamSubVideo ? sub_rps_sink_ : big_rps_sink_;
  std::shared_ptr<void> sink;
  if (std::shared_ptr<SinkManager::ISink> handle = cached.lock()) sink = handle->Lock();
  if (!sink) {
    std::weak_ptr<SinkManager::ISink> found;
    uint64_t extra = 0;
    if (SinkManager::GetInstance().QuerySink(SINK_VIDEO_RPS_CTRL, SinkManager::kLocalMemberId,
                                             stream_key, &found, &extra)) {
      cached = found;
      if (std::shared_ptr<SinkManager::ISink> handle = found.lock()) sink = handle->Lock();
    }
  }
  return std::static_pointer_cast<ZoIVideoRpsCtrlSink>(sink);
}

int32_t QumoNetworkImpl::AddUpStream(const std::vector<uint32_t>& stream_types) {
  RunOnWork(ZOC_FROM_HERE, [stream_types](QumoNetworkImpl& self) {
    bool created = false;
    for (uint32_t type : stream_types) {
      if (std::find(self.added_types_.begin(), self.added_types_.end(), type) ==
          self.added_types_.end()) {
        self.added_types_.push_back(type);
      }
      self.RegisterEncodeSink(type, true);
      const uint64_t now = zof_gettickcount();
      if (type == kStreamSubVideo) {
        if (self.UpStream(kStreamSubVideo)) {
          self.last_sub_video_ms_ = now;
        } else {
          // The sub stream needs the server's seat first; its reply makes it.
          if (self.signaling_) self.signaling_->requestVideoSeat(kSeatApply);
          self.seat_request_ms_ = now;
          self.last_sub_video_ms_ = now;
        }
        continue;
      }
      if (type == kStreamBigVideo || type == kStreamSmallVideo) self.last_video_ms_ = now;
      ZOC_LOGI("QumoNetwork: AddUpStream stream:%llu-%d", U64(self.tiny_id_.load()), type);
      if (self.AddUpStreamInternal(type)) created = true;
      if (auto listener = self.Listener()) listener->onAddUpStream(0, kNoMessage, type);
    }
    if (created) self.UpdateQosTargets();
  });
  return 0;
}

bool QumoNetworkImpl::AddUpStreamInternal(const uint32_t& stream_type) {
  const uint32_t type = stream_type;
  if (Slot(type) == nullptr) {
    ZOC_LOGW("QumoNetwork: add unknown upstream:%d", type);
    return false;
  }
  const bool big_muted = (mute_bits_ & AVUserInfo::kBigVideoMuted) != 0;
  const bool refused = UpStream(type) != nullptr ||
                       (type == kStreamBigVideo && big_muted && !black_stream_) ||
                       (type == kStreamSmallVideo && big_muted) ||
                       (type == kStreamSubVideo && (mute_bits_ & AVUserInfo::kSubVideoMuted) != 0);
  if (refused) {
    ZOC_LOGW("QumoNetwork: repeat add upstream:%d", type);
    return false;
  }
  ZOC_LOGI("QumoNetwork: AddUpStreamInternal stream:%llu-%d room:%u location:%u",
           U64(tiny_id_.load()), type, room_num_.load(), location_id_);
  auto stream = std::make_shared<QumoUpStream>(up_looper_, channel_);
  stream->Init(type, tiny_id_, room_num_, location_id_);
  AssignSeqRange(type, stream);
  stream->SetRawPkgNumber(saved_counters_[1][type]);
  stream->SetFecPkgNumber(saved_counters_[2][type]);
  // Paced at the configured rate of the type when there is one.
  uint32_t pacing = kDefaultSendBitrate;
  auto configured = encode_table_.find(static_cast<int32_t>(type));
  if (configured != encode_table_.end()) {
    pacing = (configured->second.config.br * 512u) & 0x7FFFFFFFu;
  }
  stream->SetResendLimits(0, pacing, up_loss_);
  StoreUpStream(type, stream);
  if (type == kStreamAudio) {
    stream->SetArqEnabled(true, true);
    stream->SetResendLimits(kAudioResendLimit, 0, up_loss_);
    stream->SetAudioFecRatio(kAudioFecPercent);
  }
  RequestChangeAbility();
  UpdateLocalMixState();
  return true;
}

int32_t QumoNetworkImpl::RemoveUpStream(const uint32_t& stream_type) {
  const uint32_t type = stream_type;
  RunOnWork(ZOC_FROM_HERE, [type](QumoNetworkImpl& self) {
    self.RegisterEncodeSink(type, false);
    ZOC_LOGI("QumoNetwork: RemoveUpStream stream:%llu-%d", U64(self.tiny_id_.load()), type);
    const bool removed = self.RemoveUpStreamInternal(type);
    if (type == kStreamSubVideo && self.signaling_) self.signaling_->requestVideoSeat(kSeatRelease);
    if (!removed) return;
    if (auto listener = self.Listener()) listener->onRemoveUpStream(0, kNoMessage, type);
    self.setSelfBitState();
    self.UpdateQosTargets();
  });
  return 0;
}

bool QumoNetworkImpl::RemoveUpStreamInternal(const uint32_t& stream_type) {
  const uint32_t type = stream_type;
  added_types_.erase(std::remove(added_types_.begin(), added_types_.end(), type),
                     added_types_.end());
  ZOC_LOGI("QumoNetwork: RemoveUpStreamInternal stream:%llu-%d", U64(tiny_id_.load()), type);
  std::shared_ptr<QumoUpStream>* slot = Slot(type);
  if (slot == nullptr) {
    ZOC_LOGW("QumoNetwork: remove inexistence upstream:%d", type);
    return false;
  }
  std::shared_ptr<QumoUpStream> taken;
  {
    std::lock_guard<std::mutex> lock(up_mutex_);
    taken = std::move(*slot);
    slot->reset();
  }
  if (!taken) return false;
  // The next up stream of this type goes on numbering past this one's.
  saved_counters_[0][type] = taken->GetPacketSeq() + kCounterCarry;
  saved_counters_[1][type] = taken->GetRawPkgNumber() + kCounterCarry;
  saved_counters_[2][type] = taken->GetFecPkgNumber() + kCounterCarry;
  RequestChangeAbility();
  UpdateLocalMixState();
  return true;
}

void QumoNetworkImpl::MuteUpStream(const uint32_t& stream_type, bool mute) {
  const uint32_t type = stream_type;
  RunOnWork(ZOC_FROM_HERE, [type, mute](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: MuteUpStream mute:%d stream:%llu-%d", mute ? 1 : 0,
             U64(self.tiny_id_.load()), type);
    const uint32_t bit = MuteBitOf(type);
    if (mute) {
      self.mute_bits_ |= bit;
    } else {
      self.mute_bits_ &= ~bit;
    }
    self.setSelfBitState();
    if (type == kStreamAudio && self.qos_) self.qos_->muteLocalAudio(mute);
    if (self.Slot(type) == nullptr) {
      ZOC_LOGW("QumoNetwork: mute unknown stream type:%d", type);
      return;
    }
    const bool exists = self.UpStream(type) != nullptr;
    if (mute) {
      if (!exists) return;
      if (type == kStreamSubVideo) {
        self.RemoveUpStream(kStreamSubVideo);
      } else if (type == kStreamBigVideo) {
        // With the black stream on, black frames keep the big stream going.
        if (!self.black_stream_) self.RemoveUpStream(kStreamBigVideo);
        if (self.UpStream(kStreamSmallVideo)) self.RemoveUpStream(kStreamSmallVideo);
      }
      return;
    }
    std::vector<uint32_t> list;
    if (!exists) list.push_back(type);
    if (self.small_stream_enabled_ && type == kStreamBigVideo &&
        !self.UpStream(kStreamSmallVideo)) {
      list.push_back(kStreamSmallVideo);
    }
    self.AddUpStream(list);
    if (type == kStreamBigVideo || type == kStreamSmallVideo) {
      if (std::shared_ptr<ZoIVideoRpsCtrlSink> sink = self.RpsSink(kStreamBigVideo)) {
        sink->OnRequestIFrame();
      }
    }
  });
}

void QumoNetworkImpl::enableBlackStream(const bool& enable) {
  const bool on = enable;
  RunOnWork(ZOC_FROM_HERE, [on](QumoNetworkImpl& self) { self.black_stream_ = on; });
}

void QumoNetworkImpl::enableSmallStream(const bool& enable) {
  const bool on = enable;
  RunOnWork(ZOC_FROM_HERE, [on](QumoNetworkImpl& self) { self.small_stream_enabled_ = on; });
}

int32_t QumoNetworkImpl::pushVideo(const ZoSVideoFrame& frame) {
  onVideoEnc(frame);
  return 0;
}

void QumoNetworkImpl::onVideoEnc(const ZoSVideoFrame& frame) {
  ZoSVideoFrame copy = frame;
  if (std::shared_ptr<ZoEncodedDataProcessingAdapter> adapter = encoded_data_adapter()) {
    adapter->OnLocalVideoData(copy.data, copy.streamType);
  }
  int64_t distance = 0;
  if (copy.frameKind >= 11 && copy.frameKind <= 13) {
    const uint64_t gop = copy.gopFrameIndex;
    const uint64_t ref = copy.refFrameIndex;
    distance = static_cast<int64_t>(gop < ref ? gop + 256 - ref : gop - ref);
  }
  ZoCStatus::setValue(distance, kStatusId, kStatusRefDistance,
                      static_cast<uint16_t>(copy.streamType));
  if (role_.load() == kRoleAudience) return;
  const uint32_t type = copy.streamType;
  const uint64_t now = zof_gettickcount();
  if (type == kStreamBigVideo || type == kStreamSmallVideo) last_video_ms_ = now;
  if (type == kStreamSubVideo) last_sub_video_ms_ = now;

  if (state_.load() != kStateInRoom) {
    PendingFrameHolder held;
    held.stream_type = type;
    held.video = std::move(copy);
    KeepPendingFrame(std::move(held));
    return;
  }
  FlushPendingFrames();
  if (!IsVideoType(type)) {
    ZOC_LOGW("QumoNetwork: onVideoEnc unknown stream type:%d", type);
    return;
  }
  if (std::shared_ptr<QumoUpStream> stream = UpStream(type)) {
    NotifyFirstLocalFrame(type);
    stream->SendVideoFrame(copy);
  }
}

void QumoNetworkImpl::onAudioEnc(const EncodedAudioPacket& packet) {
  if (role_.load() == kRoleAudience) return;
  if (state_.load() != kStateInRoom) {
    PendingFrameHolder held;
    held.stream_type = kStreamAudio;
    held.audio = packet;
    KeepPendingFrame(std::move(held));
    return;
  }
  FlushPendingFrames();
  if (std::shared_ptr<QumoUpStream> stream = UpStream(kStreamAudio)) {
    NotifyFirstLocalFrame(kStreamAudio);
    stream->SendAudioFrame(packet);
  }
}

void QumoNetworkImpl::KeepPendingFrame(PendingFrameHolder frame) {
  std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
  const bool audio = frame.stream_type == kStreamAudio;
  // A big-stream key frame makes everything older useless to a receiver.
  if (frame.stream_type == kStreamBigVideo && frame.video.frameType == 0) pending_frames_.clear();
  const uint32_t newest_audio_ts = frame.audio.timestamp;
  pending_frames_.push_back(std::move(frame));
  if (audio) {
    // Keep only the last two seconds of audio (and at most one packet per
    // 10 ms of it), however long the room stays unreachable.
    size_t audio_count = 0;
    for (const PendingFrameHolder& held : pending_frames_) {
      audio_count += held.stream_type == kStreamAudio ? 1 : 0;
    }
    for (auto it = pending_frames_.begin(); it != pending_frames_.end();) {
      if (it->stream_type != kStreamAudio) {
        ++it;
        continue;
      }
      const bool too_old = newest_audio_ts - it->audio.timestamp > kPendingAudioMs;
      if (!too_old && audio_count <= kPendingAudioMs / 10) break;
      it = pending_frames_.erase(it);
      --audio_count;
    }
  }
  while (pending_frames_.size() > kPendingFrameLimit) pending_frames_.pop_front();
}

void QumoNetworkImpl::DropPendingFrames() {
  std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
  pending_frames_.clear();
}

void QumoNetworkImpl::FlushPendingFrames() {
  std::lock_guard<std::recursive_mutex> lock(pending_mutex_);
  if (pending_frames_.empty()) return;
  for (const PendingFrameHolder& held : pending_frames_) {
    const uint32_t type = held.stream_type;
    if (type != kStreamAudio && !IsVideoType(type)) continue;
    std::shared_ptr<QumoUpStream> stream = UpStream(type);
    if (!stream) continue;
    NotifyFirstLocalFrame(type);
    if (type == kStreamAudio) {
      stream->SendAudioFrame(held.audio);
    } else {
      stream->SendVideoFrame(held.video);
    }
  }
  pending_frames_.clear();
}

void QumoNetworkImpl::NotifyFirstLocalFrame(uint32_t stream_type) {
  const int index = SlotIndex(stream_type);
  if (index < 0) return;
  if (first_local_frame_[static_cast<size_t>(index)].exchange(true)) return;
  std::shared_ptr<QumoNetworkListener> listener = Listener();
  if (!listener) return;
  if (stream_type == kStreamAudio) {
    listener->onSendFirstLocalAudioFrame();
  } else {
    listener->onSendFirstLocalVideoFrame(stream_type);
  }
}

int32_t QumoNetworkImpl::sendSEIMsg(const ZoCopyOnWriteBuffer& payload, uint32_t repeat_count) {
  if (role_.load() == kRoleAudience) return 0;
  for (uint32_t type : {kStreamBigVideo, kStreamSmallVideo, kStreamSubVideo}) {
    if (std::shared_ptr<QumoUpStream> stream = UpStream(type)) {
      stream->SendSEIMessage(payload, static_cast<int32_t>(repeat_count));
    }
  }
  return 0;
}

void QumoNetworkImpl::SetSEIPayloadType(uint32_t payload_type) {
  QumoSEIMessage::SetPayloadType(payload_type);
  ZOC_LOGI("QumoNetwork: Custom SEI payload type[%d]", payload_type);
}

void QumoNetworkImpl::setSelfBitState() {
  if (room_.role != kRoleAnchor) return;
  CancelTimer(&self_state_task_);
  if (tiny_id_.load() == 0) return;
  self_state_task_ = PostTimer(ZOC_FROM_HERE, kSelfStateDelayMs, false, [](QumoNetworkImpl& self) {
    self.self_state_task_ = 0;
    uint32_t bits = self.mute_bits_;
    if (self.UpStream(kStreamAudio)) bits |= AVUserInfo::kAudio;
    if (self.UpStream(kStreamBigVideo)) bits |= AVUserInfo::kBigVideo;
    if (self.UpStream(kStreamSmallVideo)) bits |= AVUserInfo::kSmallVideo;
    if (self.UpStream(kStreamSubVideo)) bits |= AVUserInfo::kSubVideo;
    const uint64_t tiny_id = self.tiny_id_.load();
    ZOC_LOGI("QumoNetwork: setSelfBitState video %llu %X", U64(tiny_id), bits);
    if (!self.signaling_) return;
    VideoReceive entry;
    entry.uint64_tinyid = tiny_id;
    entry.uint32_recv_flags = bits;
    self.signaling_->requestSetVideoReceive(entry, kSetVideoReceiveRetries,
                                            kSetVideoReceiveIntervalMs);
  });
}

void QumoNetworkImpl::onRequestVideoSeat(int32_t code, const std::string& msg, uint32_t seat_type) {
  ZOC_LOGI("QumoNetwork: request video seat ret:%d, type:%u", code, seat_type);
  if (seat_type == 1) {
    ZOC_LOGE("QumoNetwork: request video seat ERROR %u", static_cast<uint32_t>(code));
    return;
  }
  if (seat_type != kSeatApply) return;
  std::shared_ptr<QumoNetworkListener> listener = Listener();
  if (code != 0) {
    if (listener) {
      if (code == kErrSubStreamApply || code == kErrSubStreamApply2) {
        listener->onAddUpStream(code, msg, kStreamSubVideo);
      } else {
        listener->onAddUpStream(
            kErrSubStreamApply,
            msg + "[" + std::to_string(code) + "]sub stream apply failed " + msg, kStreamSubVideo);
      }
    }
    RemoveUpStreamInternal(kStreamSubVideo);
    return;
  }
  ZOC_LOGI("QumoNetwork: AddUpStream stream:%llu-%d", U64(tiny_id_.load()), kStreamSubVideo);
  const bool existed = UpStream(kStreamSubVideo) != nullptr;
  AddUpStreamInternal(kStreamSubVideo);
  if (listener && !existed) {
    listener->onAddUpStream(0, "STREAM_TYPE_SUB_VIDEO Apply Success", kStreamSubVideo);
  }
}

// ---------------------------------------------------------------------------
// Down streams

std::string QumoNetworkImpl::StreamKeyText(uint64_t tiny_id, uint32_t stream_type) {
  std::string text(10, '\0');
  for (int i = 0; i < 8; ++i) text[i] = static_cast<char>((tiny_id >> (8 * i)) & 0xFF);
  text[8] = static_cast<char>(stream_type & 0xFF);
  text[9] = static_cast<char>((stream_type >> 8) & 0xFF);
  return text;
}

bool QumoNetworkImpl::ParseStreamKeyText(const std::string& text, uint64_t* tiny_id,
                                         uint32_t* stream_type) {
  if (text.size() != 10) return false;
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<uint8_t>(text[i]);
  *tiny_id = id;
  *stream_type = static_cast<uint32_t>(static_cast<uint8_t>(text[8])) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(text[9])) << 8);
  return true;
}

QumoNetworkImpl::AVUserEntry* QumoNetworkImpl::FindUser(uint64_t tiny_id) {
  for (AVUserEntry& entry : av_users_) {
    if (entry.info.tinyId == tiny_id) return &entry;
  }
  return nullptr;
}

void QumoNetworkImpl::UpdateAVUserList(const std::vector<AVUserInfo>& users) {
  std::lock_guard<std::recursive_mutex> lock(user_mutex_);
  std::vector<AVUserEntry> next;
  next.reserve(users.size());
  for (const AVUserInfo& user : users) {
    AVUserEntry entry;
    if (const AVUserEntry* kept = FindUser(user.tinyId)) entry = *kept;
    entry.info = user;
    if (entry.info.strTinyId.empty()) entry.info.strTinyId = std::to_string(user.tinyId);
    next.push_back(std::move(entry));
  }
  av_users_ = std::move(next);
}

std::vector<QumoNetworkImpl::AVUserEntry> QumoNetworkImpl::AVUserList() const {
  std::lock_guard<std::recursive_mutex> lock(user_mutex_);
  return av_users_;
}

QumoNetworkImpl::DownStreamMap QumoNetworkImpl::DownStreams() const {
  std::lock_guard<std::recursive_mutex> lock(down_mutex_);
  return down_streams_;
}

size_t QumoNetworkImpl::DownStreamLooperCount() const {
  std::lock_guard<std::recursive_mutex> lock(down_mutex_);
  return down_loopers_.size();
}

bool QumoNetworkImpl::HasStreamOf(uint64_t tiny_id) const {
  for (uint32_t type : {kStreamAudio, kStreamBigVideo, kStreamSmallVideo, kStreamSubVideo}) {
    if (down_streams_.count(StreamKey{tiny_id, type}) != 0) return true;
  }
  return false;
}

std::shared_ptr<QumoDownStream> QumoNetworkImpl::NewDownStream(
    uint64_t tiny_id, uint32_t stream_type, const std::shared_ptr<IOLooper>& looper) {
  std::shared_ptr<ZoCVideoJitterBuffer> jitter_buffer;
  if (IsVideoType(stream_type) && services_.make_video_jitter_buffer) {
    jitter_buffer = services_.make_video_jitter_buffer(tiny_id, stream_type);
  }
  std::shared_ptr<AudioEngine> audio =
      stream_type == kStreamAudio ? services_.audio_engine : nullptr;
  auto stream = std::make_shared<QumoDownStream>(StreamKeyText(tiny_id, stream_type), looper,
                                                 std::move(jitter_buffer), std::move(audio));
  stream->SetListener(std::weak_ptr<QumoDownStreamListener>(shared_from_this()));
  stream->SetCommonInfo(stream_type, tiny_id);
  stream->SetKeyPointModule(KeyPoints());
  return stream;
}

QumoNetworkImpl::DownStreamEntry* QumoNetworkImpl::EnsureDownStream(
    uint64_t tiny_id, uint32_t stream_type, std::shared_ptr<IOLooper>* made_looper,
    bool* made_stream) {
  *made_stream = false;
  const StreamKey key{tiny_id, stream_type};
  auto found = down_streams_.find(key);
  if (found != down_streams_.end()) return &found->second;
  if (down_streams_.size() >= kMaxDownStreams) {
    if (RateLimitPassed(&last_cap_log_ms_, zof_gettickcount(), kSelfPacketLogIntervalMs)) {
      ZOC_LOGE("QumoNetwork: %u down streams already, stream:%llu-%d refused",
               static_cast<uint32_t>(down_streams_.size()), U64(tiny_id), stream_type);
    }
    return nullptr;
  }
  std::shared_ptr<IOLooper>& looper = down_loopers_[tiny_id];
  if (!looper) {
    looper = std::make_shared<IOLooper>("QumoDownStreamThread", false);
    *made_looper = looper;
  }
  DownStreamEntry& entry = down_streams_[key];
  entry.stream = NewDownStream(tiny_id, stream_type, looper);
  if (down_streams_.size() >= kManyDownStreams) {
    down_play_config_.switch_factor_by_number = kManyStreamsFrameFactor;
  }
  entry.stream->SetCommonPlayConfig(down_play_config_);
  *made_stream = true;
  return &entry;
}

void QumoNetworkImpl::ApplyPlayConfig(bool all) {
  std::vector<std::shared_ptr<QumoDownStream>> streams;
  QumoCommonPlayConfig config;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    const uint32_t factor = down_play_config_.switch_factor_by_number;
    QumoCommonPlayConfig& c = down_play_config_;
    c.audio_min_cache = play_config_.audio_min_cache;
    c.max_cache = play_config_.max_cache;
    c.cache_frame_count_high = play_config_.cache_frame_count_high;
    c.cache_frame_count_low = play_config_.cache_frame_count_low;
    c.audio_block = play_config_.audio_block;
    c.video_block = play_config_.video_block;
    c.reserved1 = play_config_.sdk_app_id;
    c.reserved2 = play_config_.terminal_type;
    c.reserved3 = play_config_.scene;
    c.switch_factor_by_number = factor;
    c.switch_factor_by_cpu = play_config_.cpu_frame_factor;
    c.expired_duration = play_config_.expired_duration;
    c.peak_factor = play_config_.peak_factor;
    c.keep_factor = play_config_.keep_factor;
    c.limit_probability = play_config_.limit_probability;
    config = c;
    if (all) {
      for (const auto& [key, entry] : down_streams_) streams.push_back(entry.stream);
    }
  }
  for (const auto& stream : streams) stream->SetCommonPlayConfig(config);
}

bool QumoNetworkImpl::RequestOne(uint64_t tiny_id, uint32_t stream_type, uint8_t set_req_tick,
                                 bool* known) {
  const uint32_t type = stream_type;
  uint32_t old = 0;
  uint32_t flags = 0;
  uint32_t video_state = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    AVUserEntry* user = FindUser(tiny_id);
    *known = user != nullptr;
    if (!user) return false;
    old = user->recvFlags;
    video_state = user->info.videoState;
    if (type == kStreamBigVideo || type == kStreamSmallVideo) {
      user->videoType = type;
      if ((old & (VideoReceive::kRecvBig | VideoReceive::kRecvSmall)) != 0 || set_req_tick != 0) {
        user->recvFlags =
            (old & ~(VideoReceive::kRecvBig | VideoReceive::kRecvSmall)) | RecvBitOf(type);
      }
    } else if (type == kStreamAudio || type == kStreamSubVideo) {
      user->recvFlags |= RecvBitOf(type);
    }
    flags = user->recvFlags;
  }
  const bool had_video = (old & (VideoReceive::kRecvBig | VideoReceive::kRecvSmall)) != 0;
  if (type == kStreamBigVideo || type == kStreamSmallVideo) {
    if (had_video) {
      RequestVideoDownStream(tiny_id, type, video_state, set_req_tick != 0);
    } else if (set_req_tick != 0) {
      RequestVideoDownStream(tiny_id, type, video_state, true);
    }
  } else if (type == kStreamAudio || type == kStreamSubVideo) {
    CreateDownStream(tiny_id, type, set_req_tick != 0);
  }
  return flags != old;
}

int32_t QumoNetworkImpl::RequestDownStream(const uint64_t& tiny_id, const uint32_t& stream_type,
                                           const uint8_t& set_req_tick) {
  const uint64_t id = tiny_id;
  const uint32_t type = stream_type;
  const uint8_t mark = set_req_tick;
  if (id == 0 || type == 0) return 0;
  RunOnWork(ZOC_FROM_HERE, [id, type, mark](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: RequestDownStream stream:%llu-%d", U64(id), type);
    bool known = false;
    if (!self.RequestOne(id, type, mark, &known)) return;
    const std::string line =
        "Remote-QumoNetwork: RequestDownStream stream, tinyID:" + std::to_string(id) +
        " streamType:" + StreamWord(type);
    mirel::monitor::OnlineLog(kZoLogInfo, line.c_str());
    self.RequestVideoFullList(kRequestUpdateDelayMs);
  });
  return 0;
}

int32_t QumoNetworkImpl::RequestDownStream(const std::vector<StreamKey>& list,
                                           const uint8_t& set_req_tick) {
  const uint8_t mark = set_req_tick;
  RunOnWork(ZOC_FROM_HERE, [list, mark](QumoNetworkImpl& self) {
    bool changed = false;
    for (const StreamKey& key : list) {
      if (key.uint64_tinyid == 0 || key.uint32_stream_type == 0) continue;
      ZOC_LOGI("QumoNetwork: RequestDownStream stream:%llu-%d", U64(key.uint64_tinyid),
               key.uint32_stream_type);
      bool known = false;
      // A member not (yet) in the list is passed over; the rest still count.
      changed |= self.RequestOne(key.uint64_tinyid, key.uint32_stream_type, mark, &known);
      if (!known) {
        ZOC_LOGW("QumoNetwork: RequestDownStream stream:%llu-%d, no such user",
                 U64(key.uint64_tinyid), key.uint32_stream_type);
      }
    }
    if (changed) self.RequestVideoFullList(kRequestUpdateDelayMs);
  });
  return 0;
}

int32_t QumoNetworkImpl::CancelDownStream(const uint64_t& tiny_id, const uint32_t& stream_type,
                                          const uint8_t& mute) {
  const uint64_t id = tiny_id;
  const uint32_t type = stream_type;
  const bool muted = mute != 0;
  RunOnWork(ZOC_FROM_HERE, [id, type, muted](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: CancelDownStream stream:%llu-%d", U64(id), type);
    self.RemoveDownStream(id, type);
    if (auto listener = self.Listener()) listener->onCancelDownStream(0, kNoMessage, id, type);
    bool changed = false;
    {
      std::lock_guard<std::recursive_mutex> lock(self.user_mutex_);
      AVUserEntry* user = self.FindUser(id);
      if (user) {
        const uint32_t state = user->info.videoState;
        const uint32_t old = user->recvFlags;
        if (type == kStreamAudio) {
          user->recvFlags &= ~VideoReceive::kRecvAudio;
        } else if (type == kStreamBigVideo) {
          if (muted || (state & 0x11) == 0x01) {
            user->recvFlags &= ~VideoReceive::kRecvBig;
            user->videoType = 0;
          }
        } else if (type == kStreamSmallVideo) {
          if (muted || (state & 0x12) == 0x02) {
            user->recvFlags &= ~VideoReceive::kRecvSmall;
            user->videoType = 0;
          }
        } else if (type == kStreamSubVideo) {
          if (muted || (state & 0x24) == 0x04) user->recvFlags &= ~VideoReceive::kRecvSub;
        }
        changed = user->recvFlags != old;
      }
    }
    if (changed && muted) {
      const std::string line =
          "Remote-QumoNetwork: CancelDownStream stream, tinyID:" + std::to_string(id) +
          " streamType:" + StreamWord(type);
      mirel::monitor::OnlineLog(kZoLogInfo, line.c_str());
      self.RequestVideoFullList(kCancelUpdateDelayMs);
    }
    self.UpdateRemoteMixState();
  });
  return 0;
}

int32_t QumoNetworkImpl::CancelDownStream(const std::vector<StreamKey>& list, const uint8_t& mute) {
  const bool muted = mute != 0;
  RunOnWork(ZOC_FROM_HERE, [list, muted](QumoNetworkImpl& self) {
    bool changed = false;
    for (const StreamKey& key : list) {
      const uint64_t id = key.uint64_tinyid;
      const uint32_t type = key.uint32_stream_type;
      ZOC_LOGI("QumoNetwork: CancelDownStream stream:%llu-%d", U64(id), type);
      self.RemoveDownStream(id, type);
      if (auto listener = self.Listener()) listener->onCancelDownStream(0, kNoMessage, id, type);
      std::lock_guard<std::recursive_mutex> lock(self.user_mutex_);
      AVUserEntry* user = self.FindUser(id);
      if (!user) continue;
      const uint32_t old = user->recvFlags;
      const bool keep_video = (user->info.videoState & AVUserInfo::kBigVideoMuted) != 0 && !muted;
      if (type == kStreamAudio) {
        user->recvFlags &= ~VideoReceive::kRecvAudio;
      } else if ((type == kStreamBigVideo || type == kStreamSmallVideo) && !keep_video) {
        user->recvFlags &= ~RecvBitOf(type);
        user->videoType = 0;
      } else if (type == kStreamSubVideo) {
        user->recvFlags &= ~VideoReceive::kRecvSub;
      }
      changed |= user->recvFlags != old;
    }
    if (changed) self.RequestVideoFullList(kCancelUpdateDelayMs);
    self.UpdateRemoteMixState();
  });
  return 0;
}

void QumoNetworkImpl::CreateDownStream(uint64_t tiny_id, uint32_t stream_type, bool requested) {
  std::string user_id;
  uint32_t video_state = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    const AVUserEntry* user = FindUser(tiny_id);
    if (!user) return;
    if (!requested) {
      const uint32_t bit = PublishBitOf(stream_type);
      if (bit == 0 || (user->info.videoState & bit) == 0) return;
    }
    user_id = user->info.userId;
    video_state = user->info.videoState;
  }
  const bool sync_user =
      !user_id.empty() && (user_id == sync_video_user_ || user_id == sync_audio_user_);
  const uint64_t now = zof_gettickcount();
  std::shared_ptr<IOLooper> made_looper;
  bool made = false;
  bool apply_sync = false;
  std::shared_ptr<QumoDownStream> stream;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    DownStreamEntry* entry = EnsureDownStream(tiny_id, stream_type, &made_looper, &made);
    if (!entry) return;
    if (made) {
      entry->request_ms = requested ? now : 0;
    } else {
      apply_sync = entry->request_ms == 0 && sync_user;
      if (requested) {
        entry->request_ms = now;
        entry->never_received_reported = false;
      }
    }
    entry->last_packet_ms = 0;
    entry->sender_state = video_state;
    stream = entry->stream;
    if (made_looper) made_looper->Start();
    if (made) {
      stream->Start();
      apply_sync = sync_user;
    }
  }
  if (made) InstallDownStreamDataHook(stream, stream_type, tiny_id);
  if (apply_sync) setAVSyncPlaySources(sync_audio_user_, sync_video_user_);
  if (requested) UpdateRemoteMixState();
}

void QumoNetworkImpl::RequestVideoDownStream(uint64_t tiny_id, uint32_t stream_type,
                                             uint32_t video_state, bool requested) {
  const bool big = (video_state & AVUserInfo::kBigVideo) != 0;
  const bool small = (video_state & AVUserInfo::kSmallVideo) != 0;
  auto take = [&](uint32_t drop, uint32_t make) {
    // A request the dropped stream carried passes to its replacement.
    const uint64_t carried = RemoveDownStream(tiny_id, drop);
    CreateDownStream(tiny_id, make, carried != 0 || requested);
  };
  if (stream_type == kStreamBigVideo && big) {
    take(kStreamSmallVideo, kStreamBigVideo);
  } else if (stream_type == kStreamSmallVideo && small) {
    take(kStreamBigVideo, kStreamSmallVideo);
  } else if (big) {
    take(kStreamSmallVideo, kStreamBigVideo);
  } else if (small) {
    take(kStreamBigVideo, kStreamSmallVideo);
  } else if (requested) {
    RemoveDownStream(tiny_id, stream_type == kStreamBigVideo ? kStreamSmallVideo : kStreamBigVideo);
    CreateDownStream(tiny_id, stream_type, true);
  }
}

uint64_t QumoNetworkImpl::RemoveDownStream(uint64_t tiny_id, uint32_t stream_type) {
  std::shared_ptr<QumoDownStream> stream;
  std::shared_ptr<IOLooper> looper;
  uint64_t request_ms = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    auto found = down_streams_.find(StreamKey{tiny_id, stream_type});
    if (found != down_streams_.end()) {
      stream = std::move(found->second.stream);
      request_ms = found->second.request_ms;
      down_streams_.erase(found);
      if (down_streams_.size() < kManyDownStreams) down_play_config_.switch_factor_by_number = 1;
    }
    if (!HasStreamOf(tiny_id)) {
      auto owned = down_loopers_.find(tiny_id);
      if (owned != down_loopers_.end()) {
        looper = std::move(owned->second);
        down_loopers_.erase(owned);
      }
    }
  }
  if (stream) stream->Stop();
  stream.reset();
  if (looper) looper->Stop();
  return request_ms;
}

void QumoNetworkImpl::StopDownStreams(std::vector<std::shared_ptr<QumoDownStream>> streams,
                                      std::vector<std::shared_ptr<IOLooper>> loopers) {
  for (auto& stream : streams) {
    if (stream) stream->Stop();
  }
  streams.clear();
  for (auto& looper : loopers) {
    if (looper) looper->Stop();
  }
}

void QumoNetworkImpl::ClearDownStreams(bool keep) {
  std::vector<std::shared_ptr<QumoDownStream>> streams;
  std::vector<std::shared_ptr<IOLooper>> loopers;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    for (auto& [key, entry] : down_streams_) streams.push_back(entry.stream);
    if (!keep) {
      for (auto& [id, looper] : down_loopers_) loopers.push_back(looper);
      down_streams_.clear();
      down_loopers_.clear();
      down_play_config_.switch_factor_by_number = 1;
    }
  }
  if (keep) {
    for (auto& stream : streams) stream->cleanPkgJoinner();
    return;
  }
  StopDownStreams(std::move(streams), std::move(loopers));
}

int32_t QumoNetworkImpl::SetPriorRemoteVideoStreamType(const uint32_t& stream_type) {
  const uint32_t type = stream_type;
  RunOnWork(ZOC_FROM_HERE, [type](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: SetPriorRemoteVideoStreamType stream %d", type);
    self.prior_video_type_ =
        type == kStreamBigVideo || type == kStreamSmallVideo ? type : kStreamBigVideo;
  });
  return 0;
}

void QumoNetworkImpl::setAVSyncPlaySources(const std::string& audio_user_id,
                                           const std::string& video_user_id) {
  RunOnWork(ZOC_FROM_HERE, [audio_user_id, video_user_id](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: setAVSyncPlaySources audioUserId:%s, videoUserId:%s",
             Text(audio_user_id), Text(video_user_id));
    if (video_user_id.empty()) {
      self.sync_video_user_.clear();
      self.sync_audio_user_.clear();
      return;
    }
    uint64_t video_tiny_id = 0;
    std::string audio_tiny_text;
    {
      std::lock_guard<std::recursive_mutex> lock(self.user_mutex_);
      for (const AVUserEntry& user : self.av_users_) {
        if (user.info.userId == video_user_id) video_tiny_id = user.info.tinyId;
        if (!audio_user_id.empty() && user.info.userId == audio_user_id) {
          audio_tiny_text = user.info.strTinyId;
        }
      }
    }
    if (video_tiny_id != 0) {
      std::shared_ptr<QumoDownStream> stream;
      {
        std::lock_guard<std::recursive_mutex> lock(self.down_mutex_);
        auto found = self.down_streams_.find(StreamKey{video_tiny_id, kStreamBigVideo});
        if (found != self.down_streams_.end()) stream = found->second.stream;
      }
      if (stream) stream->SetAVSyncPlayAudioSource(audio_tiny_text);
    }
    self.sync_video_user_ = video_user_id;
    self.sync_audio_user_ = audio_user_id;
  });
}

void QumoNetworkImpl::InstallDownStreamDataHook(const std::shared_ptr<QumoDownStream>& stream,
                                                uint32_t stream_type, uint64_t tiny_id) {
  if (!stream) return;
  std::string user_id;
  std::string key = std::to_string(tiny_id);
  {
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    if (const AVUserEntry* user = FindUser(tiny_id)) {
      user_id = user->info.userId;
      key = user->info.strTinyId;
    }
  }
  // The hooks hold the adapter weakly; without one the user id still names
  // the frames the stream hands on.
  std::shared_ptr<ZoEncodedDataProcessingAdapter> adapter = encoded_data_adapter();
  if (stream_type == kStreamAudio) {
    if (services_.audio_engine) {
      services_.audio_engine->SetRemoteAudioCodecDataProcessingCallback(
          key, std::weak_ptr<AudioCodecDataProcessingCallback>(adapter), user_id);
    }
    return;
  }
  if (!IsVideoType(stream_type)) return;
  stream->SetVideoCodecDataProcessingCallbackParams(std::weak_ptr<ZoEncodedDataListener>(adapter),
                                                    user_id);
}

void QumoNetworkImpl::NotifyRemoteVideoAvailable(const AVUserInfo& user) {
  const uint32_t state = user.videoState;
  if ((state & (AVUserInfo::kBigVideo | AVUserInfo::kSmallVideo)) == 0) return;
  const uint64_t tiny_id = user.tinyId;
  const uint32_t type = (state & AVUserInfo::kBigVideo) != 0 ? kStreamBigVideo : kStreamSmallVideo;
  PostTimer(ZOC_FROM_HERE, kRemoteVideoDelayMs, false, [tiny_id, type](QumoNetworkImpl& self) {
    if (auto listener = self.Listener()) listener->onRecvFirstVideo(tiny_id, type);
  });
}

// ---------------------------------------------------------------------------
// Media receive dispatch

void QumoNetworkImpl::ShareAccessServer(const Wn_Server& server) {
  std::lock_guard<std::mutex> lock(acc_mutex_);
  shared_acc_ = server;
}

void QumoNetworkImpl::OnRecvUDT(const ZoCopyOnWriteBuffer& packet, const sockaddr_storage& from,
                                uint64_t tiny_id, uint32_t stream_type, uint64_t receive_ms) {
  if (closed_.load()) return;
  const int packet_type = packet.size() >= 9 ? (packet.cdata()[7] << 8 | packet.cdata()[8]) : -1;
  if (stream_type == 0) {
    ZOC_LOGE("QumoNetwork: recv unkown UDT stream:[%llu-%d] cmd:%d", U64(tiny_id), 0, packet_type);
    return;
  }
  const uint64_t now = zof_gettickcount();
  if (SlotIndex(stream_type) < 0) {
    // Only the four media stream types exist; anything else is not ours to
    // make a stream (and a thread) for.
    if (RateLimitPassed(&last_type_log_ms_, now, kSelfPacketLogIntervalMs)) {
      ZOC_LOGE("QumoNetwork: recv UDT unknown stream type:%llu-%d cmd:%d", U64(tiny_id),
               stream_type, packet_type);
    }
    return;
  }
  if (tiny_id == 0 || tiny_id == tiny_id_.load()) {
    if (RateLimitPassed(&last_self_packet_log_ms_, now, kSelfPacketLogIntervalMs)) {
      ZOC_LOGE("QumoNetwork: recv UDT tinyid self or 0:%llu-%d cmd:%d", U64(tiny_id), stream_type,
               packet_type);
    }
    return;
  }
  const uint32_t state = state_.load();
  if (room_num_.load() == 0 && state < kStateEntering) {
    if (RateLimitPassed(&g_no_room_log_ms, now, kNoRoomLogIntervalMs)) {
      ZOC_LOGE("QumoNetwork: recv UDT, but statu[%d] error!!!", state);
    }
    return;
  }
  // Media comes from the access server of the room and from nowhere else;
  // while none is known (before the entry reply, during a role change)
  // nothing is taken.
  const Wn_Server sender = Wn_Server::FromSockAddr(from, 0);
  Wn_Server access;
  {
    std::lock_guard<std::mutex> lock(acc_mutex_);
    access = shared_acc_;
  }
  if (!access.usable() || !Wn_Server::compare(sender, access)) {
    if (RateLimitPassed(&last_foreign_log_ms_, now, kSelfPacketLogIntervalMs)) {
      ZOC_LOGW("QumoNetwork: recv UDT from %s, not the access server, dropped",
               Text(sender.ToString()));
    }
    return;
  }

  std::shared_ptr<IOLooper> made_looper;
  bool made = false;
  bool first = false;
  uint64_t request_ms = 0;
  std::shared_ptr<QumoDownStream> stream;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    DownStreamEntry* entry = EnsureDownStream(tiny_id, stream_type, &made_looper, &made);
    if (!entry) return;
    stream = entry->stream;
    if (entry->last_packet_ms == 0) {
      first = true;
      ZOC_LOGI("QumoNetwork: recv UDT stream:[%llu-%d]", U64(tiny_id), stream_type);
      request_ms = entry->request_ms;
      if (stream_type == kStreamAudio) entry->first_media_ms = now;
    }
    entry->last_packet_ms = now;
    if (made_looper) made_looper->Start();
    if (made) stream->Start();
  }
  if (made) InstallDownStreamDataHook(stream, stream_type, tiny_id);
  if (first) {
    if (std::shared_ptr<QumoNetworkListener> listener = Listener()) {
      if (stream_type == kStreamAudio) {
        listener->onRecvFirstAudio(tiny_id);
      } else if (request_ms != 0) {
        listener->onRequestDownStream(0, kNoMessage, tiny_id, stream_type);
      }
    }
  }
  receive_rate_.Add(receive_ms, static_cast<uint16_t>(packet.size()));
  stream->ReceiveUdtPkg(packet, receive_ms);
}

// ---------------------------------------------------------------------------
// Media feedback

void QumoNetworkImpl::OnSendAudioARQRequest(const std::string& tag,
                                            const std::vector<uint32_t>& seqs) {
  OnSendVideoARQRequest(tag, seqs);
}

void QumoNetworkImpl::OnSendVideoARQRequest(const std::string& tag,
                                            const std::vector<uint32_t>& seqs) {
  ArqReq request;
  if (!ParseStreamKeyText(tag, &request.uint64_tinyid, &request.uint32_stream_type)) return;
  request.uint32_stream_type &= 0xFFFF;
  request.rpt_uint32_seq = seqs;
  RunOnWork(ZOC_FROM_HERE, [request](QumoNetworkImpl& self) {
    if (self.signaling_) self.signaling_->requestARQ({request});
  });
}

void QumoNetworkImpl::OnSendRPSAckInfo(const std::string& tag, uint32_t gop, uint32_t index,
                                       uint32_t count, uint16_t mask) {
  RpsAck ack;
  if (!ParseStreamKeyText(tag, &ack.uint64_tinyid, &ack.uint32_stream_type)) return;
  ack.uint32_gop_index = gop;
  ack.uint32_frame_index = index;
  ack.uint32_count = count;
  ack.bytes_mask = mask;
  RunOnWork(ZOC_FROM_HERE, [ack](QumoNetworkImpl& self) {
    if (self.signaling_) self.signaling_->requestSendRpsAck({ack});
  });
}

void QumoNetworkImpl::OnSendVideoKeyFrameRequest(const std::string& tag) {
  uint64_t tiny_id = 0;
  uint32_t type = 0;
  if (!ParseStreamKeyText(tag, &tiny_id, &type)) return;
  RunOnWork(ZOC_FROM_HERE,
            [tiny_id, type](QumoNetworkImpl& self) { self.RequestKeyFrame(tiny_id, type); });
}

void QumoNetworkImpl::OnReceiveSEIMessage(const std::string& tag,
                                          const ZoCopyOnWriteBuffer& payload) {
  uint64_t tiny_id = 0;
  uint32_t type = 0;
  if (!ParseStreamKeyText(tag, &tiny_id, &type)) return;
  RunOnWork(ZOC_FROM_HERE, [tiny_id, type, payload](QumoNetworkImpl& self) {
    if (auto listener = self.Listener()) listener->onRecvSEIMsg(tiny_id, type, payload);
  });
}

void QumoNetworkImpl::OnRecvFirstIFrame(const std::string& tag) {
  uint64_t tiny_id = 0;
  uint32_t type = 0;
  if (!ParseStreamKeyText(tag, &tiny_id, &type)) return;
  ZOC_LOGI("QumoNetwork: OnRecvFirstIFrame %llu-%d", U64(tiny_id), type);
  std::shared_ptr<QumoNetworkListener> listener = Listener();
  if (!listener) return;
  // The stream calls with its own locks held; the map's lock is taken on
  // the work thread, so the two are never taken in the other order.
  const uint64_t now = zof_gettickcount();
  RunOnWork(ZOC_FROM_HERE, [tiny_id, type, now](QumoNetworkImpl& self) {
    std::lock_guard<std::recursive_mutex> lock(self.down_mutex_);
    auto found = self.down_streams_.find(StreamKey{tiny_id, type});
    if (found != self.down_streams_.end()) found->second.first_media_ms = now;
  });
  listener->onRecvFirstVideo(tiny_id, type);
}

int32_t QumoNetworkImpl::RequestKeyFrame(const uint64_t& tiny_id, const uint32_t& stream_type) {
  const uint64_t now = zof_gettickcount();
  // One throttle for the whole core: whoever passes it first sends.
  uint64_t last = key_frame_ms_.load();
  do {
    if (last != 0 && now - last < kKeyFrameThrottleMs) return -1;
  } while (!key_frame_ms_.compare_exchange_weak(last, now));
  const StreamKey key{tiny_id, stream_type};
  RunOnWork(ZOC_FROM_HERE, [key](QumoNetworkImpl& self) {
    if (self.signaling_) self.signaling_->requestIFrame({key});
  });
  return 0;
}

void QumoNetworkImpl::onRequestIFrame(int32_t code, const std::string&,
                                      const std::vector<StreamKey>&) {
  if (code != 0) ZOC_LOGE("QumoNetwork: request I frame ret:%d", code);
}

void QumoNetworkImpl::onRequestSendRpsAck(int32_t code, const std::string&,
                                          const std::vector<RpsAck>&) {
  if (code != 0) ZOC_LOGE("QumoNetwork: request rps ack ret:%d", code);
}

void QumoNetworkImpl::onRequestARQ(int32_t code, const std::string&, const ACC_C2S_Rsp_ARQ* reply) {
  if (code != 0 || reply == nullptr) {
    ZOC_LOGE("QumoNetwork: recv arq push err:%d %p", code, static_cast<const void*>(reply));
    return;
  }
  for (const ArqRsp& entry : reply->rpt_msg_arq) {
    std::shared_ptr<QumoDownStream> stream;
    {
      std::lock_guard<std::recursive_mutex> lock(down_mutex_);
      auto found = down_streams_.find(StreamKey{entry.uint64_tinyid, entry.uint32_stream_type});
      if (found != down_streams_.end()) stream = found->second.stream;
    }
    if (!stream) continue;
    // Status 0 only: the server resent those; anything else stays lost.
    std::vector<uint32_t> served;
    for (const ArqSeq& seq : entry.rpt_msg_seq) {
      if (seq.uint32_status == 0) served.push_back(seq.uint32_seq);
    }
    if (served.empty()) continue;
    if (entry.uint32_stream_type == kStreamAudio) {
      stream->ReceiveAudioARQResponse(served);
    } else {
      stream->ReceiveVideoARQResponse(served);
    }
  }
}

void QumoNetworkImpl::onReceiveIFramePush(int32_t code, const std::string&,
                                          const std::vector<StreamKey>& requests) {
  if (code != 0) ZOC_LOGE("QumoNetwork: recv Req IFrame push error:%d", code);
  if (room_num_.load() == 0) {
    ZOC_LOGW("QumoNetwork: recv Req IFrame, room id == 0, exiting room");
    return;
  }
  std::shared_ptr<ZoIVideoRpsCtrlSink> big = RpsSink(kStreamBigVideo);
  std::shared_ptr<ZoIVideoRpsCtrlSink> sub = RpsSink(kStreamSubVideo);
  const uint64_t own = tiny_id_.load();
  for (const StreamKey& entry : requests) {
    if (entry.uint64_tinyid != own) {
      ZOC_LOGW("QumoNetwork: recv request I frame, but tinyid[%llu] != self tinyid[%llu]",
               U64(entry.uint64_tinyid), U64(own));
      continue;
    }
    if (entry.uint32_stream_type == kStreamBigVideo && big) big->OnRequestIFrame();
    if (entry.uint32_stream_type == kStreamSubVideo && sub) sub->OnRequestIFrame();
  }
}

void QumoNetworkImpl::onReceiveRPSACKPush(int32_t code, const std::string&,
                                          const std::vector<RpsAck>& acks) {
  if (code != 0) ZOC_LOGE("QumoNetwork: recv RPS ack push error:%d", code);
  if (room_num_.load() == 0) {
    ZOC_LOGW("QumoNetwork: recv RPS ack push, room id == 0, exiting room");
    return;
  }
  std::shared_ptr<ZoIVideoRpsCtrlSink> big = RpsSink(kStreamBigVideo);
  const uint64_t own = tiny_id_.load();
  const uint64_t now = zof_gettickcount();
  for (const RpsAck& ack : acks) {
    if (ack.uint64_tinyid != own) {
      ZOC_LOGW("QumoNetwork: recv RPS ack push, but tinyid[%llu] != self tinyid[%llu]",
               U64(ack.uint64_tinyid), U64(own));
      continue;
    }
    std::shared_ptr<ZoIVideoRpsCtrlSink> sink;
    if (ack.uint32_stream_type == kStreamBigVideo) sink = big;
    if (ack.uint32_stream_type == kStreamSubVideo) sink = RpsSink(kStreamSubVideo);
    if (sink) {
      sink->OnRpsAck(ack.uint32_gop_index, static_cast<uint8_t>(ack.uint32_frame_index),
                     ack.bytes_mask, now);
    }
  }
}

void QumoNetworkImpl::onReceiveARQPush(int32_t code, const std::string&, uint32_t push_seq,
                                       const ACC_S2C_Req_ARQ_Push* push) {
  if (code != 0 || push == nullptr) {
    ZOC_LOGE("QumoNetwork: recv arq push err:%d %p", code, static_cast<const void*>(push));
    return;
  }
  const uint64_t own = tiny_id_.load();
  std::vector<ArqRsp> answer;
  for (const ArqReq& request : push->rpt_msg_arq) {
    if (request.uint64_tinyid != own) continue;
    std::shared_ptr<QumoUpStream> stream = UpStream(request.uint32_stream_type);
    if (!stream) continue;
    std::vector<uint32_t> gone;
    if (request.uint32_stream_type == kStreamAudio) {
      stream->OnAudioARQRequest(request.rpt_uint32_seq, &gone);
    } else {
      stream->OnVideoARQRequest(request.rpt_uint32_seq, &gone);
    }
    if (gone.empty()) continue;
    ArqRsp entry;
    entry.uint64_tinyid = request.uint64_tinyid;
    entry.uint32_stream_type = request.uint32_stream_type;
    for (uint32_t seq : gone) entry.rpt_msg_seq.push_back(ArqSeq{seq, 0});
    answer.push_back(std::move(entry));
  }
  // The server waits for an answer, also when there is nothing to say.
  if (signaling_) signaling_->answerARQPush(push_seq, answer);
}

// ---------------------------------------------------------------------------
// Receive settings and down-stream supervision

VideoReceive QumoNetworkImpl::GetVideoReceive(const AVUserEntry& entry, uint32_t video_state,
                                              uint32_t recv_flags) const {
  const uint64_t tiny_id = entry.info.tinyId;
  bool big_exists = false;
  bool big_requested = false;
  bool small_exists = false;
  bool small_requested = false;
  bool sub_requested = false;
  bool audio_requested = false;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    auto requested = [&](uint32_t type, bool* exists) {
      auto found = down_streams_.find(StreamKey{tiny_id, type});
      if (exists) *exists = found != down_streams_.end();
      return found != down_streams_.end() && found->second.request_ms != 0;
    };
    big_requested = requested(kStreamBigVideo, &big_exists);
    small_requested = requested(kStreamSmallVideo, &small_exists);
    sub_requested = requested(kStreamSubVideo, nullptr);
    audio_requested = requested(kStreamAudio, nullptr);
  }
  uint32_t flags = 0;
  if (big_exists && (big_requested || (recv_flags & VideoReceive::kRecvBig) != 0)) {
    flags = VideoReceive::kRecvBig;
  }
  if (small_exists && (small_requested || (recv_flags & VideoReceive::kRecvSmall) != 0)) {
    flags |= VideoReceive::kRecvSmall;
  }
  const uint32_t both = VideoReceive::kRecvBig | VideoReceive::kRecvSmall;
  if ((flags & both) == both) {
    ZOC_LOGE("QumoNetwork: GetVideoReceive ERROR, set video receive big & small ???");
    const bool small = (recv_flags & VideoReceive::kRecvSmall) != 0 &&
                       (video_state & AVUserInfo::kSmallVideo) != 0;
    flags = small ? VideoReceive::kRecvSmall : VideoReceive::kRecvBig;
  }
  if (flags == 0 && (recv_flags & both) != 0) {
    flags = (recv_flags & VideoReceive::kRecvBig) != 0 ? VideoReceive::kRecvBig
                                                       : VideoReceive::kRecvSmall;
  }
  if ((recv_flags & VideoReceive::kRecvSub) != 0 || sub_requested) flags |= VideoReceive::kRecvSub;
  if (audio_requested) flags |= VideoReceive::kRecvAudio;
  if (flags < VideoReceive::kRecvAudio && (recv_flags & VideoReceive::kRecvAudio) != 0) {
    flags |= VideoReceive::kRecvAudio;
  }
  VideoReceive setting;
  setting.uint64_tinyid = tiny_id;
  setting.uint32_recv_flags = flags;
  return setting;
}

void QumoNetworkImpl::RequestVideoFullList(uint32_t delay_ms) {
  CancelTimer(&receive_update_task_);
  receive_update_task_ = PostTimer(ZOC_FROM_HERE, delay_ms, false, [](QumoNetworkImpl& self) {
    self.receive_update_task_ = 0;
    const std::vector<AVUserEntry> users = self.AVUserList();
    uint32_t assist = 0;
    for (const AVUserEntry& user : users) {
      if ((user.recvFlags & VideoReceive::kRecvSub) != 0) assist = 1;
    }
    if (self.signaling_) self.signaling_->requestVideo(assist, {});
    std::vector<VideoReceive> list;
    for (const AVUserEntry& user : users) {
      VideoReceive setting = self.GetVideoReceive(user, user.info.videoState, user.recvFlags);
      ZOC_LOGI("QumoNetwork: requestSetVideoReceive %llu %X", U64(setting.uint64_tinyid),
               setting.uint32_recv_flags);
      list.push_back(std::move(setting));
    }
    if (!list.empty() && self.signaling_) {
      self.signaling_->requestSetVideoReceive(list, kSetVideoReceiveRetries,
                                              kSetVideoReceiveIntervalMs);
    }
  });
}

void QumoNetworkImpl::onRequestVideoData(int32_t code, const std::string&) {
  ZOC_LOGI("QumoNetwork: request video data ret:%u", static_cast<uint32_t>(code));
}

QumoNetworkImpl::DownStreamMap::iterator QumoNetworkImpl::RemoveTimedOutDownStream(
    DownStreamMap::iterator entry, std::vector<StreamKey>* keys,
    std::vector<std::shared_ptr<QumoDownStream>>* streams,
    std::vector<std::shared_ptr<IOLooper>>* loopers) {
  const StreamKey key = entry->first;
  if (entry->second.stream) streams->push_back(entry->second.stream);
  keys->push_back(key);
  auto next = down_streams_.erase(entry);
  if (down_streams_.size() < kManyDownStreams) down_play_config_.switch_factor_by_number = 1;
  if (!HasStreamOf(key.uint64_tinyid)) {
    auto owned = down_loopers_.find(key.uint64_tinyid);
    if (owned != down_loopers_.end()) {
      loopers->push_back(owned->second);
      down_loopers_.erase(owned);
    }
  }
  return next;
}

void QumoNetworkImpl::CheckRequestVideoTimeout() {
  if (state_.load() != kStateInRoom) return;
  const std::vector<AVUserEntry> users = AVUserList();
  auto user_of = [&users](uint64_t tiny_id) -> const AVUserEntry* {
    for (const AVUserEntry& user : users) {
      if (user.info.tinyId == tiny_id) return &user;
    }
    return nullptr;
  };
  const uint64_t now = zof_gettickcount();
  bool retry = false;
  std::vector<StreamKey> removed;
  std::vector<StreamKey> given_up;
  std::vector<std::shared_ptr<QumoDownStream>> streams;
  std::vector<std::shared_ptr<IOLooper>> loopers;
  {
    std::lock_guard<std::recursive_mutex> lock(down_mutex_);
    for (auto it = down_streams_.begin(); it != down_streams_.end();) {
      const uint64_t tiny_id = it->first.uint64_tinyid;
      const uint32_t type = it->first.uint32_stream_type;
      DownStreamEntry& entry = it->second;
      const bool requested = entry.request_ms != 0;
      if (!requested && entry.last_packet_ms != 0 &&
          now - entry.last_packet_ms >= kUnrequestedSilenceMs) {
        ZOC_LOGW(
            "QumoNetwork: remove downStream %llu-%d: No video has been requested, and no data "
            "has been received for more than 10 seconds",
            U64(tiny_id), type);
        it = RemoveTimedOutDownStream(it, &removed, &streams, &loopers);
        continue;
      }
      const AVUserEntry* user = user_of(tiny_id);
      if (!user || (user->info.videoState & AVUserInfo::kPK) != 0) {
        ++it;
        continue;
      }
      if (!requested && entry.first_media_ms != 0 &&
          now - entry.first_media_ms > kUnrequestedFlowMs && entry.last_packet_ms != 0 &&
          now - entry.last_packet_ms <= kUnrequestedFlowMs) {
        ZOC_LOGW(
            "QumoNetwork: remove downStream %llu-%d: No video requested, but still recving data",
            U64(tiny_id), type);
        it = RemoveTimedOutDownStream(it, &removed, &streams, &loopers);
        retry = true;
        continue;
      }
      if (requested &&
          (entry.last_packet_ms == 0 || now - entry.last_packet_ms >= kRequestedSilenceMs)) {
        const uint32_t state = user->info.videoState;
        const bool muted = (state & MuteBitOf(type)) != 0;
        const bool published = (state & PublishBitOf(type)) != 0;
        if (muted || !published) {
          // Silence is what the sender's state says to expect.
          entry.last_packet_ms = now;
        } else {
          retry = true;
          if (entry.last_packet_ms == 0 && now - entry.request_ms >= kNeverReceivedMs) {
            ZOC_LOGW(
                "QumoNetwork: remove downStream %llu-%d: Requested, never receive data, more "
                "than 45s",
                U64(tiny_id), type);
            // The stream stays and is asked for again; the failure is told
            // once per request.
            entry.request_ms = now;
            if (!entry.never_received_reported) {
              entry.never_received_reported = true;
              given_up.push_back(it->first);
            }
          }
        }
      }
      ++it;
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    for (const StreamKey& key : removed) {
      AVUserEntry* user = FindUser(key.uint64_tinyid);
      if (!user) continue;
      const uint32_t old = user->recvFlags;
      user->recvFlags &= ~RecvBitOf(key.uint32_stream_type);
      retry |= user->recvFlags != old;
    }
  }
  StopDownStreams(std::move(streams), std::move(loopers));
  if (!given_up.empty()) {
    std::shared_ptr<QumoNetworkListener> listener = Listener();
    for (const StreamKey& key : given_up) {
      ZOC_LOGE("QumoNetwork: request video data time out %llu-%d", U64(key.uint64_tinyid),
               key.uint32_stream_type);
      if (listener) {
        listener->onRequestDownStream(kErrRequestDownStream, "Request failed", key.uint64_tinyid,
                                      key.uint32_stream_type);
      }
    }
  }
  if (retry && (last_retry_ms_ == 0 || now - last_retry_ms_ >= kRetryIntervalMs)) {
    ZOC_LOGI("QumoNetwork: retry request video data");
    last_retry_ms_ = now;
    RequestVideoFullList(kCancelUpdateDelayMs);
  }
}

}  // namespace zomirel
