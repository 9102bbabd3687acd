// Reaching beyond the current room: linking to an anchor of another room,
// switching rooms without leaving the session, and the receive mode of
// rooms entered later. Each call logs, runs on the engine queue and either
// hands a request to the room core's facade or answers the delegate at once.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "api/qumo/QumoFacadeRecords.h"
#include "api/qumo/QumoSubCloud.h"
#include "basic/datareport/monitor_api.h"
#include "basic/utils/zog_size_string_util.h"
#include "platform/JsonText.h"

namespace zomirel::api {

namespace {

using Method = QumoCloudDelegate::Method;

constexpr uint32_t kOtherRoomOnlineLogLevel = 2;
// Stands in the numeric id fields while the room is known by a string id. isNumericRoom refuses it
// along with 0, so an application can't pass it as a real number.
constexpr uint32_t kNonNumericRoomId = 0xFFFFFFFF;
constexpr const char* kSwitchToSameRoom = "Switch room to the same one";

// The "userId" of a cross-room request, or empty.
std::string OtherRoomUserId(const std::string& param) {
  // Text that doesn't parse, a root that is no object, a missing key and a value without text all
  // end as an empty string, so the delegate still gets its answer. {"userId":"bob"} gives "bob".
  platform::JsonText root;
  if (!platform::JsonText::Parse(param, &root) || !root.IsObject()) return std::string();
  const platform::JsonText* userId = root.Find("userId");
  const std::string* text = userId ? userId->GetString() : nullptr;
  return text ? *text : std::string();
}

}  // namespace

bool QumoEngine::isNumericRoom(uint32_t roomId) { return roomId != 0 && roomId != kNonNumericRoomId; }

// ---- cross-room link ----

void QumoEngine::connectOtherRoom(const std::optional<std::string>& param) {
  // The log gets the redacted form, while the request further down carries the full text. A null
  // param is logged as "(null)" and goes no further.
  const std::string line = StringFormat("connectOtherRoom param:%s self:%p",
                                        param ? RedactedJson(*param).c_str() : "(null)",
                                        static_cast<void*>(this));
  mirel::monitor::OnlineLog(kOtherRoomOnlineLogLevel, line.c_str());
  if (!param) return;
  // The text is copied into the task, as the caller's string may be gone when it runs. The role is
  // read on the engine queue too, so the role at that moment decides, not the one at the time of
  // the call.
  asyncRun([param = *param](QumoEngine& engine) {
    if (engine.currentRole() != QumoRoleAudience) {
      if (engine.network_) engine.network_->ConnectOtherRoom(param);
      return;
    }
    QumoEngine* self = &engine;
    engine.asyncRunOnDelegateQueue([self, param] {
      auto delegate = self->currentDelegate();
      if (delegate && delegate->implements(Method::onConnectOtherRoom)) {
        delegate->onConnectOtherRoom(OtherRoomUserId(param), kErrAudienceOtherRoom,
                                     "ignore connect other room,for role audience");
      }
      // Written after the callback, and also when no delegate takes the answer.
      self->apiLog("connectOtherRoom, ignore for role audience.");
    });
  });
}

void QumoEngine::disconnectOtherRoom() {
  const std::string line = StringFormat("disconnectOtherRoom. self:%p", static_cast<void*>(this));
  mirel::monitor::OnlineLog(kOtherRoomOnlineLogLevel, line.c_str());
  asyncRun([](QumoEngine& engine) {
    if (engine.currentRole() != QumoRoleAudience) {
      if (engine.network_) engine.network_->DisconnectOtherRoom();
      return;
    }
    QumoEngine* self = &engine;
    engine.asyncRunOnDelegateQueue([self] {
      auto delegate = self->currentDelegate();
      if (delegate && delegate->implements(Method::onDisconnectOtherRoom)) {
        delegate->onDisconnectOtherRoom(kErrAudienceOtherRoom, "ignore disconnect other room,for role audience");
      }
      self->apiLog("disconnectOtherRoom, ignore for role audience");
    });
  });
}

// ---- switching rooms ----

void QumoEngine::switchRoom(const QumoSwitchRoomConfig& config) {
  asyncRun([config](QumoEngine& engine) { engine.switchRoomOnQueue(config); });
}

// Must run on the engine queue, where switchRoom puts it. Checks come first and return before
// anything changes; after them the members are dropped, the stored ids and credentials are
// updated, and the request goes out last.
void QumoEngine::switchRoomOnQueue(const QumoSwitchRoomConfig& config) {
  const std::string strRoomId = config.strRoomId.value_or(std::string());
  const std::string line = StringFormat("switchRoom roomId:%u, strRoomId:%s, self:%p", config.roomId,
                                        strRoomId.c_str(), static_cast<void*>(this));
  mirel::monitor::OnlineLog(kOtherRoomOnlineLogLevel, line.c_str());
  // A valid number wins over a string: roomId 200 with "abc" switches to 200 and ignores "abc".
  // With 0 or 0xFFFFFFFF the string decides.
  const bool numeric = isNumericRoom(config.roomId);
  if (!numeric && strRoomId.empty()) {
    apiLog("Switch room failed with invalid room id");
    answerSwitchRoom(kErrSwitchRoomInvalidId, "Invalid room id");
    return;
  }
  // The string can't match by accident while in a numeric room: str_room_id_ is empty then, and an
  // empty strRoomId was refused above. Without param_ a numeric room never counts as the same.
  const bool same = numeric ? (param_ && param_->roomId == config.roomId) : strRoomId == str_room_id_;
  if (same) {
    // Answered with code 0, with the members kept and no request sent.
    apiLog(kSwitchToSameRoom);
    answerSwitchRoom(0, kSwitchToSameRoom);
    return;
  }
  // The old room's members go; their main modules report nothing more.
  for (const auto& user : room_info_.allUsers()) {
    if (auto render = user->render()) render->setDelegate({});
  }
  removeAllMembers();
  ::zomirel::QumoSwitchRoomConfig record = MakeSwitchRoomConfigInternal(config);
  // Exactly one id goes out and the other is blanked, in the record and in the stored state alike.
  // For "abc" the record has room_id 0, while room_info_ and param_ hold 0xFFFFFFFF.
  if (numeric) {
    record.str_room_id.clear();
    room_info_.roomId = config.roomId;
    if (param_) param_->roomId = config.roomId;
    str_room_id_.clear();
  } else {
    record.room_id = 0;
    str_room_id_ = strRoomId;
    room_info_.roomId = kNonNumericRoomId;
    if (param_) param_->roomId = kNonNumericRoomId;
  }
  // Only what the application gave replaces the stored credentials.
  record.user_sig.clear();
  record.private_map_key.clear();
  // An empty string counts as not given: the record then goes out with an empty user_sig, and
  // param_ keeps the one it had. The map key follows the same rule.
  if (config.userSig && !config.userSig->empty()) {
    record.user_sig = *config.userSig;
    if (param_) param_->userSig = *config.userSig;
  }
  if (config.privateMapKey && !config.privateMapKey->empty()) {
    record.private_map_key = *config.privateMapKey;
    if (param_) param_->privateMapKey = *config.privateMapKey;
  }
  if (network_) network_->SwitchRoom(record);
}

// The delegate is looked up when the task runs, so one set in the meantime gets the answer.
void QumoEngine::answerSwitchRoom(int32_t code, const std::string& message) {
  QumoEngine* self = this;
  asyncRunOnDelegateQueue([self, code, message] {
    auto delegate = self->currentDelegate();
    if (delegate && delegate->implements(Method::onSwitchRoom)) delegate->onSwitchRoom(code, message);
  });
}

// ---- sub clouds ----

std::shared_ptr<QumoCloud> QumoEngine::createSubCloud() {
  // shared_from_this needs the engine to be owned by a shared_ptr already.
  auto cloud = QumoSubCloud::Create(shared_from_this(), services_);
  if (!cloud) return nullptr;
  cloud->setDelegateQueue(delegateQueue());
  // The cloud is returned before this task has run, so it may not be in sub_clouds_ yet when the
  // caller first uses it.
  asyncRun([sub = cloud->engine()](QumoEngine& engine) { engine.addSubCloud(sub); });
  return cloud;
}

void QumoEngine::destroySubCloud(std::shared_ptr<QumoCloud> subCloud) {
  // Null, or a cloud of another type, gives a null cast and is ignored.
  auto sub = std::dynamic_pointer_cast<QumoSubCloud>(subCloud);
  if (!sub) return;
  asyncRun([sub](QumoEngine& engine) {
    bool mine = false;
    {
      std::lock_guard<std::mutex> lock(engine.sub_clouds_mutex_);
      auto& clouds = engine.sub_clouds_;
      // Expired entries are swept out on the way. With one expired, one equal to sub's engine and
      // one other, only the other stays and mine becomes true.
      const auto gone = std::remove_if(clouds.begin(), clouds.end(), [&](const std::weak_ptr<QumoEngine>& weak) {
        auto known = weak.lock();
        if (known == sub->engine()) mine = true;
        return !known || known == sub->engine();
      });
      clouds.erase(gone, clouds.end());
    }
    // Called after the lock is released. A sub cloud not found in this engine's list, such as one
    // already destroyed here, is left alone.
    if (mine) sub->destroyClean();
  });
}

// For a sub cloud's engine the result is null once the main engine is gone, so callers must check
// it.
std::shared_ptr<QumoEngine> QumoEngine::serverConfigTarget() {
  return sub_cloud_engine_ ? main_cloud_.lock() : shared_from_this();
}

// ---- receive mode ----

void QumoEngine::setDefaultStreamRecvMode(bool audio, bool video) {
  asyncRun([audio, video](QumoEngine& engine) {
    // Starts from the value for neither stream; audio alone gives 2, video alone 3 and both 1.
    int32_t mode = 4;
    if (audio && video) {
      mode = 1;
    } else if (audio) {
      mode = 2;
    } else if (video) {
      mode = 3;
    }
    engine.setRecvMode(mode);
    const std::string line = StringFormat("setDefaultStreamRecvMode audio:%d, video:%d self:%p", audio ? 1 : 0,
                                          video ? 1 : 0, static_cast<void*>(&engine));
    mirel::monitor::OnlineLog(kOtherRoomOnlineLogLevel, line.c_str());
  });
}

}  // namespace zomirel::api
