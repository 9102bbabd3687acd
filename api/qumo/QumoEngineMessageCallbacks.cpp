// What the engine passes on to the application beside the room and member
// reports: the state of screen sharing, the outcome of a sent custom
// message (logged only), and the custom and SEI messages other members
// sent. Received bytes are copied on the core's thread, so the core may
// reuse its buffers as soon as the report returns.
#include <algorithm>
#include <string>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/utils/zog_size_string_util.h"

namespace zomirel::api {

namespace {

// The missed-messages report carries no error code of its own.
constexpr int64_t kMissedMessagesCode = -1;

// Peer bytes as one log line: a control character could otherwise end the
// line early or forge another.
std::string LoggableMessage(const std::string& data) {
  std::string text = data;
  std::replace_if(
      text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
  return text;
}

}  // namespace

// ---- screen sharing ----

void QumoEngine::onScreenShareStart() {
  apiLog("onScreenShareStart");
  asyncRunOnDelegateQueue([this] {
    auto delegate = currentDelegate();
    if (delegate && delegate->implements(QumoCloudDelegate::Method::onScreenCaptureStarted)) {
      delegate->onScreenCaptureStarted();
    }
  });
}

void QumoEngine::reportScreenShareState(const char* name, QumoCloudDelegate::Method method,
                                        void (QumoCloudDelegate::*call)(int32_t), int32_t reason) {
  apiLog(StringFormat("%s: %d", name, reason));
  asyncRunOnDelegateQueue([this, method, call, reason] {
    auto delegate = currentDelegate();
    if (delegate && delegate->implements(method)) ((*delegate).*call)(reason);
  });
}

void QumoEngine::onScreenShareStop(int32_t reason) {
  reportScreenShareState("onScreenShareStop", QumoCloudDelegate::Method::onScreenCaptureStoped,
                         &QumoCloudDelegate::onScreenCaptureStoped, reason);
}

void QumoEngine::onScreenSharePause(int32_t reason) {
  reportScreenShareState("onScreenSharePause", QumoCloudDelegate::Method::onScreenCapturePaused,
                         &QumoCloudDelegate::onScreenCapturePaused, reason);
}

void QumoEngine::onScreenShareResume(int32_t reason) {
  reportScreenShareState("onScreenShareResume", QumoCloudDelegate::Method::onScreenCaptureResumed,
                         &QumoCloudDelegate::onScreenCaptureResumed, reason);
}

// ---- custom and SEI messages (the core's thread) ----

void QumoEngine::onSendCustomCmdMsgResult(uint32_t cmdId, uint32_t seq, int32_t code, const std::string& msg) {
  QUMO_ENGINE_LOG(kZoLogInfo, "onSendMsgResult. streamId=%u, seq=%u, errCode=%d, errMsg=%s self:%p", cmdId, seq,
                  code, msg.c_str(), static_cast<void*>(this));
}

void QumoEngine::onRecvCustomCmdMsg(const ZoSMsgItem* item) {
  if (!item) return;
  QUMO_ENGINE_LOG(kZoLogInfo, "onRecvMsg. userId=%s, tinyId=%llu, streamId=%u, seq=%u, recvTime=%llu, msg=%s self:%p",
                  item->user_id.c_str(), static_cast<unsigned long long>(item->tiny_id), item->cmd_id, item->seq,
                  static_cast<unsigned long long>(item->recv_time), LoggableMessage(item->data).c_str(),
                  static_cast<void*>(this));
  const uint32_t cmdId = item->cmd_id;
  const uint32_t seq = item->seq;
  const uint32_t missed = item->ordered ? item->lost_count : 0;
  asyncRunOnDelegateQueue([this, userId = item->user_id, message = QumoBytes(item->data.begin(), item->data.end()),
                           cmdId, seq, missed] {
    auto delegate = currentDelegate();
    using Method = QumoCloudDelegate::Method;
    if (delegate && delegate->implements(Method::onRecvCustomCmdMsgUserId)) {
      delegate->onRecvCustomCmdMsgUserId(userId, cmdId, seq, message);
    }
    // After the message: the report is of those missed before it.
    if (missed == 0) return;
    QUMO_ENGINE_LOG(kZoLogInfo, "msg miss:%d, seq=%u self:%p", static_cast<int>(missed), seq,
                    static_cast<void*>(this));
    if (delegate && delegate->implements(Method::onMissCustomCmdMsgUserId)) {
      delegate->onMissCustomCmdMsgUserId(userId, cmdId, kMissedMessagesCode, missed);
    }
  });
}

void QumoEngine::onRecvSEIMsg(uint64_t tinyId, int32_t /*streamType*/, const ZoCopyOnWriteBuffer& msg) {
  const uint8_t* bytes = msg.cdata();
  QumoBytes message(bytes, bytes ? bytes + msg.size() : bytes);
  asyncRunOnDelegateQueue([this, tinyId, message = std::move(message)] {
    auto delegate = currentDelegate();
    if (!delegate || !delegate->implements(QumoCloudDelegate::Method::onRecvSEIMsg)) return;
    // Of several records with the tiny id, the last one read wins.
    std::optional<std::string> userId;
    for (const auto& user : room_info_.allUsers()) {
      if (user->tinyId == tinyId) userId = user->userId;
    }
    // A sender who is no member (one who just left, say) is not reported.
    if (userId) delegate->onRecvSEIMsg(*userId, message);
  });
}

}  // namespace zomirel::api
