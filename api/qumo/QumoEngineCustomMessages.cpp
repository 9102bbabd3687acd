// Small application messages to the other members: custom command messages
// through the room's message channel and SEI messages inside the outgoing
// main video. Both are checked on the caller's thread against one shared
// budget and handed to the network facade from the engine queue; an
// accepted message is not yet a delivered one.
#include <string>

#include "api/qumo/QumoEngine.h"
#include "api/qumo/QumoEngineLog.h"
#include "basic/utils/zog_time_util.h"

namespace zomirel::api {

namespace {

// The shared budget: a fixed window opened by the first message after the
// last one expired.
constexpr uint64_t kSendMsgWindowMs = 1000;
constexpr uint32_t kSendMsgMaxCount = 30;
// Checked before a message is added, so a window may end above it by one
// message.
constexpr uint64_t kSendMsgMaxBytes = 8192;
constexpr size_t kSEIMaxBytes = 1000;

}  // namespace

bool QumoEngine::takeSendMsgBudget(size_t length) {
  std::lock_guard<std::mutex> lock(send_msg_mutex_);
  const uint64_t now = zof_gettickcount();
  if (last_send_msg_time_ms_ == 0) last_send_msg_time_ms_ = now;
  if (now - last_send_msg_time_ms_ < kSendMsgWindowMs) {
    if (send_msg_count_ >= kSendMsgMaxCount || send_msg_size_ >= kSendMsgMaxBytes) return false;
    ++send_msg_count_;
    send_msg_size_ += length;
    return true;
  }
  last_send_msg_time_ms_ = now;
  send_msg_count_ = 1;
  send_msg_size_ = length;
  return true;
}

bool QumoEngine::sendCustomCmdMsg(int64_t cmdID, const QumoBytes& data, bool reliable, bool ordered) {
  if (data.empty() || !network_) return false;
  if (currentRole() == QumoRoleAudience) {
    apiLog("igoner send custom cmd msg for audience");
    return false;
  }
  if (!takeSendMsgBudget(data.size())) {
    QUMO_ENGINE_LOG(kZoLogWarning, "sendCustomCmdMsg too more msg. self:%p", static_cast<void*>(this));
    return false;
  }
  asyncRun([cmdId = static_cast<uint32_t>(cmdID), bytes = std::string(data.begin(), data.end()), reliable,
            ordered](QumoEngine& engine) {
    if (engine.network_) engine.network_->SendCustomCmdMsg(cmdId, bytes, reliable, ordered);
  });
  return true;
}

bool QumoEngine::sendSEIMsg(const QumoBytes& data, int32_t repeatCount) {
  if (data.empty() || data.size() > kSEIMaxBytes) return false;
  if (currentRole() == QumoRoleAudience) {
    apiLog("ignore send sei msg for audience.");
    return false;
  }
  if (!takeSendMsgBudget(data.size())) {
    QUMO_ENGINE_LOG(kZoLogWarning, "sendSEIMsg too more msg. self:%p", static_cast<void*>(this));
    return false;
  }
  asyncRun([payload = ZoCopyOnWriteBuffer(data.data(), data.size()), repeatCount](QumoEngine& engine) {
    if (engine.network_) engine.network_->SendSEIMsg(payload, static_cast<uint32_t>(repeatCount));
  });
  return true;
}

}  // namespace zomirel::api
