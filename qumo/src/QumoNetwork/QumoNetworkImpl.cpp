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
#include "qumo/src/Signaling/InfoServerMessages.h"
#include "qumo/src/Signaling/QumoEnv.h"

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
}

QumoNetworkImpl::~QumoNetworkImpl() { Shutdown(); }

void QumoNetworkImpl::Shutdown() {
  if (closed_.exchange(true)) return;
  if (speed_test_) speed_test_->Stop();
  // The client goes on the thread it runs on, after the tasks queued before;
  // stopping the work looper runs them all and joins it. A timer still
  // waiting would hold the looper until it fires, so the core's own go now.
  auto release = [this] {
    CancelRoomTimers();
    CancelTimer(&status_task_);
    signaling_.reset();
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
          decoded.str_identifier == param.userId) {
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
    self.signaling_->Init(login, client, token, {});

    self.sdk_app_id_ = param.sdkAppId;
    self.play_config_.sdk_app_id = param.sdkAppId;
    self.play_config_.terminal_type = self.terminal_type_;
  });
  return 0;
}

void QumoNetworkImpl::Uninit() {
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    ZOC_LOGI("QumoNetwork: Unint");
    self.role_change_pending_ = 0;
    self.role_change_ms_ = 0;
    self.CleanAllInfo();
    self.CancelTimer(&self.status_task_);
    self.tiny_id_ = 0;
    self.identifier_.clear();
    if (self.signaling_) {
      self.signaling_->Uninit();
      self.signaling_.reset();
    }
    ZOC_LOGI("QumoNetwork: Uninit statu[%d->%d] ", self.state_, kStateIdle);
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

void QumoNetworkImpl::OnRecvUDT(const ZoCopyOnWriteBuffer&, const sockaddr_storage&, uint64_t,
                                uint32_t, uint64_t) {
  // Remote media has nowhere to go until the down streams exist.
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

    uint32_t scene = 1;
    uint32_t media = 1;
    SceneCodes(room.app_scene, &scene, &media);
    self.scene_code_ = scene;
    self.play_config_.scene = scene;
    self.play_config_.SetRoleDefaults(room.role, self.app_ids_);

    ZOC_LOGI("QumoNetwork: EnterRoom, statu[%d]", self.state_);
    const std::string room_text =
        room.str_room_id.empty() ? std::to_string(room.room_id) : room.str_room_id;
    if (self.mix_template_) self.mix_template_->SetUserInfo(room_text, self.user_id_, {});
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

    self.state_ = kStateRequestingToken;
    const int result = self.signaling_->enterroom(request);
    if (result == 2) {
      self.state_ = kStateRequestingAccIp;
    } else if (result == 1) {
      ZOC_LOGI("QumoNetwork: EnterRoomInternal statu[%d %d] ", self.state_, kStateRequestingToken);
      self.state_ = kStateRequestingToken;
    }
  });
  return 0;
}

bool QumoNetworkImpl::StepNext(uint32_t expected) {
  static constexpr uint32_t kNext[] = {2, 4, 3, 4, 5, 6};
  if (state_ != expected) {
    ZOC_LOGE("QumoNetwork: expectState[%d] != curState[%d]", expected, state_);
    return false;
  }
  if (expected >= kStateInRoom) return false;
  state_ = kNext[expected];
  ZOC_LOGI("QumoNetwork: StepNext statu[%d %d] ", expected, state_);
  return true;
}

void QumoNetworkImpl::CancelRoomTimers() {
  CancelTimer(&heartbeat_task_);
  CancelTimer(&ability_task_);
  CancelTimer(&retry_task_);
  CancelTimer(&self_state_task_);
  CancelTimer(&full_list_task_);
  miss_count_ = 0;
}

void QumoNetworkImpl::StepToRetry(uint32_t delay_ms) {
  ZOC_LOGI("QumoNetwork: StepToRetry curStatu[%d]", state_);
  state_ = kStateRetrying;
  CancelRoomTimers();
  retry_task_ = PostTimer(ZOC_FROM_HERE, delay_ms, false, [](QumoNetworkImpl& self) {
    self.retry_task_ = 0;
    if (self.state_ != kStateRetrying) {
      ZOC_LOGI("QumoNetwork: retry enter room, but statu[%d] not retrying, exited?", self.state_);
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
  ZOC_LOGI("QumoNetwork: CleanAllInfo, statu[%d]", state_);
  state_ = state_ > kStateRequestingToken ? kStateTokenReceived : kStateIdle;
  const bool keep_room = role_change_pending_ != 0 && switching_ == 0;
  qos_.reset();
  CancelRoomTimers();
  last_reply_ms_ = 0;
  if (!keep_room) {
    entry_count_ = 0;
    user_sig_.clear();
  }
  access_type_ = -1;
  current_acc_ = Wn_Server();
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
  room_.entry_reason = kReasonRoleFallback;
}

void QumoNetworkImpl::ReportEnterResult(int32_t code, const std::string& msg) {
  std::shared_ptr<QumoNetworkListener> listener = Listener();
  if (!listener) return;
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
    listener->onSwitchRoom(reported, text);
    switching_ = 0;
  } else {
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
    ZOC_LOGI("QumoNetwork: onRequestToken %d, status[%d]", code, state_);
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
    ZOC_LOGI("QumoNetwork: onRequestToken OK, but statu[%d] not Statu_RequestingTokon!!!", state_);
    return;
  }
  EndKeyPoint(ZoCKeyPointReportModule::kTokenCmd, 0);

  uint8_t bytes[kTokenBufferBytes];
  PbBuffer out{bytes, kTokenBufferBytes, 0};
  ZoCopyOnWriteBuffer encoded;
  if (TokenRecord::Encode(*record, &out)) {
    encoded = ZoCopyOnWriteBuffer(bytes, out.position);
  } else {
    ZOC_LOGE("QumoNetwork: token record over %u bytes, not handed out", kTokenBufferBytes);
  }
  if (auto listener = Listener())
    listener->onRequestToken(0, kNoMessage, record->uint64_tinyid, encoded);

  tiny_id_ = record->uint64_tinyid;
  identifier_ = record->str_identifier;
  last_token_ = *record;
  KeyPoints()->setUserInfo(identifier_, tiny_id_);
  KeyPoints()->setRole(room_.role);
  channel_->SetEncryptKey(ZoCopyOnWriteBuffer(record->bytes_key.data(), record->bytes_key.size()),
                          record->uint32_key_len);
  if (!StepNext(kStateTokenReceived)) {
    ZOC_LOGI("QumoNetwork: onRequestToken OK, but statu[%d] not Statu_RequestedTokon!!!", state_);
  }
}

void QumoNetworkImpl::onRequestACCIP(int32_t code, const std::string& msg, const AccIpRsp* reply,
                                     const Wn_Server& from) {
  if (state_ != kStateRequestingToken && state_ != kStateRequestingAccIp) {
    ZOC_LOGI("QumoNetwork: onRequestACCIP %d, status[%d]", code, state_);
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
    ZOC_LOGI("QumoNetwork: request ACC IP OK, but statu[%d] error!!!", state_);
    return;
  }
  access_type_ = reply->uint32_type;
  channel_->SetEncrypt(reply->uint32_nocrypt == 0);
  if (auto listener = Listener()) listener->onRequestAccIP(0, kNoMessage, reply->uint32_type == 0);
  if (ping_tool_) ping_tool_->SetPingPolicy(reply->msg_ping_policy);
}

void QumoNetworkImpl::onRequestEnterRoom(int32_t code, const std::string& msg,
                                         const ACC_C2S_Rsp_EnterRoom* reply,
                                         const Wn_Server& from) {
  if (state_ != kStateEntering) {
    ZOC_LOGI("QumoNetwork: onRequestEnterRoom %d, status[%d]", code, state_);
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
  channel_->SetDefaultToAddr(from.ToSockAddr());
  if (!StepNext(kStateEntering)) {
    ZOC_LOGI("QumoNetwork: enter room return ok, but statu[%d] error!!!", state_);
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

  const std::string room_text =
      room_.str_room_id.empty() ? std::to_string(room_.room_id) : room_.str_room_id;
  if (transcoding_) transcoding_->OnEnterRoom(room_text, room_.private_map_key);

  if (entry_count_ == 1) {
    in_room_ms_ = zof_gettickcount();
    ReportEnterResult(0, kNoMessage);
  } else if (role_change_pending_ == 0) {
    if (auto listener = Listener()) listener->onConnectionRecovery();
    ZOC_LOGI("QumoNetwork: retry enter room Successfully");
  }
  if (role_change_pending_ != 0) {
    role_change_pending_ = 0;
    role_change_ms_ = 0;
    KeyPoints()->setRole(room_.role);
    if (auto listener = Listener()) listener->onChangeRole(0, msg);
  }

  CreateQos();
  last_reply_ms_ = zof_gettickcount();
  StartHeartBeat();
  if (reply->rpt_msg_user_list.empty()) {
    ZOC_LOGI("QumoNetwork: handle enter room, user list empty!!!!");
  }
}

void QumoNetworkImpl::CreateQos() {
  if (!services_.make_qos) return;
  QumoQosSetup setup;
  setup.scene = qos_control_mode_ != 0 ? kQosSceneServer : quality_preference_;
  setup.width = kDefaultQosWidth;
  setup.height = kDefaultQosHeight;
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
  heartbeat_task_ = PostTimer(ZOC_FROM_HERE, kHeartBeatPeriodMs, true,
                              [](QumoNetworkImpl& self) { self.OnHeartBeatTimer(); });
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
    ZOC_LOGI("QumoNetwork: onRequestHeartBeat, but statu[%d] error!!!", state_);
    return;
  }
  const uint64_t now = zof_gettickcount();
  last_reply_ms_ = now;
  miss_count_ = 0;
  if (services_.set_audio_rtt) services_.set_audio_rtt(rtt_ms);
  SetStatus(kStatusRtt, rtt_ms);
  KeyPoints()->setLocalQuality(kQualityRtt, rtt_ms, 0);
  rtt_ = rtt_ms;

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

}  // namespace zomirel
