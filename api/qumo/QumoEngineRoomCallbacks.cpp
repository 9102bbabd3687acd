// What the engine does with the network core's reports about the room
// itself: the token cache, entry results, exits, kick-outs, other rooms and
// the connection state. Called on the core's thread; state changes run on
// the engine queue and the delegate hears of them on the delegate queue.
#include <vector>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineAdapter.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/module/ZoCEventRecorderProxy.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"
#include "basic/utils/zog_time_util.h"
#include "platform/UserDefaults.h"

namespace zomirel::api {

namespace {

using Method = QumoCloudDelegate::Method;

// Event number under which onEnterRoom records its outcome, with 1 for success and 0 for any other
// code.
constexpr int kEventEnterRoomResult = 5003;

// Both ends are included, so this covers five codes. They are the ones the entry's own parameter
// checks report: -3317 (bad sdkAppId) matches, while a timeout such as -3301 does not.
bool IsEntryCheckCode(int32_t code) { return code >= -3320 && code <= -3316; }

}  // namespace

// Reads the stored token afresh on each call, so a second initialisation hands over what the store
// holds by then and not the engine's copy in token_0x0_.
void QumoEngine::initNetwork(uint32_t sdkAppId, const std::string& userId, const std::string& userSig) {
  NetworkInitParam param;
  param.sdkAppId = sdkAppId;
  param.userId = userId;
  param.userSig = userSig;
  // The core stores the token (QumoTokenStore); it checks what is handed in
  // against the store once it holds the store's lock.
  const std::vector<uint8_t> cached = platform::UserDefaults::Standard().GetBytes(kTokenDefaultsKey);
  // An empty vector may return a null data(), so nothing stored becomes a default buffer instead
  // of a pointer with length 0.
  param.lastToken = cached.empty() ? ZoCopyOnWriteBuffer() : ZoCopyOnWriteBuffer(cached.data(), cached.size());
  // The adapter goes in as the listener; until this call has been made the core has nobody to
  // report to.
  if (network_) network_->Init(network_adapter_, param);
}

// The code is logged but decides nothing: a report with code -1 still replaces the tiny id and the
// token, and an empty token replaces an earlier one.
void QumoEngine::onRequestToken(int32_t code, const std::string& msg, uint64_t tinyId,
                                const ZoCopyOnWriteBuffer& token) {
  apiLog(StringFormat("onRequestToken %d, msg:%s", code, msg.c_str()));
  // The core has stored the token before it reported it (the record
  // reserves the key's nonces, so it must be on disk before they are used);
  // the engine keeps its own copy only.
  asyncRun([tinyId, token](QumoEngine& engine) {
    engine.room_info_.tinyId = tinyId;
    engine.token_0x0_ = token;
  });
}

// The failure text is built before the hop to the engine queue and is used when code is not 0;
// isAcc matters for code 0 alone. Code -3307 with "no server" gives "request Acc IP failed: no
// server", whatever isAcc says.
void QumoEngine::onRequestAccIP(int32_t code, const std::string& msg, bool isAcc) {
  std::string text = StringFormat("request Acc IP failed: %s", msg.c_str());
  asyncRun([code, isAcc, text = std::move(text)](QumoEngine& engine) {
    const std::string line = code == 0 ? (isAcc ? "connect ACC" : "connect PROXY") : text;
    // The line goes in as an argument of "%s", because msg is outside text and a percent sign in
    // it must not be read as a format.
    engine.appendDashboardLogForUID(kLocalUserId, code, "%s", line.c_str());
  });
}

// Recording and logging happen at once on the calling thread; the change of state is queued. The
// delegate's onEnterRoom carries both outcomes in one number: the error code on failure, the
// elapsed milliseconds on success.
void QumoEngine::onEnterRoom(int32_t code, const std::string& msg) {
  ZoCEventRecorderProxy::addEventMsg(kLocalUserId, kEventEnterRoomResult, code == 0 ? 1 : 0, 0xFFFFFFFF, "", 0);
  if (IsEntryCheckCode(code)) ZoCKeyPointReportProxy::setErrorCode(code);
  apiLog(StringFormat("onEnterRoom err:%d, msg:%s", code, msg.c_str()), true);
  if (code != 0) {
    asyncRun([code, msg](QumoEngine& engine) {
      // Runs before room_state_ is reset below, so the exit starts from the state the entry left.
      // With capture kept, this clean-up is skipped and a later exitRoom does it.
      if (!engine.enter_room_option_keep_av_capture_) engine.exitRoomInternal(true, false, "enter room failed");
      ZoCKeyPointReportProxy::tagKeyPointEnd(ZoCKeyPointReportModule::kEnterRoom, code);
      auto delegate = engine.currentDelegate();
      // Queued ahead of sendErrorToDelegate, so the delegate hears onEnterRoom first and onError
      // second.
      engine.asyncRunOnDelegateQueue([delegate, code] {
        if (delegate && delegate->implements(Method::onEnterRoom)) delegate->onEnterRoom(code);
      });
      engine.room_state_ = kNotInRoom;
      engine.sendErrorToDelegate(code, msg);
      engine.appendDashboardLogForUID(kLocalUserId, code, "Failed to enter room err:%d %s", code, msg.c_str());
    });
    return;
  }
  asyncRun([](QumoEngine& engine) {
    engine.room_state_ = kInRoom;
    engine.connect_lost_ = false;
    engine.tryStartStatistics();
    engine.startAudioVolumeEvaluation();
    // The start time is copied before the field is cleared. The delegate task runs later and would
    // find 0 in the field.
    const uint64_t start = engine.enter_starting_time_;
    engine.enter_starting_time_ = 0;
    QumoEngine* self = &engine;
    engine.asyncRunOnDelegateQueue([self, start] {
      // Measured when the delegate queue gets here, so time spent waiting in that queue counts:
      // start 1000 and a tick count of 1250 report 250. The dashboard line below takes its own
      // reading and can show a different cost.
      const uint64_t elapsed = zof_gettickcount() - start;
      ZoCKeyPointReportProxy::tagKeyPointEnd(ZoCKeyPointReportModule::kEnterRoom, 0);
      auto delegate = self->currentDelegate();
      const bool answers = delegate && delegate->implements(Method::onEnterRoom);
      self->apiLog(StringFormat("callback onEnterRoom err:0 %p-%d", static_cast<void*>(delegate.get()), answers ? 1 : 0));
      if (answers) delegate->onEnterRoom(static_cast<int64_t>(elapsed));
    });
    engine.appendDashboardLogForUID(kLocalUserId, 0, "Successfully entered the room, cost:%llums",
                                    static_cast<unsigned long long>(zof_gettickcount() - start));
  });
}

// The delegate is told only if the engine is in a room, is not switching rooms and is not holding
// the exit back. The other paths return early.
void QumoEngine::onExitRoom(int32_t code, const std::string& msg) {
  asyncRun([code, msg](QumoEngine& engine) {
    engine.apiLog(StringFormat("onExitRoom err:%d, msg:%s", code, msg.c_str()), true);
    if (engine.is_switching_room_) {
      QUMO_ENGINE_LOG(kZoLogWarning, "Old room exited, ignoring QumoloudDelegate.onExit no called. self:%p",
                      static_cast<void*>(&engine));
      // The flag covers a single exit report, that of the old room; the next one is handled
      // normally.
      engine.is_switching_room_ = false;
      return;
    }
    if (engine.room_state_ == kNotInRoom) return;
    if (engine.room_state_ == kEnteringRoom) {
      QUMO_ENGINE_LOG(kZoLogWarning, "Receive onExitRoom when entering room, ignoring QumoloudDelegate.onExit. self:%p",
                      static_cast<void*>(&engine));
      // The state stays kEnteringRoom, so an exit report that arrives during an entry does not
      // cancel that entry.
      return;
    }
    engine.room_state_ = kNotInRoom;
    engine.exited_room_flags_ |= kExitedRoomLeft;
    // Passes when the left bit is set and the held-back bit is clear. The mask leaves out the
    // upper 32 bits, where onKickOut puts its code. When held back, both bits stay set for whoever
    // finishes the exit.
    if ((engine.exited_room_flags_ & (kExitedRoomLeft | kExitedRoomHeldBack)) != kExitedRoomLeft) {
      engine.boundExitWaitForAudioCapture();
      return;
    }
    engine.apiLog(StringFormat("notify exiting room after requesting server! self:%p", static_cast<void*>(&engine)));
    // Cleared before the delegate is told, so that neither bit leaks into the next room's exit.
    engine.exited_room_flags_ = 0;
    QumoEngine* self = &engine;
    engine.asyncRunOnDelegateQueue([self, code] {
      auto delegate = self->currentDelegate();
      if (delegate && delegate->implements(Method::onExitRoom)) delegate->onExitRoom(code);
    });
  });
}

void QumoEngine::onKickOut(int32_t code, const std::string& msg) {
  asyncRun([code, msg](QumoEngine& engine) {
    const std::string text = StringFormat("onKickOut err:%d, msg:%s", code, msg.c_str());
    engine.apiLog(text);
    // The code travels in the upper 32 bits and the state bits stay in the lower ones: -100013
    // becomes 0xFFFE7953 in the upper half. The OR needs that half to be zero beforehand, or two
    // codes would mix.
    engine.exited_room_flags_ |= static_cast<uint64_t>(static_cast<uint32_t>(code)) << 32;
    // Comes after the flags are set, since the exit takes its reason from them.
    engine.exitRoomInternal(true, false, text);
  });
}

// Changes no engine state. It still passes through the engine queue, which keeps it in order with
// the other reports.
void QumoEngine::onConnectOtherRoom(const std::string& userId, int32_t code, const std::string& msg) {
  asyncRun([userId, code, msg](QumoEngine& engine) {
    engine.apiLog(StringFormat("onConnectOtherRoom userId:%s, err:%d, msg:%s", userId.c_str(), code, msg.c_str()),
                  true);
    QumoEngine* self = &engine;
    engine.asyncRunOnDelegateQueue([self, userId, code, msg] {
      auto delegate = self->delegate();
      if (delegate && delegate->implements(Method::onConnectOtherRoom)) delegate->onConnectOtherRoom(userId, code, msg);
    });
  });
}

void QumoEngine::onDisconnectOtherRoom(int32_t code, const std::string& msg) {
  asyncRun([code, msg](QumoEngine& engine) {
    engine.apiLog(StringFormat("onDisconnectOtherRoom err:%d, msg:%s", code, msg.c_str()), true);
    QumoEngine* self = &engine;
    engine.asyncRunOnDelegateQueue([self, code, msg] {
      auto delegate = self->delegate();
      if (delegate && delegate->implements(Method::onDisconnectOtherRoom)) delegate->onDisconnectOtherRoom(code, msg);
    });
  });
}

// The result is passed on as it came; neither room_state_ nor is_switching_room_ is touched here.
void QumoEngine::onSwitchRoom(int32_t code, const std::string& msg) {
  asyncRun([code, msg](QumoEngine& engine) {
    engine.apiLog(StringFormat("onSwitchRoom err:%d, msg:%s", code, msg.c_str()), true);
    QumoEngine* self = &engine;
    engine.asyncRunOnDelegateQueue([self, code, msg] {
      auto delegate = self->delegate();
      if (delegate && delegate->implements(Method::onSwitchRoom)) delegate->onSwitchRoom(code, msg);
    });
  });
}

// Shared path of the three connection reports. method and call must name the same callback,
// because the first is checked and the second is invoked. dashboardLine is kept as a bare pointer
// until the task runs, so it has to be a literal or live as long.
void QumoEngine::reportConnectionState(const char* name, std::optional<bool> lost, Method method,
                                       void (QumoCloudDelegate::*call)(), const char* dashboardLine) {
  apiLog(StringFormat("%s self:%p", name, static_cast<void*>(this)));
  asyncRun([lost, method, call, dashboardLine](QumoEngine& engine) {
    // Tests whether a value is present, not whether it is true: false clears the flag, nullopt
    // leaves it alone.
    if (lost) engine.connect_lost_ = *lost;
    QumoEngine* self = &engine;
    engine.asyncRunOnDelegateQueue([self, method, call] {
      auto delegate = self->delegate();
      if (delegate && delegate->implements(method)) ((*delegate).*call)();
    });
    engine.resetFeelingBlockReport();
    engine.appendDashboardLogForUID(kLocalUserId, 0, "%s", dashboardLine);
  });
}

void QumoEngine::onConnectionLost() {
  reportConnectionState("onConnectionLost", true, Method::onConnectionLost, &QumoCloudDelegate::onConnectionLost,
                        "Network abnormal.");
}

// A retry does not settle whether the connection is back, so the lost flag stays set until
// onConnectionRecovery or a successful onEnterRoom clears it.
void QumoEngine::onTryToReconnect() {
  reportConnectionState("onTryToReconnect", std::nullopt, Method::onTryToReconnect,
                        &QumoCloudDelegate::onTryToReconnect, "Retry entering room.");
}

void QumoEngine::onConnectionRecovery() {
  reportConnectionState("onConnectionRecovery", false, Method::onConnectionRecovery,
                        &QumoCloudDelegate::onConnectionRecovery, "Network recovered. Successfully re-enter room");
}

}  // namespace zomirel::api
