// Custom command messages between members of a room: numbers outgoing
// messages per command id, reports send results, and turns the pushes from
// other members into an ordered stream without repeats. A message after a gap
// is held until the gap closes or 5000 ms pass.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "basic/thread/ZoCIOLooper.h"
#include "qumo/src/Signaling/ACCHead.h"
#include "qumo/src/Signaling/QumoMsgChannelListener.h"

namespace zomirel {

class QumoMsgChannel : public std::enable_shared_from_this<QumoMsgChannel> {
 public:
  // Receive work runs on `looper`.
  explicit QumoMsgChannel(std::weak_ptr<IOLooper> looper);
  ~QumoMsgChannel();
  QumoMsgChannel(const QumoMsgChannel&) = delete;
  QumoMsgChannel& operator=(const QumoMsgChannel&) = delete;

  void setListener(std::weak_ptr<QumoMsgChannelListener> listener);

  // The message sequence for the next message of `cmd_id`: a random 31-bit
  // value the first time, then one more each time. Any thread.
  uint32_t NextSeq(uint32_t cmd_id);

  // The reply to a sent message, or its failure or time-out.
  void handleC2SSendCustomCmdMsgAck(uint32_t cmd_id, uint32_t seq, int32_t code,
                                    const std::string& message);
  // A message pushed from another member; `head` is its custom-message head.
  void handleS2CPushMsg(const MsgHead& head, const std::string& data);

  // How long a gap is waited for, and how far past it the check runs.
  static constexpr uint32_t kExpireMs = 5000;
  static constexpr uint32_t kCheckDelayMs = 5050;
  // Sequences kept per sender against repeats; also the largest jump that
  // keeps the state.
  static constexpr uint32_t kWindow = 300;

 private:
  // Command id and sender kept apart, so that no two pairs share a key.
  struct SenderKey {
    uint32_t cmd_id = 0;
    uint64_t tiny_id = 0;
    friend auto operator<=>(const SenderKey&, const SenderKey&) = default;
  };
  enum class Decision { kDeliver, kHold, kDrop };

  void RunOnLooper(const Location& location, std::function<void(QumoMsgChannel&)> work);
  void OnPush(const MsgHead& head, const std::string& data);
  Decision checkMsg(const SenderKey& key, const ZoSMsgItem& item, uint64_t now) const;
  void deliverMsg(const SenderKey& key, ZoSMsgItem item);
  void deliverPending(const SenderKey& key);
  void postNextCheckTask(const SenderKey& key);
  void cancelCheckTask(const SenderKey& key);
  std::shared_ptr<QumoMsgChannelListener> Listener();

  const std::weak_ptr<IOLooper> looper_;

  std::mutex listener_mutex_;
  std::weak_ptr<QumoMsgChannelListener> listener_;

  std::mutex send_mutex_;
  std::map<uint32_t, uint32_t> send_seqs_;
  // A generator of its own: seeding a shared one would disturb its users.
  std::mt19937 random_;

  // Looper thread only.
  std::map<SenderKey, std::map<uint32_t, ZoSMsgItem>> held_;
  std::map<SenderKey, uint32_t> last_delivered_;
  std::map<SenderKey, std::set<uint32_t>> received_;
  std::map<SenderKey, int32_t> check_tasks_;
};

}  // namespace zomirel
