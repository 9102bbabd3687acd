// Numbered events of the media modules: ready callbacks, errors, warnings,
// first frames, and a line of the debug dashboard for every event.
#include <utility>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/datareport/monitor_api.h"
#include "basic/module/ZoCKeyPointReportModule.h"
#include "basic/module/ZoCKeyPointReportProxy.h"
#include "basic/utils/zog_size_string_util.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::api {

namespace {

using Method = QumoCloudDelegate::Method;

constexpr int32_t kEventCameraReady = 1003;
constexpr int32_t kEventMicReady = 2027;
constexpr int32_t kEventFirstVideoFrame = 2003;
constexpr int32_t kEventFirstAudioFrame = 2026;
// The render statistics' stall warning: too frequent for the online log.
constexpr int32_t kEventPlaybackStall = 2105;
constexpr int kKeyPointFirstRemoteAudio = 32006;
constexpr uint32_t kOnlineLevelError = 3;
constexpr uint32_t kOnlineLevelWarning = 4;
// Searched for in the finished dashboard line; a local event whose line contains it stays off the
// dashboard.
constexpr const char* kUnknownEvent = "UNKNOWN event";

// Four closed ranges: 2109 is a warning, 2110 is not. A non-negative code outside them that is not
// a ready event is passed to neither onError nor onWarning.
bool IsWarning(int32_t code) {
  return (code >= 1101 && code <= 1109) || (code >= 2101 && code <= 2109) || (code >= 3002 && code <= 3010) ||
         (code >= 5101 && code <= 5103);
}

// Asked only after IsWarning has said yes. Each code here lies in one of its ranges; one added
// from outside them would have no effect.
bool IsKeyPointWarning(int32_t code) {
  return code == 2101 || code == 2102 || code == 2106 || code == 2109 || code == 1103 || code == 1109;
}

// Gives the value as text whatever type it holds. A missing key gives nullopt, which a caller can
// tell from an empty text.
std::optional<std::string> TextValue(const ZoEventParams& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
  return std::visit(
      [](const auto& value) -> std::optional<std::string> {
        using T = std::decay_t<decltype(value)>;
        // Strings have already returned above, but visit compiles this lambda for every
        // alternative, and std::to_string does not accept a string.
        if constexpr (std::is_same_v<T, std::string>) {
          return value;
        } else if constexpr (std::is_same_v<T, double>) {
          // %g keeps six significant digits, so 1234567.0 reads as 1.23457e+06.
          return StringFormat("%g", value);
        } else {
          return std::to_string(value);
        }
      },
      it->second);
}

// A missing key reads as 0, and so does text that does not start with a number. Text is read up to
// the first character that does not fit, so "640px" gives 640, and a double loses its fraction.
int64_t IntValue(const ZoEventParams& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return 0;
  return std::visit(
      [](const auto& value) -> int64_t {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return static_cast<int64_t>(std::strtoll(value.c_str(), nullptr, 10));
        } else {
          return static_cast<int64_t>(value);
        }
      },
      it->second);
}

}  // namespace

// An empty result means that the tiny id belongs to nobody known; onNotifyEvent then treats the
// event as the local user's own.
std::optional<QumoEngine::MemberStreams> QumoEngine::memberForTinyId(const std::string& tinyId) const {
  const std::optional<std::string> userId = userIDFromTinyID(tinyId);
  if (!userId) return std::nullopt;
  MemberStreams member;
  member.userId = *userId;
  // A member that left between the two lookups counts as publishing both,
  // as a member without a record does.
  const auto record = room_info_.userForId(*userId);
  member.hasSmallStream = !record || record->hasSmallVideoStream();
  member.hasSubStream = !record || record->hasSubVideoStream();
  return member;
}

// Works in two stages. The caller's thread sorts the code into ready event, error or warning; a
// task on the engine queue then handles first frames and the dashboard line, because those need
// the room, the parameters and the dashboard.
void QumoEngine::onNotifyEvent(int32_t event, const ZoEventParams& params) {
  // Read once and carried into the later closures, so the ready and first-frame callbacks go to
  // the delegate that was installed when the event arrived.
  auto delegate = currentDelegate();
  const std::optional<std::string> message = TextValue(params, "EVT_MSG");
  const std::string text = message.value_or("");
  if (event == kEventMicReady || event == kEventCameraReady) {
    const bool mic = event == kEventMicReady;
    asyncRunOnDelegateQueue([this, delegate, mic] {
      if (mic) {
        if (delegate && delegate->implements(Method::onMicDidReady)) delegate->onMicDidReady();
        // Outside the condition, so the line is written even when there is no delegate or it lacks
        // the method.
        apiLog("onMicDidReady", true);
      } else {
        if (delegate && delegate->implements(Method::onCameraDidReady)) delegate->onCameraDidReady();
        apiLog("onCameraDidReady", true);
      }
    });
  } else if (event < 0) {
    ZoCKeyPointReportProxy::setErrorCode(event);
    const std::string line =
        StringFormat("onError event:%d msg:%s self:%p", event, text.c_str(), static_cast<void*>(this));
    apiLog(line);
    mirel::monitor::OnlineLog(kOnlineLevelError, line.c_str(), nullptr, 0);
    sendErrorToDelegate(event, text);
  } else if (IsWarning(event)) {
    QUMO_ENGINE_LOG(kZoLogWarning, "qumo_api onWarning:%d msg:[%s] self:%p", event, text.c_str(),
                    static_cast<void*>(this));
    // Only the online log leaves the stall warning out; the local log line above and the delegate
    // call below still happen for it.
    if (event != kEventPlaybackStall) {
      const std::string line =
          StringFormat("onWarning event:%d msg:%s self:%p", event, text.c_str(), static_cast<void*>(this));
      mirel::monitor::OnlineLog(kOnlineLevelWarning, line.c_str(), nullptr, 0);
    }
    sendWarningToDelegate(event, text);
    if (IsKeyPointWarning(event)) ZoCKeyPointReportProxy::setErrorCode(event);
  }

  // The caller's map may be gone when the task runs, so the task owns a copy. The explicit
  // construction also keeps that copy non-const, which the new EVT_MSG and EVT_TIME below need.
  asyncRun([event, params = ZoEventParams(params), delegate](QumoEngine& engine) mutable {
    if (event == kEventFirstVideoFrame) {
      const auto member = engine.memberForTinyId(TextValue(params, "EVT_UID").value_or(""));
      const int32_t width = static_cast<int32_t>(IntValue(params, "EVT_WIDTH"));
      const int32_t height = static_cast<int32_t>(IntValue(params, "EVT_HEIGHT"));
      const int64_t type = IntValue(params, "EVT_STREAM_TYPE");
      // Big is the fallback. A sub or small frame keeps its type if the sender is unknown or
      // publishes that stream; for a member with only big and sub, a small frame is reported as
      // big.
      int64_t publicType = QumoVideoStreamTypeBig;
      if (type == kStreamSub && (!member || member->hasSubStream)) publicType = QumoVideoStreamTypeSub;
      if (type == kStreamSmall && (!member || member->hasSmallStream)) publicType = QumoVideoStreamTypeSmall;
      const std::string userId = member ? member->userId : std::string();
      engine.asyncRunOnDelegateQueue([delegate, userId, publicType, width, height] {
        if (delegate && delegate->implements(Method::onFirstVideoFrame)) {
          delegate->onFirstVideoFrame(userId, publicType, width, height);
        }
      });
    }
    // From here on the key "ID" names the user, not the EVT_UID of the video frame above.
    const std::string tinyIdText = TextValue(params, "ID").value_or("");
    const auto member = engine.memberForTinyId(tinyIdText);
    std::optional<std::string> userId;
    if (member) {
      userId = member->userId;
      if (event == kEventFirstAudioFrame) {
        engine.asyncRunOnDelegateQueue([delegate, id = member->userId] {
          if (delegate && delegate->implements(Method::onFirstAudioFrame)) delegate->onFirstAudioFrame(id);
        });
        // Replaces the module's own text and time. It must happen before the dashboard line is
        // built, since that line reads both back from params.
        params["EVT_MSG"] = std::string("Audio playback starts");
        params["EVT_TIME"] = static_cast<uint64_t>(zof_getutctick());
        ZoCKeyPointReportModule::getInstance()->tagKeyPointAudio(tinyIdText, kKeyPointFirstRemoteAudio);
      }
    } else if (engine.param_) {
      // No member matched, so the line counts as the local user's.
      userId = engine.param_->userId;
    }
    // Times before 1970 are not times at all; they count as a missing one.
    const int64_t time = IntValue(params, "EVT_TIME");
    const std::string line = DashboardLine(time > 0 ? static_cast<uint64_t>(time) : 0,
                                           TextValue(params, "EVT_MSG").value_or(""));
    if (!engine.dashboard_) return;
    // Without param_ there is no local id to compare with, and the line takes the local branch
    // even for a known member.
    if (engine.param_ && userId != engine.param_->userId) {
      engine.dashboard_->appendRemoteLog(userId, line);
    } else if (line.find(kUnknownEvent) == std::string::npos && event != 0) {
      // Code 0 and unknown events are dropped only here; a remote user's lines are not filtered.
      engine.dashboard_->appendLocalLog(line);
    }
  });
}

}  // namespace zomirel::api
