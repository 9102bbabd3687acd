// Room commands that act inside the entered room: links with users of other
// rooms, role changes, the application's JSON commands and its messages to
// the other members.
#include <string>

#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/utils/JsonValue.h"
#include "basic/utils/zog_logger.h"
#include "basic/utils/zog_time_util.h"
#include "qumo/src/QumoNetwork/QumoNetworkImpl.h"

namespace zomirel {

namespace {

// ConnectOtherRoom reads the first four names from its param; the result key is the member that
// AddResultData writes into the caller's context.
constexpr const char* kRoomIdKey = "roomId";
constexpr const char* kStrRoomIdKey = "strRoomId";
constexpr const char* kUserIdKey = "userId";
constexpr const char* kSignKey = "sign";
constexpr const char* kResultDataKey = "resultData";
constexpr const char* kSameRole = "same role.";
constexpr const char* kNoRoomForRole = "change role failed, roomid invalid.";

// A JSON number read as a signed 32-bit value; false for anything else.
bool ReadInt32(const JsonValue& value, int32_t* out) {
  // A fraction is cut toward zero, so 12.7 gives 12. On false *out keeps what it held, and a
  // number written as a string, such as "12", is refused rather than converted.
  switch (value.type) {
    case JsonValue::kInt:
      *out = value.AsInt();
      return true;
    case JsonValue::kUInt64:
      *out = static_cast<int32_t>(value.AsUInt64());
      return true;
    case JsonValue::kFloat:
      *out = static_cast<int32_t>(value.AsFloat());
      return true;
    case JsonValue::kDouble:
      *out = static_cast<int32_t>(value.AsDouble());
      return true;
    default:
      return false;
  }
}

// A missing member and one of another type both come back as an empty string, so callers need a
// single check. HasMember goes first so that root[name] is read just for a member that exists.
std::string StringMember(const JsonValue& root, const char* name) {
  if (!root.HasMember(name) || root[name].type != JsonValue::kString) return std::string();
  return root[name].AsString();
}

}  // namespace

// Reads the target room and user out of JSON text and asks signaling_ for the link. The return
// value is 0 whatever the outcome; a refused param and the service's reply both arrive through
// onRequestConnectOtherRoom. The task captures param by value, so it does not depend on the
// caller's string.
int32_t QumoNetworkImpl::ConnectOtherRoom(const std::string& param) {
  RunOnWork(ZOC_FROM_HERE, [param](QumoNetworkImpl& self) {
    if (param.empty()) {
      self.onRequestConnectOtherRoom("", kErrParamInvalid, kParamInvalidText);
      return;
    }
    const JsonValue root = JsonValue::Parse(param);
    std::string room;
    std::string user_id;
    std::string sign;
    // Text that is no JSON object leaves room, user_id and sign empty, and the check for empty
    // values below then refuses it.
    if (root.type == JsonValue::kObject) {
      // The presence of roomId decides, not its type: with {"roomId":"12","strRoomId":"s"} room
      // stays empty and strRoomId is not tried. A numeric 0 becomes "0", which is not empty and
      // passes.
      if (root.HasMember(kRoomIdKey)) {
        int32_t number = 0;
        if (ReadInt32(root[kRoomIdKey], &number)) room = std::to_string(number);
      } else {
        room = StringMember(root, kStrRoomIdKey);
      }
      user_id = StringMember(root, kUserIdKey);
      sign = StringMember(root, kSignKey);
    }
    // The signature is the other room's secret: only whether there is one.
    ZOC_LOGI("QumoNetwork:ConnectOtherRoom roomId:%s,userid:%s,sign:%s", room.c_str(),
             user_id.c_str(), sign.empty() ? "" : "<set>");
    // The signature may be missing, the room and the user may not. The refusal carries user_id if
    // it could be read, so the caller can tell which request failed.
    if (room.empty() || user_id.empty()) {
      self.onRequestConnectOtherRoom(user_id, kErrParamInvalid, kParamInvalidText);
      return;
    }
    if (!self.signaling_) return;
    OtherRoomParam other;
    other.room_id = room;
    other.user_id = user_id;
    other.sign = sign;
    self.signaling_->requestConnectOtherRoom(other);
  });
  return 0;
}

int32_t QumoNetworkImpl::DisconnectOtherRoom() {
  RunOnWork(ZOC_FROM_HERE, [](QumoNetworkImpl& self) {
    if (self.signaling_) self.signaling_->requestDisconnectOtherRoom();
  });
  return 0;
}

// The checks run in a fixed order: valid role, same role, then room. Asking for the current role
// before entering a room therefore reports 0 with kSameRole instead of the error for a missing
// room.
int32_t QumoNetworkImpl::ChangeRole(uint32_t role) {
  ZOC_LOGI("QumoNetwork: ChangeRole [%d] ", role);
  RunOnWork(ZOC_FROM_HERE, [role](QumoNetworkImpl& self) {
    std::shared_ptr<QumoNetworkListener> listener = self.Listener();
    // This is a reference to room_, so the writes below change the client's own parameters and
    // EnterRoomInternal receives them updated.
    QumoParamsInternal& room = self.room_;
    if (role != kRoleAnchor && role != kRoleAudience) {
      ZOC_LOGE("QumoNetwork: ChangeRole to %u, not a role", role);
      if (listener) listener->onChangeRole(kErrParamInvalid, kParamInvalidText);
      return;
    }
    if (role == room.role) {
      if (listener) listener->onChangeRole(0, kSameRole);
      return;
    }
    // A number of 0 or kRoomIdByName does not identify a room by itself, so a string id has to be
    // present in that case.
    if ((room.room_id == 0 || room.room_id == QumoParamsInternal::kRoomIdByName) &&
        room.str_room_id.empty()) {
      ZOC_LOGW("QumoNetwork: change role before enter room, ignore. %u, %s", room.room_id,
               room.str_room_id.c_str());
      if (listener) listener->onChangeRole(kErrChangeRoleNoRoom, kNoRoomForRole);
      return;
    }
    // An audience member on access servers becomes an anchor in place; any
    // other change enters the room again under the new role.
    if (room.role == kRoleAudience && self.access_type_ == 0) {
      ZOC_LOGI("QumoNetwork: ChangeRole %d to %d, current connect acc. ", kRoleAudience, role);
      room.role = role;
      self.role_ = role;
      if (self.signaling_) self.signaling_->requestChangeRole(role);
      return;
    }
    self.role_change_pending_ = 1;
    self.role_change_ms_ = zof_gettickcount();
    // Runs before room.role is overwritten, so the old entry ends while room_ still holds the old
    // role; EnterRoomInternal then starts with the new one.
    self.RestartEntry(kQuitReasonRoleChange);
    room.role = role;
    room.reenter = 0;
    if (role == kRoleAudience) self.ClearRelayParams();
    room.entry_reason = kReasonRoleChange;
    self.EnterRoomInternal(room);
  });
  return 0;
}

int32_t QumoNetworkImpl::SendCustomJsonCMD(const std::string& json, const std::string& context) {
  RunOnWork(ZOC_FROM_HERE, [json, context](QumoNetworkImpl& self) {
    // Arrays, plain values and malformed text are refused alike, and the caller gets its context
    // back unchanged. The parse is only a check: the original text of json goes out, and the log
    // gives its size, not its content.
    if (JsonValue::Parse(json).type != JsonValue::kObject) {
      ZOC_LOGE("QumoNetwork: SendCustomJsonCMD with a command of %zu bytes that is no JSON "
               "object, not sent",
               json.size());
      if (auto listener = self.Listener()) {
        listener->onCallExperimentalAPI(kErrParamInvalid, context);
      }
      return;
    }
    if (self.signaling_) self.signaling_->requestSendCustomJsonCMD(json, context);
  });
  return 0;
}

int32_t QumoNetworkImpl::sendCustomCmdMsg(uint32_t cmd_id, const std::string& data, bool reliable,
                                          bool ordered) {
  RunOnWork(ZOC_FROM_HERE, [cmd_id, data, reliable, ordered](QumoNetworkImpl& self) {
    if (self.signaling_) {
      self.signaling_->sendCustomCmdMsg(cmd_id, data, reliable ? 1 : 0, ordered ? 1 : 0);
    }
  });
  return 0;
}

// The context is the other user's id, which lets the caller match an answer to its request; it is
// empty if the param gave none.
void QumoNetworkImpl::onRequestConnectOtherRoom(const std::string& context, int32_t code,
                                                const std::string& msg) {
  if (auto listener = Listener()) listener->onConnectOtherRoom(context, code, msg);
}

void QumoNetworkImpl::onRequestDisconnectOtherRoom(int32_t code, const std::string& msg) {
  if (auto listener = Listener()) listener->onDisconnectOtherRoom(code, msg);
}

void QumoNetworkImpl::onRequestChangeRole(int32_t code, const std::string& msg) {
  // The new role was taken before the reply; a refusal leaves the user in
  // the audience, whatever the role was before.
  if (code != 0) {
    room_.role = kRoleAudience;
    role_ = kRoleAudience;
  }
  requestQueryConfig();
  // Reads the role after the fallback above, so a refused change from 21 to 20 reports 21 here.
  KeyPoints()->setRole(room_.role);
  if (auto listener = Listener()) listener->onChangeRole(code, msg);
}

// Puts the result under resultData as parsed JSON, so {"a":1} with [1,2] becomes
// {"a":1,"resultData":[1,2]}. A context that is no object has no place for a member and is
// returned as it came, without the result.
std::string QumoNetworkImpl::AddResultData(const std::string& context, const std::string& result) {
  JsonValue root = JsonValue::Parse(context);
  if (root.type != JsonValue::kObject) {
    ZOC_LOGW("QumoNetwork: custom command context is no JSON object, result of %zu bytes not "
             "added",
             result.size());
    return context;
  }
  JsonValue data = JsonValue::Parse(result);
  // A result that is no JSON text still reaches the caller, as a string.
  if (data.type == JsonValue::kNull) data = JsonValue(result);
  root[kResultDataKey] = data;
  return root.ToString();
}

void QumoNetworkImpl::onRequestSendCustomJsonCMD(int32_t code, const std::string& result,
                                                 const std::string& context) {
  // With no result the context skips the parse and goes back to the caller exactly as it was
  // passed in.
  const std::string text = result.empty() ? context : AddResultData(context, result);
  if (auto listener = Listener()) listener->onCallExperimentalAPI(code, text);
}

void QumoNetworkImpl::onSendCustomCmdMsgResult(uint32_t cmd_id, uint32_t seq, int32_t code,
                                               const std::string& message) {
  if (auto listener = Listener()) listener->onSendCustomCmdMsgResult(cmd_id, seq, code, message);
}

void QumoNetworkImpl::onRecvCustomCmdMsg(const ZoSMsgItem& item) {
  std::shared_ptr<QumoNetworkListener> listener = Listener();
  if (!listener) return;
  ZoSMsgItem message = item;
  // The listener sees this client's current room number, whatever room_id the item arrived with.
  message.room_id = std::to_string(room_num_.load());
  if (message.tiny_id != tiny_id_.load()) {
    // The lock covers just the search and is released before the listener is called. If no entry
    // has this tinyId, user_id stays as the item brought it.
    std::lock_guard<std::recursive_mutex> lock(user_mutex_);
    for (const AVUserEntry& entry : av_users_) {
      if (entry.info.tinyId == message.tiny_id) {
        message.user_id = entry.info.userId;
        break;
      }
    }
  } else {
    message.user_id = user_id_;
  }
  listener->onRecvCustomCmdMsg(message);
}

}  // namespace zomirel
