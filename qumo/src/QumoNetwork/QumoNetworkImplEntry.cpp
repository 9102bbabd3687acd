// The road into a room: the entry parameters, the seven-state entry machine
// driven by the token, access-server list and enter-room replies, the
// classification of signaling failures into retries and reports, the
// delayed retry and the reset of all room state.
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCStatus.h"
#include "basic/utils/JsonValue.h"
#include "basic/utils/ZoCLogUploader.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_pb.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/QumoNetwork/QumoNetworkImplShared.h"
#include "qumo/src/Signaling/InfoServerMessages.h"
#include "qumo/src/Signaling/QumoProtocolProcess.h"

namespace zomirel {
namespace {

constexpr const char* kUcParams = "Str_uc_params";
constexpr const char* kPureAudioKey = "pure_audio_push_mod";
constexpr const char* kStreamIdMainKey = "userdefine_streamid_main";
constexpr const char* kStreamIdAuxKey = "userdefine_streamid_aux";
constexpr const char* kRecordIdKey = "userdefine_record_id";
// Repeats the two key names above in literal form; if either of them changes, this string has to
// change with it.
constexpr const char* kPureAudioBusInfo = "{\"Str_uc_params\":{\"pure_audio_push_mod\":1}}";

// The QoS controller's resolution without an encode configuration.
constexpr uint32_t kDefaultQosWidth = 368;
// A portrait size, handed to a new controller until a configuration for the big stream replaces
// it.
constexpr uint32_t kDefaultQosHeight = 640;
constexpr uint32_t kQosSceneServer = 100;

// The address must already be in network byte order, because it goes into s_addr unconverted. If
// the conversion fails, the zeroed buffer yields an empty string.
std::string DottedIPv4(uint32_t stored) {
  in_addr address{};
  address.s_addr = stored;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// Keeps the original code readable when a general one is reported in its place: code -102000 with
// the text "x" gives "[-102000]x".
std::string Bracketed(int32_t code, const std::string& msg) {
  return "[" + std::to_string(code) + "]" + msg;
}

// Scene code and media code of an app scene.
void SceneCodes(uint32_t app_scene, uint32_t* scene, uint32_t* media) {
  // The two codes vary independently: scene is 2 for app scenes 1 and 3, media is 2 for 2 and 3.
  // An unknown app scene is treated as the default pair 1 and 1.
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

// Both ends are included. The codes are negative, so low is the one further from zero: -3318 lies
// between -3320 and -3316.
bool InRange(int32_t code, int32_t low, int32_t high) { return code >= low && code <= high; }

bool IsOneOf(int32_t code, std::initializer_list<int32_t> codes) {
  for (int32_t c : codes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

// The preparation is handed to the work thread in two steps and EnterRoomInternal adds the entry
// itself as a third, so their order matters. The parameters are captured by value and do not
// depend on the caller's object. The return value is 0 in any case; the outcome reaches the caller
// through the listener.
int32_t QumoNetworkImpl::EnterRoom(const QumoParamsInternal& param) {
  RunOnWork(ZOC_FROM_HERE, [param](QumoNetworkImpl& self) {
    // A role change left over from an earlier room would otherwise turn a failure of this entry
    // into a fallback to audience, and would keep the old counters.
    self.role_change_pending_ = 0;
    self.role_change_ms_ = 0;
    self.state_ = kStateIdle;
    self.ParseUcParams(param.business_info);
    // Comes after the JSON has been parsed, so an id passed directly wins over one in the business
    // info.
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
    // Retries go from StepToRetry straight to EnterRoomInternal and do not pass here. The limit
    // that onHandleSignalError puts on a first entry therefore covers the whole series of attempts
    // and not each single one.
    self.entry_start_ms_ = zof_gettickcount();
    self.room_.entry_reason = kReasonEnter;
  });
  QumoParamsInternal entry = param;
  // EnterRoomInternal replaces room_ as a whole with its argument, so the reason must be in the
  // copy too; the one set on room_ above would be overwritten.
  entry.entry_reason = kReasonEnter;
  return EnterRoomInternal(entry);
}

void QumoNetworkImpl::RestartChannel() {
  channel_->Close();
  channel_->Start();
}

void QumoNetworkImpl::ParseUcParams(const std::string& business_info) {
  // Only this flag is reset when the info is empty or malformed. The custom stream ids keep their
  // earlier values unless a string replaces them.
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
    // Any numeric form is accepted, and a fraction such as 0.5 counts as on. A string or another
    // type leaves the value at 0, which is off.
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

// An empty text passes, since no character fails; callers test for emptiness first. Only ASCII
// letters, digits, '-' and '_' are accepted, so "a.b" is valid for a record id, where the dot is
// allowed, but not for a stream id.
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
    // An empty id means that none was chosen, which is not an error.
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
  // An empty value leaves an existing entry alone; it does not delete it.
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
  // Business info that is no object, or has no object under the expected key, is left exactly as
  // the caller wrote it. The type tests come before the nested access that relies on them.
  if (root.type != JsonValue::kObject || !root.HasMember(kUcParams) ||
      root[kUcParams].type != JsonValue::kObject) {
    return;
  }
  root[kUcParams][key] = JsonValue(value);
  info = root.ToString();
}

int32_t QumoNetworkImpl::EnterRoomInternal(const QumoParamsInternal& param) {
  // The copy is essential for retries: StepToRetry passes room_ itself, and the first thing done
  // here is to assign to room_.
  RunOnWork(ZOC_FROM_HERE, [param](QumoNetworkImpl& self) {
    QumoParamsInternal& room = self.room_;
    room = param;

    if (room.app_scene == 2 || room.app_scene == 3) {
      if (room.business_info.empty()) {
        room.business_info = kPureAudioBusInfo;
      } else {
        JsonValue root = JsonValue::Parse(room.business_info);
        // The flag is added only where it is absent, so a caller who set it to 0 in an audio scene
        // keeps that choice.
        if (root.type == JsonValue::kObject && root.HasMember(kUcParams) &&
            root[kUcParams].type == JsonValue::kObject &&
            !root[kUcParams].HasMember(kPureAudioKey)) {
          root[kUcParams][kPureAudioKey] = JsonValue(int32_t{1});
          room.business_info = root.ToString();
        }
      }
    }
    // Uses the signature the core holds when the parameters bring none. CleanAllInfo clears that
    // one unless a role change keeps the room.
    if (room.user_sig.empty()) room.user_sig = self.user_sig_;
    // An unknown role is entered as anchor, so everything below deals with just two roles.
    if (room.role != kRoleAnchor && room.role != kRoleAudience) room.role = kRoleAnchor;
    self.role_ = room.role;
    // The counters survive a retry and a role change and are cleared only for a fresh entry.
    if (self.role_change_pending_ == 0 && room.reenter == 0) self.saved_counters_ = {};

    // The ids are checked before the state machine moves and before anything is sent, so a refused
    // id leaves the state as it was.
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
    // The ids are written into the JSON only after they were checked. Each call skips an empty
    // value, so an id not chosen adds no key.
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

    // Kept because StepNext overwrites the state, and the reconnect notice below depends on where
    // the entry started.
    const uint32_t before = self.state_;
    // The chain stops at the first state that matches, so exactly one step is taken. Each mismatch
    // before it logs an error line: a normal entry from idle logs one and a retry logs two. These
    // lines are no failure in themselves.
    const bool stepped = self.StepNext(kStateTokenReceived) || self.StepNext(kStateIdle) ||
                         self.StepNext(kStateRetrying);
    // An entry already under way, or a room already entered, matches none of the three states, so
    // no second request goes out.
    if (!stepped || !self.signaling_) return;
    if (before == kStateRetrying) {
      if (auto listener = self.Listener()) listener->onTryToReconnect();
      ZOC_LOGI("QumoNetwork: retry enter room!!!");
    }

    EnterRoomParam request;
    // A room known by name travels as number 0, with the name in str_roomid.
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

    // The state is set before the request is made, because onRequestToken drops a reply that finds
    // any other state. The sequence number is likewise read before enterroom can use one up.
    self.state_ = kStateRequestingToken;
    self.agreement_seq_ = QumoProtocolProcess::peekSeq();
    const int result = self.signaling_->enterroom(request);
    // A result of 2 skips the token step and waits for the server list, which onRequestACCIP
    // accepts in full only in that state. Any other result leaves the core waiting for a token.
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
  // Indexed by the current state, and not every step is one up: 0 leads to 2 and 1 leads to 4. The
  // test against kStateInRoom comes before the access and keeps the index inside the six entries,
  // so that constant must not exceed 6. A new state needs an entry here.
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

// Used when leaving a room and before each retry, so a timer of the previous connection cannot
// fire into the next. The count of misses starts again with it.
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
  // Must come before the new timer is posted, since it also cancels retry_task_. Several failures
  // in a row thus leave a single retry, with the delay of the last one.
  CancelRoomTimers();
  retry_task_ = PostTimer(ZOC_FROM_HERE, delay_ms, false, [](QumoNetworkImpl& self) {
    // The timer has fired, so its id is dropped before anything below tries to cancel it.
    self.retry_task_ = 0;
    // The room may have been left or entered anew during the delay; in that case the retry is
    // given up.
    if (self.state_ != kStateRetrying) {
      ZOC_LOGI("QumoNetwork: retry enter room, but statu[%d] not retrying, exited?",
               self.state_.load());
      return;
    }
    self.RestartChannel();
    // Marks the attempt as a repeated entry, which keeps the saved counters in EnterRoomInternal.
    self.room_.reenter = 1;
    self.EnterRoomInternal(self.room_);
  });
}

void QumoNetworkImpl::CleanAllInfo() {
  room_num_ = 0;
  location_id_ = 0;
  ZOC_LOGI("QumoNetwork: CleanAllInfo, statu[%d]", state_.load());
  // Depends on the numeric order of the states: beyond the token request the core returns to the
  // state with a token, otherwise to idle. EnterRoomInternal can start from either.
  state_ = state_ > kStateRequestingToken ? kStateTokenReceived : kStateIdle;
  // A role change re-enters the same room, so users, up streams, entry count and signature are
  // kept. A room switch drops them even if a role change is pending.
  const bool keep_room = role_change_pending_ != 0 && switching_ == 0;
  if (!keep_room) {
    {
      // The inner block releases the user lock before the up streams are let go.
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
  CancelTimer(&key_frame_task_);
  CancelTimer(&key_frame_answer_task_);
  unanswered_key_frames_.clear();
  {
    std::lock_guard<std::mutex> lock(key_frame_mutex_);
    deferred_key_frames_.clear();
    key_frame_deferred_ = false;
  }
  last_retry_ms_ = 0;
  prior_video_type_ = kStreamBigVideo;
  qos_.reset();
  CancelRoomTimers();
  last_reply_ms_ = 0;
  if (!keep_room) {
    // With the count at 0 the next success is treated as a first entry and goes through
    // ReportEnterResult, which is also how a room switch gets its answer. With the count kept, a
    // finished role change is announced through onChangeRole instead.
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

// Gives up the role change: the listener receives the error, and the audience role goes into
// room_, from which the next retry takes its parameters. It clears role_change_pending_, so a
// caller must evaluate conditions on that flag beforehand.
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
  // Success, -3320 to -3316 and -100013 reach the listener unchanged. Any other code is folded
  // into a general one and survives only in the text: -102000 is reported as kErrEnterFailed with
  // "[-102000]" in front of the message.
  if (code != 0 && !InRange(code, -3320, -3316) && code != -100013) {
    reported = code == kErrAccIpTimeout || code == kErrTokenTimeout ? kErrEnterRoomTimeout
                                                                    : kErrEnterFailed;
    text = Bracketed(code, msg);
  }
  if (ping_tool_) {
    if (reported == kErrEnterRoomTimeout) ping_tool_->SignalTimeOut();
    ping_tool_->ReportPingResult();
  }
  // A switch is answered once, by onSwitchRoom in place of onEnterRoom. The mark is cleared on
  // failure too, so that later results go to onEnterRoom again.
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
    // The key point stays open here, because onHandleSignalError may still retry; it ends the key
    // point itself when it gives up.
    onHandleSignalError(code, msg);
    return;
  }
  EndKeyPoint(key_point, code);
  HandleRequestFailure(code, msg);
}

void QumoNetworkImpl::HandleRequestFailure(int32_t code, const std::string& msg) {
  // Codes from -100000 downwards discard the token: -100013 does, -3320 does not. The stored key
  // is forgotten only if the token store was really cleared.
  if (code <= -100000) {
    if (signaling_) signaling_->SetForceTokenInvalid();
    // The stored token is no good for a later run either.
    if (token_store_.Clear()) stored_key_.clear();
    if (auto listener = Listener()) listener->onRequestToken(code, msg, 0, ZoCopyOnWriteBuffer());
  }
  // While a role change re-enters the room, the user is still in it from the listener's view, so
  // no entry failure is reported; onChangeRole carries the error. The condition is tested before
  // the fallback clears the flag.
  if (!(IsReentry() && role_change_pending_ != 0)) {
    ReportEnterResult(code, msg);
    LogUploader()->cutRecordLog();
  }
  // Only a pending role change leads to another attempt, now as audience. Without one the failure
  // is final.
  if (role_change_pending_ != 0) {
    FallBackFromRoleChange(code, msg);
    StepToRetry(kRoleFallbackDelayMs);
  }
}

// Sorts a failure by its code. The first group that matches decides, and each group returns, so a
// code must belong to just one. The groups range from ignoring the failure, through telling the
// listener, to a retry with or without a new token; a code in no group is passed on by onNotify.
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
  // These lead to a new entry with the present token, and the listener is not told of the failure
  // itself.
  if (IsOneOf(code, {-102018, -102014, -102009, -102007, -102004, -102003, -102002, -102000,
                     -101002, -101001})) {
    StepToRetry(kRetryDelayMs);
    return;
  }
  // No plain retry here, since the same request would meet the same missing room. Only a pending
  // role change goes on, as audience.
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
  // Unlike the group after it, this one has the token marked invalid before the retry, so the next
  // entry does not repeat the failure with the same one.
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
    // A first entry is retried silently until the limit since entry_start_ms_ has passed and only
    // then reported, without a further retry. A re-entry has no such limit and goes on trying.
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
    // When the patience runs out, only the wish for the new role is dropped; the retry below still
    // follows and enters as audience.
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
  // A reply that arrives after the entry was cancelled or has moved on changes nothing.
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
    // Fires only where the block above was skipped. HandleRequestFailure performs the fallback
    // itself and clears the flag, so the listener does not hear of the role twice.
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
  bool usable = true;
  // Under an unchanged key the numbering continues from the counters in use, so no sequence number
  // is spent twice with the same key. A new key starts a stretch of its own.
  if (kept.bytes_key == signal_key_) {
    kept.uint32_signal_seq_base = signal_base_;
    kept.uint32_signal_seq_used = signal_used_;
  } else if (!StartSignalSeqs(&kept, true)) {
    ZOC_LOGW("QumoNetwork: request sequences of the channel key run out, a new key is agreed");
    usable = false;
  }
  // The new stretches are used only once the record that reserves them is
  // on disk.
  usable = PersistToken(kept) && usable;
  if (auto listener = Listener())
    listener->onRequestToken(0, kNoMessage, kept.uint64_tinyid, EncodeToken(kept));

  tiny_id_ = kept.uint64_tinyid;
  identifier_ = kept.str_identifier;
  last_token_ = kept;
  KeyPoints()->setUserInfo(identifier_, tiny_id_);
  KeyPoints()->setRole(room_.role);
  // The channel gets the new key before any stream receives its new range.
  channel_->SetEncryptKey(ZoCopyOnWriteBuffer(kept.bytes_key.data(), kept.bytes_key.size()),
                          kept.uint32_key_len);
  // Only now: numbers of the new stretches must not go out under the old key.
  for (const auto& [stream, range] : moves) {
    // If the reservation failed, the streams get the range 0 to 0 in place of numbers that no
    // record on disk covers, and ReplaceMediaKey follows.
    if (usable) {
      stream->SetPacketSeqRange(range.start, range.end);
    } else {
      stream->SetPacketSeqRange(0, 0);
    }
  }
  if (!usable) ReplaceMediaKey();
  // The second step in one reply: the token is in, and the core now waits for the list of access
  // servers.
  if (!StepNext(kStateTokenReceived)) {
    ZOC_LOGI("QumoNetwork: onRequestToken OK, but statu[%d] not Statu_RequestedTokon!!!",
             state_.load());
  }
}

void QumoNetworkImpl::onRequestACCIP(int32_t code, const std::string& msg, const AccIpRsp* reply,
                                     const Wn_Server& from) {
  // Both states pass this first test, but StepNext further down demands the second. A list that
  // arrives while the token is still awaited therefore updates the configuration server and goes
  // no further.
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
  // An empty list borrows the time-out code but goes directly to HandleRequestFailure, so it is
  // reported at once and does not enter the retry path of a real time-out.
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
  // The flag in the reply is inverted: 0 means that the channel is encrypted.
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
  // Recorded before the reply is tested for null, so the status names the server that answered
  // even if the answer is unusable.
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
  // Only the first success ends the key point; retries and role changes raise the count further
  // but do not measure the entry again.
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
  // The flags and the reason applied to the request just answered. They are reset so that a later
  // retry built from room_ does not repeat them.
  room_.entry_flags = 0;
  room_.entry_reason = kReasonEnter;
  ResumeCloudRequests();

  const std::string room_text =
      room_.str_room_id.empty() ? std::to_string(room_.room_id) : room_.str_room_id;
  if (transcoding_) transcoding_->OnEnterRoom(room_text, room_.private_map_key);

  // Up streams kept across the entry take the room's new identity.
  for (uint32_t type : {kStreamAudio, kStreamBigVideo, kStreamSubVideo, kStreamSmallVideo}) {
    if (std::shared_ptr<QumoUpStream> stream = UpStream(type)) {
      // tiny_id_, room_num_ and location_id_ must already hold the values of this entry, which is
      // why the loop comes after they are assigned.
      stream->Init(type, tiny_id_, room_num_, location_id_);
    }
  }

  if (entry_count_ == 1) {
    in_room_ms_ = zof_gettickcount();
    // One heartbeat ahead of any media: its round trip is the path's own,
    // the baseline against which the QoS controller reads a queue of ours.
    bool video_blocked = false;
    SendHeartBeat(&video_blocked);
    // The listener learns of the entry before the frames held back until now are delivered.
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
    // A full list is requested only if a down stream would use it: any stream will do unless the
    // receive mode is 1, in which only small video counts. The lock covers just the scan and is
    // released before the request.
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
  // Set before the heartbeat starts, because CleanAllInfo leaves 0 here and the time since the
  // last reply would otherwise appear enormous.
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
  // Under server control the scene is a fixed 100; under local control it is the quality
  // preference itself.
  setup.scene = qos_control_mode_ != 0 ? kQosSceneServer : quality_preference_;
  setup.width = kDefaultQosWidth;
  setup.height = kDefaultQosHeight;
  auto big = encode_table_.find(static_cast<int32_t>(kStreamBigVideo));
  if (big != encode_table_.end()) {
    setup.width = big->second.config.width;
    setup.height = big->second.config.height;
  }
  // shared_from_this requires that the core is owned by a shared_ptr at this point.
  setup.listener = std::static_pointer_cast<QumoQosListener>(shared_from_this());
  qos_ = services_.make_qos(setup);
  // A factory that returns null is tolerated: the room goes on without a controller, and the
  // setters below are skipped.
  if (!qos_) {
    ZOC_LOGW("QumoNetwork: no qos controller for this room");
    return;
  }
  if (big != encode_table_.end()) {
    qos_->setTargetFps(big->second.config.fps);
    // Converts the configured kbit/s into bit/s: 800 becomes 819200.
    qos_->setTargetBitrate(big->second.config.br * 1024u);
  }
  qos_->onMemberSizeChanged(static_cast<uint32_t>(AVUserList().size()));
  qos_->SetStatusId(kStatusId);
  qos_->setEstimateMode(pure_audio_ != 0);
  qos_->setAudioEncBitrate(audio_encode_.br_min, audio_encode_.br_max);
  // Runs last so that the targets reflect the streams really sent; a configured type without an up
  // stream ends with a bit rate of 0.
  UpdateQosTargets();
}

}  // namespace zomirel
